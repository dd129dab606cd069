// The one rule of admission to a total, at its edges: the share, the room left, the even
// share of a full total, and whose work ends to make room.
#include "core/shares.h"

#include <gtest/gtest.h>

namespace {

using gw::shares::Admission;
using gw::shares::Holdings;
using gw::shares::kNoShare;

struct Case {
  const char* what;
  Holdings held;
  const char* asker;
  std::size_t need, total, share;
  Admission::Kind kind;
  const char* victim;  // for Evict
};

TEST(SharesAdmit, AtTheEdges) {
  const Case cases[] = {
      {"room left", {{"a", 5}, {"b", 6}}, "c", 1, 12, 4, Admission::Admit, ""},
      {"the last place of the total", {{"a", 5}, {"b", 6}}, "b", 1, 12, 7, Admission::Admit, ""},
      {"the last place of the share", {{"a", 3}}, "a", 1, 12, 4, Admission::Admit, ""},
      {"the first past the share, room or not", {{"a", 4}}, "a", 1, 12, 4, Admission::Refuse, ""},
      {"more than the whole share at once", {}, "a", 5, 12, 4, Admission::Refuse, ""},
      {"no share of its own: the total alone", {{"", 11}}, "", 1, 12, kNoShare, Admission::Admit, ""},
      // The total full: 3 holders, an even share of 4.
      {"just below the even share", {{"a", 6}, {"b", 3}, {"c", 3}}, "b", 1, 12, 12, Admission::Evict, "a"},
      {"at the even share", {{"a", 5}, {"b", 3}, {"c", 4}}, "c", 1, 12, 12, Admission::Refuse, ""},
      {"above it", {{"a", 5}, {"b", 2}, {"c", 5}}, "a", 1, 12, 12, Admission::Refuse, ""},
      // An even share of 10/3: 3 is below it.
      {"below 10/3", {{"a", 5}, {"b", 3}, {"c", 2}}, "b", 1, 10, 10, Admission::Evict, "a"},
      // The largest holds one more than the asker: ending its work would swap them round.
      {"one more than the asker", {{"a", 4}, {"b", 3}, {"c", 3}}, "b", 1, 10, 10, Admission::Refuse, ""},
      {"... the only other holds the one place", {{"a", 1}}, "b", 1, 1, 1, Admission::Refuse, ""},
      {"... two more: it gives one", {{"a", 2}}, "b", 1, 2, 2, Admission::Evict, "a"},
      {"ties: the first by key", {{"b", 5}, {"a", 5}, {"c", 2}}, "c", 1, 12, 12, Admission::Evict, "a"},
      {"a newcomer counts itself among the holders", {{"a", 2}, {"b", 2}}, "c", 1, 4, 4, Admission::Evict, "a"},
      {"the largest may be a local program", {{"", 200}, {"x", 56}}, "y", 1, 256, 64, Admission::Evict, ""},
      {"a local program too", {{"", 9}, {"x", 64}, {"y", 64}, {"z", 63}}, "", 1, 200, kNoShare, Admission::Evict, "x"},
      // Amounts of memory: the largest must hold more than the asker would once let in.
      {"memory: the largest holds more than asked", {{"a", 60}, {"b", 40}}, "c", 30, 100, 50, Admission::Evict, "a"},
      {"memory: it holds no more than asked", {{"a", 60}, {"b", 40}}, "c", 60, 100, 60, Admission::Refuse, ""},
      {"memory: past the total already", {{"a", 70}, {"b", 40}}, "c", 1, 100, 50, Admission::Evict, "a"},
  };
  for (const Case& c : cases) {
    const Admission a = gw::shares::admit(c.held, c.asker, c.need, c.total, c.share);
    EXPECT_EQ(a.kind, c.kind) << c.what;
    if (c.kind == Admission::Evict) {
      EXPECT_EQ(a.victim, c.victim) << c.what;
    }
  }
}

// Newcomers that ask until they are refused, each asking after the one before, as frames of
// many origins of one page would: each ends at an even share, the places move from the
// largest holders, and the total is never passed.
TEST(SharesAdmit, NewcomersEndAtAnEvenShare) {
  for (const int newcomers : {1, 5, 16}) {
    Holdings held = {{"p0", 64}, {"p1", 64}, {"p2", 64}, {"p3", 64}};
    for (int n = 0; n < newcomers; ++n) {
      const std::string me = "q" + std::to_string(n);
      for (;;) {
        const Admission a = gw::shares::admit(held, me, 1, 256, 64);
        if (a.kind == Admission::Refuse) break;
        if (a.kind == Admission::Evict && --held[a.victim] == 0) held.erase(a.victim);
        ++held[me];
      }
    }
    std::size_t used = 0, most = 0, least = 256;
    for (const auto& [who, h] : held) {
      used += h;
      most = std::max(most, h);
      least = std::min(least, h);
    }
    const std::size_t holders = 4 + static_cast<std::size_t>(newcomers);
    EXPECT_EQ(used, 256u) << newcomers;
    EXPECT_EQ(held.size(), holders) << newcomers;
    // Each of the last ones holds an even share, rounded either way.
    EXPECT_GE(held["q" + std::to_string(newcomers - 1)], 256 / holders) << newcomers;
    EXPECT_LE(most - least, 1u) << newcomers;
  }
}

}  // namespace
