// Datagrams of the reliable-UDP upload, field by field.
#include "xru_wire.h"

#include <cstring>

#include "media/bytes.h"

namespace zrp::upload::wire {

using namespace media::bytes;

// Running XOR of the n bytes, 0 when n is 0; for example 'K' (0x4B) and 'D' (0x44) give 0x0F.
uint8_t xorOf(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

Tag tagOf(const uint8_t* p, size_t n) {
  // Anything shorter than 3 bytes, or not shaped K?2, is Other before a byte past the end could be
  // read; only the middle byte then picks the tag.
  if (n < 3 || p[0] != 'K' || p[2] != '2') return Tag::Other;
  switch (p[1]) {
    case 'D':
      return Tag::KD2;
    case 'V':
      return Tag::KV2;
    case 'A':
      return Tag::KA2;
    case 'S':
      return Tag::KS2;
    case 'E':
      return Tag::KE2;
    default:
      return Tag::Other;
  }
}

// The n >= 2 test keeps n - 1 from wrapping for an empty or 1-byte datagram, which is simply
// rejected.
bool checkTail(const uint8_t* p, size_t n) { return n >= 2 && xorOf(p, n - 1) == p[n - 1]; }

void putKD2Head(uint8_t* d, uint32_t session, uint16_t pn, uint8_t flags, int type, int stream, int index) {
  std::memcpy(d, "KD2", 3);
  put_u8(d + 3, 0);  // channel: stamped at each send
  put_be32(d + 4, session);
  put_be16(d + 8, 0);    // sn: stamped at each send
  put_be16(d + 10, pn);  // session-wide packet number
  put_u8(d + 12, flags);
  // Only the low 4 bits of type and stream are kept: type 2 with stream 1 gives 0x21.
  put_u8(d + 13, static_cast<uint8_t>((type & 0x0F) << 4 | (stream & 0x0F)));
  put_u8(d + 14, static_cast<uint8_t>(index));
  put_u8(d + 15, 0);  // check byte: stamped at each send
}

// The check byte covers channel and sn, so it is computed only after they are written; every send
// with a new channel or sn must come through here again.
void stampKD2(uint8_t* d, uint8_t channel, uint16_t sn) {
  put_u8(d + 3, channel);
  put_be16(d + 8, sn);
  put_u8(d + 15, xorOf(d, 15));
}

std::array<uint8_t, kKV2Len> kv2Template(uint32_t session) {
  std::array<uint8_t, kKV2Len> d{};
  std::memcpy(d.data(), "KV2", 3);
  put_be32(d.data() + 4, session);
  return d;
}

void stampKV2(uint8_t* d, uint8_t channel, uint16_t sn, uint32_t tick) {
  put_u8(d + 3, channel);
  put_be16(d + 8, sn);
  // Cleared at every stamp, since the receiver's echo carries its en in bytes 10-11.
  put_be16(d + 10, 0);
  put_be32(d + 12, tick);
  put_u8(d + 19, xorOf(d, 19));
}

std::array<uint8_t, kKS2Len> makeKS2(uint32_t session, int type, int index) {
  std::array<uint8_t, kKS2Len> d{};
  std::memcpy(d.data(), "KS2", 3);
  put_be32(d.data() + 4, session);
  put_u8(d.data() + 18, static_cast<uint8_t>((type & 0x0F) << 4));  // stream 0
  put_u8(d.data() + 19, static_cast<uint8_t>(index));
  put_u8(d.data() + 23, xorOf(d.data(), 23));
  return d;
}

std::array<uint8_t, kKE2Len> makeKE2(uint32_t session) {
  std::array<uint8_t, kKE2Len> d{};
  std::memcpy(d.data(), "KE2", 3);
  put_be32(d.data() + 4, session);
  put_u8(d.data() + 11, xorOf(d.data(), 11));
  return d;
}

// Takes the fields as they stand: no session, length or check byte is verified here, and tick
// stays 0.
Ack readKA2(const uint8_t* d) {
  Ack a;
  a.channel = get_u8(d + 3);
  a.session = get_be32(d + 4);
  a.sn = get_be16(d + 8);
  a.pn = get_be16(d + 10);
  a.map = get_be32(d + 12);
  a.en = get_be16(d + 16);
  return a;
}

Ack readKV2(const uint8_t* d) {
  Ack a;
  a.channel = get_u8(d + 3);
  a.session = get_be32(d + 4);
  a.sn = get_be16(d + 8);
  a.en = get_be16(d + 10);
  a.tick = get_be32(d + 12);
  return a;
}

uint32_t sessionOf(const uint8_t* d) { return get_be32(d + 4); }

// Unlike the datagrams this prefix is little-endian: frame number 0x0102 is stored as 02 01 after
// the two 0xFF bytes.
void putRawPrefix(uint8_t* d, uint16_t frameNo, int kind) {
  put_le16(d, 0xFFFF);
  put_le16(d + 2, frameNo);
  std::memset(d + 4, 0, 3);
  put_u8(d + 7, static_cast<uint8_t>(kind));
}

}  // namespace zrp::upload::wire
