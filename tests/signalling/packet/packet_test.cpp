// Packet format: golden header bytes, padding, ciphers, receive checks, body handover.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nkpacket/llNKPacket.h"

namespace {

// Fixed 16-byte key for every cipher test here; packet_tool also refuses any key that is not
// exactly 16 bytes.
const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// Ties cipher set-up and release to scope, so every test that declares one gets a fresh cipher
// that is freed even when an ASSERT returns early; a failed Init is recorded but the test goes on.
struct Cipher {
  llNKCipher c;
  Cipher() { EXPECT_TRUE(llNKCipher_Init(&c, kKey)); }
  ~Cipher() { llNKCipher_Free(&c); }
};

// Copies header and padded body together, since GetTotalLen counts both: 24 + 16 = 40 bytes for
// the short form with a 5-byte message.
std::vector<uint8_t> bytes_of(const llNKPacket* p) {
  return std::vector<uint8_t>(p->buffer, p->buffer + llNKPacket_GetTotalLen(p));
}

TEST(Packet, DeviceHeaderGoldenBytes) {
  const char msg[] = "<M/>";
  // sizeof counts the NUL, so the message is 5 bytes; padded to one 16-byte block, the packet is
  // 24 + 16 = 40 bytes.
  llNKPacket* p = llNKPacket_Build(24, nullptr, 0, NKPKT_MSG_REQUEST, 0x01020304, msg, sizeof msg, 0, nullptr, 0);
  ASSERT_NE(p, nullptr);
  // Sync '$' (0x24) first, cipher 0 at offset 4, the trans id 0x01020304 at offsets 8 to 11 with
  // the most significant byte first, and the padded body length 16 in the four bytes from offset
  // 12.
  const std::vector<uint8_t> want = {0x24, 2, 0, 0, 0, 1, 1, 0, 1, 2, 3, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> got = bytes_of(p);
  ASSERT_EQ(got.size(), 24u + 16u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 24), want);
  // The padding after the message is all zero bytes.
  EXPECT_EQ(std::memcmp(got.data() + 24, "<M/>\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
  llNKPacket_Free(p);
}

TEST(Packet, PlatformHeaderGoldenBytesAndIdTruncation) {
  const std::string id60(60, 'x');
  // The peer id field runs from offset 28 to the end of the 76-byte header, which is 48 bytes, so
  // only 47 of the 60 characters and a NUL survive.
  llNKPacket* p = llNKPacket_Build(76, nullptr, 0, 6, 0xA0B0C0D0, "a", 2, 201, id60.c_str(), 1);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> got = bytes_of(p);
  ASSERT_EQ(got.size(), 76u + 16u);
  // Long form: sync '#' (0x23), the short layout through offset 23, then peer type 201 at offset
  // 24 and the last Build argument, 1, at offset 25.
  const std::vector<uint8_t> head = {0x23, 2,  0, 0, 0, 1, 6, 0, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0,
                                     0,    16, 0, 0, 0, 0, 0, 0, 0,    0,    201,  1,    0, 0};
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 28), head);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data() + 28)), std::string(47, 'x'));
  EXPECT_EQ(got[28 + 47], 0);
  llNKPacket_Free(p);
}

