// The two header forms, written and read field by field in wire order.
#include <cstring>

#include "media/bytes.h"
#include "nkpacket/llNKPacket.h"

using namespace media::bytes;

namespace {

// Bytes 0 to 15 are common to both forms.
void write_common(uint8_t* h, uint8_t sync, int crypt, int packetType, int msgType, uint32_t transId,
                  uint32_t bodyLen) {
  // Bytes 16 to 23 are not touched here. Each caller clears the whole header first, so they stay
  // zero unless the device form's offset is written.
  put_u8(h + 0, sync);           // sync: "$" or "#"
  put_u8(h + 1, NKPKT_VERSION);  // version
  put_be16(h + 2, 0);            // reserved
  put_u8(h + 4, crypt);          // CtrlFlag: body cipher
  put_u8(h + 5, packetType);     // 1 message, 2 keepalive
  put_u8(h + 6, msgType);        // 1 request .. 7 extended notify; 0 in a keepalive
  put_u8(h + 7, 0);              // reserved
  put_be32(h + 8, transId);      // transaction id
  put_be32(h + 12, bodyLen);     // padded body length
}

void write_peer(uint8_t* h, int peerType, int domainRoad, const char* peerId) {
  put_u8(h + 24, peerType);    // destination (sending) or source (receiving) type
  put_u8(h + 25, domainRoad);  // 1: the ID is a DomainRoad
  put_be16(h + 26, 0);         // reserved
  std::memset(h + 28, 0, NKPKT_PEER_ID_LEN);
  if (peerId) {  // at most 47 characters, NUL-padded
    // strnlen stops at 47, so the 48th byte always stays the NUL left by the memset: a
    // 60-character ID is cut to its first 47.
    size_t n = strnlen(peerId, NKPKT_PEER_ID_LEN - 1);
    std::memcpy(h + 28, peerId, n);
  }
}

void read_into(const uint8_t* h, int headerSize, llNKPacketHeader* out) {
  out->sync = h[0];
  out->version = h[1];
  out->ctrlFlag = h[4];
  out->packetType = h[5];
  out->msgType = h[6];
  out->transId = get_be32(h + 8);
  out->bodyLen = get_be32(h + 12);
  // The device form reads only bytes 0 to 17. The peer fields are cleared so that no ID from an
  // earlier header remains in out.
  if (headerSize == NKPKT_DEVICE_HEADER_LEN) {
    out->bodyOffset = get_be16(h + 16);
    out->peerType = 0;
    out->domainRoad = 0;
    std::memset(out->peerId, 0, sizeof out->peerId);
  } else {
    out->bodyOffset = 0;  // bytes 16-17 are reserved in this form
    out->peerType = h[24];
    out->domainRoad = h[25];
    std::memcpy(out->peerId, h + 28, NKPKT_PEER_ID_LEN);
    // A received ID may fill all 48 bytes; forcing the last one to zero keeps peerId a C string.
    out->peerId[NKPKT_PEER_ID_LEN - 1] = 0;
  }
}

}  // namespace

void llNKPacket_SetDeviceHeader(llNKPacket* p, int crypt, int packetType, int msgType, uint32_t transId) {
  uint8_t* h = p->buffer;
  // Clearing the header first zeroes the reserved bytes and the body offset at 16, so a built
  // device packet never announces an addressing block.
  std::memset(h, 0, NKPKT_DEVICE_HEADER_LEN);
  write_common(h, NKPKT_SYNC_DEVICE, crypt, packetType, msgType, transId, p->bodyLen);
  // 16: body offset (0: no addressing block); 18-23 reserved
  p->link.id = transId;
}

void llNKPacket_SetPlatformHeader(llNKPacket* p, int crypt, int packetType, int msgType, int peerType,
                                  const char* peerId, uint32_t transId, int domainRoad) {
  uint8_t* h = p->buffer;
  std::memset(h, 0, NKPKT_PLATFORM_HEADER_LEN);
  write_common(h, NKPKT_SYNC_PLATFORM, crypt, packetType, msgType, transId, p->bodyLen);
  // 16-23 reserved
  write_peer(h, peerType, domainRoad, peerId);
  // The record's queue key is kept equal to the transaction id written on the wire.
  p->link.id = transId;
}

llNKPacketHeader llNKPacket_GetDeviceHeader(const llNKPacket* p) {
  llNKPacketHeader h;
  // A detached record has no header to read, so the default all-zero header is returned.
  if (p->buffer) read_into(p->buffer, NKPKT_DEVICE_HEADER_LEN, &h);
  return h;
}

llNKPacketHeader llNKPacket_GetPlatformHeader(const llNKPacket* p) {
  llNKPacketHeader h;
  if (p->buffer) read_into(p->buffer, NKPKT_PLATFORM_HEADER_LEN, &h);
  return h;
}

void llNKPacket_PutDeviceHeader(llNKPacket* p, const llNKPacketHeader& src) {
  uint8_t* h = p->buffer;
  std::memset(h, 0, NKPKT_DEVICE_HEADER_LEN);
  write_common(h, src.sync, src.ctrlFlag, src.packetType, src.msgType, src.transId, src.bodyLen);
  // Unlike the Set forms, the Put forms write the given sync and bodyLen as they are and leave
  // link.id unchanged.
  put_be16(h + 16, src.bodyOffset);
}

void llNKPacket_PutPlatformHeader(llNKPacket* p, const llNKPacketHeader& src) {
  uint8_t* h = p->buffer;
  std::memset(h, 0, NKPKT_PLATFORM_HEADER_LEN);
  write_common(h, src.sync, src.ctrlFlag, src.packetType, src.msgType, src.transId, src.bodyLen);
  write_peer(h, src.peerType, src.domainRoad, src.peerId);
}

int llNKPacket_ParseHeader(const uint8_t* data, int headerSize, llNKPacketHeader* out) {
  // data must hold headerSize bytes; any size other than 24 is read and checked as the 76-byte
  // form.
  read_into(data, headerSize, out);
  const uint8_t sync = headerSize == NKPKT_DEVICE_HEADER_LEN ? NKPKT_SYNC_DEVICE : NKPKT_SYNC_PLATFORM;
  if (out->sync != sync) return NKPKT_ERR_SYNC;
  if (out->version != NKPKT_VERSION) return NKPKT_ERR_VERSION;
  if (out->ctrlFlag > NKPKT_CRYPT_XOR) return NKPKT_ERR_CTRLFLAG;
  // Once sync, version and flag pass, a keepalive is accepted without its message type or length
  // being checked.
  if (out->packetType == NKPKT_TYPE_KEEPALIVE) return 0;  // no body is read for it
  // The packet type is checked before the message type, so a header with both wrong yields -206.
  if (out->packetType != NKPKT_TYPE_MESSAGE) return NKPKT_ERR_PKTTYPE;
  if (out->msgType < 1 || out->msgType > 7) return NKPKT_ERR_MSGTYPE;
  // Either check yields -205: 0x80000010 fails the top-bit test, and 0x01000001, just above 16
  // MiB, fails the limit.
  if (out->bodyLen & 0x80000000u) return NKPKT_ERR_LENGTH;
  if (out->bodyLen > NKPKT_MAX_BODY_LEN) return NKPKT_ERR_LENGTH;
  return 0;
}
