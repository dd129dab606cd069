// What a media channel puts on the wire: the 8-byte packet header, the 8-byte frame
// header, cutting frames into packets (TCP) or numbered datagrams (UDP to a device) and
// putting them together again, the four UDP datagram kinds, and the TCP opening request
// head with its one-byte answer. All fields are written and read explicitly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wbtwire {

inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kPacketHeaderSize = 8;
inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::size_t kMediaHeadSize = 12;  // MediaFrameHead in front of every frame
inline constexpr std::size_t kMaxPacketSize = 1400;
inline constexpr std::size_t kMaxSendPayload = kMaxPacketSize - kPacketHeaderSize;  // 1392
inline constexpr std::size_t kMaxRecvPayload = 1400;  // a longer announced payload is refused
// UDP: tag (4 ASCII bytes) and session id (big-endian) start every datagram.
inline constexpr std::size_t kUdpHeadSize = 8;
inline constexpr std::size_t kUdd1HeadSize = kUdpHeadSize + kPacketHeaderSize;      // 16
inline constexpr std::size_t kUdd2HeadSize = kUdpHeadSize + 4 + kPacketHeaderSize;  // 20
inline constexpr std::size_t kMaxUdd1Datagram = 1300;
inline constexpr std::size_t kMaxUdd2Datagram = 1400;
inline constexpr std::size_t kMaxUdd2Payload = kMaxUdd2Datagram - kUdd2HeadSize;  // 1380
// Reassembly stops here: a peer cannot make us hold more for one frame.
inline constexpr std::size_t kDefaultMaxFrame = 8u << 20;
// The opening request's head and XML together stay below this.
inline constexpr std::size_t kMaxOpenRequest = 2800;

enum PacketType : std::uint8_t { kKeepalive = 0, kMessage = 1, kFrameData = 10, kRawData = 11 };
// What the caller gives with each frame and gets back with each one received.
enum WBTFrameType : std::uint8_t { kVideo = 1, kAudio = 2, kPicture = 3, kGps = 4, kAudioEcho = 9 };

// Results (the channel's codes).
inline constexpr int kErrOther = -1;       // bad message packet, unknown answer byte
inline constexpr int kErrBadArg = -2;      // a frame shorter than its MediaFrameHead
inline constexpr int kErrNoMemory = -4;    // reassembly beyond the cap; request too long
inline constexpr int kErrRefused3 = -102;  // answer byte 3
inline constexpr int kErrRefused1 = -103;  // answer byte 1
inline constexpr int kErrVersion = -201;   // version not 2
inline constexpr int kErrType = -202;      // unknown packet type
inline constexpr int kErrLength = -203;    // payload length above 1400, or shorter than its heads
inline constexpr int kErrFirst = -204;     // first flag other than 0 or 1
inline constexpr int kErrLast = -205;      // last flag other than 0 or 1, or a last packet without first
inline constexpr int kErrTooBig = -212;    // frame too big for one packet or datagram

// What a receive step hands back besides errors.
inline constexpr int kRecvNone = 0;
inline constexpr int kRecvFrame = 1;
inline constexpr int kRecvEnd = 3;  // end of stream

struct WBTPacketHeader {
  std::uint8_t version = kVersion;
  std::uint8_t type = kKeepalive;
  std::uint8_t first = 0;
  std::uint8_t last = 0;
  std::uint8_t key = 0;
  std::uint16_t length = 0;  // payload bytes, big-endian on the wire
};

void write_packet_header(std::span<std::uint8_t, kPacketHeaderSize> out, const WBTPacketHeader& h);
// Inline, as the check below: a TCP receiver reads and checks one header per 1400 bytes.
inline WBTPacketHeader read_packet_header(std::span<const std::uint8_t, kPacketHeaderSize> in) {
  // version, type, first, last, key, reserved, then the length big-endian
  return WBTPacketHeader{in[0], in[1], in[2], in[3], in[4], static_cast<std::uint16_t>(in[6] << 8 | in[7])};
}
// The TCP receive checks, in order: 0 or -201 .. -205.
inline int check_packet_header(const WBTPacketHeader& h) {
  if (h.version != kVersion) return kErrVersion;
  if (h.type != kKeepalive && h.type != kMessage && h.type != kFrameData && h.type != kRawData) return kErrType;
  if (h.length > kMaxRecvPayload) return kErrLength;
  if (h.first > 1) return kErrFirst;
  if (h.type == kFrameData && h.last > 1) return kErrLast;
  return 0;
}

struct WBTFrameHeader {
  std::uint16_t number = 0;  // the caller's frame number
  std::uint8_t type = 0;     // WBTFrameType
};

