#pragma once
/*
 * Signalling packets: a 24-byte ("$") or 76-byte ("#") big-endian header, then a body
 * that holds one NUL-terminated message padded with zeros to a multiple of 16 and
 * enciphered as the header's CtrlFlag says (0 none, 1 DES, 2 AES-128, 3 XOR, all ECB).
 *
 * The record (`llNKPacket`) sits in MiniList queues: its first member is the list head,
 * whose id word is the transaction id. Header and body share one malloc'ed block that
 * ends with one extra zero byte, so a received body is always NUL-terminated; a body
 * handed out with llNKPacket_DetachBody is released by freeing (body - header size).
 *
 * Internal to the flat libraries (hidden); the signalling client and the producer link it.
 */
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "crypto/MyDES.h"
#include "list/MiniList.h"

class AESCipher;

enum : int {
  NKPKT_DEVICE_HEADER_LEN = 24,    // "$" form
  NKPKT_PLATFORM_HEADER_LEN = 76,  // "#" form
  NKPKT_ADDR_BLOCK_LEN = 52,
  NKPKT_PEER_ID_LEN = 48,  // at most 47 characters and a NUL

  NKPKT_SYNC_DEVICE = 0x24,
  NKPKT_SYNC_PLATFORM = 0x23,
  NKPKT_VERSION = 2,

  NKPKT_TYPE_MESSAGE = 1,
  NKPKT_TYPE_KEEPALIVE = 2,

  NKPKT_MSG_REQUEST = 1,
  NKPKT_MSG_RESPONSE = 2,
  NKPKT_MSG_NOTIFY = 3,
  NKPKT_MSG_REPORT = 4,  // 5, 6, 7: extended notifies (the number is the notify type)

  NKPKT_CRYPT_NONE = 0,
  NKPKT_CRYPT_DES = 1,
  NKPKT_CRYPT_AES = 2,
  NKPKT_CRYPT_XOR = 3,

  // Receive checks, in the order they are applied.
  NKPKT_ERR_SYNC = -201,
  NKPKT_ERR_VERSION = -202,
  NKPKT_ERR_CTRLFLAG = -203,
  NKPKT_ERR_MSGTYPE = -204,
  NKPKT_ERR_LENGTH = -205,
  NKPKT_ERR_PKTTYPE = -206,
  NKPKT_ERR_BLOCKLEN = -207,
};

// Largest body a receiver allocates. Messages are XML texts of a few KiB (device lists
// reach some hundreds); an announced length beyond this is refused like one with its
// top bit set instead of being allocated.
inline constexpr uint32_t NKPKT_MAX_BODY_LEN = 16u * 1024u * 1024u;

// A header in host order. bodyOffset is meaningful in the 24-byte form only; peerType,
// domainRoad and peerId in the 76-byte form only.
struct llNKPacketHeader {
  uint8_t sync = 0;
  uint8_t version = 0;
  uint8_t ctrlFlag = 0;
  uint8_t packetType = 0;
  uint8_t msgType = 0;
  uint32_t transId = 0;
  uint32_t bodyLen = 0;
  uint16_t bodyOffset = 0;
  uint8_t peerType = 0;
  uint8_t domainRoad = 0;
  char peerId[NKPKT_PEER_ID_LEN] = {};
};

struct llNKPacket {
  MiniListNode link;    // link.id = transaction id (the key of the id-keyed queues)
  uint8_t* buffer;      // header room, body, one closing zero byte; null once detached
  uint8_t* body;        // buffer + headerSize
  int headerSize;       // 24 or 76
  uint32_t bodyLen;     // padded body length
  uint32_t createTick;  // ms, OBL_GetTickCount at creation
  int notifyType;       // 5, 6 or 7 for received extended notifies
};

// The three body ciphers of one session, all derived from the 16-byte session key K:
// DES under K[8..15], AES-128 under K, XOR with K.
struct llNKCipher {
  MyDES_CTX des;
  AESCipher* aes = nullptr;
  uint8_t xorKey[16] = {};
};

// --- records ---
llNKPacket* llNKPacket_CreateDevice(uint32_t bodySize);
llNKPacket* llNKPacket_CreatePlatform(uint32_t bodySize);
llNKPacket* llNKPacket_Create(int headerSize, uint32_t bodySize);
// Zero-fills the whole body, then copies the message in; false (logged) when it is longer.
bool llNKPacket_FillBody(llNKPacket* p, const void* message, uint32_t length);
void llNKPacket_SetDeviceHeader(llNKPacket* p, int crypt, int packetType, int msgType, uint32_t transId);
void llNKPacket_SetPlatformHeader(llNKPacket* p, int crypt, int packetType, int msgType, int peerType,
                                  const char* peerId, uint32_t transId, int domainRoad);
