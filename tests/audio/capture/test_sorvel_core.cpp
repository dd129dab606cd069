// A Sorvel instance on the in-memory device: frames and timestamps per codec, the queue of
// 20, reads into a small buffer, silence frames, the ready descriptor, the far-end callback,
// the open failures and closing while everything runs.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "audiodev/diag.h"
#include "audiodev/fake_backend.h"
#include "instance.h"
#include "packet_clock.h"
#include "media/bytes.h"
#include "test_media.h"

namespace {

using namespace std::chrono_literals;
using testmedia::Pcm;

// Console lines of the capturers stay out of the test's output.
void quiet(void*, std::string_view) {}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 30s) {  // guards a hang only
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class SorvelCore : public ::testing::Test {
 protected:
  void SetUp() override { audiodev::set_diag_sink(quiet, nullptr); }
  void TearDown() override {
    if (s_) s_->close();
    audiodev::set_diag_sink(nullptr, nullptr);
  }

  int open(const char* codec, std::uint32_t first_ts = 0) {
    sorvel::Deps deps;
    deps.backend = &backend_;
    return _TSorvel::open(deps, 1, codec, first_ts, &s_);
  }
  std::shared_ptr<audiodev::FakeInput> mic() {
    auto in = backend_.last_input();
    EXPECT_TRUE(in && wait_until([&] { return in->started(); }));
    return in;
  }
  // Reads one frame, waiting for it.
  std::vector<std::uint8_t> next_frame(int* silent = nullptr) {
    std::vector<std::uint8_t> buf(4096);
    int n = 0, flag = 0;
    EXPECT_TRUE(wait_until([&] {
      n = s_->read_frame(buf.data(), static_cast<int>(buf.size()), &flag);
      return n != 0 || flag != 0;
    }));
    if (silent) *silent = flag;
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

  audiodev::FakeAudioBackend backend_;
  _TSorvel* s_ = nullptr;
};

std::uint32_t timestamp(const std::vector<std::uint8_t>& frame) { return media::bytes::get_le32(frame.data() + 4); }

Pcm speech(int rate, double seconds) {
  const Pcm& s = testmedia::speech(rate);
  return Pcm(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(seconds * rate));
}

}  // namespace

// Each codec name opens the waveIn role at its rate and makes frames of its size with the
// encoder's timestamp steps (Opus: the tick count). Names compare exactly.
TEST_F(SorvelCore, FramesPerCodec) {
  struct Case {
    const char* name;
    unsigned rate;
    int packet_bytes, frame_bytes, step;
  } cases[] = {{"G711A", 8000, 960, 516, 15},    {"G711U", 8000, 960, 516, 15},    {"ADPCM", 8000, 960, 280, 15},
               {"AMR", 8000, 960, 82, 15},       {"G711A10", 8000, 1440, 820, 18}, {"G711U10", 8000, 1440, 820, 18},
               {"ADPCM10", 8000, 1440, 496, 18}, {"OPUS", 16000, 640, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(open(c.name, 1000), 0);
    EXPECT_EQ(s_->sample_rate(), static_cast<int>(c.rate));
    EXPECT_EQ(backend_.opens().back().rate, c.rate);
    EXPECT_EQ(backend_.opens().back().channels, 1u);
    s_->set_enable_vad(0);
    mic()->push(speech(static_cast<int>(c.rate), 4.0 * c.packet_bytes / 2 / c.rate));
    std::uint32_t previous = 0;
    for (int i = 0; i < 4; ++i) {
      const auto frame = next_frame();
      if (c.frame_bytes) {
        ASSERT_EQ(frame.size(), static_cast<std::size_t>(c.frame_bytes));
        EXPECT_EQ(timestamp(frame), 1000u + static_cast<std::uint32_t>(i * c.step));
      } else {  // Opus: 12 + 24 bytes of heads, then the packet
        ASSERT_GT(frame.size(), 36u);
        EXPECT_EQ(frame[32], 12);
        // The four packets wait together: they keep the 20 ms between their captures.
        if (i > 0) {
          EXPECT_EQ(timestamp(frame) - previous, 20u);
        }
        previous = timestamp(frame);
      }
    }
    EXPECT_GT(s_->volume(), 0);
    s_->close();
    s_ = nullptr;
  }
  EXPECT_EQ(open("opus"), -5);
  EXPECT_EQ(open("G711a"), -5);
  EXPECT_EQ(open(nullptr), -5);
  EXPECT_EQ(s_, nullptr);
}

// Packets are dated by their place in the stream from the first packet's clock time; the
// count starts anew at the clock after lost frames, reported or (far behind the clock)
// not. The tick count wraps.
TEST(PacketClock, DatesPacketsByPosition) {
  struct Step {
    std::int64_t now;
    std::uint64_t gaps;
    std::uint32_t stamp;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"read together", {{1000, 0, 1000}, {1000, 0, 1020}, {1001, 0, 1040}}},
      {"read late, frames kept in the ring", {{1000, 0, 1000}, {2900, 0, 1020}, {2900, 0, 1040}}},
      {"ahead of the clock", {{1000, 0, 1000}, {900, 0, 1020}, {905, 0, 1040}}},
      {"overrun reported", {{1000, 0, 1000}, {1010, 0, 1020}, {1300, 1, 1300}, {1300, 1, 1320}}},
      {"first read after a gap", {{500, 3, 500}, {510, 3, 520}}},
      {"far behind, nothing reported", {{1000, 0, 1000}, {3100, 0, 3100}, {3110, 0, 3120}}},
      {"tick count wraps", {{0xFFFFFFF0LL, 0, 0xFFFFFFF0u}, {0xFFFFFFF0LL, 0, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sorvel::PacketClock clock(16000, 320);  // 20-ms packets
    for (const Step& s : c.steps) EXPECT_EQ(clock.next(s.now, s.gaps), s.stamp);
  }
}

// A device overrun between two Opus packets: the next packet is dated at its own capture,
// not 20 ms after the one before the lost frames.
TEST_F(SorvelCore, OverrunStartsDatingAnew) {
  ASSERT_EQ(open("OPUS"), 0);
  s_->set_enable_vad(0);
  auto in = mic();
  in->push(speech(16000, 0.04));
  const std::uint32_t first = timestamp(next_frame());
  const std::uint32_t second = timestamp(next_frame());
  EXPECT_EQ(second - first, 20u);
  in->overrun();
  std::this_thread::sleep_for(150ms);
  in->push(speech(16000, 0.02));
  EXPECT_GE(timestamp(next_frame()) - second, 130u);
}

// Nobody reads: 20 frames wait and later packets are dropped (the timestamp moves only for
// frames made); one read makes room for the next packet. A read into 100 bytes loses the
// frame with -3; the next read gives the next frame.
TEST_F(SorvelCore, QueueHoldsTwentyFrames) {
  ASSERT_EQ(open("G711A"), 0);
  s_->set_enable_vad(0);
  auto in = mic();
  in->push(speech(8000, 30 * 0.06));
  ASSERT_TRUE(wait_until([&] { return s_->queued() == 20; }));
  // The other ten packets are read and dropped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s_->queued(), 20);

  std::vector<std::uint8_t> buf(100);
  EXPECT_EQ(s_->read_frame(buf.data(), 100, nullptr), -3);
  EXPECT_EQ(s_->queued(), 19);
  for (int i = 1; i < 20; ++i) {
    const auto frame = next_frame();
    ASSERT_EQ(frame.size(), 516u);
    EXPECT_EQ(timestamp(frame), static_cast<std::uint32_t>(i * 15));
  }
  EXPECT_EQ(s_->read_frame(buf.data(), 100, nullptr), 0);
  in->push(speech(8000, 0.06));
  EXPECT_EQ(timestamp(next_frame()), 300u);
}

// With voice detection on, digital silence is queued as silence frames: Sorvel_ReadFrame
// gives 0 for them as for an empty queue, Sorvel_ReadFrame2 tells the two apart. Detection
// switched off by any value but 1 queues real frames of the same input.
TEST_F(SorvelCore, SilenceFrames) {
  ASSERT_EQ(open("G711A"), 0);
  auto in = mic();
  std::vector<std::uint8_t> buf(2048);
  int silent = -1;
  EXPECT_EQ(s_->read_frame(buf.data(), 2048, &silent), 0);
  EXPECT_EQ(silent, 0);

  in->push(Pcm(3 * 480, 0));
  ASSERT_TRUE(wait_until([&] { return s_->queued() == 3; }));
  EXPECT_EQ(s_->read_frame(buf.data(), 2048, nullptr), 0);
  EXPECT_EQ(s_->queued(), 2);
  EXPECT_EQ(s_->read_frame(buf.data(), 2048, &silent), 0);
  EXPECT_EQ(silent, 1);
  EXPECT_EQ(s_->volume(), 0);

  s_->set_enable_vad(2);
  EXPECT_EQ(s_->read_frame(buf.data(), 2048, &silent), 0);  // the third marker
  in->push(Pcm(480, 0));
  const auto frame = next_frame(&silent);
  EXPECT_EQ(silent, 0);
  ASSERT_EQ(frame.size(), 516u);
  EXPECT_EQ(frame[32 + 4], 0xD5);  // A-law's code for 0, after the voice frame head
}

// The ready descriptor is readable exactly while frames wait (silence frames and a full
// queue too), not once the last one is read. A reader asleep on it is woken once per frame
// and sees them all in order, and wakes when the instance closes.
TEST_F(SorvelCore, ReadyDescriptorFollowsTheQueue) {
  ASSERT_EQ(open("G711A"), 0);
  ASSERT_GE(s_->ready_fd(), 0);
  // The reader's own copy stays open after the close.
  const int fd = ::dup(s_->ready_fd());
  ASSERT_GE(fd, 0);
  const auto ready = [fd](int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
  };
  auto in = mic();
  std::vector<std::uint8_t> buf(2048);
  int silent = 0;
  EXPECT_FALSE(ready(0));
  in->push(Pcm(2 * 480, 0));  // two silence markers (voice detection is on)
  ASSERT_TRUE(wait_until([&] { return s_->queued() == 2; }));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ready(0));
    EXPECT_EQ(s_->read_frame(buf.data(), 2048, &silent), 0);
    EXPECT_EQ(silent, 1);
  }
  EXPECT_FALSE(ready(0));

  s_->set_enable_vad(0);
  in->push(speech(8000, 20 * 0.06));
  ASSERT_TRUE(wait_until([&] { return s_->queued() == 20; }));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ready(0));
    ASSERT_EQ(s_->read_frame(buf.data(), 2048, nullptr), 516);
  }
  EXPECT_FALSE(ready(0));
  EXPECT_EQ(s_->read_frame(buf.data(), 2048, nullptr), 0);

  // Asleep on the descriptor: one wake-up per frame, then one at the close.
  std::atomic<int> frames{0}, idle_wakes{0};
  std::atomic<bool> closing{false}, closed_wake{false};
  std::vector<std::uint32_t> stamps;
  std::thread reader([&, s = s_] {
    std::vector<std::uint8_t> frame(2048);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return;  // guards a hang: the close never came
      if (closing) {                          // the instance is going: nothing more is read from it
        closed_wake = true;
        return;
      }
      const int n = s->read_frame(frame.data(), 2048, nullptr);
      if (n <= 0) {
        ++idle_wakes;
        continue;
      }
      stamps.push_back(timestamp(frame));
      ++frames;
    }
  });
  for (int i = 0; i < 5; ++i) {
    in->push(speech(8000, 0.06));
    if (!wait_until([&] { return frames == i + 1; })) {
      ADD_FAILURE() << "frame " << i + 1 << " did not wake the reader";
      break;  // the close still ends the reader's wait
    }
  }
  // After the fifth frame nothing but the close can wake the reader.
  closing = true;
  s_->close();
  s_ = nullptr;
  reader.join();
  ::close(fd);
  EXPECT_TRUE(closed_wake);
  EXPECT_EQ(idle_wakes, 0);
  EXPECT_EQ(stamps, (std::vector<std::uint32_t>{300, 315, 330, 345, 360}));
}