void write_frame_header(std::span<std::uint8_t, kFrameHeaderSize> out, const WBTFrameHeader& h);
WBTFrameHeader read_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> in);

std::array<std::uint8_t, kPacketHeaderSize> keepalive_packet();
std::array<std::uint8_t, kPacketHeaderSize> end_of_stream_packet();

// How frames are cut: TCP packets of at most 1400 bytes, or "UDD2" datagrams of at most
// 1400 bytes for channels straight to a device.
enum class Carrier { Tcp, Udd2 };

// Cuts one frame at a time. The frame is copied once behind header room; each piece's
// header is written in place just before it, so the previous packet's bytes must have
// left before the next one is asked for.
class FrameSender {
 public:
  explicit FrameSender(Carrier carrier = Carrier::Tcp, std::uint32_t session_id = 0)
      : carrier_(carrier), session_id_(session_id) {}

  // 0; -2 a frame shorter than its MediaFrameHead; -212 a GPS (raw) frame whose payload
  // does not fit one packet or datagram; -4 no memory. Replaces a frame in flight.
  int load(std::span<const std::uint8_t> frame, std::uint8_t frame_type, std::uint16_t number);
  bool in_flight() const { return in_flight_; }
  std::uint8_t key() const { return key_; }
  // The next packet or datagram (`seq` numbers UDD2 datagrams); empty once the frame is out.
  std::span<const std::uint8_t> next_packet(std::uint16_t seq = 0);
  // UDD2 only: the next piece with its 20-byte head written into `head` rather than in
  // place, so that many pieces can wait to leave together (one batch); the piece's
  // payload, a view of the frame valid until the next load. Empty once the frame is out.
  std::span<const std::uint8_t> next_piece(std::uint16_t seq, std::span<std::uint8_t, kUdd2HeadSize> head);

 private:
  std::size_t room() const { return carrier_ == Carrier::Tcp ? kPacketHeaderSize : kUdd2HeadSize; }
  std::size_t piece() const { return carrier_ == Carrier::Tcp ? kMaxSendPayload : kMaxUdd2Payload; }

  Carrier carrier_;
  std::uint32_t session_id_;
  std::vector<std::uint8_t> buf_;  // header room, then the payload stream
  std::size_t payload_ = 0;        // bytes of the payload stream
  std::size_t sent_ = 0;           // payload bytes cut so far
  std::uint8_t packet_type_ = kFrameData;
  std::uint8_t key_ = 0;
  bool in_flight_ = false;
};

// UDP datagrams.
enum class DatagramKind { Keepalive, Disconnect, Frame, Piece, Unknown };

struct Datagram {
  DatagramKind kind = DatagramKind::Unknown;
  std::uint32_t session_id = 0;
  std::uint16_t seq = 0;                  // "UDD2" only
  WBTPacketHeader header;                 // "UDD1" and "UDD2"
  std::span<const std::uint8_t> payload;  // all bytes after the heads
};

// 0, or -1 when the datagram is shorter than its kind's heads (or than a tag and session
// id); another tag gives kind Unknown.
int parse_datagram(std::span<const std::uint8_t> in, Datagram& out);
// A set-up answer: a datagram that begins with the start tag "<UCRsp" (its XML is read by
// the channel).
bool is_setup_answer(std::span<const std::uint8_t> in);
// "UDA1" or "UDF1" with the session id.
std::array<std::uint8_t, kUdpHeadSize> control_datagram(DatagramKind kind, std::uint32_t session_id);
// One whole frame in one "UDD1" datagram: its length, or -2 / -212 as FrameSender::load.
int build_udd1(std::vector<std::uint8_t>& out, std::uint32_t session_id, std::span<const std::uint8_t> frame,
               std::uint8_t frame_type, std::uint16_t number);
std::array<std::uint8_t, kUdd1HeadSize> udd1_end_of_stream(std::uint32_t session_id);
std::array<std::uint8_t, kUdd2HeadSize> udd2_end_of_stream(std::uint32_t session_id, std::uint16_t seq);

struct ReceivedFrame {
  std::uint8_t type = 0;
  std::uint16_t number = 0;
  std::uint8_t key = 0;
  std::span<const std::uint8_t> data;  // the frame without its WBTFrameHeader, valid until release()
};

// Asked before a frame being put together grows past what was admitted so far: `bytes` is
// the length the frame will have with the piece at hand (as the caller receives it). 0
// admits that length, for this frame and every later one; anything else refuses it.
using FrameAdmit = int (*)(void* user, int bytes);

// Puts received packets or datagrams together into frames, one held at a time: while a
// frame is ready, the caller takes or drops it before feeding more (back-pressure).
class FrameAssembler {
 public:
  explicit FrameAssembler(std::size_t max_frame = kDefaultMaxFrame) : max_frame_(max_frame) {}

