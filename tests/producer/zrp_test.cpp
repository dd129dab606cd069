// libZRP against the simulated access server: registration, the register document, the
// refusals and faults of both phases, and the application's requests and notifications.
#include <poll.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zrp_fixture.h"

using namespace zrptest;

namespace {

// Names are kept in document order, so the comparison below also checks attribute order.
std::vector<std::string> attr_names(const rapidjson::Value& attrs) {
  std::vector<std::string> out;
  for (auto it = attrs.MemberBegin(); it != attrs.MemberEnd(); ++it) out.emplace_back(it->name.GetString());
  return out;
}

std::string attr(const rapidjson::Value& attrs, const char* name) {
  // The marker stands for an attribute that is missing; a present value is assumed to be a string.
  return attrs.HasMember(name) ? attrs[name].GetString() : "(absent)";
}

// A complete C_EC_Register request, reused as the application's request body. A later test checks
// that its password text never appears in the peer's records.
const char* kRegister =
    R"(<?xml version="1.0" encoding="utf-8"?><M Type="ComReq"><C Type="C"><Res Type="ST" Idx="0" OptID="C_EC_Register"><Param Protocol="2" EPID="EP-1" LoginID="alice" Password="s3cret" TerminalType="CMD" Channel="1"></Param></Res></C></M>)";

class ZrpTest : public ::testing::Test {
 protected:
  // Starts a peer with the scenario and registers a producer with it.
  int registerWith(const std::string& sc, const Identity& id = {}) {
    // The distinct negative codes tell a failed peer start and a failed create apart from any
    // result of registration.
    if (!peer.start(sc)) return -9999;
    if (dev.create(peer.port, id) != 0) return -9998;
    return dev.runWhileOne();
  }

  int recvResponse(unsigned trans, std::string* text) {
    // pollWhileOne repeats the lambda while it returns 1. On 0 the message is copied and freed
    // through the library at once.
    return dev.pollWhileOne([&] {
      char* msg = nullptr;
      const int r = ZRP_RecvResponse(dev.h, trans, &msg);
      if (r == 0) {
        *text = msg;
        ZRP_Free(dev.h, msg);
      }
      return r;
    });
  }

