/*
 * Orders a folder's names as std::less would, without comparing whole names at each step.
 * SortNames drops the prefix every name shares, sorts index-and-key pairs using NameKey on the
 * remainder, and breaks key ties by comparing the remainders. It then moves the names into that
 * order in place.
 */
#include "core/uNameOrder.h"

#include <algorithm>

namespace tavik {

uint64_t NameKey(std::string_view name, bool folded) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    unsigned char c = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
    if (folded && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    // Bytes are packed first-to-last, high to low: "ab" gives 0x6162000000000000, so a shorter
    // name sorts before a longer one with the same start.
    key = key << 8 | c;
  }
  return key;
}

void SortNames(std::vector<std::string>& names) {
  if (names.size() < 2) return;
  // The start every name shares: the keys are taken after it.
  const std::string_view first = names.front();
  size_t common = first.size();
  for (const std::string& n : names) {
    const size_t limit = std::min(common, n.size());
    common = static_cast<size_t>(
        std::mismatch(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(limit), first.begin()).first -
        n.begin());
  }
  struct TKeyed {
    uint64_t key;
    size_t index;
  };
  std::vector<TKeyed> order(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    order[i] = {NameKey(std::string_view(names[i]).substr(common), false), i};
  std::sort(order.begin(), order.end(), [&](const TKeyed& a, const TKeyed& b) {
    if (a.key != b.key) return a.key < b.key;
    // Comparing only the suffixes gives std::less's result, since every name shares the stripped
    // prefix.
    return std::string_view(names[a.index]).substr(common) < std::string_view(names[b.index]).substr(common);
  });
  // Each name moved once to its place, one cycle of the order at a time, with no second list.
  for (size_t i = 0; i < names.size(); ++i) {
    if (order[i].index == i) continue;
    std::string held = std::move(names[i]);
    for (size_t at = i;;) {
      const size_t from = order[at].index;
      // Marking each slot as placed keeps a later i from walking this cycle again.
      order[at].index = at;
      if (from == i) {
        names[at] = std::move(held);
        break;
      }
      names[at] = std::move(names[from]);
      at = from;
    }
  }
}

}  // namespace tavik
