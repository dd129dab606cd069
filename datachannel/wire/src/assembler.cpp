#include <algorithm>
#include <cstring>
#include <new>

#include "media/bytes.h"
#include "wbtwire/wire.h"

namespace wbtwire {

using namespace media::bytes;

bool is_setup_answer(std::span<const std::uint8_t> in) {
  static constexpr std::string_view kTag = "<UCRsp";
  return in.size() >= kTag.size() && std::equal(kTag.begin(), kTag.end(), in.begin());
}

int parse_datagram(std::span<const std::uint8_t> in, Datagram& out) {
  out = Datagram{};
  if (in.size() < kUdpHeadSize) return kErrOther;
  const auto tag = std::string_view(reinterpret_cast<const char*>(in.data()), 4);
  out.session_id = get_be32(in.data() + 4);
  std::size_t head = kUdpHeadSize;
  if (tag == "UDA1") {
    out.kind = DatagramKind::Keepalive;
  } else if (tag == "UDF1") {
    out.kind = DatagramKind::Disconnect;
  } else if (tag == "UDD1") {
    if (in.size() < kUdd1HeadSize) return kErrOther;
    out.kind = DatagramKind::Frame;
    out.header = read_packet_header(in.subspan<kUdpHeadSize, kPacketHeaderSize>());
    head = kUdd1HeadSize;
  } else if (tag == "UDD2") {
    if (in.size() < kUdd2HeadSize) return kErrOther;
    out.kind = DatagramKind::Piece;
    out.seq = get_le16(in.data() + 8);
    out.header = read_packet_header(in.subspan<12, kPacketHeaderSize>());
    head = kUdd2HeadSize;
  }
  out.payload = in.subspan(head);
  return 0;
}

bool FrameAssembler::admit(std::size_t frame_bytes) {
  if (admitted(frame_bytes)) return true;
  if (admit_(admit_user_, static_cast<int>(frame_bytes)) != 0) return false;
  admitted_ = frame_bytes;
  return true;
}

int FrameAssembler::append(std::span<const std::uint8_t> payload) {
  // Asked before a byte of it is kept: the length the frame will have (its header, which
  // comes first, apart).
  const std::size_t held = buf_.size() + lent_len_;
  const std::size_t after = held + payload.size();
  if (payload.size() > max_frame_ + kFrameHeaderSize - held ||
      !admit(after > kFrameHeaderSize ? after - kFrameHeaderSize : 0)) {
    drop_partial();
    return kErrNoMemory;
  }
  if (in_lent_) {
    // The header is kept here; what follows it goes to the lent buffer while it fits.
    const std::size_t head = std::min(payload.size(), kFrameHeaderSize - buf_.size());
    try {
      buf_.insert(buf_.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(head));
    } catch (const std::bad_alloc&) {
      drop_partial();
      return kErrNoMemory;
    }
    payload = payload.subspan(head);
    if (payload.size() <= lent_.size() - lent_len_) {
      std::memcpy(lent_.data() + lent_len_, payload.data(), payload.size());
      lent_len_ += payload.size();
      return 0;
    }
    if (const int r = unlend(); r != 0) return r;
  }
  try {
    buf_.insert(buf_.end(), payload.begin(), payload.end());
  } catch (const std::bad_alloc&) {
    drop_partial();
    return kErrNoMemory;
  }
  return 0;
}

int FrameAssembler::unlend() {
  try {
    buf_.insert(buf_.end(), lent_.data(), lent_.data() + lent_len_);
  } catch (const std::bad_alloc&) {
    drop_partial();
    return kErrNoMemory;
  }
  in_lent_ = false;
  lent_len_ = 0;
  return 0;
}

void FrameAssembler::take_back() {
  if (in_lent_) {
    if (unlend() == 0) {
      if (ready_) ready_frame_.data = std::span<const std::uint8_t>(buf_).subspan(kFrameHeaderSize);
    } else {
      // No memory for it: the frame is lost, like one that outgrows memory as it comes in.
      ready_ = false;
      ready_frame_ = ReceivedFrame{};
    }
  }
  lent_ = {};
}

int FrameAssembler::complete() {
  started_ = false;
  // Type and number come from the WBTFrameHeader, the key flag from the MediaFrameHead.
  std::span<const std::uint8_t> frame =
      in_lent_ ? std::span<const std::uint8_t>(lent_.data(), lent_len_)
               : std::span<const std::uint8_t>(buf_).subspan(std::min(buf_.size(), kFrameHeaderSize));
  if (buf_.size() < kFrameHeaderSize || frame.size() < kMediaHeadSize) {
    drop_partial();
    return kErrLength;
  }
  const WBTFrameHeader fh =
      read_frame_header(std::span<const std::uint8_t, kFrameHeaderSize>(buf_.data(), kFrameHeaderSize));
  ready_frame_ = ReceivedFrame{fh.type, fh.number, static_cast<std::uint8_t>(frame[8] != 0 ? 1 : 0), frame};
  ready_ = true;
  return kRecvFrame;
}

// A raw (GPS) payload handed on as a made-up frame: number 0, type 4, a MediaFrameHead
// whose seconds are the payload's first 4 bytes, whose timestamp is 0 on TCP and the
// payload's bytes 4 to 7 on UDP, key flag 1; then the whole payload.
int FrameAssembler::raw_frame(std::span<const std::uint8_t> payload, bool udp) {
  drop_partial();
  if (payload.size() < (udp ? 8u : 4u)) return kErrLength;
  if (payload.size() > max_frame_ || !admit(kMediaHeadSize + payload.size())) return kErrNoMemory;
  try {
    buf_.resize(kFrameHeaderSize + kMediaHeadSize + payload.size());
  } catch (const std::bad_alloc&) {
    return kErrNoMemory;
  }
  std::uint8_t* p = buf_.data();
  write_frame_header(std::span<std::uint8_t, kFrameHeaderSize>(p, kFrameHeaderSize), WBTFrameHeader{0, kGps});
  p += kFrameHeaderSize;
  std::memcpy(p, payload.data(), 4);  // seconds
  if (udp)
    std::memcpy(p + 4, payload.data() + 4, 4);  // timestamp
  else
    put_le32(p + 4, 0);
  put_u8(p + 8, 1);                                        // key-frame flag
  put_u8(p + 9, 0), put_u8(p + 10, 0), put_u8(p + 11, 0);  // reserved
  std::memcpy(p + kMediaHeadSize, payload.data(), payload.size());
  return complete();
}

int FrameAssembler::on_tcp_packet(const WBTPacketHeader& h, std::span<const std::uint8_t> payload) {
  if (ready_) return kErrOther;
  if (const int c = check_packet_header(h); c != 0) return c;
  if (payload.size() != h.length) return kErrLength;
  // Most packets are the next piece of a frame that is being put together in the lent
  // buffer, its header in place: one copy, and nothing else to decide.
  const bool next_piece = h.type == kFrameData && h.first == 0 && h.length > 0;
  if (next_piece && into_lent(payload)) return h.last == 1 ? complete() : kRecvNone;
  if (h.type == kKeepalive) return kRecvNone;
  if (h.length == 0) {  // types 1, 10 and 11: end of stream, also in the middle of a frame
    drop_partial();
    return kRecvEnd;
  }
  if (h.type == kMessage) return h.first == 1 && h.last == 1 ? kRecvNone : kErrOther;
  if (h.type == kRawData) return raw_frame(payload, false);

  if (h.first == 1) {
    drop_partial();
    started_ = true;
    in_lent_ = !lent_.empty();
  } else if (!started_) {
    // A piece that belongs to no frame: dropped; its last piece is an error.
    return h.last == 1 ? kErrLast : kRecvNone;
  }
  if (const int r = append(payload); r != 0) return r;
  return h.last == 1 ? complete() : kRecvNone;
}

bool FrameAssembler::into_lent(std::span<const std::uint8_t> payload) {
  // A piece that needs asking goes the way of append, which asks.
  if (!lending() || payload.size() > lent_.size() - lent_len_ || payload.size() > max_frame_ - lent_len_ ||
      !admitted(lent_len_ + payload.size()))
    return false;
  std::memcpy(lent_.data() + lent_len_, payload.data(), payload.size());
  lent_len_ += payload.size();
  return true;
}

std::size_t FrameAssembler::take_tcp_run(std::span<const std::uint8_t> bytes, int& result) {
  result = kRecvNone;
  // Offered at every packet boundary: most offers outside a lent frame end here.
  if (ready_ || !lending()) return 0;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left >= kPacketHeaderSize) {
    // version 2, type 10, not first, last 0 or 1, a length within the checks and all here
    const std::size_t length = static_cast<std::size_t>(p[6]) << 8 | p[7];
    if (p[0] != kVersion || p[1] != kFrameData || p[2] != 0 || p[3] > 1 || length == 0 ||
        length > kMaxRecvPayload || left - kPacketHeaderSize < length ||
        !into_lent(std::span<const std::uint8_t>(p + kPacketHeaderSize, length)))
      break;
    const bool last = p[3] == 1;
    p += kPacketHeaderSize + length;
    left -= kPacketHeaderSize + length;
    if (last) {
      result = complete();
      break;
    }
  }
  return bytes.size() - left;
}

