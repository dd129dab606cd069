// The media channel's readers, fed a relay's or a device's bytes: with the first input byte
// even, a TCP stream of 8-byte packet headers and payloads (its bit 1: put together in a
// lent buffer); odd, UDP datagrams (each behind a 2-byte length) of the shared socket
// ("UDD1") or of a device channel ("UDD2"), set-up answers among them. Both go through the reassembly, whose frames are
// read and released. With bit 2 of the first byte, an owner admits frames only up to a
// length that the first byte's high bits choose.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wbtudp/setup.h"
#include "wbtwire/wire.h"

namespace {

// A small cap, so that the reassembly's limit is reached as well.
constexpr std::size_t kMaxFrame = 64 * 1024;

// The owner's admission of the frames being put together: up to `g_admit` bytes.
int g_admit = 0;
int admit(void*, int length) { return length <= g_admit ? 0 : -1; }
void gate(wbtwire::FrameAssembler& a, std::uint8_t mode) {
  if ((mode & 4) == 0) return;
  g_admit = (mode >> 3) * 2048;
  a.set_admission(&admit, nullptr);
}

void take(wbtwire::FrameAssembler& a) {
  if (!a.ready()) return;
  const wbtwire::ReceivedFrame f = a.frame();
  volatile std::uint8_t sum = 0;
  for (std::uint8_t b : f.data) sum = static_cast<std::uint8_t>(sum + b);
  a.release();
}

// With `lend`, the frames are put together in a caller's buffer as a TCP channel does
// within each receive call. A packet whose key byte (not checked) has bit 1 set ends such a
// call: the buffer is taken back, moving a frame still there out of it, and lent again.
void tcp_stream(std::span<const std::uint8_t> in, bool lend, std::uint8_t mode) {
  wbtwire::FrameAssembler a(kMaxFrame);
  gate(a, mode);
  std::vector<std::uint8_t> caller(lend ? 8 * 1024 : 0);
  a.lend(caller);
  while (in.size() >= wbtwire::kPacketHeaderSize) {
    const wbtwire::WBTPacketHeader h = wbtwire::read_packet_header(in.first<wbtwire::kPacketHeaderSize>());
    in = in.subspan(wbtwire::kPacketHeaderSize);
    if (wbtwire::check_packet_header(h) != 0) break;
    if (h.length > in.size()) break;
    const int r = a.on_tcp_packet(h, in.first(h.length));
    in = in.subspan(h.length);
    if (r < 0 || r == wbtwire::kRecvEnd) break;
    const bool call_ends = (h.key & 2) != 0;
    if (call_ends) a.take_back();
    take(a);
    if (call_ends) a.lend(caller);
  }
  a.take_back();
}

void datagrams(std::span<const std::uint8_t> in, bool device, std::uint8_t mode) {
  wbtwire::FrameAssembler a(kMaxFrame);
  gate(a, mode);
  while (in.size() >= 2) {
    const std::size_t n = static_cast<std::size_t>(in[0]) | static_cast<std::size_t>(in[1]) << 8;
    in = in.subspan(2);
    if (n > in.size()) return;
    const std::span<const std::uint8_t> d = in.first(n);
    in = in.subspan(n);
    if (wbtwire::is_setup_answer(d)) {
      wbtudp::SetupAnswer answer;
      wbtudp::parse_setup_answer(d, answer);
      continue;
    }
    wbtwire::Datagram dg;
    if (wbtwire::parse_datagram(d, dg) != 0) continue;
    int r = 0;
    if (dg.kind == wbtwire::DatagramKind::Frame) r = a.on_udd1(dg);
    if (dg.kind == wbtwire::DatagramKind::Piece && device) r = a.on_udd2(dg);
    if (r < 0 || r == wbtwire::kRecvEnd) return;
    take(a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    tcp_stream(rest, (data[0] & 2) != 0, data[0]);
  } else {
    datagrams(rest, (data[0] & 2) != 0, data[0]);
  }
  return 0;
}
