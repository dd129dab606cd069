// The one UDP socket that WBT_StartUp binds for every shared-socket channel. Whichever
// channel runs a step reads the socket for all of them and sorts each datagram to the
// channel it belongs to: a set-up answer by token and source, anything else by session id
// and source. The datagrams wait in the channel's own queue until that channel steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "wbtudp/setup.h"

namespace wbtudp {

// One shared-socket channel as the socket's reader sees it. Owned by its channel; every
// field is guarded by the socket's lock, since another channel's step fills it.
struct SharedMember {
  std::string token;
  std::string label;  // the peer as text, for log lines (never the token)
  bool resolved = false;
  std::uint32_t addr = 0;  // network order
  std::uint16_t port = 0;
  // Set when a set-up answer with a session id is taken: from then on datagrams with that
  // session id from the peer are queued here.
  bool data_phase = false;
  std::uint32_t session_id = 0;
  // The answer the channel has not applied yet.
  bool answered = false;
  SetupAnswer answer;
  std::deque<std::vector<std::uint8_t>> queue;
  std::size_t dropped = 0;      // queued datagrams dropped for room
  std::uint32_t last_recv = 0;  // tick of the last datagram queued here
};

class SharedSocket {
 public:
  // Queued datagrams a channel holds at most; beyond it the oldest is dropped.
  static constexpr std::size_t kMaxQueued = 2048;
  // Datagrams one read takes at most, so that a flood cannot hold a step for ever.
  static constexpr int kMaxReadsPerStep = 4096;

  explicit SharedSocket(int fd);
  ~SharedSocket();
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;

  // Lock discipline: this lock guards the socket, the member list and every member's
  // fields. A channel step takes its own channel lock first and this one second; nothing
  // takes a channel lock while holding it. Every call below expects it held.
  std::mutex& lock() { return lock_; }

  int fd() const { return fd_; }  // -1 once shut
  void join(SharedMember* m);
  void leave(SharedMember* m);
  // WBT_CleanUp: the list is emptied (open channels stay allocated) and the socket closed.
  void shut();
  // Reads every waiting datagram and sorts it to its member.
  void read_all(std::uint32_t now);
  // OBL_UDPSendToNB's result: 0 sent, 1 would block, -1 failed (or the socket is shut).
  int send_to(std::span<const std::uint8_t> data, std::uint32_t addr, std::uint16_t port);

 private:
  void take_answer(std::span<const std::uint8_t> d, std::uint32_t addr, std::uint16_t port);
  void take_data(std::span<const std::uint8_t> d, std::uint32_t addr, std::uint16_t port, std::uint32_t now);

  std::mutex lock_;
  int fd_;
  std::vector<SharedMember*> members_;  // in the order they joined: the first match wins
  std::vector<std::uint8_t> buf_;
};

}  // namespace wbtudp