TEST(Packet, PaddingToSixteen) {
  struct Case {
    uint32_t len, body;
  } cases[] = {{1, 16}, {16, 16}, {17, 32}, {32, 32}, {0, 0}};
  for (auto c : cases) {
    std::vector<uint8_t> msg(c.len, 'a');
    llNKPacket* p = llNKPacket_Build(24, nullptr, 0, 1, 0, msg.data(), c.len, 0, nullptr, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(llNKPacket_GetBodyLen(p), c.body) << c.len;
    llNKPacket_Free(p);
  }
}

TEST(Packet, KeepaliveIsTheHeaderAlone) {
  for (int form : {24, 76}) {
    // A keepalive has no body in either form, so its total length equals the header length.
    llNKPacket* p = llNKPacket_BuildKeepalive(form);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(llNKPacket_GetTotalLen(p), static_cast<uint32_t>(form));
    llNKPacketHeader h;
    EXPECT_EQ(llNKPacket_ParseHeader(p->buffer, form, &h), 0);
    EXPECT_EQ(h.packetType, NKPKT_TYPE_KEEPALIVE);
    EXPECT_EQ(h.msgType, 0);
    EXPECT_EQ(h.bodyLen, 0u);
    // Every byte after the packet type is zero, including the trans id and, in the long form, the
    // peer fields.
    for (int i = 5 + 1; i < form; ++i) EXPECT_EQ(p->buffer[i], 0) << i;
    llNKPacket_Free(p);
  }
}

TEST(Packet, EveryCipherRoundTrips) {
  Cipher k;
  const std::string msg = "<?xml version=\"1.0\"?><M Type=\"ComReq\"><C Type=\"G\"/></M>";
  for (int crypt = 0; crypt <= 3; ++crypt) {
    // The length includes the NUL, so the decrypted body can be compared as a C string.
    llNKPacket* p = llNKPacket_Build(76, &k.c, crypt, 1, 7, msg.c_str(), msg.size() + 1, 5, "", 0);
    ASSERT_NE(p, nullptr);
    // The cipher number sits at header offset 4. packet_tool reads this byte back as ctrlFlag and
    // passes it to Decrypt.
    EXPECT_EQ(p->buffer[4], crypt);
    // Cipher 0 leaves the body as it is, so only the other ciphers must change it.
    if (crypt) {
      EXPECT_NE(std::memcmp(p->body, msg.data(), msg.size()), 0) << crypt;
    }
    // Decrypts the padded body in place. The same Cipher object serves all four rounds.
    ASSERT_EQ(llNKCipher_Decrypt(&k.c, crypt, p->body, p->bodyLen), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(p->body), msg.c_str());
    llNKPacket_Free(p);
  }
}

TEST(Packet, BlockLengthChecks) {
  Cipher k;
  uint8_t body[24] = {};
  // Block rules differ per cipher: 24 bytes pass cipher 1 but not cipher 2, 20 bytes fail cipher
  // 3, and cipher 0 accepts any length.
  EXPECT_EQ(llNKCipher_Decrypt(&k.c, 1, body, 24), 0);
  EXPECT_EQ(llNKCipher_Decrypt(&k.c, 2, body, 24), NKPKT_ERR_BLOCKLEN);
  EXPECT_EQ(llNKCipher_Decrypt(&k.c, 3, body, 20), NKPKT_ERR_BLOCKLEN);
  EXPECT_EQ(llNKCipher_Decrypt(&k.c, 0, body, 20), 0);
}

// A valid header of each form, then one field spoiled per case.
TEST(Packet, ReceiveChecksInWireOrder) {
  struct Case {
    const char* what;
    int offset;
    uint8_t value;
    int code;
  } cases[] = {
      {"sync", 0, 'X', NKPKT_ERR_SYNC},
      {"version", 1, 3, NKPKT_ERR_VERSION},
      {"ctrlflag", 4, 4, NKPKT_ERR_CTRLFLAG},
      {"packet type", 5, 3, NKPKT_ERR_PKTTYPE},
      {"msg type 0", 6, 0, NKPKT_ERR_MSGTYPE},
      {"msg type 8", 6, 8, NKPKT_ERR_MSGTYPE},
      {"length top bit", 12, 0x80, NKPKT_ERR_LENGTH},
      {"huge length", 12, 0x7F, NKPKT_ERR_LENGTH},
  };
  for (int form : {24, 76}) {
    llNKPacket* p = llNKPacket_Build(form, nullptr, 0, 3, 0, "x", 2, 5, "", 0);
    ASSERT_NE(p, nullptr);
    llNKPacketHeader h;
    EXPECT_EQ(llNKPacket_ParseHeader(p->buffer, form, &h), 0);
    for (const Case& c : cases) {
      // Takes a fresh copy for each case, so exactly one field is wrong each time.
      std::vector<uint8_t> hdr(p->buffer, p->buffer + form);
      hdr[c.offset] = c.value;
      EXPECT_EQ(llNKPacket_ParseHeader(hdr.data(), form, &h), c.code) << c.what << " form " << form;
    }
    // The other form's sync byte is refused too.
    std::vector<uint8_t> hdr(p->buffer, p->buffer + form);
    hdr[0] = form == 24 ? '#' : '$';
    EXPECT_EQ(llNKPacket_ParseHeader(hdr.data(), form, &h), NKPKT_ERR_SYNC);
    // A keepalive is accepted whatever its message type and length say.
    hdr = std::vector<uint8_t>(p->buffer, p->buffer + form);
    hdr[5] = 2;
    hdr[6] = 9;
    // Offset 5 set to 2 marks a keepalive. Message type 9 and the top length bit would each be
    // refused in a message packet.
    hdr[12] = 0x80;
    EXPECT_EQ(llNKPacket_ParseHeader(hdr.data(), form, &h), 0);
    llNKPacket_Free(p);
  }
}

TEST(Packet, DetachedBodyIsNulTerminatedAndFreedFromTheHeader) {
  // A long-form packet whose 32-byte body fills two blocks exactly, leaving no room for a NUL
  // inside it.
  llNKPacket* p = llNKPacket_CreatePlatform(32);
  ASSERT_NE(p, nullptr);
  std::memset(p->body, 'z', 32);  // a sender that left no NUL
  uint32_t len = 0;
  uint8_t* body = llNKPacket_DetachBody(p, &len);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(len, 32u);
  // A strlen of 32 shows that DetachBody wrote a terminator past the 32 body bytes.
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(body)), 32u);
  llNKPacket_Free(p);  // the record no longer owns the block
  llNKPacket_FreeBody(body, 76);
}