  ProducerPasswordEnv env;
  Peer peer;
  // The shared peer and producer serve single-scenario tests; tests with cases make their own per
  // case.
  Producer dev;
};

TEST_F(ZrpTest, RegistersWithTheRootDocumentAndTheProof) {
  struct Case {
    std::string devId;
    int producer;
    int keepAlive;
    const char* wantDevId;
    const char* wantType;
    const char* wantProducer;
    const char* wantKeepAlive;
  };
  // A 12-character ID is sent as its first eight characters, a dash and the next two, so the
  // twelfth is dropped; a 9-character ID is sent unchanged. Producer 1 gives type ENC, producer 5
  // gives WENC, and the producer is padded to five digits.
  const Case cases[] = {
      {"ABCDEFGHIJKL", 1, -1, "ABCDEFGH-IJ", "ENC", "00001", "(absent)"},
      {"ABCDEFGHI", 5, 30, "ABCDEFGHI", "WENC", "00005", "30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devId);
    Peer p;
    Producer d;
    ASSERT_TRUE(p.start(scenario()));
    Identity id;
    id.devId = c.devId;
    id.producerId = c.producer;
    id.keepAlive = c.keepAlive;
    ASSERT_EQ(d.create(p.port, id), 0);
    EXPECT_EQ(ZRP_Run(d.h), 1);  // the first step only makes the session
    ASSERT_EQ(d.runWhileOne(), 0);
    auto reg = p.records("register");
    ASSERT_EQ(reg.size(), 1u);
    const auto& a = reg[0]["attrs"];
    std::vector<std::string> want = {"Term", "PUID",  "ServPort", "Producer", "KeyResNum", "DevID",
                                     "Type", "Model", "HardType", "HardVer",  "SoftVer"};
    // KeepAlive sits between SoftVer and IP, and only when it is not -1.
    if (c.keepAlive != -1) want.push_back("KeepAlive");
    want.insert(want.end(), {"IP", "Port"});
    EXPECT_EQ(attr_names(a), want);
    EXPECT_EQ(attr(a, "Term"), "PU");
    EXPECT_EQ(attr(a, "ServPort"), "0");
    EXPECT_EQ(attr(a, "KeyResNum"), "1");
    EXPECT_EQ(attr(a, "DevID"), c.wantDevId);
    EXPECT_EQ(attr(a, "Type"), c.wantType);
    EXPECT_EQ(attr(a, "Producer"), c.wantProducer);
    EXPECT_EQ(attr(a, "KeepAlive"), c.wantKeepAlive);
    EXPECT_EQ(attr(a, "IP"), "127.0.0.1");
    EXPECT_TRUE(reg[0]["problems"].Empty()) << p.recordText();
    auto proof = p.records("proof");
    ASSERT_EQ(proof.size(), 1u);
    EXPECT_TRUE(proof[0]["a_ok"].GetBool());
    EXPECT_TRUE(proof[0]["b_ok"].GetBool());
    EXPECT_TRUE(proof[0]["zeros_ok"].GetBool());
    EXPECT_TRUE(p.records("violation").empty()) << p.recordText();
  }
}

TEST_F(ZrpTest, RedirectFixedAddressAndHostName) {
  {
    SCOPED_TRACE("redirect to the same server");
    ASSERT_EQ(registerWith(scenario(R"("redirect": {"addr": "{host}:{port}"})")), 0);
    EXPECT_EQ(peer.records("redirect").size(), 1u);
    // Following the redirect back to the same peer gives two registrations.
    EXPECT_EQ(peer.records("register").size(), 2u);
  }
  {
    SCOPED_TRACE("fixed address: only the port of the redirect is taken");
    Peer p;
    Producer d;
    ASSERT_TRUE(p.start(scenario(R"("redirect": {"addr": "10.255.255.1:{port}"})")));
    Identity id;
    id.fix = 1;
    ASSERT_EQ(d.create(p.port, id), 0);
    EXPECT_EQ(d.runWhileOne(), 0);
    // A second registration at the peer shows the unreachable redirect host was ignored for a
    // fixed address.
    EXPECT_EQ(p.records("register").size(), 2u);
  }
  {
    SCOPED_TRACE("eight redirects in a row are followed (the ninth is refused below)");
    Peer p;
    Producer d;
    ASSERT_TRUE(p.start(scenario(R"("redirect": {"addr": "{host}:{port}", "times": 8})")));
    ASSERT_EQ(d.create(p.port, Identity()), 0);
    EXPECT_EQ(d.runWhileOne(), 0);
    EXPECT_EQ(p.records("redirect").size(), 8u);
  }
  {
    SCOPED_TRACE("an access server named by its host name");
    Peer p;
    Producer d;
    ASSERT_TRUE(p.start(scenario()));
    Identity id;
    id.addr = "localhost";
    ASSERT_EQ(d.create(p.port, id), 0);
    EXPECT_EQ(d.runWhileOne(), 0);
  }
}

TEST_F(ZrpTest, RegistrationRefusalsAndFaults) {
  const std::string longHost(64, 'h');
  struct Case {
    std::string device;
    int want;
    const char* password = kDevicePassword;
  };
  // The first two expected codes fit -250 minus the result: 3 gives -253, and 4294967295 comes out
  // as 0x3FFFFFFF below -250. A ninth redirect, a 64-character host and port 0 are each refused
  // with -106.
  const std::vector<Case> cases = {
      {R"("reply": {"result": 3})", -253},
      {R"("reply": {"result": 4294967295})", -100 - 150 - 0x3FFFFFFF},
      {R"("reply": {"version": 3})", -157},
      {"", -255, "wrong"},
      {R"("certify": 7)", -257},
      {R"("redirect": {"addr": "{host}:{port}", "error": "5"})", -104},
      {R"("redirect": {"addr": null})", -106},
      {R"("redirect": {"addr": "{host}:{port}", "content_length": "omit"})", -106},
      {R"("redirect": {"addr": "{host}:{port}", "content_length": 5000})", -105},
      {R"("redirect": {"addr": "{host}:{port}", "extra_head_bytes": 1100})", -105},
      {R"("redirect": {"addr": "{host}:{port}", "times": 9})", -106},
      {R"("redirect": {"addr": "{host}:{port}", "times": 20})", -106},
      {R"("redirect": {"addr": ")" + longHost + R"(:{port}"})", -106},
      {R"("redirect": {"addr": "{host}:0"})", -106},
      {R"("params": {"length": 2000})", -103},
      {R"("after_post": "close")", -108},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    Peer p;
    Producer d;
    ASSERT_TRUE(p.start(scenario(c.device)));
    Identity id;
    id.password = c.password;
    ASSERT_EQ(d.create(p.port, id), 0);
    EXPECT_EQ(d.runWhileOne(), c.want);
    // A failed session reports its failure again on every later step.
    EXPECT_EQ(ZRP_Run(d.h), c.want);
  }
  Producer d;
  // A free port with nothing listening fails the connection with -202.
  ASSERT_EQ(d.create(nktest::free_port()), 0);
  EXPECT_EQ(d.runWhileOne(), -202) << "nobody listening: connection refused";
}

TEST_F(ZrpTest, CommandPhaseFaults) {
  struct Case {
    const char* inject;
    int want;
  };
  const Case cases[] = {
      {"bad_sync", -151},
      {"bad_version", -152},
      {"bad_ctrlflag", -153},
      {"bad_msg_type", -154},
      {R"(bad_msg_type {"msg_type": 4})", -154},
      {"length_top_bit", -155},
      {"huge_length", -155},
      {"bad_packet_type", -156},
      {"bad_block_len", -155},
      {"unpadded_body", -155},
      {"short_header", -108},
      {"short_body", -108},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inject);
    Peer p;
    Producer d;
    ASSERT_TRUE(p.start(scenario()));
    ASSERT_EQ(d.create(p.port), 0);
    ASSERT_EQ(d.runWhileOne(), 0);
    // Each fault is injected into the peer's next packet after a successful registration; a reply
    // that does not begin with OK fails the case.
    ASSERT_EQ(p.control(std::string("INJECT last ") + c.inject).rfind("OK", 0), 0u);
    EXPECT_EQ(d.runFor(5000), c.want);
  }
  SCOPED_TRACE("the server closes");
  // A close by the peer gives -108, the same code as a short header or body.
  ASSERT_EQ(registerWith(scenario()), 0);
  ASSERT_EQ(peer.control("CLOSE last"), "OK 1");
  EXPECT_EQ(dev.runFor(5000), -108);
}

TEST_F(ZrpTest, OdditiesTheSessionSurvives) {
  ASSERT_EQ(registerWith(scenario()), 0);
  // Each fault below is injected and must be accepted by the peer; afterwards the session must
  // still run.
  for (const char* c : {"keepalive_with_length", "unsolicited_response", "des_24", "no_nul", "split_packet"})
    ASSERT_EQ(peer.control(std::string("INJECT last ") + c).rfind("OK", 0), 0u) << c;
  ASSERT_EQ(peer.control(R"(NOTIFY last 1 <M Type="Event"><E ID="E_DES"/></M>)"), "OK 1");
  std::vector<std::string> texts;
  for (int waited = 0; waited < 5000 && texts.size() < 4; waited += 2) {
    char* msg = nullptr;
    const int r = ZRP_RecvNotify(dev.h, &msg);
    // 0 means a notification was taken and a positive value that none waits; a failure ends the
    // test.
    ASSERT_GE(r, 0);
    if (r == 0) {
      texts.emplace_back(msg);
      ZRP_Free(dev.h, msg);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], R"(<M Type="Event"/>)");  // DES over a 24-byte body
  EXPECT_NE(texts[1].find("</M>"), std::string::npos);
  EXPECT_NE(texts[2].find("E_Test"), std::string::npos);
  EXPECT_NE(texts[3].find("E_DES"), std::string::npos);
  EXPECT_EQ(dev.runFor(200), 0);
}

TEST_F(ZrpTest, RequestsOfTheApplication) {
  ASSERT_TRUE(peer.start(scenario()));
  ASSERT_EQ(dev.create(peer.port), 0);
  unsigned trans = 99;
  // Requests and notifies are refused with -6 until registration succeeds.
  EXPECT_EQ(ZRP_SendRequest(dev.h, 24, "", kRegister, &trans), -6) << "before registration";
  EXPECT_EQ(ZRP_SendNotify(dev.h, "<M/>", 3), -6);
  ASSERT_EQ(dev.runWhileOne(), 0);
  std::string text;
  for (unsigned want = 0; want < 2; ++want) {
    ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", kRegister, &trans), 0);
    // Transaction IDs start at 0 and count up with each request accepted.
    EXPECT_EQ(trans, want);
    ASSERT_EQ(recvResponse(trans, &text), 0);
    EXPECT_NE(text.find(R"(Error="0")"), std::string::npos) << text;
  }
  char* msg = nullptr;
  // 777 was never issued, so its response is refused with -102.
  EXPECT_EQ(ZRP_RecvResponse(dev.h, 777, &msg), -102);
  EXPECT_EQ(ZRP_SendNotify(dev.h, "<M/>", 8), -102) << "notify types are 3 to 7";
  ASSERT_EQ(ZRP_SendNotifyWithDst(dev.h, 201, "PU-9", R"(<M Type="Event"/>)", 5), 0);
  // Running the session flushes the queued notify to the peer.
  EXPECT_EQ(dev.runFor(100), 0);
  ASSERT_TRUE(peer.waitRecords("notify", 1));
  const auto n = peer.records("notify");
  EXPECT_EQ(n[0]["notify_type"].GetInt(), 5);
  EXPECT_EQ(n[0]["dst_type"].GetInt(), 201);
  EXPECT_EQ(std::string(n[0]["dst_id"].GetString()), "PU-9");
  const auto reqs = peer.records("request");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["dst_type"].GetInt(), 24);
  // 52 and 3 are the values the peer recorded for the first request's head.
  EXPECT_EQ(reqs[0]["body_offset"].GetInt(), 52);
  EXPECT_EQ(reqs[0]["crypt"].GetInt(), 3);
  EXPECT_TRUE(peer.records("ec_register")[0]["password_ok"].GetBool());
  // The password from kRegister must appear nowhere in the peer's records.
  EXPECT_EQ(peer.recordText().find("s3cret"), std::string::npos);
  EXPECT_TRUE(peer.records("violation").empty()) << peer.recordText();
  // Notifications of the platform reach the application.
  ASSERT_EQ(peer.control(R"(NOTIFY last 2 <M Type="Event"><E ID="E_PU_Online"/></M>)"), "OK 1");
  const int r = dev.pollWhileOne([&] {
    const int rc = ZRP_RecvNotify(dev.h, &msg);
    if (rc == 0) {
      text = msg;
      ZRP_Free(dev.h, msg);
    }
    return rc;
  });
  ASSERT_EQ(r, 0);
  EXPECT_NE(text.find("E_PU_Online"), std::string::npos);
}

