// Building whole packets: record, header, zero padding, cipher.
#include "nkpacket/llNKPacket.h"

llNKPacket* llNKPacket_Build(int headerSize, const llNKCipher* cipher, int crypt, int msgType, uint32_t transId,
                             const void* message, uint32_t length, int peerType, const char* peerId, int domainRoad) {
  // crypt must be 0 to 3, and any crypt other than none needs a cipher object.
  if (crypt < NKPKT_CRYPT_NONE || crypt > NKPKT_CRYPT_XOR) return nullptr;
  if (crypt != NKPKT_CRYPT_NONE && !cipher) return nullptr;
  // Checking the raw length first keeps the padding sum from wrapping: a length near 4 GiB is
  // refused here.
  if (length > NKPKT_MAX_BODY_LEN) return nullptr;
  // The body is padded, so a 100-byte message gets a 112-byte body, a whole number of DES and AES
  // blocks.
  llNKPacketPtr p(llNKPacket_Create(headerSize, llNKPacket_PaddedLen(length)));
  if (!p) return nullptr;
  if (headerSize == NKPKT_DEVICE_HEADER_LEN)
    llNKPacket_SetDeviceHeader(p.get(), crypt, NKPKT_TYPE_MESSAGE, msgType, transId);
  else
    llNKPacket_SetPlatformHeader(p.get(), crypt, NKPKT_TYPE_MESSAGE, msgType, peerType, peerId, transId, domainRoad);
  // Any early return frees the record through the owning pointer.
  if (!llNKPacket_FillBody(p.get(), message, length)) return nullptr;
  if (crypt != NKPKT_CRYPT_NONE) llNKCipher_Encrypt(cipher, crypt, p->body, p->bodyLen);
  return p.release();
}

llNKPacket* llNKPacket_BuildKeepalive(int headerSize) {
  // A keepalive has an empty body, no cipher, message type 0 and transaction id 0.
  llNKPacket* p = llNKPacket_Create(headerSize, 0);
  if (!p) return nullptr;
  if (headerSize == NKPKT_DEVICE_HEADER_LEN)
    llNKPacket_SetDeviceHeader(p, NKPKT_CRYPT_NONE, NKPKT_TYPE_KEEPALIVE, 0, 0);
  else
    llNKPacket_SetPlatformHeader(p, NKPKT_CRYPT_NONE, NKPKT_TYPE_KEEPALIVE, 0, 0, nullptr, 0, 0);
  return p;
}