llNKPacketHeader llNKPacket_GetDeviceHeader(const llNKPacket* p);
llNKPacketHeader llNKPacket_GetPlatformHeader(const llNKPacket* p);
void llNKPacket_PutDeviceHeader(llNKPacket* p, const llNKPacketHeader& h);
void llNKPacket_PutPlatformHeader(llNKPacket* p, const llNKPacketHeader& h);
uint8_t* llNKPacket_GetBody(const llNKPacket* p);
uint32_t llNKPacket_GetBodyLen(const llNKPacket* p);
uint32_t llNKPacket_GetTotalLen(const llNKPacket* p);
uint32_t llNKPacket_GetCreateTime(const llNKPacket* p);
void llNKPacket_SetTransID(llNKPacket* p, uint32_t id);
uint32_t llNKPacket_GetTransID(const llNKPacket* p);
void llNKPacket_SetNotifyType(llNKPacket* p, int type);
int llNKPacket_GetNotifyType(const llNKPacket* p);
uint8_t llNKPacket_GetCtrlFlag(const llNKPacket* p);
/*
 * Hands the body out: returns it (NUL-terminated) with its length and forgets the buffer.
 * Under the 24-byte form a non-zero body offset N drops the first N bytes (a new block
 * is made); an offset at or beyond the body leaves an empty body. Null when memory is
 * short (the record then keeps its buffer).
 */
uint8_t* llNKPacket_DetachBody(llNKPacket* p, uint32_t* length);
// Releases a body handed out by llNKPacket_DetachBody.
void llNKPacket_FreeBody(uint8_t* body, int headerSize);
void llNKPacket_Free(llNKPacket* p);
// MiniList release function for queues of packet records.
void llNKPacket_Release(void* node);

// A record held outside the queues (being received, being sent, just taken off a queue).
// A queue owns what it links, so ownership passes with release() to MiniList_AddTail.
struct NkPacketFree {
  void operator()(llNKPacket* p) const noexcept { llNKPacket_Free(p); }
};
using llNKPacketPtr = std::unique_ptr<llNKPacket, NkPacketFree>;

// --- building and reading ---
// Message length rounded up to a multiple of 16 (0 stays 0).
uint32_t llNKPacket_PaddedLen(uint32_t length);
/*
 * A complete message packet in one step: record of the form, header, zero-padded body
 * enciphered as crypt says. Null when memory is short, the crypt is out of range, or
 * the message does not fit. peerId may be null (empty ID); it is ignored in the
 * 24-byte form.
 */
llNKPacket* llNKPacket_Build(int headerSize, const llNKCipher* cipher, int crypt, int msgType, uint32_t transId,
                             const void* message, uint32_t length, int peerType, const char* peerId, int domainRoad);
llNKPacket* llNKPacket_BuildKeepalive(int headerSize);
/*
 * Reads a received header of `headerSize` bytes with the receive checks in wire order:
 * 0, or NKPKT_ERR_* (an announced body above NKPKT_MAX_BODY_LEN counts as -205).
 * `out` is filled as far as the fields were read.
 */
int llNKPacket_ParseHeader(const uint8_t* data, int headerSize, llNKPacketHeader* out);

// --- ciphers ---
// Derives the three ciphers from K: false when the AES object cannot be made.
bool llNKCipher_Init(llNKCipher* c, const uint8_t key[16]);
void llNKCipher_Free(llNKCipher* c);
// Enciphers `length` bytes in place block by block; length must suit the cipher.
void llNKCipher_Encrypt(const llNKCipher* c, int crypt, uint8_t* data, uint32_t length);
// Whether a body of `length` bytes suits the cipher: 0 or -207 (NKPKT_ERR_BLOCKLEN).
int llNKCipher_CheckLength(int crypt, uint32_t length);
// Checks the block length (NKPKT_ERR_BLOCKLEN) and deciphers in place: 0 or -207.
int llNKCipher_Decrypt(const llNKCipher* c, int crypt, uint8_t* data, uint32_t length);

// Where the packet layer's failure lines go (the owner's log); null drops them.
using llNKPacketLogFn = void (*)(const char* line);
void llNKPacket_SetLogFn(llNKPacketLogFn fn);
