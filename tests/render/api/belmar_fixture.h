// What the Belmar tests share: the library started around each test, and a video callback
// that keeps every picture it is handed with its arrival time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "belmar/belmar.h"
#include "belmar/belmar_planes.h"
#include "media_fixture.h"

namespace belmartest {

using Clock = std::chrono::steady_clock;

// How long a wait for what the play's threads should do soon may last: it only guards a
// hang, so it holds on a loaded machine under the sanitizers.
inline constexpr std::chrono::seconds kHangGuard{30};
using rendertest::Bytes;

struct Delivered {
  int width;
  int height;
  int type;
  Bytes data;
  Clock::time_point at;
  std::thread::id thread;
};

class Pictures {
 public:
  static void callback(void* user, int width, int height, const unsigned char* data, int length, int type) {
    auto* self = static_cast<Pictures*>(user);
    Delivered d{width, height, type, Bytes(data, data + length), Clock::now(), std::this_thread::get_id()};
    std::lock_guard<std::mutex> hold(self->lock_);
    self->list_.push_back(std::move(d));
    self->changed_.notify_all();
  }

  // For BELMAR_VIDEO_I420_PLANES: keeps the picture packed row by row from its planes, so
  // that it compares with the type-2 pictures; a length other than the packed size is kept
  // as an empty picture.
  static void planes_callback(void* user, int width, int height, const unsigned char* data, int length, int type) {
    const auto* p = reinterpret_cast<const BelmarI420Planes*>(data);
    Bytes packed;
    const auto rows = [&](const unsigned char* plane, int stride, int w, int h) {
      for (int r = 0; r < h; ++r) packed.insert(packed.end(), plane + r * stride, plane + r * stride + w);
    };
    rows(p->y, p->yStride, width, height);
    rows(p->u, p->uvStride, width / 2, height / 2);
    rows(p->v, p->uvStride, width / 2, height / 2);
    if (packed.size() != static_cast<std::size_t>(length)) packed.clear();
    auto* self = static_cast<Pictures*>(user);
    Delivered d{width, height, type, std::move(packed), Clock::now(), std::this_thread::get_id()};
    std::lock_guard<std::mutex> hold(self->lock_);
    self->list_.push_back(std::move(d));
    self->changed_.notify_all();
  }

  // Waits until n pictures have come or the time is up; the pictures so far.
  std::vector<Delivered> wait(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::mutex> lk(lock_);
    changed_.wait_for(lk, limit, [&] { return list_.size() >= n; });
    return list_;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return list_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Delivered> list_;
};

class BelmarTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Belmar_Startup(nullptr), 0); }
  void TearDown() override {
    if (h_) Belmar_Close(h_);
    Belmar_Cleanup();
  }
  hBelmar open() {
    EXPECT_EQ(Belmar_Open(&h_), 0);
    return h_;
  }
  int pump(const Bytes& frame) { return Belmar_PumpVideoFrame(h_, frame.data(), static_cast<int>(frame.size())); }

  hBelmar h_ = nullptr;
};

// The index of the first picture that differs from the expected ones, or -1.
inline int first_mismatch(const std::vector<Delivered>& got, const std::vector<Bytes>& want) {
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
    if (got[i].data != want[i]) return static_cast<int>(i);
  return got.size() == want.size() ? -1 : static_cast<int>(std::min(got.size(), want.size()));
}

}  // namespace belmartest
