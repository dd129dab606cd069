#pragma once
// Datagrams of the reliable-UDP upload. Each starts with a 3-byte ASCII tag; byte 3 is the
// channel it travels on (0 in KS2 and KE2); multi-byte fields are big-endian; a check byte
// holds the XOR of the bytes before it (in KD2 of the 15 head bytes, elsewhere the last
// byte of the datagram).
//
//   KD2 data (16-byte head + one piece):  0-2 "KD2" | 3 channel | 4-7 session | 8-9 sn |
//       10-11 pn | 12 flags (1 first, 2 last, 4 key) | 13 type << 4 | stream | 14 index |
//       15 XOR of 0-14 | 16- payload
//   KV2 keepalive (20):  channel | session | 8-9 sn | 10-11 0 | 12-15 tick | 16-18 0 | 19 XOR
//       echoed by the receiver with 8-9 its highest sn on that channel and 10-11 en
//   KA2 acknowledgement (>= 20):  channel | session | 8-9 sn | 10-11 pn | 12-15 map
//       (bit n: sn - n - 1 arrived too) | 16-17 en (next pn expected) | 18 0 | 19 XOR
//   KS2 stream end (24):  0 | session | 8-17 0 | 18 type << 4 | stream | 19 index | 20-22 0 | 23 XOR
//   KE2 session end (12):  0 | session | 8-10 0 | 11 XOR
#include <array>
#include <cstddef>
#include <cstdint>

namespace zrp::upload::wire {

inline constexpr int kKD2Head = 16;
inline constexpr int kMaxDatagram = 1500;
inline constexpr int kMaxPiece = kMaxDatagram - kKD2Head;  // 1484
inline constexpr int kKV2Len = 20;
inline constexpr int kKA2Len = 20;
inline constexpr int kKS2Len = 24;
inline constexpr int kKE2Len = 12;

inline constexpr uint8_t kFirst = 1;
inline constexpr uint8_t kLast = 2;
inline constexpr uint8_t kKey = 4;

enum class Tag { KD2, KV2, KA2, KS2, KE2, Other };

uint8_t xorOf(const uint8_t* p, size_t n);
// The tag of a datagram of at least 3 bytes.
Tag tagOf(const uint8_t* p, size_t n);
// The last byte is the XOR of all before it (at least 2 bytes).
bool checkTail(const uint8_t* p, size_t n);

// The KD2 head without channel, sn and check byte, which are stamped at each send.
void putKD2Head(uint8_t* d, uint32_t session, uint16_t pn, uint8_t flags, int type, int stream, int index);
void stampKD2(uint8_t* d, uint8_t channel, uint16_t sn);

std::array<uint8_t, kKV2Len> kv2Template(uint32_t session);
void stampKV2(uint8_t* d, uint8_t channel, uint16_t sn, uint32_t tick);
std::array<uint8_t, kKS2Len> makeKS2(uint32_t session, int type, int index);
std::array<uint8_t, kKE2Len> makeKE2(uint32_t session);

// Fields of a received KA2, or of a KV2 echo (map and pn 0 there).
struct Ack {
  uint8_t channel = 0;
  uint32_t session = 0;
  uint16_t sn = 0;
  uint16_t pn = 0;
  uint32_t map = 0;
  uint16_t en = 0;
  uint32_t tick = 0;  // KV2 echo only
};
// Both need at least 20 bytes (the caller checks).
Ack readKA2(const uint8_t* d);
Ack readKV2(const uint8_t* d);
uint32_t sessionOf(const uint8_t* d);

// The 8 bytes before each uploaded frame: 0xFFFF, frame number (little-endian), 3 zero
// bytes, media kind (1 video, 2 audio).
inline constexpr int kRawPrefix = 8;
void putRawPrefix(uint8_t* d, uint16_t frameNo, int kind);

}  // namespace zrp::upload::wire