TEST(Packet, BodyOffsetDroppedUnderDeviceFormOnly) {
  for (int form : {24, 76}) {
    // Four 0xAA marker bytes, then "hello" and its NUL: 10 bytes, padded to 16.
    llNKPacket* p = llNKPacket_Build(form, nullptr, 0, 3, 0, "\xAA\xAA\xAA\xAAhello", 10, 0, nullptr, 0);
    ASSERT_NE(p, nullptr);
    // Header bytes 16 and 17 hold a body offset, most significant byte first; here it is 4.
    p->buffer[16] = 0;
    p->buffer[17] = 4;
    uint32_t len = 0;
    uint8_t* body = llNKPacket_DetachBody(p, &len);
    ASSERT_NE(body, nullptr);
    if (form == 24) {
      // The short form skips the 4 marker bytes: 16 - 4 = 12 bytes, starting at "hello".
      EXPECT_EQ(len, 12u);
      EXPECT_STREQ(reinterpret_cast<char*>(body), "hello");
    } else {
      // The long form does not treat these bytes as an offset, so the whole 16-byte body comes
      // back, markers included.
      EXPECT_EQ(len, 16u);
      EXPECT_EQ(body[0], 0xAA);
    }
    llNKPacket_Free(p);
    llNKPacket_FreeBody(body, form);
  }
}

TEST(Packet, BodyOffsetBeyondTheBodyLeavesAnEmptyBody) {
  // Offsets equal to the 16-byte body length, one past it, and the largest 16-bit value.
  for (unsigned offset : {16u, 17u, 0xFFFFu}) {
    llNKPacket* p = llNKPacket_Build(24, nullptr, 0, 3, 0, "abc", 4, 0, nullptr, 0);
    ASSERT_NE(p, nullptr);
    p->buffer[16] = static_cast<uint8_t>(offset >> 8);
    p->buffer[17] = static_cast<uint8_t>(offset);
    // Seeded with 99 so the test can see DetachBody write zero.
    uint32_t len = 99;
    uint8_t* body = llNKPacket_DetachBody(p, &len);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(body[0], 0);
    llNKPacket_Free(p);
    llNKPacket_FreeBody(body, 24);
  }
}

TEST(Packet, HeaderGetPutRoundTrip) {
  llNKPacket* p = llNKPacket_CreatePlatform(16);
  ASSERT_NE(p, nullptr);
  // The body length is not an argument here; the getter reports 16, the size given at creation.
  llNKPacket_SetPlatformHeader(p, 2, 1, 4, 201, "PU-1", 0xDEADBEEF, 1);
  llNKPacketHeader h = llNKPacket_GetPlatformHeader(p);
  EXPECT_EQ(h.transId, 0xDEADBEEFu);
  EXPECT_EQ(h.bodyLen, 16u);
  EXPECT_EQ(h.peerType, 201);
  EXPECT_EQ(h.domainRoad, 1);
  EXPECT_STREQ(h.peerId, "PU-1");
  std::vector<uint8_t> before = bytes_of(p);
  // Writing back what was read must reproduce every byte, so Get and Put cover the same fields.
  llNKPacket_PutPlatformHeader(p, h);
  EXPECT_EQ(bytes_of(p), before);
  // 17 bytes do not fit the 16-byte body, so FillBody refuses.
  EXPECT_FALSE(llNKPacket_FillBody(p, "12345678901234567", 17));
  llNKPacket_Free(p);
}

}  // namespace