int FrameAssembler::on_udd1(const Datagram& d) {
  if (ready_) return kErrOther;
  // Version and flags are not looked at on this path.
  if (d.header.length == 0) {
    drop_partial();
    return kRecvEnd;
  }
  if (d.header.type == kRawData) return raw_frame(d.payload, true);
  drop_partial();
  if (const int r = append(d.payload); r != 0) return r;
  return complete();
}

int FrameAssembler::on_udd2(const Datagram& d) {
  if (ready_) return kErrOther;
  // Numbers are compared modulo 2^16 (serial arithmetic): a plain comparison would take
  // every number after a loss across 65535 -> 0 as late and ignore the stream from then on.
  // Up to 32767 ahead is after a loss; anything behind, however far, is late or repeated
  // and ignored: an old piece is never delivered as the start of something new.
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(d.seq - expect_seq_));
  if (have_seq_ && diff < 0) return kRecvNone;
  have_seq_ = true;
  if (diff != 0) drop_partial();  // pieces were lost
  expect_seq_ = static_cast<std::uint16_t>(d.seq + 1);
  if (!started_ && d.header.first != 1) return kRecvNone;
  if (d.header.length == 0) {
    drop_partial();
    return kRecvEnd;
  }
  if (d.header.type == kRawData) return raw_frame(d.payload, true);
  if (d.header.first == 1) {
    drop_partial();
    started_ = true;
  }
  if (const int r = append(d.payload); r != 0) return r;
  return d.header.last == 1 ? complete() : kRecvNone;
}

ReceivedFrame FrameAssembler::frame() const { return ready_ ? ready_frame_ : ReceivedFrame{}; }

void FrameAssembler::release() {
  ready_ = false;
  ready_frame_ = ReceivedFrame{};
  buf_.clear();  // keeps its capacity for the next frame
  in_lent_ = false;
  lent_len_ = 0;
}

bool FrameAssembler::hand_out(std::uint8_t* buffer, int* length, int* frame_type, int* key, std::uint16_t* number) {
  const ReceivedFrame f = frame();
  const int size = static_cast<int>(f.data.size());
  if (frame_type) *frame_type = f.type;
  if (number) *number = f.number;
  *key = f.key;
  const int room = *length;
  *length = size;
  if (!buffer) return true;
  if (room < size) return false;
  if (f.data.data() != buffer) std::memcpy(buffer, f.data.data(), f.data.size());
  release();
  return true;
}

}  // namespace wbtwire
