// The raw send test.
#include "udp_sender.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <cstdlib>

#include "core/settings.h"
#include "media/bytes.h"
#include "obl/obl.h"
#include "yst/dns.h"
#include "yst/ystlog.h"

namespace zrp::upload {
namespace {

const char* const kLevel = "udpsender";
constexpr int kRecvBuf = 32768;

}  // namespace

// How the environment variable and the config file rank against each other is decided inside
// settings::textSetting.
std::string rawSenderDestination() {
  return settings::textSetting("raw_sender_destination", "ZRP_RAW_SENDER_DESTINATION", settings::defaultPath());
}

// Every check runs before Stop, so a refused start leaves a running test as it was; once Stop has
// run, a failed bind leaves no socket and Timer logs that.
int UDPSender::Start(const RawSendArgs& a) {
  const std::string dest = a.dest.empty() ? rawSenderDestination() : a.dest;
  xprintf("UDPSender begin v2.0.14.1104\r\n");
  xprintf("\tDestIP: %s.\r\n", dest.c_str());
  xprintf("\tDestPort: %d.\r\n", a.destPort);
  xprintf("\tPacketSize: %d.\r\n", a.packetSize);
  xprintf("\tTargetBitrate: %d.\r\n", a.bitrate);
  xprintf("\tLocalPort: %d.\r\n", a.localPort);
  if (dest.empty()) {
    xprintf("UDPSender no destination: give one or set raw_sender_destination.\r\n");
    return -1;
  }
  if (a.packetSize < kRawMinPacket || a.packetSize > kRawMaxPacket) {
    xprintf("UDPSender invalid packet size: %d (%d..%d).\r\n", a.packetSize, kRawMinPacket, kRawMaxPacket);
    return -1;
  }
  if (a.destPort <= 0 || a.destPort > 65535 || a.localPort < 0 || a.localPort > 65535) {
    xprintf("UDPSender invalid port.\r\n");
    return -1;
  }
  const uint32_t ip = DNS_QueryIP(dest.c_str());
  // 0 and 0xFFFFFFFF both count as an unresolved name.
  if (ip == 0 || ip == 0xFFFFFFFFu) {
    xprintf("UDPSender destination not resolved: %s.\r\n", dest.c_str());
    return -1;
  }
  Stop();
  MiniStat_Init(&stat_, 5);
  MiniRate_Init(&rate_, a.bitrate);
  report_ = RawSendReport{};
  sock_ = OBL_UDPBind(0, static_cast<uint16_t>(a.localPort));
  if (sock_ < 0) {
    xprintf("UDPSender OBL_UDPBind failed.\r\n");
    return -1;
  }
  OBL_SetNonBlock(sock_, 1);
  int rb = kRecvBuf;
  setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
  args_ = a;
  args_.dest = dest;
  destIP_ = ip;
  destPort_ = static_cast<uint16_t>(a.destPort);
  size_ = a.packetSize;
  counter_ = 0;
  // The buffer always has kRawMaxPacket bytes but only the first size_ get random fill, and a
  // short or failing getrandom leaves the rest zero; bytes 0-5 are rewritten for each datagram.
  buf_.assign(kRawMaxPacket, 0);
  for (size_t got = 0; got < static_cast<size_t>(size_);) {
    const ssize_t n = getrandom(buf_.data() + got, static_cast<size_t>(size_) - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  YSTLog_EnableCustomLevel(kLevel);
  return 0;
}

void UDPSender::Stop() {
  if (sock_ >= 0) OBL_CloseSocket(sock_);
  sock_ = -1;
}

void UDPSender::Timer() {
  // MiniStat_Tick returns 0 when a window closes; byte rates become kbit/s by *8/1024, so 768000
  // bytes/s reports 6000.
  if (MiniStat_Tick(&stat_) == 0) {
    report_.reports++;
    report_.sentKbps = static_cast<int>(static_cast<long long>(MiniStat_GetRate(&stat_, 0)) * 8 / 1024);
    report_.packetsPerSecond = MiniStat_GetRate(&stat_, 1);
    report_.avgDelay = MiniStat_GetAvg(&stat_, 2);
    report_.maxDelay = MiniStat_GetMax(&stat_, 2);
    report_.echoKbps = static_cast<int>(static_cast<long long>(MiniStat_GetRate(&stat_, 3)) * 8 / 1024);
    xlprintf(kLevel, "[%s] Send size: %4d bitrate: %4dKbps packet num: %4d avg dly: %6d max dly: %6d ack: %4dkbps.\r\n",
             kLevel, size_, report_.sentKbps, report_.packetsPerSecond, report_.avgDelay, report_.maxDelay,
             report_.echoKbps);
  }
  if (sock_ < 0) {
    xprintf("UDPSender invalid socket.\r\n");
    return;
  }
  // MiniRate_Check with 0 asks whether the budget allows a send, and with size_ charges the bytes
  // sent; a send that fails calls MiniRate_Tick and ends this round without advancing counter_, so
  // the same number goes out next time.
  while (MiniRate_Check(&rate_, 0) == 0) {
    media::bytes::put_le32(buf_.data(), OBL_GetTickCount());
    media::bytes::put_le16(buf_.data() + 4, counter_);
    if (OBL_UDPSendToNB(sock_, buf_.data(), size_, destIP_, destPort_) != 0) {
      MiniRate_Tick(&rate_);
      break;
    }
    ++counter_;
    MiniStat_Add(&stat_, 0, size_);
    MiniStat_Add(&stat_, 1, 1);
    MiniRate_Check(&rate_, size_);
  }
  uint8_t in[kRawMaxPacket];
  for (;;) {
    uint32_t from = 0;
    uint16_t fromPort = 0;
    const int n = OBL_UDPRecvFromNB(sock_, in, sizeof in, &from, &fromPort);
    if (n < 0) break;
    // Only the destination's echoes, and only those that carry a tick.
    if (n < 4 || from != destIP_ || fromPort != destPort_) continue;
    // The delay is the current tick minus the tick the echo carried, in ms, and unsigned
    // subtraction keeps it right across tick wrap; echoed bytes are counted at size_, not at n.
    MiniStat_Add(&stat_, 2, static_cast<int>(OBL_GetTickCount() - media::bytes::get_le32(in)));
    MiniStat_Add(&stat_, 3, size_);
  }
}

}  // namespace zrp::upload