// Whether the socket that ZRP_GetPollInfo named becomes ready for what it asked within the
// limit (the caller's sleep between steps).
bool ready(int sock, int events, int limit_ms) {
  // Waiting for one socket, read and write map to POLLIN and POLLOUT. A timeout or an error both
  // give false.
  pollfd p{sock, 0, 0};
  if (events & ZRP_WAIT_READ) p.events |= POLLIN;
  if (events & ZRP_WAIT_WRITE) p.events |= POLLOUT;
  return poll(&p, 1, limit_ms) == 1;
}

// A caller that sleeps on the socket between steps, never on a clock: registration,
// requests, answers, notifications and the platform's close each wake it, and with nothing
// going on it is left asleep.
TEST_F(ZrpTest, PollInfoNamesWhatTheNextStepWaitsFor) {
  int sock = -1, events = 0;
  // A null handle and a null events pointer are refused with -2.
  EXPECT_EQ(ZRP_GetPollInfo(nullptr, &sock, &events), -2);
  ASSERT_TRUE(peer.start(scenario()));
  ASSERT_EQ(dev.create(peer.port), 0);
  EXPECT_EQ(ZRP_GetPollInfo(dev.h, &sock, nullptr), -2);
  EXPECT_EQ(ZRP_GetPollInfo(dev.h, &sock, &events), 3) << "the session is still to be made";

  // Registration: every wait is for the socket, and every one is met.
  int r = 1;
  // Result 0 means wait on the socket and then run; 3 means run at once. The loop ends when Run
  // stops returning 1, and each socket wait must be met within 5 s.
  for (int steps = 0; r == 1 && steps < 100; ++steps) {
    const int info = ZRP_GetPollInfo(dev.h, &sock, &events);
    ASSERT_TRUE(info == 0 || info == 3) << info;
    if (info == 0) {
      ASSERT_TRUE(ready(sock, events, 5000)) << "step " << steps << " waits in vain for " << events;
    }
    r = ZRP_Run(dev.h);
  }
  ASSERT_EQ(r, 0);

  // Registered and idle: the socket for reading only, and nothing comes.
  ASSERT_EQ(ZRP_GetPollInfo(dev.h, &sock, &events), 0);
  EXPECT_EQ(events, ZRP_WAIT_READ);
  // A 300 ms timeout stands in for sleeping until something happens.
  EXPECT_FALSE(ready(sock, events, 300));

  // A request: written when the socket takes it, its answer wakes the caller, and it is
  // there to take at once.
  unsigned trans = 0;
  ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", kRegister, &trans), 0);
  ASSERT_EQ(ZRP_GetPollInfo(dev.h, &sock, &events), 0);
  // A queued request adds a write wait until it has been sent.
  EXPECT_EQ(events, ZRP_WAIT_READ | ZRP_WAIT_WRITE);
  ASSERT_TRUE(ready(sock, events, 5000));
  ASSERT_EQ(ZRP_Run(dev.h), 0);
  char* msg = nullptr;
  int info = 0;
  // Reading continues until the poll info turns to 3, which means an answer waits to be taken.
  for (int steps = 0; steps < 10 && (info = ZRP_GetPollInfo(dev.h, &sock, &events)) == 0; ++steps) {
    EXPECT_EQ(events, ZRP_WAIT_READ);
    ASSERT_TRUE(ready(sock, events, 5000)) << "the answer did not wake the caller";
    ASSERT_EQ(ZRP_Run(dev.h), 0);
  }
  ASSERT_EQ(info, 3) << "an answer waits";
  ASSERT_EQ(ZRP_RecvResponse(dev.h, trans, &msg), 0);
  EXPECT_NE(std::string(msg).find("ComRsp"), std::string::npos) << msg;
  ZRP_Free(dev.h, msg);
  // Once the answer is taken, the caller is back to waiting on the socket.
  EXPECT_EQ(ZRP_GetPollInfo(dev.h, &sock, &events), 0);

  // An answer its caller never takes is named once, not for ever.
  ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", kRegister, &trans), 0);
  // This answer is left untaken; the poll info must show 3 once and then return to 0.
  for (int steps = 0; steps < 10 && (info = ZRP_GetPollInfo(dev.h, &sock, &events)) == 0; ++steps) {
    ASSERT_TRUE(ready(sock, events, 5000));
    ASSERT_EQ(ZRP_Run(dev.h), 0);
  }
  EXPECT_EQ(info, 3);
  EXPECT_EQ(ZRP_GetPollInfo(dev.h, &sock, &events), 0);

  // The platform's notification wakes the caller and waits to be taken.
  ASSERT_EQ(peer.control(R"(NOTIFY last 2 <M Type="Event"><E ID="E_PU_Online"/></M>)"), "OK 1");
  // events still holds the read wait from the last poll info call.
  ASSERT_TRUE(ready(sock, events, 5000));
  ASSERT_EQ(ZRP_Run(dev.h), 0);
  ASSERT_EQ(ZRP_GetPollInfo(dev.h, &sock, &events), 3);
  ASSERT_EQ(ZRP_RecvNotify(dev.h, &msg), 0);
  EXPECT_NE(std::string(msg).find("E_PU_Online"), std::string::npos);
  ZRP_Free(dev.h, msg);
  ASSERT_EQ(ZRP_GetPollInfo(dev.h, &sock, &events), 0);

  // The platform goes away: the close wakes the caller, and the failure is named after it.
  ASSERT_EQ(peer.control("CLOSE last"), "OK 1");
  ASSERT_TRUE(ready(sock, events, 5000));
  r = ZRP_Run(dev.h);
  EXPECT_LT(r, -100);
  // The poll info returns the same failure code as Run and names no socket.
  EXPECT_EQ(ZRP_GetPollInfo(dev.h, &sock, &events), r);
  EXPECT_EQ(sock, -1);
}

