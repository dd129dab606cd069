// Malformed packets injected by the access server: each fatal one ends the session with
// its receive code; the others are accepted, repaired or dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cas_peer.h"

namespace {

using namespace nktest;

// inject names the fault for the INJECT command. platform picks the long-header "basic" scenario
// when set and the 24-byte-header one when 0. code is the value llNK_Run must end with.
struct FaultCase {
  const char* inject;
  int platform;
  int code;
};

class Fatal : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fatal, EndsTheSessionWithItsCode) {
  const FaultCase& c = GetParam();
  NkLib lib;
  CasPeer cas;
  ASSERT_TRUE(cas.start(c.platform ? "basic" : "header24"));
  Handle h;
  ASSERT_EQ(login(cas.port, "admin", "admin", &h.h), 0);
  // rfind at position 0 checks that the control reply starts with OK.
  ASSERT_EQ(cas.control("WAIT 1").rfind("OK", 0), 0u);
  // Afterwards the poll maps a 0 from llNK_Run to 1 to keep polling. Once the session fails, it
  // calls llNK_Run a second time, so that second call must already give the same code.
  ASSERT_EQ(cas.control(std::string("INJECT last ") + c.inject).rfind("OK", 0), 0u);
  // llNK_Run gives 0 while all is well.
  EXPECT_EQ(poll_until([&] { return llNK_Run(h.h) == 0 ? 1 : llNK_Run(h.h); }), c.code) << c.inject;
  // Broken for good: every later call reports the same number.
  EXPECT_EQ(llNK_Run(h.h), c.code);
}

// Codes by fault: -201 sync (either form's byte), -202 version, -203 cipher flag, -204 message
// type, -205 length, -206 packet type, -207 block length or unpadded body, -6 a header or body cut
// short.
const FaultCase kFatal[] = {
    {"bad_sync", 1, -201},       {"bad_sync", 0, -201},      {"other_form_sync", 1, -201}, {"other_form_sync", 0, -201},
    {"bad_version", 1, -202},    {"bad_ctrlflag", 1, -203},  {"bad_msg_type", 1, -204},    {"bad_msg_type", 0, -204},
    {"length_top_bit", 1, -205}, {"huge_length", 1, -205},   {"bad_packet_type", 1, -206}, {"bad_block_len", 1, -207},
    {"bad_block_len", 0, -207},  {"unpadded_body", 1, -207}, {"short_header", 1, -6},      {"short_body", 1, -6},
    {"short_body", 0, -6},
};

// The name joins the fault with the header size, so the same fault in both forms gets two distinct
// names.
INSTANTIATE_TEST_SUITE_P(Cases, Fatal, ::testing::ValuesIn(kFatal), [](const auto& info) {
  return std::string(info.param.inject) + (info.param.platform ? "_76" : "_24");
});

// Members are destroyed in reverse order: the handle is deleted first, then the server stops, then
// the library is cleaned up.
class Tolerated : public ::testing::Test {
 protected:
  NkLib lib;
  CasPeer cas;
  Handle h;

  void online(const char* scenario) {
    ASSERT_TRUE(cas.start(scenario));
    ASSERT_EQ(login(cas.port, "admin", "admin", &h.h), 0);
    ASSERT_EQ(cas.control("WAIT 1").rfind("OK", 0), 0u);
  }

  // Injects and returns the next notify (nullptr when none came).
  char* notify_after(const std::string& inject, int* len) {
    EXPECT_EQ(cas.control("INJECT last " + inject).rfind("OK", 0), 0u);
    char* body = nullptr;
    int crypt = 0;
    // RecvNotify gives 1 while nothing has arrived. Anything but 0 within 5 s counts as no notify.
    if (poll_until([&] { return llNK_RecvNotify(h.h, &body, len, &crypt); }, 5000) != 0) return nullptr;
    return body;
  }
};

TEST_F(Tolerated, DesBodyOfTwentyFourBytes) {
  online("basic");
  int len = 0;
  char* body = notify_after("des_24", &len);
  ASSERT_NE(body, nullptr);
  // The 24 bytes are handed out as they are, not as 32.
  EXPECT_EQ(len, 24);
  NK_Free(h.h, body);
}

TEST_F(Tolerated, BodyWithoutNulIsHandedOutTerminated) {
  online("basic");
  int len = 0;
  char* body = notify_after("no_nul", &len);
  ASSERT_NE(body, nullptr);
  // The handed-out block holds a terminator past the 32 body bytes.
  EXPECT_EQ(len, 32);
  EXPECT_EQ(std::strlen(body), 32u);
  NK_Free(h.h, body);
}

TEST_F(Tolerated, BodyOffsetDroppedUnderTheShortHeader) {
  online("header24");
  int len = 0;
  char* body = notify_after("body_offset {\"offset\": 4}", &len);
  ASSERT_NE(body, nullptr);
  EXPECT_NE(static_cast<unsigned char>(body[0]), 0xAA);
  EXPECT_EQ(body[0], '<');
  // Dropping four bytes from a body padded to a multiple of 16 leaves a remainder of 12.
  EXPECT_EQ(len % 16, 12);
  NK_Free(h.h, body);
}

TEST_F(Tolerated, BodyOffsetIgnoredUnderTheLongHeader) {
  online("basic");
  int len = 0;
  char* body = notify_after("body_offset {\"offset\": 4}", &len);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0xAA);
  // No bytes are dropped, so the length stays a multiple of 16.
  EXPECT_EQ(len % 16, 0);
  NK_Free(h.h, body);
}

TEST_F(Tolerated, BodyOffsetBeyondTheBodyGivesAnEmptyBody) {
  online("header24");
  // Seeded with -1 so that a written 0 shows.
  int len = -1;
  char* body = notify_after("body_offset_beyond", &len);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(body[0], 0);
  NK_Free(h.h, body);
}

TEST_F(Tolerated, SplitPacketIsReassembled) {
  online("basic");
  int len = 0;
  char* body = notify_after("split_packet", &len);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body[0], '<');
  NK_Free(h.h, body);
}

TEST_F(Tolerated, KeepaliveLengthAndUnsolicitedResponseAreIgnored) {
  online("basic");
  ASSERT_EQ(cas.control("INJECT last keepalive_with_length").rfind("OK", 0), 0u);
  ASSERT_EQ(cas.control("INJECT last unsolicited_response").rfind("OK", 0), 0u);
  ASSERT_EQ(cas.control("INJECT last reports {\"count\": 5}").rfind("OK", 0), 0u);
  // About one second of runs (500 × 2 ms). Each must give 0, so none of the injections ended the
  // session.
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(llNK_Run(h.h), 0);
    OBL_Sleep(2);
  }
  uint32_t id = 0;
  char* body = nullptr;
  int len = 0, crypt = 0;
  // 1 means nothing is waiting: the unsolicited response was not queued.
  EXPECT_EQ(llNK_RecvResponseNoTransID(h.h, &id, &body, &len, &crypt), 1);
  int reports = 0;
  while (llNK_RecvReport(h.h, &body, &len, &crypt) == 0) {
    ++reports;
    NK_Free(h.h, body);
  }
  // Of the five reports injected, the test expects exactly two to be delivered.
  EXPECT_EQ(reports, 2);
}

}  // namespace