// The callback is asked once per pass with the instance's real rate; what it hands over is
// used up to the buffer's capacity; NULL stops the calls.
TEST_F(SorvelCore, FarEndCallback) {
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> rate{0}, bytes{0}, channels{0}, bits{0};
    _TSorvel* handle = nullptr;
    std::atomic<bool> same_handle{true};
  } seen;
  ASSERT_EQ(open("OPUS"), 0);
  seen.handle = s_;
  s_->set_callback(
      [](_TSorvel* h, void* buffer, int* bytes, int* channels, int* rate, int* bits, void* user) {
        auto* s = static_cast<Seen*>(user);
        if (h != s->handle) s->same_handle = false;
        s->rate = *rate, s->bytes = *bytes, s->channels = *channels, s->bits = *bits;
        std::memset(buffer, 0x11, 64000);
        *bytes = ++s->calls % 2 ? 1000000 : -5;  // clamped both ways
        return s->calls % 3 ? 0 : 1;
      },
      &seen);
  ASSERT_TRUE(wait_until([&] { return seen.calls > 20; }));
  EXPECT_EQ(seen.rate, 16000);
  EXPECT_EQ(seen.bytes, 64000);
  EXPECT_EQ(seen.channels, 1);
  EXPECT_EQ(seen.bits, 16);
  EXPECT_TRUE(seen.same_handle);
  mic()->push(speech(16000, 0.1));
  next_frame();
  s_->set_callback(nullptr, nullptr);
  std::this_thread::sleep_for(20ms);
  const int calls = seen.calls;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen.calls, calls);
}