TEST_F(ZrpTest, TwoHundredRequestsAnsweredOutOfOrder) {
  // The peer holds each answer for a delay in this range, so answers can come back out of order.
  ASSERT_EQ(registerWith(scenario(R"("answer_delay_ms": [0, 300])")), 0);
  constexpr unsigned kCount = 200;
  std::vector<unsigned> ids;
  for (unsigned i = 0; i < kCount; ++i) {
    const std::string req = R"(<M Type="ComReq"><C Type="C" Seq=")" + std::to_string(i) +
                            R"("><Res Type="ST" Idx="0" OptID="C_EC_QuerySubDomainRoad"><Param/></Res></C></M>)";
    unsigned trans = 0;
    ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", req.c_str(), &trans), 0);
    EXPECT_EQ(trans, i);
    ids.push_back(trans);
  }
  std::set<unsigned> open(ids.begin(), ids.end());
  // Every open ID is tried about every 2 ms for up to 20 s. A response is 0 when taken and 1 when
  // not yet there.
  for (int waited = 0; waited < 20000 && !open.empty(); waited += 2) {
    for (auto it = open.begin(); it != open.end();) {
      char* msg = nullptr;
      const int r = ZRP_RecvResponse(dev.h, *it, &msg);
      ASSERT_TRUE(r == 0 || r == 1) << r;
      if (r == 0) {
        // The Seq echoed in the answer must match the request's ID, so answers are never handed to
        // the wrong transaction.
        EXPECT_NE(std::string(msg).find("Seq=\"" + std::to_string(*it) + "\""), std::string::npos);
        ZRP_Free(dev.h, msg);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(open.empty()) << open.size() << " unanswered";
  // The peer records an answer just after sending it.
  EXPECT_TRUE(peer.waitRecords("answer", kCount));
  const auto answers = peer.records("answer");
  ASSERT_EQ(answers.size(), kCount);
  bool outOfOrder = false;
  for (size_t i = 1; i < answers.size(); ++i)
    outOfOrder = outOfOrder || answers[i]["trans"].GetUint() < answers[i - 1]["trans"].GetUint();
  EXPECT_TRUE(outOfOrder);
}

TEST_F(ZrpTest, OneByteAtATime) {
  // The peer sends its bytes one at a time, so the producer must piece together packets split at
  // every byte.
  ASSERT_EQ(registerWith(scenario(R"("dribble": true)")), 0);
  unsigned trans = 0;
  ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", kRegister, &trans), 0);
  std::string text;
  ASSERT_EQ(recvResponse(trans, &text), 0);
  EXPECT_NE(text.find("ComRsp"), std::string::npos);
}

TEST_F(ZrpTest, FullSendQueueIsAnOverflow) {
  ASSERT_EQ(registerWith(scenario()), 0);
  unsigned trans = 0;
  // The queue holds 1024 messages. The next request and the next notify are both refused with -3.
  for (unsigned i = 0; i < 1024; ++i) ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", kRegister, &trans), 0) << i;
  EXPECT_EQ(ZRP_SendRequest(dev.h, 24, "", kRegister, &trans), -3);
  EXPECT_EQ(ZRP_SendNotify(dev.h, "<M/>", 3), -3);
  // Running drains the queue, so there is room again.
  EXPECT_EQ(dev.runFor(300), 0);
  ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", kRegister, &trans), 0);
  EXPECT_EQ(trans, 1024u) << "a refused request takes no id";
}

// The application's own store behind the configuration callbacks.
struct Store {
  std::map<std::string, std::string> values;
  std::vector<std::string> writes;
  // A missing key returns the caller's default. A found value points into the map and stays valid
  // until that key is written again.
  static const char* read(void* user, const char* key, const char* def) {
    auto* s = static_cast<Store*>(user);
    auto it = s->values.find(key);
    return it == s->values.end() ? def : it->second.c_str();
  }
  static void write(void* user, const char* key, const char* value) {
    auto* s = static_cast<Store*>(user);
    s->values[key] = value;
    // Each write is logged as key=value, in order, so the test can check exactly what the library
    // stored.
    s->writes.push_back(std::string(key) + "=" + value);
  }
};

TEST_F(ZrpTest, ConfigurationValuesOfTheApplication) {
  ASSERT_TRUE(peer.start(scenario()));
  ASSERT_EQ(dev.create(peer.port), 0);
  // Before a callback is set, the library's built-in values answer.
  EXPECT_STREQ(ZRP_ReadConfigValue(dev.h, 0, "F_IV_BitRate"), "4096") << "the built-in default";
  EXPECT_STREQ(ZRP_ReadConfigValue(dev.h, 1, "F_IV_TextAdd"), "M-100_02");
  Store store;
  // Stored keys are the index, an underscore and the name.
  store.values["0_F_IV_FrameRate"] = "12";
  ZRP_SetConfigCallback(dev.h, &store, Store::read, Store::write);
  EXPECT_STREQ(ZRP_ReadConfigValue(dev.h, 0, "F_IV_FrameRate"), "12");
  ASSERT_EQ(dev.runWhileOne(), 0);
  EXPECT_EQ(ZRP_SetConfigValue(dev.h, "IV", 0, "F_IV_BitRate", "2048"), 0);
  // Trailing junk gives 1001, a missing index 3 gives 1005 and a null value gives 1004; none of
  // these reach the store.
  EXPECT_EQ(ZRP_SetConfigValue(dev.h, "IV", 0, "F_IV_BitRate", "2048abc"), 1001);
  EXPECT_EQ(ZRP_SetConfigValue(dev.h, "IV", 3, "F_IV_BitRate", "2048"), 1005);
  EXPECT_EQ(ZRP_SetConfigValue(dev.h, "IV", 0, "F_IV_BitRate", nullptr), 1004);
  EXPECT_STREQ(ZRP_ReadConfigValue(dev.h, 0, "F_IV_BitRate"), "2048");
  // A name set by the application is announced like one set by the platform.
  EXPECT_EQ(ZRP_SetConfigValue(dev.h, "OA", 0, "F_RES_Desc", nullptr), 0);
  // Only the accepted bit rate was written. Setting F_RES_Desc for OA with a null value stored
  // three defaults under OA_0_.
  EXPECT_EQ(store.writes, (std::vector<std::string>{"0_F_IV_BitRate=2048", "OA_0_Name=Default", "OA_0_Desc=Default",
                                                    "OA_0_Enable=1"}));
  EXPECT_EQ(dev.runFor(100), 0);
  ASSERT_TRUE(peer.waitRecords("notify", 1));
  // The change made by the application must reach the peer as a notification.
  EXPECT_NE(std::string(peer.records("notify")[0]["text"].GetString()).find("E_RES_DescChanged"), std::string::npos);
}

TEST_F(ZrpTest, ResourcesAndNullHandles) {
  // Delete must accept null. The other calls return -2, and a config read returns an empty string.
  ZRP_Delete(nullptr);
  EXPECT_EQ(ZRP_Run(nullptr), -2);
  EXPECT_EQ(ZRP_SendRequest(nullptr, 24, "", "<M/>", nullptr), -2);
  EXPECT_STREQ(ZRP_ReadConfigValue(nullptr, 0, "F_IV_BitRate"), "");
  ASSERT_TRUE(peer.start(scenario()));
  ASSERT_EQ(dev.create(peer.port), 0);
  ZRP_AddRes(dev.h, "IV", "Camera2", "", 1);
  // The last argument is 0 for Camera3, yet it is still reported below, as IV2.
  ZRP_AddRes(dev.h, "IV", "Camera3", "", 0);
  ZRP_AddRes(dev.h, "GPS", "GPS", "", 1);
  ZRP_AddRes(dev.h, "GPS", "GPS2", "", 1);
  ZRP_AddRes(dev.h, "OA", "AudioOut2", "", 1);
  ASSERT_EQ(dev.runWhileOne(), 0);
  EXPECT_EQ(attr(peer.records("register")[0]["attrs"], "KeyResNum"), "3");
  ASSERT_TRUE(peer.waitRecords("report", 1));
  const auto reports = peer.records("report");
  // The walk goes down three first children to the element whose children are the resources.
  const auto& station = reports[0]["xml"]["children"][0]["children"][0]["children"][0];
  std::vector<std::string> got;
  for (const auto& r : station["children"].GetArray())
    got.push_back(std::string(r["attrs"]["Type"].GetString()) + r["attrs"]["Idx"].GetString());
  // The three built-in resources come first, then those added. The second GPS and the second OA
  // are not reported.
  EXPECT_EQ(got, (std::vector<std::string>{"IV0", "IA0", "OA0", "IV1", "IV2", "GPS0"}));
}

}  // namespace
