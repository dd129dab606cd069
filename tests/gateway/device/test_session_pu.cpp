// The device session over the producer library, against the simulated access server: the
// device registration and the user login it carries, requests, notifications and a lost
// connection through it, and the refusals of the login. The session is driven pass by pass
// as the session thread drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gwcommands/builders.h"
#include "gwxml/xml_dom.h"
#include "session/session_manager.h"
#include "session_probes.h"
#include "session/session_pu.h"
#include "zrp_fixture.h"

namespace {

using zrptest::Peer;
using zrptest::scenario;
using Recorder = gwtest::SessionRecorder;
using Sink = gwtest::ResponseSink;
using AtomicSink = gwtest::CountingSink;
using gwtest::PageSide;
using gwtest::wait_until;

std::string attr(const rapidjson::Value& attrs, const char* name) {
  return attrs.HasMember(name) ? attrs[name].GetString() : "(absent)";
}

class SessionPuTest : public testing::Test {
 protected:
  // A device session logging alice in through a server that knows the device password.
  bool start(const std::string& sc, const std::string& password = "s3cret", const std::string& puid = "",
             const std::string& device_password = zrptest::kDevicePassword) {
    if (!peer_.start(sc)) return false;
    session_ = std::make_shared<gw::Session_PU>(device_password);
    gw::LoginParams login;
    login.address = "127.0.0.1";
    login.port = peer_.port;
    login.user = "alice";
    login.password = password;
    login.epid = "EP-1";
    login.platform = 2;
    login.puid = puid;
    session_->set_login(login);
    session_->set_handler(&recorder_);
    if (budget_) session_->hold_charge(budget_->charge("https://page.example", kSessionBytes));
    session_->open();
    return true;
  }
  // Runs passes until `done` holds or the session fails; false on time-out.
  template <class F>
  bool pump(F done, int limit_ms = 15000) {
    for (int waited = 0; waited < limit_ms; waited += 5) {
      if (done()) return true;
      if (session_->run() != 0) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // The login's outcome: 0, or the code its reply carries.
  int login() {
    pump([&] { return recorder_.connect_result != 1; });
    return recorder_.connect_result;
  }
  void TearDown() override {
    if (session_) {
      session_->close();
      session_->desctroy_i();
    }
  }

  static constexpr std::size_t kSessionBytes = gw::MemoryBudget::kSessionBytes;
  static constexpr std::size_t kMiB = gw::MemoryBudget::MiB;

  zrptest::ProducerPasswordEnv env_;
  Peer peer_;
  Recorder recorder_;
  // The page's memory share, when a test gives one (before start); it outlives the session.
  std::unique_ptr<gw::MemoryBudget> budget_;
  std::shared_ptr<gw::Session_PU> session_;
};

TEST_F(SessionPuTest, RegistersTheGatewayAsADeviceAndLogsTheUserIn) {
  ASSERT_TRUE(start(scenario()));
  ASSERT_EQ(0, login()) << peer_.recordText();

  // The producer's registration with the gateway's identity; the PUID made of user and EPID.
  auto reg = peer_.records("register");
  ASSERT_EQ(1u, reg.size());
  const auto& a = reg[0]["attrs"];
  EXPECT_EQ("alice@EP-1", attr(a, "PUID"));
  EXPECT_EQ("alice@EP-1", session_->puid());
  EXPECT_EQ("VUVIDA", attr(a, "DevID"));
  EXPECT_EQ("ENC", attr(a, "Type"));
  EXPECT_EQ("ENC", attr(a, "Model"));
  EXPECT_EQ("00001", attr(a, "Producer"));
  EXPECT_EQ("ENC", attr(a, "HardType"));
  EXPECT_EQ("v1.0", attr(a, "HardVer"));
  EXPECT_EQ("v1.0", attr(a, "SoftVer"));
  EXPECT_EQ("1", attr(a, "KeyResNum"));
  auto proof = peer_.records("proof");
  ASSERT_EQ(1u, proof.size());
  EXPECT_TRUE(proof[0]["a_ok"].GetBool() && proof[0]["b_ok"].GetBool());

  // The station report: ST, IV, IA, OA with the gateway's names.
  ASSERT_TRUE(peer_.waitRecords("report", 1));
  const auto reports = peer_.records("report");
  const auto& station = reports[0]["xml"]["children"][0]["children"][0]["children"][0];
  EXPECT_EQ("VUVIDA", attr(station["attrs"], "Name"));
  std::vector<std::string> got;
  for (const auto& r : station["children"].GetArray())
    got.push_back(std::string(r["attrs"]["Type"].GetString()) + ":" + r["attrs"]["Name"].GetString());
  EXPECT_EQ(got, (std::vector<std::string>{"IV:Camera1", "IA:AudioIn1", "OA:AudioOut"}));

  // The user login: once, to the enterprise service, with the page's password.
  auto ec = peer_.records("ec_register");
  ASSERT_EQ(1u, ec.size());
  EXPECT_EQ("EP-1", std::string(ec[0]["epid"].GetString()));
  EXPECT_EQ("alice", std::string(ec[0]["login_id"].GetString()));
  EXPECT_TRUE(ec[0]["password_ok"].GetBool());
  EXPECT_EQ("CMD", std::string(ec[0]["terminal_type"].GetString()));
  auto requests = peer_.records("request");
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(24, requests[0]["dst_type"].GetInt());
  EXPECT_EQ("", std::string(requests[0]["dst_id"].GetString()));

  // A query through the session, a notification from the platform.
  Sink sink;
  ASSERT_EQ(0, session_->send_request(gw::make_ec_query_user_devices(session_->origin(), 0, 10, ""), &sink, 0));
  ASSERT_TRUE(pump([&] { return sink.calls == 1; }));
  EXPECT_EQ(0, sink.error);
  EXPECT_NE(std::string::npos, sink.response.find("<Device ")) << sink.response;
  const std::string note = "<M Type=\"ComNotify\"><C Type=\"C\" OptID=\"E_Hello\"></C></M>";
  ASSERT_EQ(0u, peer_.control("NOTIFY last - " + note).find("OK"));
  ASSERT_TRUE(pump([&] { return !recorder_.notes.empty(); }));
  EXPECT_EQ(note, recorder_.notes[0]);

  // The platform goes away: the producer's failure, moved by 9000, fails the session.
  Sink late;
  ASSERT_EQ(0u, peer_.control("CLOSE last").find("OK"));
  int ret = 0;
  for (int i = 0; i < 3000 && ret == 0; ++i) {
    ret = session_->run();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(-1, ret);
  EXPECT_LT(recorder_.disconnect, -9000);
  EXPECT_EQ(recorder_.disconnect, session_->last_error());
}

// The session thread sleeps on the producer's socket. Once the device session is logged in
// its pass interval and slow tick are stretched to an hour: with nothing going on the
// thread makes no pass at all, a request is sent by the wake-up of its queueing and its
// answer taken by the wake-up of the socket, and the platform's notification and its own
// request to the device each wake it.
TEST_F(SessionPuTest, TheSessionThreadSleepsOnTheProducersSocket) {
  ASSERT_TRUE(peer_.start(scenario()));
  PageSide page;
  gw::SessionManager manager(page);
  auto session = std::make_shared<gw::Session_PU>(zrptest::kDevicePassword);
  gw::LoginParams login;
  login.address = "127.0.0.1";
  login.port = peer_.port;
  login.user = "alice";
  login.password = "s3cret";
  login.epid = "EP-1";
  login.platform = 2;
  session->set_login(login);
  session->open();
  manager.add_session(session);
  manager.attach_websocket(session->id());
  manager.open();
  ASSERT_TRUE(wait_until([&] { return page.logged_in(); })) << peer_.recordText();

  manager.set_intervals(std::chrono::hours(1), std::chrono::hours(1));
  const auto woken = manager.passes();
  manager.wake();  // one pass that takes the new intervals
  // A loaded machine may start that pass late: wait for it rather than for a time.
  ASSERT_TRUE(wait_until([&] { return manager.passes() > woken; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto quiet = manager.passes();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(quiet, manager.passes()) << "an idle device session woke the session thread";

  AtomicSink sink;
  auto before = manager.passes();
  ASSERT_EQ(0, session->send_request(gw::make_ec_query_user_devices(session->origin(), 0, 10, ""), &sink, 0));
  ASSERT_TRUE(wait_until([&] { return sink.calls.load() == 1; }));
  EXPECT_EQ(0, sink.error.load());
  // Sent in the pass the queueing woke, answered in the pass the socket woke (a body that
  // comes in two reads may take one more).
  EXPECT_LE(manager.passes() - before, 4u);

  const std::string note = "<M Type=\"ComNotify\"><C Type=\"C\" OptID=\"E_Hello\"></C></M>";
  ASSERT_EQ(0u, peer_.control("NOTIFY last - " + note).find("OK"));
  ASSERT_TRUE(wait_until([&] { return page.text_count() == 1; }));
  {
    std::lock_guard<std::mutex> lock(page.m);
    EXPECT_EQ(note, page.texts[0]);
  }

  // The platform asks the device for a setting: the producer answers it in the pass its
  // arrival wakes.
  before = manager.passes();
  const std::string reply = peer_.control(
      R"(ASK last 3 5 <M Type="ComReq"><C Type="G"><Res Type="IV" Idx="0" OptID="F_IV_BitRate"/></C></M>)");
  ASSERT_EQ(0u, reply.find("OK ")) << reply;
  EXPECT_NE(std::string::npos, reply.find("ComRsp")) << reply;
  EXPECT_LE(manager.passes() - before, 4u);
  manager.stop();
}

// A notification that comes after the device's registration but before the answer to the
// user login waits for the login at the short interval (no pass in a loop), then reaches
// the page.
TEST_F(SessionPuTest, NotificationBeforeTheLoginAnswerWaitsWithoutSpinning) {
  ASSERT_TRUE(peer_.start(scenario("", R"("answers": [{"optid": "C_EC_Register", "delay_ms": 500}])")));
  PageSide page;
  gw::SessionManager manager(page);
  auto session = std::make_shared<gw::Session_PU>(zrptest::kDevicePassword);
  gw::LoginParams login;
  login.address = "127.0.0.1";
  login.port = peer_.port;
  login.user = "alice";
  login.password = "s3cret";
  login.epid = "EP-1";
  session->set_login(login);
  session->open();
  manager.add_session(session);
  manager.attach_websocket(session->id());
  manager.open();
  ASSERT_TRUE(peer_.waitRecords("request", 1)) << peer_.recordText();
  const std::string note = "<M Type=\"ComNotify\"><C Type=\"C\" OptID=\"E_Early\"></C></M>";
  ASSERT_EQ(0u, peer_.control("NOTIFY last - " + note).find("OK"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = manager.passes();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto passes = manager.passes() - before;
  // One pass per short interval (10 ms), counted over the window as it really lasted (a
  // loaded machine may sleep longer); a spinning thread makes thousands.
  const auto window_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
  EXPECT_LT(passes, static_cast<std::uint64_t>(window_ms / 5 + 5))
      << "the waiting notification kept the session thread busy (" << window_ms << " ms)";
  ASSERT_TRUE(wait_until([&] { return page.logged_in(); }));
  ASSERT_TRUE(wait_until([&] { return page.text_count() == 1; }));
  {
    std::lock_guard<std::mutex> lock(page.m);
    EXPECT_EQ(note, page.texts[0]);
  }
  manager.stop();
}

// A body is charged to the page from its header on, while it comes; it goes with the
// session.
TEST_F(SessionPuTest, BodyWithinThePagesShareIsChargedWhileItComes) {
  budget_ = std::make_unique<gw::MemoryBudget>();
  ASSERT_TRUE(start(scenario()));
  ASSERT_EQ(0, login()) << peer_.recordText();
  // The longest body a device takes, announced whole, all but its last byte sent.
  ASSERT_EQ(0u, peer_.control(R"(INJECT last held_body {"length": 1048576})").find("OK"));
  ASSERT_TRUE(pump([&] { return budget_->charged() > kSessionBytes + kMiB; }));
  EXPECT_EQ(gw::SessionState::Running, session_->state());
  session_->close();
  session_->desctroy_i();
  EXPECT_EQ(kSessionBytes, budget_->charged());
}

// Past the page's share a body is refused before it is allocated: the session ends as a
// failed connection does, and what waited on it hears -1.
TEST_F(SessionPuTest, BodyPastThePagesShareEndsTheSessionAndItsRequests) {
  budget_ = std::make_unique<gw::MemoryBudget>(8 * kMiB, kMiB);
  ASSERT_TRUE(start(scenario("", R"("answers": [{"optid": "C_EC_QueryUserDevices", "mode": "silent"}])")));
  ASSERT_EQ(0, login()) << peer_.recordText();
  Sink sink;
  ASSERT_EQ(0, session_->send_request(gw::make_ec_query_user_devices(session_->origin(), 0, 10, ""), &sink, 0));
  ASSERT_TRUE(pump([&] { return peer_.records("request").size() == 2; }));
  ASSERT_EQ(0u, peer_.control(R"(INJECT last held_body {"length": 1048576})").find("OK"));
  ASSERT_TRUE(pump([&] { return session_->state() == gw::SessionState::Failed; }));
  EXPECT_EQ(-9107, recorder_.disconnect);
  EXPECT_EQ(-1, session_->run());
  // Exactly once: -1, or the library's code when a pass polled the answer after the refusal.
  EXPECT_EQ(1, sink.calls);
  EXPECT_TRUE(sink.error == -1 || sink.error == -9107) << sink.error;
  EXPECT_LT(budget_->charged(), kSessionBytes + 1024);
  session_->desctroy_i();
  EXPECT_EQ(kSessionBytes, budget_->charged());
}

TEST_F(SessionPuTest, PuidOfTheLoginIsTheDeviceId) {
  ASSERT_TRUE(start(scenario(), "s3cret", "151000000000000077"));
  ASSERT_EQ(0, login());
  auto reg = peer_.records("register");
  ASSERT_EQ(1u, reg.size());
  EXPECT_EQ("151000000000000077", attr(reg[0]["attrs"], "PUID"));
}

// Refusals of the user login reach the page as the platform's own numbers; those of the
// device registration as the producer's code moved by 9000.
TEST(SessionPuLogin, RefusalsAndUnusualPasswords) {
  const std::string quoted = "q\"<&>'x y";
  const std::string long_pw(3000, 'p');
  struct Case {
    const char* what;
    std::string sc;
    std::string password;
    std::string device_password;
    int want;
  };
  const std::string users = R"("users": {"alice": {"password": "s3cret"}, "bob": {"password": "q\"<&>'x y"},)"
                            R"( "carol": {"password": ")" +
                            long_pw + R"("}})";
  auto answers = [](const std::string& rule) { return R"("answers": [)" + rule + "]"; };
  const Case cases[] = {
      {"wrong page password", scenario(), "nope", zrptest::kDevicePassword, 20},
      {"answer without Error", scenario("", answers(R"({"optid": "C_EC_Register", "error": null})")), "s3cret",
       zrptest::kDevicePassword, -1},
      {"SPError of the platform", scenario("", answers(R"({"optid": "C_EC_Register", "sperror": 7})")), "s3cret",
       zrptest::kDevicePassword, 7},
      {"answer that does not parse", scenario("", answers(R"({"optid": "C_EC_Register", "mode": "raw", "raw": "<M"})")),
       "s3cret", zrptest::kDevicePassword, -1102},
      // Certify result 5 is the producer's -255.
      {"wrong device password", scenario(), "s3cret", "other", -9255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zrptest::ProducerPasswordEnv env;
    Peer peer;
    ASSERT_TRUE(peer.start(c.sc));
    auto session = std::make_shared<gw::Session_PU>(c.device_password);
    gw::LoginParams login;
    login.address = "127.0.0.1";
    login.port = peer.port;
    login.user = "alice";
    login.password = c.password;
    session->set_login(login);
    Recorder recorder;
    session->set_handler(&recorder);
    session->open();
    for (int i = 0; i < 3000 && recorder.connect_result == 1; ++i) {
      if (session->run() != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(c.want, recorder.connect_result) << peer.recordText();
    session->close();
    session->desctroy_i();
  }

  // Passwords with XML's special characters, and one far longer than a kilobyte, arrive
  // whole.
  for (const auto& [user, password] : {std::pair<std::string, std::string>{"bob", quoted}, {"carol", long_pw}}) {
    SCOPED_TRACE(user);
    zrptest::ProducerPasswordEnv env;
    Peer peer;
    ASSERT_TRUE(peer.start(R"({)" + users +
                           R"(, "device": {"passwords": {"*": {"password": "devpw"}}, )"
                           R"("producer_passwords": {"1": ")" +
                           zrptest::kProducerPswHex + R"("}}})"));
    auto session = std::make_shared<gw::Session_PU>(zrptest::kDevicePassword);
    gw::LoginParams login;
    login.address = "127.0.0.1";
    login.port = peer.port;
    login.user = user;
    login.password = password;
    session->set_login(login);
    Recorder recorder;
    session->set_handler(&recorder);
    session->open();
    for (int i = 0; i < 3000 && recorder.connect_result == 1; ++i) {
      if (session->run() != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(0, recorder.connect_result) << peer.recordText();
    session->close();
    session->desctroy_i();
  }
}

TEST(EcRegisterText, OrdinaryValuesGiveTheFixedBytesOthersAreEscaped) {
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><M Type=\"ComReq\"><C Type=\"C\"><Res Type=\"ST\" Idx=\"0\" "
      "OptID=\"C_EC_Register\"><Param Protocol=\"2\" EPID=\"system\" LoginID=\"alice\" Password=\"pw\" "
      "TerminalType=\"CMD\" Channel=\"1\"></Param></Res></C></M>",
      gw::make_ec_register_text("system", "alice", "pw"));

  const std::string epid = "e\"p<i>d&";
  const std::string user = "u'\r\n\tx";
  const std::string password = "a\"b\" Channel=\"9";
  const std::string text = gw::make_ec_register_text(epid, user, password);
  XmlDocument doc;
  char error[256] = {};
  ASSERT_TRUE(doc.parse(error, sizeof error, text.data(), static_cast<uint32_t>(text.size()))) << error << text;
  XmlElement* param = doc.root()->get_child("C", 0)->get_child("Res", 0)->get_child("Param", 0);
  ASSERT_NE(nullptr, param);
  EXPECT_EQ(6u, param->attribute_count());
  EXPECT_EQ(epid, param->get_attribute("EPID"));
  EXPECT_EQ(user, param->get_attribute("LoginID"));
  EXPECT_EQ(password, param->get_attribute("Password"));
  EXPECT_STREQ("1", param->get_attribute("Channel"));
}

}  // namespace