  // What a frame may make the assembler (and a lent buffer) hold is asked of `admit` before
  // the frame grows past what it admitted: refused, the frame is dropped with -4, as one
  // beyond max_frame is without asking. Null admits every frame up to max_frame.
  void set_admission(FrameAdmit admit, void* user) {
    admit_ = admit;
    admit_user_ = user;
    admitted_ = 0;
  }

  // One TCP packet: its header and the payload bytes read for it. kRecvNone, kRecvFrame,
  // kRecvEnd or a negative code (the channel ends).
  int on_tcp_packet(const WBTPacketHeader& h, std::span<const std::uint8_t> payload);
  // The run of whole TCP packets at the front of `bytes` that are the next pieces of the
  // frame being put together in the lent buffer, taken in one sweep: the bytes taken
  // (headers and payloads), `result` kRecvFrame when the last of them completed the frame,
  // else kRecvNone. It stops before the first packet that is anything else (a header that
  // fails its checks included), which on_tcp_packet then takes as usual.
  std::size_t take_tcp_run(std::span<const std::uint8_t> bytes, int& result);
  // One "UDD1" datagram (shared-socket channels): a whole frame, a raw frame or the end.
  int on_udd1(const Datagram& d);
  // One "UDD2" datagram (device channels): a numbered piece.
  int on_udd2(const Datagram& d);

  bool ready() const { return ready_; }
  ReceivedFrame frame() const;
  void release();
  // Hands the ready frame out as the channels' recv calls do: its type, number and key
  // (each when asked for) and its size in *length, which held the room of `buffer`. With a
  // buffer the frame is copied there (unless it already lies there) and released; false
  // when it does not fit, and the frame stays held.
  bool hand_out(std::uint8_t* buffer, int* length, int* frame_type, int* key, std::uint16_t* number);

  // Saves the copy of a frame out of this assembler: while `out` is lent, a TCP frame that
  // starts is put together there (its WBTFrameHeader apart) for as long as it fits, and
  // frame() points into `out`. take_back() ends the loan: a frame still there, partial or
  // not taken, is moved into the assembler's own buffer first. The owner of `out` keeps
  // it untouched until then.
  void lend(std::span<std::uint8_t> out) { lent_ = out; }
  void take_back();

 private:
  int append(std::span<const std::uint8_t> payload);
  // Whether the frame may grow to `frame_bytes` (without its WBTFrameHeader): within what
  // was admitted, or admitted now. Asks nothing within it.
  bool admit(std::size_t frame_bytes);
  bool admitted(std::size_t frame_bytes) const { return !admit_ || frame_bytes <= admitted_; }
  // Moves the frame's bytes from the lent buffer behind the header in buf_.
  int unlend();
  // A frame is being put together in the lent buffer, its header in place.
  bool lending() const { return started_ && in_lent_ && buf_.size() == kFrameHeaderSize; }
  // Copies the next piece of the frame being put together in the lent buffer there: false,
  // and nothing copied, when no such frame is there or the piece does not fit.
  bool into_lent(std::span<const std::uint8_t> payload);
  int complete();
  int raw_frame(std::span<const std::uint8_t> payload, bool udp);
  void drop_partial() { buf_.clear(), started_ = false, in_lent_ = false, lent_len_ = 0; }

  std::size_t max_frame_;
  FrameAdmit admit_ = nullptr;
  void* admit_user_ = nullptr;
  std::size_t admitted_ = 0;       // the longest frame admit_ has let in
  std::vector<std::uint8_t> buf_;  // WBTFrameHeader and frame, kept between frames
  std::span<std::uint8_t> lent_;   // see lend()
  bool in_lent_ = false;           // the frame's bytes after its header lie in lent_
  std::size_t lent_len_ = 0;       // how many
  bool started_ = false;
  bool ready_ = false;
  ReceivedFrame ready_frame_;
  std::uint16_t expect_seq_ = 0;
  bool have_seq_ = false;  // the first piece is taken whatever its number
};

// The TCP opening request head for `body_len` bytes of XML (the NUL after it is counted
// here); `host` may be empty. Empty on a host with control characters; the caller
// refuses head plus XML of kMaxOpenRequest or more (-4).
std::string open_request_head(std::size_t xml_len, std::string_view host);
// The whole opening request: head, the XML text and one NUL. 0; -2 a host with control
// characters; -4 head and XML of kMaxOpenRequest bytes or more.
int open_request(std::string_view xml, std::string_view host, std::string& out);
// The answer byte: 0 accepted (2 also, being the first packet's version byte); -103, -102
// or -1 otherwise.
int answer_result(std::uint8_t answer);

}  // namespace wbtwire
