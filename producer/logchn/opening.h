#pragma once
// Opening the network log channel without holding up a run step. The relay is a peer that
// the platform names: its connect, the opening request and its one-byte answer are awaited
// across the run steps of the producer that was asked, each step doing only what the socket
// allows at once, so that a relay that stays silent delays none of that producer's other
// work, nor the other producers stepped by the same thread.
//
// Limits, on the tick clock from the start of each stage: 1 s for the connect, 1 s for the
// request to leave, 5 s for the answer. The channel is held for the opening from its start
// (a second opening is refused at once) until it ends or is dropped.
//
// Not thread-safe: the owner steps it under its producer's instance lock.
#include <cstdint>
#include <memory>
#include <string>

namespace zrp::logchn {

inline constexpr uint32_t kConnectMs = 1000;
inline constexpr uint32_t kRequestMs = 1000;
inline constexpr uint32_t kAnswerMs = 5000;

class Opening {
 public:
  enum class Stage { Connecting, SendingRequest, AwaitingAnswer, Opened, Failed };

  // Null when it fails at once (logged): the channel is open or being opened, the address
  // is no IPv4 address, the port is 0, or no connect could start.
  static std::unique_ptr<Opening> Start(const char* ip, uint16_t port, const char* token);
  // One that has not ended closes its socket and lets the channel go.
  ~Opening();
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  // Moves on as far as the socket allows now; Opened and Failed are final.
  Stage Step();
  Stage stage() const { return stage_; }

 private:
  explicit Opening(uint64_t ticket) : ticket_(ticket) {}
  Stage connecting(uint32_t now);
  Stage sending(uint32_t now);
  Stage awaiting(uint32_t now);
  Stage fail();  // logged by the caller
  void forget_request();

  uint64_t ticket_;  // the channel's hold; 0 once handed back
  int sock_ = -1;
  Stage stage_ = Stage::Connecting;
  uint32_t since_ = 0;   // start of the stage
  std::string request_;  // carries the token: wiped once sent
  size_t sent_ = 0;
  std::string target_;  // ip:port, for the log
};

}  // namespace zrp::logchn