TEST_F(SorvelCore, NoCaptureDeviceGivesMinusFour) {
  backend_.refuse("default");
  EXPECT_EQ(open("G711A"), -4);
  EXPECT_EQ(s_, nullptr);
  // Both roles were tried.
  ASSERT_EQ(backend_.opens().size(), 2u);
  EXPECT_EQ(backend_.opens()[0].rate, 8000u);
  EXPECT_EQ(backend_.opens()[1].rate, 0u);
}

// Closing while the microphone delivers, the caller reads, switches the processing, writes
// far-end frames and the callback runs: the thread ends and everything goes (ASan, TSan).
TEST_F(SorvelCore, CloseDuringCapture) {
  std::vector<std::uint8_t> far_frame;
  {  // one far-end frame from an instance of the same codec
    ASSERT_EQ(open("G711A"), 0);
    s_->set_enable_vad(0);
    mic()->push(speech(8000, 0.06));
    far_frame = next_frame();
    s_->close();
    s_ = nullptr;
  }
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(open(round == 1 ? "OPUS" : "G711A"), 0);
    auto in = mic();
    std::atomic<bool> done{false};
    s_->set_callback(
        [](_TSorvel*, void*, int* bytes, int*, int*, int*, void*) {
          *bytes = 960;
          return 0;
        },
        nullptr);
    std::thread feeder([&] {
      const Pcm chunk = speech(static_cast<int>(in->rate()), 0.02);
      while (!done) {
        in->push(chunk);
        std::this_thread::sleep_for(5ms);
      }
    });
    std::thread caller([&, s = s_] {
      std::vector<std::uint8_t> buf(2048);
      for (int i = 0; !done; ++i) {
        s->set_enable_ns(i % 2);
        s->set_delay_of_aec(100 + i % 50);
        s->write_far_frame(reinterpret_cast<const char*>(far_frame.data()), static_cast<int>(far_frame.size()));
        s->read_frame(buf.data(), static_cast<int>(buf.size()), nullptr);
        s->volume();
        std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(200ms);
    // Close must not run beside other calls on the handle: the caller stops first.
    done = true;
    caller.join();
    s_->close();
    s_ = nullptr;
    feeder.join();
    EXPECT_TRUE(in->closed() || !in->started());
  }
}
