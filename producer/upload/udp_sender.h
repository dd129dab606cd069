#pragma once
// UDPSender: the uploader's raw send test (console "stm 1"). Instead of media it sends
// numbered datagrams of a fixed size at a set rate to a destination that echoes them, and
// every 5 s reports the rate achieved and the echo delay. Not thread-safe (producer lock).
//
// Test datagram: bytes 0-3 the sender's millisecond tick, 4-5 the packet counter (both
// little-endian), then random bytes drawn when the test starts.
#include <cstdint>
#include <string>
#include <vector>

#include "utilities/MiniStat.h"

namespace zrp::upload {

inline constexpr int kRawMinPacket = 6;
inline constexpr int kRawMaxPacket = 8192;

struct RawSendArgs {
  std::string dest;  // empty: the setting raw_sender_destination
  int destPort = 8250;
  int packetSize = 1024;
  int bitrate = 6000;  // kbit/s
  int localPort = 0;
};

// The figures of the last 5-second report.
struct RawSendReport {
  int reports = 0;
  int sentKbps = 0;
  int packetsPerSecond = 0;
  int avgDelay = -1;
  int maxDelay = 0;
  int echoKbps = 0;
};

class UDPSender {
 public:
  UDPSender() = default;
  ~UDPSender() { Stop(); }
  UDPSender(const UDPSender&) = delete;
  UDPSender& operator=(const UDPSender&) = delete;

  // 0 sending, -1 refused (no destination, a size outside 6..8192, no socket).
  int Start(const RawSendArgs& args);
  void Stop();
  void Timer();  // UDPSender_Timer
  const RawSendReport& report() const { return report_; }
  // What the running test was started with (the destination resolved from the setting).
  const RawSendArgs& args() const { return args_; }

 private:
  int sock_ = -1;
  uint32_t destIP_ = 0;
  uint16_t destPort_ = 0;
  int size_ = 0;
  std::vector<uint8_t> buf_;
  uint16_t counter_ = 0;
  MiniRate rate_{};
  MiniStat stat_{};  // 5 s: 0 bytes sent, 1 packets sent, 2 echo delays, 3 echoed bytes
  RawSendReport report_;
  RawSendArgs args_;
};

// The destination of the raw send test when the command names none: ZRP_RAW_SENDER_DESTINATION,
// else raw_sender_destination in ZRP.conf; empty when neither is set (there is no built-in one).
std::string rawSenderDestination();

}  // namespace zrp::upload
