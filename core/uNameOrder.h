#pragma once
// The order of a folder's names, taken 100,000 names at a time: a chain's names share a long
// start and each sits in an allocation of its own, so a sort that reads two whole names at every
// comparison spends its time waiting for memory. Each name is ordered first by a few bytes kept
// beside it, and read again only where those are equal.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

// The first eight bytes of name, with ASCII letters in lower case where folded, as a number
// that orders names as their bytes do wherever they differ within those eight (a name holds no
// zero byte).
uint64_t NameKey(std::string_view name, bool folded);

// names in the order of std::less.
void SortNames(std::vector<std::string>& names);

}  // namespace tavik
