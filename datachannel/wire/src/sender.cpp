/*
 * Turns one media frame into the packets or datagrams that carry it. lay_payload fills a buffer
 * with header room at the front, then the frame header and the frame, or for GPS only the frame
 * past its MediaFrameHead. FrameSender::load lays out one frame. next_packet or next_piece then
 * hand it out one piece per call until sent_ reaches payload_; after that in_flight_ is false and
 * both return empty spans. build_udd1 puts a whole frame in one datagram, and the remaining
 * functions build fixed control and end-of-stream datagrams.
 */
#include <algorithm>
#include <new>

#include "media/bytes.h"
#include "wbtwire/wire.h"

namespace wbtwire {
namespace {

// The MediaFrameHead byte holding the key-frame flag; the assembler reads the same byte.
constexpr std::size_t kKeyFlagOffset = 8;

// The payload stream of one frame: WBTFrameHeader and the frame, or for GPS frames the
// frame without its MediaFrameHead (sent raw). 0, -2 or -4.
int lay_payload(std::vector<std::uint8_t>& buf, std::size_t room, std::span<const std::uint8_t> frame,
                std::uint8_t frame_type, std::uint16_t number) {
  // Shorter frames are refused so that callers can read the key flag at kKeyFlagOffset.
  if (frame.size() < kMediaHeadSize) return kErrBadArg;
  try {
    buf.clear();
    if (frame_type == kGps) {
      // An empty raw payload would read as an end of stream at the peer.
      if (frame.size() == kMediaHeadSize) return kErrBadArg;
      // The buffer was just cleared, so resize leaves room zero bytes up front where the heads
      // will be written later.
      buf.resize(room);
      buf.insert(buf.end(), frame.begin() + kMediaHeadSize, frame.end());
    } else {
      // Header room and the frame header are written, the frame copied once behind them.
      buf.resize(room + kFrameHeaderSize);
      write_frame_header(std::span<std::uint8_t, kFrameHeaderSize>(buf.data() + room, kFrameHeaderSize),
                         WBTFrameHeader{number, frame_type});
      buf.insert(buf.end(), frame.begin(), frame.end());
    }
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  return 0;
}

void write_udp_head(std::uint8_t* out, const char* tag, std::uint32_t session_id) {
  std::copy(tag, tag + 4, out);
  media::bytes::put_be32(out + 4, session_id);
}

}  // namespace

int FrameSender::load(std::span<const std::uint8_t> frame, std::uint8_t frame_type, std::uint16_t number) {
  in_flight_ = false;
  const int r = lay_payload(buf_, room(), frame, frame_type, number);
  if (r != 0) return r;
  // payload_ leaves out the room; for other types it counts the frame header as well as the frame.
  payload_ = buf_.size() - room();
  // A GPS payload must fit in one piece, because the receiver turns each raw packet into a whole
  // frame.
  if (frame_type == kGps && payload_ > piece()) return kErrTooBig;
  packet_type_ = frame_type == kGps ? kRawData : kFrameData;
  key_ = frame[kKeyFlagOffset] != 0 ? 1 : 0;
  sent_ = 0;
  in_flight_ = true;
  return 0;
}

std::span<const std::uint8_t> FrameSender::next_packet(std::uint16_t seq) {
  if (!in_flight_) return {};
  // With piece() 1000 and payload_ 2500, successive calls send 1000, 1000 and 500 bytes; only the
  // first call sets first and only the third sets last.
  const std::size_t n = std::min(piece(), payload_ - sent_);
  // The header goes just before the piece, over bytes of the previous piece already sent.
  std::uint8_t* at = buf_.data() + sent_;
  WBTPacketHeader h{kVersion,
                    packet_type_,
                    static_cast<std::uint8_t>(sent_ == 0),
                    static_cast<std::uint8_t>(sent_ + n == payload_),
                    key_,
                    static_cast<std::uint16_t>(n)};
  std::uint8_t* hdr = at;
  // The UDD2 head fills bytes 0 to 11 and the packet header follows at 12, matching the offsets
  // parse_datagram reads.
  if (carrier_ == Carrier::Udd2) {
    write_udp_head(at, "UDD2", session_id_);
    media::bytes::put_le16(at + 8, seq);  // sequence number, little-endian
    media::bytes::put_le16(at + 10, 0);   // reserved
    hdr = at + 12;
  }
  write_packet_header(std::span<std::uint8_t, kPacketHeaderSize>(hdr, kPacketHeaderSize), h);
  sent_ += n;
  if (sent_ == payload_) in_flight_ = false;
  // The span points into buf_. The next call writes its header over the tail of this piece, so the
  // span must be sent before next_packet is called again.
  return {at, room() + n};
}

// Writes the heads into the caller's buffer and returns the piece where it lies in buf_, so
// nothing in buf_ is overwritten.
std::span<const std::uint8_t> FrameSender::next_piece(std::uint16_t seq, std::span<std::uint8_t, kUdd2HeadSize> head) {
  if (!in_flight_ || carrier_ != Carrier::Udd2) return {};
  const std::size_t n = std::min(piece(), payload_ - sent_);
  const WBTPacketHeader h{kVersion,
                          packet_type_,
                          static_cast<std::uint8_t>(sent_ == 0),
                          static_cast<std::uint8_t>(sent_ + n == payload_),
                          key_,
                          static_cast<std::uint16_t>(n)};
  write_udp_head(head.data(), "UDD2", session_id_);
  media::bytes::put_le16(head.data() + 8, seq);  // sequence number, little-endian
  media::bytes::put_le16(head.data() + 10, 0);   // reserved
  write_packet_header(std::span<std::uint8_t, kPacketHeaderSize>(head.data() + 12, kPacketHeaderSize), h);
  const std::span<const std::uint8_t> piece(buf_.data() + room() + sent_, n);
  sent_ += n;
  if (sent_ == payload_) in_flight_ = false;
  return piece;
}

std::array<std::uint8_t, kUdpHeadSize> control_datagram(DatagramKind kind, std::uint32_t session_id) {
  std::array<std::uint8_t, kUdpHeadSize> d{};
  // Any kind other than Disconnect gives a keepalive.
  write_udp_head(d.data(), kind == DatagramKind::Disconnect ? "UDF1" : "UDA1", session_id);
  return d;
}

int build_udd1(std::vector<std::uint8_t>& out, std::uint32_t session_id, std::span<const std::uint8_t> frame,
               std::uint8_t frame_type, std::uint16_t number) {
  // Laying out with kUdd1HeadSize of room puts the UDP head, the packet header and the payload in
  // one vector.
  const int r = lay_payload(out, kUdd1HeadSize, frame, frame_type, number);
  if (r != 0) return r;
  // On success the size of the whole datagram is returned; on failure a negative code is returned.
  if (out.size() > kMaxUdd1Datagram) return kErrTooBig;
  write_udp_head(out.data(), "UDD1", session_id);
  const WBTPacketHeader h{kVersion,
                          frame_type == kGps ? kRawData : kFrameData,
                          1,
                          1,
                          static_cast<std::uint8_t>(frame[kKeyFlagOffset] != 0),
                          static_cast<std::uint16_t>(out.size() - kUdd1HeadSize)};
  write_packet_header(std::span<std::uint8_t, kPacketHeaderSize>(out.data() + kUdpHeadSize, kPacketHeaderSize), h);
  return static_cast<int>(out.size());
}

std::array<std::uint8_t, kUdd1HeadSize> udd1_end_of_stream(std::uint32_t session_id) {
  std::array<std::uint8_t, kUdd1HeadSize> d{};
  write_udp_head(d.data(), "UDD1", session_id);
  write_packet_header(std::span<std::uint8_t, kPacketHeaderSize>(d.data() + kUdpHeadSize, kPacketHeaderSize),
                      WBTPacketHeader{kVersion, kFrameData, 1, 1, 1, 0});
  return d;
}

// The receiver checks the sequence number before the length, so this end of stream only acts if
// seq is not behind the number it expects.
std::array<std::uint8_t, kUdd2HeadSize> udd2_end_of_stream(std::uint32_t session_id, std::uint16_t seq) {
  std::array<std::uint8_t, kUdd2HeadSize> d{};
  write_udp_head(d.data(), "UDD2", session_id);
  media::bytes::put_le16(d.data() + 8, seq);
  write_packet_header(std::span<std::uint8_t, kPacketHeaderSize>(d.data() + 12, kPacketHeaderSize),
                      WBTPacketHeader{kVersion, kFrameData, 1, 1, 1, 0});
  return d;
}

}  // namespace wbtwire
