// A folder's names in byte order, whatever they share and wherever they part.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/uNameOrder.h"

namespace tavik {
namespace {

TEST(SortNames, OrdersAsTheirBytesDo) {
  const std::vector<std::vector<std::string>> sets = {
      {},
      {"only"},
      // One long start, parting within eight bytes after it, after more, or never (a name that
      // is the start of another).
      {"SRV_C_VOL-b001-i00010.spi", "SRV_C_VOL-b001-i00002.spi", "SRV_C_VOL-b001-i00010.spi.md5",
       "SRV_C_VOL-b001-i00002b.spi", "SRV_C_VOL-b001-i0000", "SRV_C_VOL-b001-i00002.SPI",
       "SRV_C_VOL-b001-i000020000000001.spi", "SRV_C_VOL-b001-i000020000000000.spi"},
      // Nothing shared, bytes above 127 after every ASCII one, an empty name.
      {"b", "a\xc3\xa9", "A", "a~", "", "ab", "\xff"},
  };
  for (const auto& set : sets) {
    std::vector<std::string> want = set;
    std::sort(want.begin(), want.end());
    std::vector<std::string> got = set;
    SortNames(got);
    EXPECT_EQ(got, want);
  }
  // Many names in every arrangement of cycles.
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i)
    many.push_back("SRV_C_VOL-b001-i" + std::to_string(i * 7919 % 3001) + ".spi");
  std::shuffle(many.begin(), many.end(), std::mt19937(7));
  std::vector<std::string> want = many;
  std::sort(want.begin(), want.end());
  SortNames(many);
  EXPECT_EQ(many, want);
}

}  // namespace
}  // namespace tavik
