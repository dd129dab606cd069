// The producer's console commands and the network log channel, with the producer's own
// code linked in: the console's hooks called as the console's thread calls them, the
// hand-over to a run step, and C_ST_StartNetLog end to end through the simulated access
// server and relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "core/instance.h"
#include "logchn/logchn.h"
#include "logchn/opening.h"
#include "obl/obl.h"
#include "testsupport/char_capture.h"
#include "testsupport/sockets.h"
#include "yst/ystlog.h"
#include "ystlog_internal.h"
#include "zrp_fixture.h"

using namespace zrptest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The console hook and what it caught.
constexpr auto capture = testsupport::catch_char;
constexpr auto take_out = testsupport::take_caught;

// Runs the producer's steps on a thread of its own, as an application does.
class Runner {
 public:
  explicit Runner(hZRP h)
      : h_(h), t_([this] {
          while (!stop_) {
            ZRP_Run(h_);
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~Runner() {
    stop_ = true;
    t_.join();
  }

 private:
  hZRP h_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// How long a wait for what should come soon may last: it only guards a hang, so it holds on
// a loaded machine under the sanitizers.
constexpr std::chrono::milliseconds kHangGuard = 30s;

// The channel closed and the console's remote detached.
bool wait_for_closed() {
  for (const auto end = std::chrono::steady_clock::now() + kHangGuard; std::chrono::steady_clock::now() < end;) {
    if (!zrp::logchn::LogChn_IsOpen() && !ystlog::remote_attached()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !zrp::logchn::LogChn_IsOpen() && !ystlog::remote_attached();
}

class ZrpConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZRP_CONSOLE_PASSWORD");  // no listener on 2496: the tests run side by side
    ASSERT_EQ(ZRP_Startup(), 0);
    ystlog::set_char_hook(capture);  // instead of the producer's standard output
    take_out();
  }
  void TearDown() override {
    ZRP_Delete(dev.h);
    dev.h = nullptr;
    ZRP_Cleanup();
  }

  int registerWith(const std::string& sc) {
    if (!peer.start(sc)) return -9999;
    if (dev.create(peer.port) != 0) return -9998;
    return dev.runWhileOne();
  }

  // A command line as the console's thread runs it for an unknown command.
  std::string command(const char* cmd, const char* param, int* result = nullptr) {
    take_out();
    const int r = ZRP_OnLogCommand(cmd, param);
    if (result) *result = r;
    return take_out();
  }

  ProducerPasswordEnv env;
  Peer peer;
  Producer dev;
};

TEST_F(ZrpConsoleTest, VersionLinesAnswerAtOnce) {
  for (const char* cmd : {"ver", "v"}) {
    int r = 0;
    const std::string out = command(cmd, "", &r);
    EXPECT_EQ(r, 1);
    const std::string head = std::string("YSTLog on command in: cmd=") + cmd + " param=.\r\n";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    const std::string rest = out.substr(head.size());
    // The library's own build time: a build that runs past midnight dates it apart from
    // this test's, so only its form ("Mmm dd yyyy hh:mm:ss") is judged.
    const std::string version = "\tVersion=v2.2021.06.08.\r\n\tBuild=";
    const std::string form = "Aaa 99 9999 99:99:99.\r\n";
    ASSERT_EQ(rest.rfind(version, 0), 0u) << rest;
    ASSERT_GE(rest.size(), version.size() + form.size()) << rest;
    for (std::size_t i = 0; i < form.size(); ++i) {
      const char c = rest[version.size() + i];
      const char f = form[i];
      const bool fits = f == 'A'   ? (c >= 'A' && c <= 'Z')
                        : f == 'a' ? (c >= 'a' && c <= 'z')
                        : f == '9' ? ((c >= '0' && c <= '9') || (i == 4 && c == ' '))
                                   : c == f;
      EXPECT_TRUE(fits) << "at " << i << ": " << rest;
    }
    const size_t libs = rest.find(".\r\n\tLib Version:\r\n");
    ASSERT_NE(libs, std::string::npos) << rest;
    EXPECT_EQ(rest.substr(libs + 3),
              "\tLib Version:\r\n\t\tOBL\tv2.2021.1.24\r\n\t\tYST\tv2.2020.3.6\r\n\t\tUtilities\tv2.2019.6.3\r\n"
              "\t\tMS\tv2.2021.1.26\r\n\t\tWBT\tv2.2021.1.26\r\n\t\tKRUC\tv2.2017.12.18\r\n");
  }
}

TEST_F(ZrpConsoleTest, HelpListsTheProducersCommands) {
  take_out();
  EXPECT_EQ(ZRP_OnLogHelp(nullptr), 1);
  EXPECT_EQ(take_out(),
            "    report(r):                report module status.\r\n"
            "    sfm:             set flowctrl mode.\r\n"
            "    std:             set target delay.\r\n"
            "    smd:             set min delay.\r\n"
            "    sdr:             set drop rate.\r\n"
            "    smsb:            set max send bitrate.\r\n"
            "    spl:             set packet len.\r\n"
            "    scbr:            set cb rate.\r\n"
            "    stm:             set trans mode.\r\n");
  EXPECT_EQ(ZRP_OnLogHelp("stm"), 1);
  const std::string stm = take_out();
  EXPECT_EQ(stm.rfind("[syntax]:   stm [mode] [dstip] [dstport] [pktsize] [bitrate] [localport]\r\n"
                      "[function]: set trans mode.\r\n[param]:\r\n    [mode]: 0 normal, 1 raw send, default 0.\r\n"
                      "    [dstip]: send destination ip, default ",
                      0),
            0u)
      << stm;
  EXPECT_NE(stm.find("    stm 1 -> set trans mode to raw send.\r\n    stm 1 "), std::string::npos) << stm;
  EXPECT_EQ(ZRP_OnLogHelp("smd"), 0);  // no extra help
  EXPECT_EQ(take_out(), "");
}

TEST_F(ZrpConsoleTest, ReportRunsInTheRunStepWithoutSecrets) {
  ASSERT_EQ(registerWith(scenario()), 0);
  {
    // As a team talk leaves it (ZRP_StartTeamTalk keeps the platform's token).
    std::lock_guard<std::recursive_mutex> lock(dev.h->lock);
    dev.h->media.teamTalkToken = "tt0123456789abcdef";
  }
  Runner runner(dev.h);
  int r = 0;
  const std::string out = command("r", "zrp", &r);
  EXPECT_EQ(r, 1);
  char hzrp[64];
  std::snprintf(hzrp, sizeof hzrp, "hZRP: %p.\r\n", static_cast<void*>(dev.h));
  EXPECT_NE(out.find("YSTLog on command in: cmd=r param=zrp.\r\n" + std::string(hzrp)), std::string::npos) << out;
  for (const char* line :
       {"szPASAddr: 127.0.0.1.\r\n", "szPUID: PU-1.\r\n", "szDevID: ABCDEFGHIJKL.\r\n", "iStatus: 2.\r\n",
        "szProducerID: 00001.\r\n", "resStation.szType: ST.\r\n",
        "0:\r\n\tszType: IV.\r\n\tiIdx: 0.\r\n\tszName: Camera1.\r\n", "2:\r\n\tszType: OA.\r\n",
        "\tbEnableAudio: ", "szTeamTalkToken: ***.\r\n", "\r\nhWBTCall: (nil).\r\nbWBTCallOK: 0.\r\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  for (const char* secret : {"devpw", "Hash", "Psw", "tt0123456789abcdef", kProducerPswHex.c_str()})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  // Another target lists the valid ones.
  EXPECT_EQ(command("report", "nothing"),
            "YSTLog on command in: cmd=report param=nothing.\r\ninvalid target: nothing, valid list:\r\n"
            "    zrp:          zrp report.\r\n    kruc:         kruc report.\r\n    asu:\t       main report.\r\n");
  // Commands nobody knows are handed over and come back unknown.
  EXPECT_EQ(command("zzz", "", &r), "YSTLog on command in: cmd=zzz param=.\r\n");
  EXPECT_EQ(r, 0);
}

TEST_F(ZrpConsoleTest, WithoutARunningInstanceTheConsoleWaitsFiveSeconds) {
  ASSERT_EQ(registerWith(scenario()), 0);
  const auto start = Clock::now();
  int r = 1;
  const std::string out = command("r", "zrp", &r);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(r, 0);
  EXPECT_GE(waited, 4900ms);
  // A loaded machine may wake the console late, but not by a whole extra wait.
  EXPECT_LT(waited, 9900ms);
  EXPECT_EQ(out, "YSTLog on command in: cmd=r param=zrp.\r\nno instance running.\r\n");
  // The command was withdrawn: a later run step does not print the report.
  dev.runFor(50);
  EXPECT_EQ(take_out().find("hZRP"), std::string::npos);
}

TEST_F(ZrpConsoleTest, CleanupEndsAWaitingHandOver) {
  std::atomic<int> r{-1};
  std::thread console([&] { r = ZRP_OnLogCommand("r", "zrp"); });
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  ZRP_Cleanup();
  console.join();
  EXPECT_LT(Clock::now() - start, 4s);  // before the hand-over's own five seconds end
  EXPECT_EQ(r, 0);
  ASSERT_EQ(ZRP_Startup(), 0);  // for TearDown's clean-up
}

// The simulated relay in its network log role, its events read back.
class NetLogRelay {
 public:
  ~NetLogRelay() {
    proc.stop();
    if (!dir.empty()) {
      std::remove((dir + "/ev.jsonl").c_str());
      rmdir(dir.c_str());
    }
  }

  bool start(const std::string& token, const std::vector<std::string>& lines) {
    char d[] = "/tmp/zrpnetlogXXXXXX";
    dir = mkdtemp(d);
    std::vector<std::string> argv = {nktest::python(),  nktest::source_dir() + "/tests/peers/media_relay.py",
                                     "--port",          "0",
                                     "--netlog",        "--token",
                                     token + ":netlog", "--events",
                                     dir + "/ev.jsonl"};
    for (const auto& l : lines) {
      argv.push_back("--netlog-send");
      argv.push_back(l);
    }
    if (!proc.start(argv, {}, true)) return false;
    port = proc.readTagged("PORT");
    return port > 0;
  }

  std::vector<rapidjson::Document> events(const std::string& event) const {
    std::vector<rapidjson::Document> out;
    std::ifstream in(dir + "/ev.jsonl");
    for (std::string line; std::getline(in, line);) {
      rapidjson::Document d;
      d.Parse(line.c_str());
      if (!d.HasParseError() && d.IsObject() && d.HasMember("event") && event == d["event"].GetString())
        out.push_back(std::move(d));
    }
    return out;
  }

  std::string allText() const {
    std::ifstream in(dir + "/ev.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits for a recorded console text holding `what`.
  bool waitText(const std::string& what, int timeoutMs = 10000) const {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
      for (const auto& e : events("netlog_text"))
        if (std::string(e["text"].GetString()).find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  ChildProcess proc;
  int port = -1;
  std::string dir;
};

std::string net_log_request(int port, const std::string& token) {
  return "<M Type=\"ComReq\"><C Type=\"C\"><Res Type=\"ST\" Idx=\"0\" OptID=\"C_ST_StartNetLog\">"
         "<Param IP=\"127.0.0.1\" Port=\"" +
         std::to_string(port) + "\" Token=\"" + token + "\"/></Res></C></M>";
}

std::string start_net_log(int port, const std::string& token) { return "ASK last 3 5 " + net_log_request(port, token); }

// The Error of the answer's Res, from the access server's ASK reply.
std::string answer_error(const std::string& reply) {
  if (reply.rfind("OK ", 0) != 0) return "(" + reply + ")";
  rapidjson::Document d;
  d.Parse(reply.c_str() + 3);
  if (d.HasParseError() || !d.HasMember("text")) return "(unparsed)";
  const std::string text = d["text"].GetString();
  const size_t at = text.find(" Error=\"");  // not SPError
  return at == std::string::npos ? "(none)" : text.substr(at + 8, text.find('"', at + 8) - at - 8);
}

TEST_F(ZrpConsoleTest, NetLogFromThePlatform) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(registerWith(scenario()), 0);
  NetLogRelay relay;
  ASSERT_TRUE(relay.start(token, {"r zrp", "spl 0", "ver"}));
  EXPECT_EQ(answer_error(dev.controlWhileRunning(peer, start_net_log(relay.port, token))), "0");
  auto runner = std::make_unique<Runner>(dev.h);

  // The opening: the token document without a NUL.
  ASSERT_TRUE(relay.waitText("YST:>"));
  const auto req = relay.events("netlog_request");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0]["exact"].GetBool());
  EXPECT_TRUE(req[0]["token_ok"].GetBool());
  EXPECT_EQ(req[0]["body_len"].GetInt(), static_cast<int>(std::string("<Root Token=\"\" />").size() + token.size()));
  // The greeting, then the commands the relay sends after each prompt.
  EXPECT_TRUE(relay.waitText("Welcome to YST log system v2.0, sock:-1 YST Version: v2.2020.3.6.\r\n"));
  EXPECT_TRUE(relay.waitText("YSTLog on command in: cmd=r param=zrp.\r\n"));
  EXPECT_TRUE(relay.waitText("szPUID: PU-1.\r\n"));
  EXPECT_TRUE(relay.waitText("spl refused: 0 is not a number from 1 to 1484.\r\n"));
  EXPECT_TRUE(relay.waitText("\t\tKRUC\tv2.2017.12.18\r\n"));

  // A console text of 2000 characters: two pieces of 996 and 1005 text bytes.
  const size_t before = relay.events("netlog_packet").size();
  nprintf("%s", std::string(2000, 'w').c_str());
  ASSERT_TRUE(relay.waitText(std::string(2000, 'w')));
  const auto packets = relay.events("netlog_packet");
  bool found = false;
  for (size_t i = before; i + 1 < packets.size(); ++i) {
    const auto& a = packets[i];
    const auto& b = packets[i + 1];
    if (a["text_bytes"].GetInt() == 996 && a["first"].GetInt() == 1 && a["last"].GetInt() == 0 &&
        a["length"].GetInt() == 1016 && b["text_bytes"].GetInt() == 1005 && b["first"].GetInt() == 0 &&
        b["last"].GetInt() == 1 && b["length"].GetInt() == 1005)
      found = true;
  }
  EXPECT_TRUE(found);

  // One channel at a time: a second start is refused.
  runner.reset();
  EXPECT_EQ(answer_error(dev.controlWhileRunning(peer, start_net_log(relay.port, token))), "1006");
  runner = std::make_unique<Runner>(dev.h);

  // Heartbeats go with output, at most one per 3 s.
  for (int i = 0; i < 35; ++i) {
    xprintf("output %d\r\n", i);
    std::this_thread::sleep_for(200ms);
  }
  runner.reset();
  const auto beats = relay.events("netlog_heartbeat");
  ASSERT_GE(beats.size(), 2u);
  for (size_t i = 1; i < beats.size(); ++i) EXPECT_GE(beats[i]["t"].GetDouble() - beats[i - 1]["t"].GetDouble(), 2.9);
  for (const auto& v : relay.events("violation")) ADD_FAILURE() << v["what"].GetString();
  for (const auto& v : relay.events("closed")) ADD_FAILURE() << "closed by " << v["by"].GetString();
  EXPECT_EQ(relay.events("netlog_request").size(), 1u);
  EXPECT_EQ(relay.allText().find(token), std::string::npos);
}

// A relay in the test: takes the channel's opening, answers 0, then sends what the case
// gives and reads what comes until the channel closes.
class FakeRelay {
 public:
  FakeRelay() { listen_ = testsupport::listen_loopback(1, port); }
  ~FakeRelay() {
    if (conn_ >= 0) close(conn_);
    close(listen_);
  }

  // Accepts the channel and reads its opening (head and document, no NUL).
  bool accept_opening() {
    conn_ = ::accept(listen_, nullptr, nullptr);
    if (conn_ < 0) return false;
    std::string got;
    char c;
    while (got.find("\" />") == std::string::npos && recv(conn_, &c, 1, 0) == 1) got.push_back(c);
    opening = got;
    const char zero = 0;
    return ::send(conn_, &zero, 1, 0) == 1;
  }

  void send(const std::string& bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Reads until the text holds `what` (true) or the channel closed or the time is up.
  bool read_until(const std::string& what, std::chrono::milliseconds limit = kHangGuard) {
    return testsupport::read_until(conn_, received, what, limit, eof_);
  }

  // True when the producer closed the channel within the limit.
  bool closed(std::chrono::milliseconds limit = kHangGuard) {
    return testsupport::read_to_close(conn_, received, limit, eof_);
  }

  int port = 0;
  std::string opening;
  std::string received;  // raw bytes from the producer

 private:
  int listen_ = -1;
  int conn_ = -1;
  bool eof_ = false;
};

std::string packet(uint8_t type, uint8_t first, uint8_t last, const std::string& payload) {
  std::string p = {2,
                   static_cast<char>(type),
                   static_cast<char>(first),
                   static_cast<char>(last),
                   1,
                   0,
                   static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size() & 0xFF)};
  return p + payload;
}

const std::string kFrameHead("\xFF\xFF\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00", 20);

// Opens the channel to the fake relay, stepped as the run steps after C_ST_StartNetLog do.
void open_channel(FakeRelay& relay) {
  std::thread opener([&] {
    using Stage = zrp::logchn::Opening::Stage;
    auto opening = zrp::logchn::Opening::Start("127.0.0.1", static_cast<uint16_t>(relay.port), "tok");
    ASSERT_TRUE(opening);
    for (const auto end = Clock::now() + kHangGuard; opening->Step() != Stage::Opened && Clock::now() < end;) {
      if (opening->stage() == Stage::Failed) break;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(opening->stage(), Stage::Opened);
  });
  ASSERT_TRUE(relay.accept_opening());
  opener.join();
  EXPECT_NE(relay.opening.find("Content-Length: 20\r\n\r\n<Root Token=\"tok\" />"), std::string::npos) << relay.opening;
  ASSERT_TRUE(relay.read_until("YST:>"));  // greeted
}

TEST_F(ZrpConsoleTest, NetLogCommandsInPiecesAndTheFaultsThatCloseIt) {
  {
    FakeRelay relay;
    open_channel(relay);
    // A keepalive and a message packet are passed over; a command may come in pieces.
    relay.send(packet(0, 0, 0, ""));
    relay.send(packet(1, 1, 1, "<M/>"));
    relay.send(packet(10, 1, 0, kFrameHead + "m") + packet(10, 0, 0, "r") + packet(10, 0, 1, "\r\n"));
    EXPECT_TRUE(relay.read_until("mem rate: 40%.\r\n"));
    relay.send(packet(10, 1, 1, kFrameHead + "x"));  // shorter than its CR LF: ignored
    relay.send(packet(10, 1, 1, kFrameHead + "ur\r\n"));
    EXPECT_TRUE(relay.read_until("cpu rate: 30%.\r\n"));
    EXPECT_EQ(relay.received.find("unkown command: "), std::string::npos);
  }
  EXPECT_TRUE(wait_for_closed());
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string tooLong = packet(10, 1, 0, kFrameHead + std::string(996, 'a'));
  for (int i = 0; i < 152; ++i) tooLong += packet(10, 0, 0, std::string(1016, 'a'));
  const Case cases[] = {
      {"unknown packet type", packet(5, 1, 1, kFrameHead + "mr\r\n")},
      {"payload over 1400 bytes", packet(10, 1, 1, kFrameHead + std::string(1381, 'a'))},
      {"first piece shorter than its frame head", packet(10, 1, 1, std::string(19, 'a'))},
      {"command over 153600 bytes", tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRelay relay;
    open_channel(relay);
    relay.send(c.bytes);
    EXPECT_TRUE(relay.closed());
    EXPECT_TRUE(wait_for_closed());
  }
}


// The producer's tick, moved by hand from where the real one stood at the start.
std::atomic<uint32_t> g_now{0};
uint32_t manual_tick() { return g_now.load(); }
struct ManualClock {
  ManualClock() {
    g_now = OBL_GetTickCount();
    OBL_SetTickHook(manual_tick);
  }
  ~ManualClock() { OBL_SetTickHook(nullptr); }
  void advance(uint32_t ms) { g_now += ms; }
};

// A relay that leaves the opening waiting: it never accepts (the kernel completes the
// connection and keeps the request), or, with its queue full, the connect never completes.
class SilentRelay {
 public:
  explicit SilentRelay(bool connects) {
    listen_ = testsupport::listen_loopback(0, port);
    if (connects || listen_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < 3; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(100ms);  // the fillers take the queue before the producer comes
  }
  ~SilentRelay() {
    for (int c : fillers_) close(c);
    close(listen_);
  }
  // The producer's connection, taken now: true when the producer has closed it.
  bool producer_closed() {
    const int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return false;
    std::string got;
    bool eof = false;
    const bool closed = testsupport::read_to_close(c, got, kHangGuard, eof);
    close(c);
    return closed;
  }

  int port = -1;

 private:
  int listen_ = -1;
  std::vector<int> fillers_;
};

const char* kKeyFrameRequest =
    R"(<M Type="ComReq"><C Type="C"><Res Type="IV" Idx="0" OptID="C_IV_StartKeyFrame"/></C></M>)";
const char* kDeviceQuery =
    R"(<M Type="ComReq"><C Type="C"><Res Type="ST" Idx="0" OptID="C_EC_QuerySubDomainRoad"><Param/></Res></C></M>)";

// The device's answers to the platform's requests with that command, as the platform got them.
std::vector<std::string> answers_to(const Peer& peer, const std::string& optId) {
  std::vector<std::string> out;
  for (const auto& r : peer.records("response")) {
    const std::string text = r.HasMember("text") ? r["text"].GetString() : "";
    if (text.find("OptID=\"" + optId + "\"") != std::string::npos) out.push_back(text);
  }
  return out;
}

// Runs the producer until the platform holds `count` answers to that command (false when
// the hang guard ends first).
bool run_until_answers(Producer& dev, const Peer& peer, const std::string& optId, size_t count) {
  for (const auto end = Clock::now() + kHangGuard; Clock::now() < end;) {
    ZRP_Run(dev.h);
    if (answers_to(peer, optId).size() >= count) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST_F(ZrpConsoleTest, NetLogOpeningWaitsAcrossRunStepsUpToItsLimits) {
  ASSERT_EQ(registerWith(scenario()), 0);
  struct Case {
    const char* what;
    bool connects;
    uint32_t limitMs;  // from the run step that took the request, on the producer's tick
  };
  // One clock for the whole test: a tick that went back would end the signalling session.
  ManualClock clock;
  size_t keyFrames = 0, netLogs = 0;
  for (const Case& c : {Case{"a relay that never answers", true, zrp::logchn::kAnswerMs},
                        Case{"a connect that never completes", false, zrp::logchn::kConnectMs}}) {
    SCOPED_TRACE(c.what);
    SilentRelay relay(c.connects);
    ASSERT_GT(relay.port, 0);
    ASSERT_EQ(peer.control("REQUEST last - " + net_log_request(relay.port, "tok")), "OK 1");
    ASSERT_EQ(peer.control(std::string("REQUEST last - ") + kKeyFrameRequest), "OK 1");
    // The platform's next request and the device's own query are answered while the
    // opening waits, and no time passes on the producer's clock meanwhile.
    ASSERT_TRUE(run_until_answers(dev, peer, "C_IV_StartKeyFrame", ++keyFrames));
    unsigned trans = 0;
    ASSERT_EQ(ZRP_SendRequest(dev.h, 24, "", kDeviceQuery, &trans), 0);
    char* rsp = nullptr;
    ASSERT_EQ(dev.pollWhileOne([&] { return ZRP_RecvResponse(dev.h, trans, &rsp); }), 0);
    ZRP_Free(dev.h, rsp);
    EXPECT_EQ(answers_to(peer, "C_ST_StartNetLog").size(), netLogs);
    EXPECT_TRUE(zrp::logchn::LogChn_IsOpen()) << "held for the opening";

    // A millisecond before the limit it still waits: the answer to a later request shows
    // that steps have run since.
    clock.advance(c.limitMs - 1);
    ASSERT_EQ(peer.control(std::string("REQUEST last - ") + kKeyFrameRequest), "OK 1");
    ASSERT_TRUE(run_until_answers(dev, peer, "C_IV_StartKeyFrame", ++keyFrames));
    EXPECT_EQ(answers_to(peer, "C_ST_StartNetLog").size(), netLogs);

    clock.advance(1);
    ASSERT_TRUE(run_until_answers(dev, peer, "C_ST_StartNetLog", ++netLogs));
    const std::string answer = answers_to(peer, "C_ST_StartNetLog").back();
    EXPECT_NE(answer.find(" Error=\"1006\""), std::string::npos) << answer;
    EXPECT_FALSE(zrp::logchn::LogChn_IsOpen());
  }

  // The producer that asked goes while its opening waits: the connection goes with it, and
  // the channel is free for another.
  SilentRelay relay(true);
  ASSERT_EQ(peer.control("REQUEST last - " + net_log_request(relay.port, "tok")), "OK 1");
  for (const auto end = Clock::now() + kHangGuard; !zrp::logchn::LogChn_IsOpen() && Clock::now() < end;) {
    ZRP_Run(dev.h);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(zrp::logchn::LogChn_IsOpen());
  ZRP_Delete(dev.h);
  dev.h = nullptr;
  EXPECT_FALSE(zrp::logchn::LogChn_IsOpen());
  EXPECT_TRUE(relay.producer_closed());
}

}  // namespace
