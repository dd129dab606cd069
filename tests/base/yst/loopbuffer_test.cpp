// Ring buffer against a plain model: a deque that holds at most size - 1 bytes.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "yst/loopbuffer.h"

namespace {

// Reference model for the ring: a deque capped at `capacity` bytes. A write with overwrite drops
// the oldest byte for each byte past the cap and accepts every byte; a write without overwrite
// stops at the first byte that does not fit. Either way it returns how many bytes it accepted.
// Example: capacity 7 and bytes 1..10 with overwrite gives 10 and leaves 4..10; without overwrite
// it gives 7 and leaves 1..7.
struct Model {
  size_t capacity;
  std::deque<uint8_t> q;
  int write(const std::vector<uint8_t>& d, bool overwrite) {
    int n = 0;
    for (uint8_t b : d) {
      if (q.size() == capacity) {
        if (!overwrite) break;
        q.pop_front();
      }
      q.push_back(b);
      ++n;
    }
    return n;
  }
  // Pops up to n bytes from the front; it returns fewer, or none, when the model holds less.
  std::vector<uint8_t> read(size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n && !q.empty()) {
      out.push_back(q.front());
      q.pop_front();
    }
    return out;
  }
};

// Consecutive values from `first`, wrapping past 255, so bytes from different writes differ and a
// lost or misordered byte shows in the comparison.
std::vector<uint8_t> bytes(int n, uint8_t first) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
  return v;
}

struct Step {
  char op;  // 'w' write with overwrite, 'n' write without, 'r' read
  int n;
};

struct Case {
  const char* name;
  int size;
  std::vector<Step> steps;
};

TEST(LoopBuffer, FollowsTheModel) {
  const std::vector<Case> cases = {
      {"overwrite keeps the last size-1", 8, {{'w', 10}, {'r', 100}}},
      {"no overwrite stops at size-1", 8, {{'n', 10}, {'r', 100}}},
      {"read more than held", 8, {{'n', 3}, {'r', 100}}},
      {"read from empty", 8, {{'r', 5}}},
      {"wrap around", 5, {{'n', 3}, {'r', 2}, {'n', 3}, {'r', 1}, {'n', 2}, {'r', 10}}},
      {"overwrite across the wrap", 4, {{'n', 2}, {'r', 1}, {'w', 6}, {'r', 2}, {'w', 1}, {'r', 9}}},
      {"smallest ring", 2, {{'n', 3}, {'r', 1}, {'w', 3}, {'r', 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopBuffer* lb = LoopBuffer_Create(c.size);
    ASSERT_NE(lb, nullptr);
    // A ring of size 8 is expected to hold 7 bytes, so the model's cap is size - 1.
    Model m{static_cast<size_t>(c.size - 1), {}};
    // Carries on from the last write, so every byte written in one case is distinct until the
    // uint8_t wraps.
    uint8_t next = 1;
    for (const auto& s : c.steps) {
      if (s.op == 'r') {
        // The buffer is sized to the request and trimmed to the count returned, so a single vector
        // comparison checks both the count and the bytes.
        std::vector<uint8_t> out(static_cast<size_t>(s.n));
        int got = LoopBuffer_Read(lb, out.data(), s.n);
        out.resize(static_cast<size_t>(got));
        EXPECT_EQ(out, m.read(static_cast<size_t>(s.n)));
      } else {
        auto d = bytes(s.n, next);
        next = static_cast<uint8_t>(next + s.n);
        EXPECT_EQ(LoopBuffer_Write(lb, d.data(), s.n, s.op == 'w'), m.write(d, s.op == 'w'));
      }
    }
    LoopBuffer_Delete(lb);
  }
}

TEST(LoopBuffer, RandomStepsFollowTheModel) {
  // A fixed seed makes every run take the same steps, so a failure repeats.
  std::mt19937 rng(1234);
  for (int size : {2, 3, 7, 64}) {
    LoopBuffer* lb = LoopBuffer_Create(size);
    ASSERT_NE(lb, nullptr);
    Model m{static_cast<size_t>(size - 1), {}};
    for (int i = 0; i < 2000; ++i) {
      // Lengths run from 0 to 2 * size - 1, so zero-length steps and writes longer than the whole
      // ring both occur.
      int n = static_cast<int>(rng() % (2 * static_cast<unsigned>(size)));
      // Case 0 reads and the other two cases write, so writes come twice as often as reads and the
      // ring is often full.
      switch (rng() % 3) {
        case 0: {
          // The extra byte keeps data() pointing at real storage even when n is 0.
          std::vector<uint8_t> out(static_cast<size_t>(n) + 1);
          int got = LoopBuffer_Read(lb, out.data(), n);
          out.resize(static_cast<size_t>(got));
          ASSERT_EQ(out, m.read(static_cast<size_t>(n)));
          break;
        }
        default: {
          bool ow = rng() % 2;
          auto d = bytes(n, static_cast<uint8_t>(rng()));
          ASSERT_EQ(LoopBuffer_Write(lb, d.data(), n, ow), m.write(d, ow));
        }
      }
    }
    LoopBuffer_Delete(lb);
  }
}

// Sizes below 2 yield no ring, and a null ring makes write and read return 0 and delete return
// without effect.
TEST(LoopBuffer, RefusesRingsTooSmallAndBadArguments) {
  EXPECT_EQ(LoopBuffer_Create(1), nullptr);
  EXPECT_EQ(LoopBuffer_Create(0), nullptr);
  EXPECT_EQ(LoopBuffer_Create(-5), nullptr);
  char b[4] = {};
  EXPECT_EQ(LoopBuffer_Write(nullptr, b, 4, 1), 0);
  EXPECT_EQ(LoopBuffer_Read(nullptr, b, 4), 0);
  LoopBuffer_Delete(nullptr);
}

}  // namespace
