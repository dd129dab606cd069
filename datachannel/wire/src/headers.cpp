/*
 * Writes and reads the fixed byte layouts of the stream and builds the request that opens it.
 * Packet and frame headers are written field by field at fixed offsets. Keepalive and
 * end-of-stream packets are built from those writers. The open request is an HTTP/1.0 POST head
 * followed by the XML and one zero byte. answer_result turns the peer's answer byte into a result
 * code.
 */
#include <utility>

#include "media/bytes.h"
#include "wbtwire/wire.h"

namespace wbtwire {

using namespace media::bytes;

void write_packet_header(std::span<std::uint8_t, kPacketHeaderSize> out, const WBTPacketHeader& h) {
  put_u8(&out[0], h.version);   // 0: version, 2
  put_u8(&out[1], h.type);      // 1: packet type
  put_u8(&out[2], h.first);     // 2: first packet of a frame
  put_u8(&out[3], h.last);      // 3: last packet of a frame
  put_u8(&out[4], h.key);       // 4: key frame
  put_u8(&out[5], 0);           // 5: reserved
  put_be16(&out[6], h.length);  // 6: payload length, big-endian
}

void write_frame_header(std::span<std::uint8_t, kFrameHeaderSize> out, const WBTFrameHeader& h) {
  put_le16(&out[0], 0xFFFF);    // 0: marker
  put_le16(&out[2], h.number);  // 2: frame number
  put_u8(&out[4], 0);           // 4: reserved (3 bytes)
  put_u8(&out[5], 0);
  put_u8(&out[6], 0);
  put_u8(&out[7], h.type);  // 7: frame type
}

WBTFrameHeader read_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> in) {
  // Only the number and the type are read back; the marker and the reserved bytes are not checked.
  return WBTFrameHeader{get_le16(&in[2]), get_u8(&in[7])};
}

std::array<std::uint8_t, kPacketHeaderSize> keepalive_packet() {
  std::array<std::uint8_t, kPacketHeaderSize> p{};
  write_packet_header(p, WBTPacketHeader{});
  return p;
}

std::array<std::uint8_t, kPacketHeaderSize> end_of_stream_packet() {
  std::array<std::uint8_t, kPacketHeaderSize> p{};
  // First, last and key are set and the length is zero; the zero length is what the assembler
  // takes as end of stream.
  write_packet_header(p, WBTPacketHeader{kVersion, kFrameData, 1, 1, 1, 0});
  return p;
}

std::string open_request_head(std::size_t xml_len, std::string_view host) {
  // A host holding a control character (below 0x20, or DEL) gives an empty head, which
  // open_request turns into kErrBadArg; this keeps CR or LF out of the header block.
  for (char c : host)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
  std::string head =
      "POST /VTDU HTTP/1.0\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Connection: Keep-Alive\r\n";
  if (!host.empty()) {
    head += "Host: ";
    head += host;
    head += "\r\n";
  }
  // The length counts the zero byte that open_request appends after the XML: a 100-byte XML gives
  // "Content-Length: 101".
  head += "Content-Length: " + std::to_string(xml_len + 1) + "\r\n\r\n";
  return head;
}

int open_request(std::string_view xml, std::string_view host, std::string& out) {
  std::string head = open_request_head(xml.size(), host);
  if (head.empty()) return kErrBadArg;
  // Head plus XML plus the zero byte must stay below kMaxOpenRequest plus one.
  if (head.size() + xml.size() >= kMaxOpenRequest) return kErrNoMemory;
  out = std::move(head);
  out += xml;
  out.push_back('\0');
  return 0;
}

int answer_result(std::uint8_t answer) {
  // Answers 0 and 2 both count as accepted.
  switch (answer) {
    case 0:
    case 2:
      return 0;
    case 1:
      return kErrRefused1;
    case 3:
      return kErrRefused3;
    default:
      return kErrOther;
  }
}

}  // namespace wbtwire
