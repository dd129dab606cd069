// A callback channel ("RTRaw"): the caller's own transport behind the channel interface.
// Every operation forwards to one of six caller functions, each given the caller's value
// first; no socket, buffer or state of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "wbtchannel/channel.h"

namespace wbtraw {

struct RawFunctions {
  void* user = nullptr;
  void (*close)(void* user) = nullptr;
  int (*status)(void* user) = nullptr;
  int (*run)(void* user) = nullptr;
  int (*recv_frame)(void* user, void* buffer, int* length, int* frame_type, int* key, std::uint16_t* number) = nullptr;
  int (*send_frame)(void* user, const void* frame, int length, int frame_type, std::uint16_t number) = nullptr;
  int (*send_empty_packet)(void* user) = nullptr;
};

class RawChannel final : public wbt::Channel {
 public:
  // Null when a function is missing (logged by name) or memory is short.
  static std::unique_ptr<RawChannel> create(const RawFunctions& f);

  int connect_status() override { return f_.status(f_.user); }
  int run() override { return f_.run(f_.user); }
  int send_frame(const std::uint8_t* frame, int length, int frame_type, std::uint16_t number) override {
    return f_.send_frame(f_.user, frame, length, frame_type, number);
  }
  int send_empty_packet() override { return f_.send_empty_packet(f_.user); }
  // A null buffer gives -2: the caller's function always takes the frame.
  int recv_frame(std::uint8_t* buffer, int* length, int* frame_type, int* key, std::uint16_t* number) override;
  void drop_recv_frame() override {}
  void set_buffer_size(bool, int) override {}
  int info(wbt::ChannelInfo&) override { return wbt::kErrNotProvided; }
  void close() override { f_.close(f_.user); }

 private:
  explicit RawChannel(const RawFunctions& f) : f_(f) {}
  RawFunctions f_;
};

}  // namespace wbtraw
