// Downloads over a session whose requests the test answers and a channel that delivers the
// frames the test gives it, on a clock the test moves: the requests of cloud and device
// downloads, unreadable answers and the retry, progress events, the temporary file and its
// rename, stop, pause and resume with generations, the restart at the second reached,
// failures of the file, and the manager's passes.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../play/play_fixture.h"
#include "download/download.h"
#include "download/download_manager.h"
#include "media/bytes.h"
#include "relay_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gw::DownloadState;
using playtest::FakeClock;
using playtest::ManualSession;

// --- frames and answers --------------------------------------------------------------------

std::vector<std::uint8_t> frame(int type, std::uint32_t ts, std::size_t length, std::uint8_t fill = 0x5A) {
  std::vector<std::uint8_t> f(length, fill);
  media::bytes::put_le32(f.data(), 0);
  media::bytes::put_le32(f.data() + 4, ts);
  f[8] = type == 1;
  if (type == 1) {  // a video head of producer 1
    media::bytes::put_le16(f.data() + 12, 320);
    media::bytes::put_le16(f.data() + 14, 240);
    media::bytes::put_le16(f.data() + 16, 1);
  }
  return f;
}

std::string relay_answer(int port = 9000, const std::string& token = "TK", const std::string& ip = "10.0.0.9") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<M Type=\"ComRsp\"><C Type=\"C\" SPError=\"0\">"
         "<Res Error=\"0\"><Param IP=\"" +
         ip + "\" Port=\"" + std::to_string(port) + "\" Token=\"" + token + "\"/></Res></C></M>";
}

std::string pair_answer(int port = 9000, const std::string& t1 = "T1", const std::string& t2 = "T2") {
  return "<M Type=\"ComRsp\"><C Type=\"C\" SPError=\"0\"><Res Error=\"0\"><Param IP=\"10.0.0.9\" Port=\"" +
         std::to_string(port) + "\" Token1=\"" + t1 + "\" Token2=\"" + t2 + "\"/></Res></C></M>";
}

const char kAck[] = "<M Type=\"ComRsp\"><C Type=\"C\" SPError=\"0\"><Res Error=\"0\"/></C></M>";

// --- a channel the test feeds --------------------------------------------------------------

class FeedChannel : public gw::WBTChannel {
 public:
  FeedChannel(gw::WBTChannelHandler& handler, const std::string& address, int port, const std::string& token)
      : gw::WBTChannel(address, port, token), handler_(handler) {}
  int open() override { return open_result; }
  void close() override { closed = true; }
  int run() override {
    while (!frames.empty()) {
      auto& [type, bytes] = frames.front();
      // Each frame is admitted before it is held, as the library asks (a refusal fails the
      // step with its -4).
      if (!admit(bytes.size())) return report_error(-4);
      if (handler_.on_frame(*this, type, bytes.data(), static_cast<int>(bytes.size()), false) == 1) return 0;
      frames.pop_front();
    }
    if (fail_with != 0) return report_error(fail_with);
    return 0;
  }
  std::deque<std::pair<int, std::vector<std::uint8_t>>> frames;
  int fail_with = 0;  // after the frames: 3 end of stream, or a failure
  int open_result = 0;
  bool closed = false;

 private:
  gw::WBTChannelHandler& handler_;
};

// What a writer was given, and a failure it answers on demand.
struct WriterLog {
  std::vector<std::pair<int, std::uint32_t>> frames;  // (type, timestamp)
  int fail_at = -1;                                   // index of the frame that fails the file
  int fail_code = 0;
  bool closed = false;
  // What the writer reports holding: each frame taken adds these.
  std::size_t index_per_frame = 0;
  std::size_t file_per_frame = 0;
  int refuse_code = 0;  // a frame refused without a failure of the file
  std::function<void()> on_take;  // called as each frame is written (a slow disk)
};

class LogWriter : public gw::DownloadWriter {
 public:
  explicit LogWriter(WriterLog& log) : log_(log) {}
  Result video(const std::uint8_t* f, int) override { return take(1, f); }
  Result audio(const std::uint8_t* f, int) override { return take(2, f); }
  Result picture(const std::uint8_t* f, int) override { return take(3, f); }
  int close() override {
    log_.closed = true;
    return 0;
  }
  bool holds_media() const override { return !log_.frames.empty(); }
  Held held() const override {
    return {log_.frames.size() * log_.file_per_frame, log_.frames.size() * log_.index_per_frame};
  }

 private:
  Result take(int type, const std::uint8_t* f) {
    if (log_.on_take) log_.on_take();
    if (static_cast<int>(log_.frames.size()) == log_.fail_at) return {log_.fail_code, true};
    if (log_.refuse_code != 0) return {log_.refuse_code, false};
    log_.frames.emplace_back(type, media::bytes::get_le32(f + 4));
    return {};
  }
  WriterLog& log_;
};

// A download whose channel, clock and (optionally) writer the test controls. The event
// log it derives from is built before the download, which is given it.
template <class Base>
class Scripted : public playtest::EventLog, public Base {
 public:
  Scripted(FakeClock& clock, WriterLog* writer, std::shared_ptr<gw::Session> s, const std::string& root,
           const std::string& local, std::uint64_t size, const std::string& a, const std::string& b)
      : Base(std::move(s), *this, root, local, size, a, b), writer_(writer) {
    this->set_clock(clock.fn());
  }
  FeedChannel* channel = nullptr;
  bool real_channel = false;  // the data channel library's own, to a relay
  std::string address;
  int port = 0;
  std::string token;

 protected:
  std::unique_ptr<gw::WBTChannel> make_channel(const std::string& a, int p, const std::string& t) override {
    auto base = Base::make_channel(a, p, t);  // the device download's fixed address
    if (real_channel) return base;
    address = base->address();
    port = p;
    token = t;
    auto ch = std::make_unique<FeedChannel>(*this, a, p, t);
    channel = ch.get();
    return ch;
  }
  int open_writer(gw::WriterKind kind, gw::DownloadFiles& files, std::unique_ptr<gw::DownloadWriter>& out) override {
    if (!writer_) return Base::open_writer(kind, files, out);
    int fd = -1;
    if (files.create_next(&fd).empty()) return -1;
    const bool written = ::write(fd, "x", 1) == 1;  // a complete file is never empty
    ::close(fd);
    if (!written) return -1;
    out = std::make_unique<LogWriter>(*writer_);
    return 0;
  }

 private:
  WriterLog* writer_;
};

using Cloud = Scripted<gw::Download_CloudFile>;
using Device = Scripted<gw::Download_DeviceFile>;

struct Event {
  int status, error, progress;
  bool operator==(const Event& o) const { return status == o.status && error == o.error && progress == o.progress; }
};

std::vector<Event> events_of(const playtest::EventLog& log, const std::string& id) {
  std::vector<Event> out;
  for (const std::string& e : log.events) {
    char got[33] = {};
    Event ev{};
    int end = 0;
    const int n = std::sscanf(e.c_str(),
                              "<M Type=\"DownlaodEvent\" DownloadID=\"%32[0-9a-f]\" Status=\"%d\" Error=\"%d\" "
                              "Progress=\"%d\"></M>%n",
                              got, &ev.status, &ev.error, &ev.progress, &end);
    EXPECT_TRUE(n == 4 && static_cast<std::size_t>(end) == e.size()) << e;
    if (n == 4 && got == id) out.push_back(ev);
  }
  return out;
}

std::vector<int> statuses(const std::vector<Event>& ev) {
  std::vector<int> out;
  for (const Event& e : ev) out.push_back(e.status);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw_download_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    session_ = std::make_shared<ManualSession>();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<Cloud> cloud(const std::string& local, std::uint64_t size = 0, WriterLog* writer = nullptr) {
    return std::make_shared<Cloud>(clock_, writer, session_, root_, local, size, "file-7", "/rec/a.mp4");
  }
  std::shared_ptr<Device> device(const std::string& local, std::uint64_t size = 0, WriterLog* writer = nullptr) {
    return std::make_shared<Device>(clock_, writer, session_, root_, local, size, "PU-1", "/sd/b.mp4");
  }
  // The one request queued, taken.
  ManualSession::Taken take_one() {
    auto taken = session_->take();
    EXPECT_EQ(taken.size(), 1u);
    if (taken.empty()) return ManualSession::Taken{std::make_unique<gw::PlatformRequest>(), nullptr, 0};
    return std::move(taken[0]);
  }
  // A device download's request answered and its channel made by the next check.
  template <class D>
  void connect_device(D& d, const std::string& answer = relay_answer()) {
    auto t = take_one();
    ASSERT_NE(t.request->request.find("C_SCHEDULER_OpenChannel"), std::string::npos);
    playtest::answer(t, 0, answer);
    EXPECT_EQ(d.check(), 0);
    ASSERT_NE(d.channel, nullptr);
  }

  FakeClock clock_;
  std::string root_;
  std::shared_ptr<ManualSession> session_;
};

TEST_F(DownloadTest, CloudAsksForATokenPairThenTheStoragePush) {
  struct Case {
    const char* local;
    const char* command;
    std::vector<const char*> attrs;
  };
  const Case cases[] = {
      {"a.mp4",
       "C_CSS_VODFile",
       {"Pathname=\"/rec/a.mp4\"", "ID=\"file-7\"", "Start=\"0\"", "Rate=\"1000\"", "Direction=\"1\"", "Duration=\"0\"",
        "Token=\"T2\"", "IP=\"10.0.0.9\"", "Port=\"9000\""}},
      {"b.JPG",
       "C_CSS_DownloadFile",
       {"ID=\"file-7\"", "Pathname=\"/rec/a.mp4\"", "Offset=\"0\"", "Length=\"-1\"", "Token=\"T2\"", "Port=\"9000\""}},
  };
  for (const Case& c : cases) {
    auto d = cloud(c.local);
    ASSERT_EQ(d->start(), 0) << c.local;
    auto t = take_one();
    EXPECT_NE(t.request->request.find("C_SCHEDULER_RequestTokenPair"), std::string::npos);
    playtest::answer(t, 0, pair_answer());
    auto push = take_one();
    EXPECT_NE(push.request->request.find(c.command), std::string::npos) << push.request->request;
    for (const char* a : c.attrs) EXPECT_NE(push.request->request.find(a), std::string::npos) << a;
    EXPECT_EQ(d->check(), 0);
    EXPECT_EQ(d->channel, nullptr) << "no channel before the storage answered";
    playtest::answer(push, 0, kAck);
    EXPECT_EQ(d->check(), 0);
    ASSERT_NE(d->channel, nullptr);
    EXPECT_EQ(d->address, "10.0.0.9");
    EXPECT_EQ(d->port, 9000);
    EXPECT_EQ(d->token, "T1");
    EXPECT_EQ(statuses(events_of(*d, d->id())), (std::vector<int>{1}));
    d->stop();
  }
}

TEST_F(DownloadTest, DeviceAsksTheDeviceToPushThroughTheScheduler) {
  auto d = device("c.wav");
  ASSERT_EQ(d->start(), 0);
  auto t = take_one();
  const std::string& r = t.request->request;
  for (const char* a : {"C_SCHEDULER_OpenChannel", "OID=\"PU-1\"", "OptID=\"C_SG_VODFile_PushMode\"", "Direction=\"1\"",
                        "Name=\"/sd/b.mp4\"", "Speed=\"1000\"", "StartTime=\"0\""})
    EXPECT_NE(r.find(a), std::string::npos) << a << " in " << r;
  session_->set_fixed("192.168.5.5");
  playtest::answer(t, 0, relay_answer(9100, "DT"));
  EXPECT_EQ(d->check(), 0);
  EXPECT_EQ(d->address, "192.168.5.5") << "a fixed address replaces the device's";
  EXPECT_EQ(d->token, "DT");
  EXPECT_TRUE(events_of(*d, d->id()).empty()) << "a device download announces no request";
  d->stop();

  auto p = device("pics/d.bmp");
  ASSERT_EQ(p->start(), 0);
  auto pt = take_one();
  for (const char* a : {"OptID=\"C_SG_DownLoadFile_PushMode\"", "Length=\"-1\"", "Name=\"/sd/b.mp4\"", "Offset=\"0\""})
    EXPECT_NE(pt.request->request.find(a), std::string::npos) << a;
  p->stop();
}

TEST_F(DownloadTest, UnreadableAnswersFailAndAreAskedAgain) {
  const std::string long_token(64, 'k');
  struct Case {
    std::string answer;
    int error;
  };
  const Case cases[] = {
      {relay_answer(0), -1102},  {relay_answer(65536), -1102},
      {relay_answer(-5), -1102}, {relay_answer(9000, long_token), -1102},
      {"not xml", -1102},        {"<M Type=\"ComRsp\"><C Type=\"C\" SPError=\"0\"><Res Error=\"1011\"/></C></M>", 1011},
  };
  for (const Case& c : cases) {
    auto d = device("x.mp4", 0);
    ASSERT_EQ(d->start(), 0);
    auto t = take_one();
    playtest::answer(t, 0, c.answer);
    EXPECT_EQ(d->check(), 0);
    EXPECT_EQ(d->channel, nullptr);
    ASSERT_FALSE(events_of(*d, d->id()).empty());
    EXPECT_EQ(events_of(*d, d->id()).back(), (Event{4, c.error, 0})) << c.answer;
    // The first failed request is asked again at once, later ones 4 s after the last.
    EXPECT_EQ(d->check(), 0);
    auto again = take_one();
    playtest::answer(again, -3017, "");
    EXPECT_EQ(d->check(), 0);
    EXPECT_EQ(events_of(*d, d->id()).back(), (Event{4, -3017, 0}));
    clock_.advance(3900ms);
    EXPECT_EQ(d->check(), 0);
    EXPECT_EQ(session_->queued(), 0u);
    clock_.advance(200ms);
    EXPECT_EQ(d->check(), 0);
    EXPECT_EQ(session_->queued(), 1u);
    session_->take();
    d->stop();
  }

  // A token pair whose second token the storage could not use.
  auto d = cloud("y.mp4");
  ASSERT_EQ(d->start(), 0);
  auto t = take_one();
  playtest::answer(t, 0, pair_answer(9000, "T1", long_token));
  EXPECT_EQ(session_->queued(), 0u) << "no storage push with an unusable token";
  EXPECT_EQ(d->check(), 0);
  EXPECT_EQ(events_of(*d, d->id()).back(), (Event{4, -1102, 0}));
  d->stop();
}

// The edges of a usable relay, each beside its refused neighbour of the table above: ports
// 1 and 65535 and a token of 63 characters make a channel, in a device's answer and in
// either token of a cloud's pair.
TEST_F(DownloadTest, RelayAnswersAtTheEdgesMakeAChannel) {
  const std::string edge(63, 'k');
  struct Case {
    bool cloud;
    int port;
    std::string token1, token2;
  };
  const Case cases[] = {
      {false, 1, "TK", ""},   {false, 65535, "TK", ""}, {false, 9000, edge, ""},
      {true, 1, "T1", "T2"},  {true, 65535, "T1", "T2"}, {true, 9000, edge, "T2"},
      {true, 9000, "T1", edge},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.port) + " " + std::to_string(c.token1.size()) + "/" +
                             std::to_string(c.token2.size()) + (c.cloud ? " cloud" : " device");
    auto judge = [&](auto& d) {
      EXPECT_EQ(d.check(), 0) << what;
      EXPECT_NE(d.channel, nullptr) << what;
      EXPECT_EQ(d.token, c.token1) << what;
      EXPECT_EQ(d.port, c.port) << what;
      for (const Event& e : events_of(d, d.id())) EXPECT_NE(e.status, 4) << what;
      d.stop();
    };
    if (c.cloud) {
      auto d = cloud("e.mp4");
      ASSERT_EQ(d->start(), 0);
      auto t = take_one();
      playtest::answer(t, 0, pair_answer(c.port, c.token1, c.token2));
      auto push = take_one();
      EXPECT_NE(push.request->request.find("Token=\"" + c.token2 + "\""), std::string::npos) << what;
      playtest::answer(push, 0, kAck);
      judge(*d);
    } else {
      auto d = device("e.mp4");
      ASSERT_EQ(d->start(), 0);
      auto t = take_one();
      playtest::answer(t, 0, relay_answer(c.port, c.token1));
      judge(*d);
    }
  }
}

TEST_F(DownloadTest, PictureFileIsWrittenBesideTheTargetAndRenamedAtTheEnd) {
  std::ofstream(root_ + "/snap.jpg", std::ios::binary) << "the user's own picture";
  auto d = device("snap.jpg", 40);
  ASSERT_EQ(d->start(), 0);
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  EXPECT_EQ(d->temporary_path(), "") << "no file before the first frame";
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"snap.jpg"}));
  std::string want;
  std::string temp;
  for (int i = 0; i < 4; ++i) {
    auto f = frame(3, 0, 12 + 10, static_cast<std::uint8_t>('a' + i));
    want += std::string(f.begin() + 12, f.end());
    d->channel->frames.emplace_back(3, std::move(f));
    EXPECT_EQ(d->check(), 0);
    if (i == 0) temp = d->temporary_path();
    clock_.advance(600ms);
  }
  EXPECT_EQ(fs::path(temp).parent_path(), fs::path(root_));
  EXPECT_EQ(read_file(root_ + "/snap.jpg"), "the user's own picture") << "replaced only when complete";
  EXPECT_EQ(read_file(temp), want);
  d->channel->fail_with = 3;
  EXPECT_EQ(d->check(), 3);
  EXPECT_EQ(read_file(root_ + "/snap.jpg"), want);
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"snap.jpg"}));
  EXPECT_TRUE(d->finished());
  // Progress at most once a second while frames come (22, 88 bytes of 40: clamped to 100),
  // and last the end with 100.
  EXPECT_EQ(events_of(*d, d->id()), (std::vector<Event>{{2, 0, 55}, {2, 0, 100}, {3, 0, 100}}));
  d->stop();
  EXPECT_EQ(read_file(root_ + "/snap.jpg"), want) << "a finished download keeps its file when removed";
}

TEST_F(DownloadTest, StopAndFailuresLeaveTheUsersFileAsItWas) {
  struct Case {
    const char* what;
    std::function<void(Device&, FeedChannel&)> act;
    std::vector<int> last_statuses;
  };
  const Case cases[] = {
      {"stop mid-download", [](Device& d, FeedChannel&) { d.stop(); }, {2}},
      {"end of stream before any byte",
       [](Device& d, FeedChannel& ch) {
         ch.frames.clear();
         ch.fail_with = 3;
         d.check();
       },
       {2, 4}},
      {"stop after the file exists",
       [](Device& d, FeedChannel& ch) {
         ch.frames.emplace_back(3, frame(3, 40, 60));
         d.check();
         ASSERT_NE(d.temporary_path(), "");
         ASSERT_TRUE(fs::exists(d.temporary_path()));
         d.stop();
       },
       {2}},
  };
  for (const Case& c : cases) {
    std::ofstream(root_ + "/keep.bmp", std::ios::binary) << "mine";
    auto d = device("keep.bmp", 100);
    ASSERT_EQ(d->start(), 0);
    ASSERT_NO_FATAL_FAILURE(connect_device(*d));
    d->channel->frames.emplace_back(4, frame(4, 0, 20));  // GPS: counted, not written
    EXPECT_EQ(d->check(), 0);
    c.act(*d, *d->channel);
    d->stop();
    EXPECT_EQ(read_file(root_ + "/keep.bmp"), "mine") << c.what;
    EXPECT_EQ(names_in(root_), (std::set<std::string>{"keep.bmp"})) << c.what;
    EXPECT_EQ(statuses(events_of(*d, d->id())), c.last_statuses) << c.what;
    EXPECT_FALSE(d->finished());
  }
}

// No file appears in the user's folder before a frame the file can take: not at the start,
// not while the relay sends nothing or only what the file does not hold; a stop leaves none.
TEST_F(DownloadTest, NoFileBeforeTheFirstFrameTheFileTakes) {
  struct Case {
    const char* local;
    std::vector<int> frame_types;  // what the relay sends, none of it for the file
  };
  const Case cases[] = {
      {"q.mp4", {4}}, {"q.avi", {4}}, {"q.AVI", {}}, {"q.wav", {1, 4}}, {"q.jpg", {1, 2, 4}}, {"q.bmp", {}},
  };
  for (const Case& c : cases) {
    auto d = device(std::string("in/") + c.local);
    ASSERT_EQ(d->start(), 0) << c.local;
    ASSERT_NO_FATAL_FAILURE(connect_device(*d));
    std::uint32_t ts = 0;
    for (int type : c.frame_types) d->channel->frames.emplace_back(type, frame(type, ts += 40, 200));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(d->check(), 0) << c.local;
      clock_.advance(200ms);
    }
    EXPECT_TRUE(names_in(root_ + "/in").empty()) << c.local;
    EXPECT_EQ(d->temporary_path(), "") << c.local;
    d->stop();
    EXPECT_FALSE(fs::exists(root_ + "/in")) << c.local << ": the folder made for it goes too";
  }
}

// The real writers put headers down before any frame (44 bytes of WAV, 2 KiB of AVI): a
// stream that ends without a frame of the file's kind still makes no file.
TEST_F(DownloadTest, ARecordingWithoutMediaFramesLeavesTheUsersFile) {
  struct Case {
    const char* local;
    std::vector<int> frame_types;  // what the relay sends before its end
  };
  const Case cases[] = {
      {"r.wav", {}},
      {"r.avi", {}},
      {"r.mp4", {}},
      {"r.jpg", {}},
      {"r.wav", {1, 1}},
      {"r.jpg", {1, 2, 4}},
      // The writer makes its file for these, but takes none of them: a video stream of no
      // known codec, sound that decodes to nothing.
      {"r.avi", {1, 1}},
      {"r.wav", {2, 2}},
  };
  for (const Case& c : cases) {
    const std::string target = root_ + "/" + c.local;
    std::ofstream(target, std::ios::binary) << "the user's " << c.local;
    auto d = device(c.local);
    ASSERT_EQ(d->start(), 0) << c.local;
    ASSERT_NO_FATAL_FAILURE(connect_device(*d));
    std::uint32_t ts = 0;
    for (int type : c.frame_types) d->channel->frames.emplace_back(type, frame(type, ts += 40, 200));
    d->channel->fail_with = 3;
    EXPECT_EQ(d->check(), 3) << c.local;
    EXPECT_FALSE(d->finished()) << c.local;
    EXPECT_EQ(d->state(), DownloadState::Failed) << c.local;
    ASSERT_FALSE(events_of(*d, d->id()).empty());
    EXPECT_EQ(events_of(*d, d->id()).back().status, 4) << c.local;
    EXPECT_EQ(read_file(target), std::string("the user's ") + c.local);
    EXPECT_EQ(names_in(root_), (std::set<std::string>{c.local})) << c.local;
    d->stop();
    fs::remove(target);
  }
}

TEST_F(DownloadTest, ARepeatedRequestStartsAtTheSecondReachedAndWritesEachFrameOnce) {
  WriterLog log;
  auto d = device("rec.mp4", 0, &log);
  ASSERT_EQ(d->start(), 0);
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  // Video every 40 ms and audio every 60 ms from timestamp 5000, to 2.52 s in.
  auto feed = [&](FeedChannel& ch, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t t = from; t <= to; t += 20) {
      if (t % 40 == 0) ch.frames.emplace_back(1, frame(1, t, 60));
      if (t % 60 == 0) ch.frames.emplace_back(2, frame(2, t, 40));
    }
  };
  feed(*d->channel, 5000, 7520);
  d->channel->fail_with = -9;  // the relay closes mid-stream
  EXPECT_EQ(d->check(), -9);
  EXPECT_EQ(events_of(*d, d->id()).back(), (Event{4, -9, 0}));
  EXPECT_EQ(d->position(), 2);
  clock_.advance(3990ms);
  EXPECT_EQ(d->check(), 0);
  EXPECT_EQ(session_->queued(), 0u) << "the retry waits 4 s";
  clock_.advance(10ms);
  EXPECT_EQ(d->check(), 0);
  auto t = take_one();
  EXPECT_NE(t.request->request.find("StartTime=\"2\""), std::string::npos) << t.request->request;
  playtest::answer(t, 0, relay_answer());
  EXPECT_EQ(d->check(), 0);
  ASSERT_NE(d->channel, nullptr);
  // The stream comes again from second 2 (7000): what was written already is skipped.
  feed(*d->channel, 7000, 9000);
  d->channel->fail_with = 3;
  EXPECT_EQ(d->check(), 3);
  EXPECT_TRUE(d->finished());
  std::vector<std::pair<int, std::uint32_t>> want;
  for (std::uint32_t t = 5000; t <= 9000; t += 20) {
    if (t % 40 == 0) want.emplace_back(1, t);
    if (t % 60 == 0) want.emplace_back(2, t);
  }
  EXPECT_EQ(log.frames, want);
  EXPECT_TRUE(log.closed);
  d->stop();
}

TEST_F(DownloadTest, APictureGoesOnFromTheBytesItHolds) {
  auto d = device("p.jpeg");
  ASSERT_EQ(d->start(), 0);
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  d->channel->frames.emplace_back(3, frame(3, 0, 12 + 700));
  d->channel->fail_with = -5;
  EXPECT_EQ(d->check(), -5);
  clock_.advance(4s);
  EXPECT_EQ(d->check(), 0);
  auto t = take_one();
  EXPECT_NE(t.request->request.find("Offset=\"700\""), std::string::npos) << t.request->request;
  d->stop();
}

TEST_F(DownloadTest, PauseDropsTheChannelAndOvertakenAnswersAndResumeAsksOnce) {
  WriterLog log;
  auto d = device("v.avi", 0, &log);
  ASSERT_EQ(d->start(), 0);
  auto first = take_one();
  EXPECT_EQ(d->pause(), 0);
  playtest::answer(first, 0, relay_answer());  // overtaken by the pause
  EXPECT_EQ(d->check(), 0);
  EXPECT_EQ(d->channel, nullptr);
  clock_.advance(10s);
  EXPECT_EQ(d->check(), 0);
  EXPECT_EQ(session_->queued(), 0u) << "nothing is asked while paused";
  EXPECT_EQ(d->state(), DownloadState::Paused);
  EXPECT_EQ(d->resume(), 0);
  EXPECT_EQ(d->resume(), 0);  // resuming a download that is not paused does nothing
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  EXPECT_EQ(d->state(), DownloadState::Channel);
  EXPECT_EQ(d->pause(), 0);  // the channel goes
  EXPECT_EQ(d->state(), DownloadState::Paused);
  EXPECT_EQ(d->check(), 0);
  EXPECT_EQ(session_->queued(), 0u);
  d->stop();
  EXPECT_EQ(d->check(), -1);
  EXPECT_EQ(d->resume(), 0);
  EXPECT_EQ(session_->queued(), 0u) << "a stopped download asks nothing";
  EXPECT_TRUE(log.closed);
}

TEST_F(DownloadTest, AFileThatCannotBeWrittenEndsTheDownload) {
  std::ofstream(root_ + "/full.mp4", std::ios::binary) << "mine";
  WriterLog log;
  log.fail_at = 2;
  log.fail_code = -27;
  auto d = device("full.mp4", 0, &log);
  ASSERT_EQ(d->start(), 0);
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  for (std::uint32_t t = 0; t < 10; ++t) d->channel->frames.emplace_back(1, frame(1, t * 40, 50));
  d->channel->fail_with = 3;
  EXPECT_EQ(d->check(), -27);
  EXPECT_EQ(log.frames.size(), 2u) << "nothing more is written";
  EXPECT_EQ(events_of(*d, d->id()).back(), (Event{4, -27, 0}));
  EXPECT_EQ(d->state(), DownloadState::Failed);
  clock_.advance(10s);
  EXPECT_EQ(d->check(), -1);
  EXPECT_EQ(session_->queued(), 0u) << "no retry after a failed file";
  EXPECT_FALSE(d->finished());
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"full.mp4"}));
  EXPECT_EQ(read_file(root_ + "/full.mp4"), "mine");
  d->stop();
}

// A frame is charged to the download's page before the channel holds it: one that fits
// the share is written, one byte more fails the download (Status 4, error -1) without a
// file and gives its room back.
TEST_F(DownloadTest, AFrameBeyondThePagesShareFailsTheDownloadBeforeItIsHeld) {
  using gw::MemoryBudget;
  constexpr std::size_t kFrame = 64 * 1024;
  // The share holds the writer, the channel at this frame and the first step of the index.
  MemoryBudget budget(64 * MemoryBudget::MiB,
                      MemoryBudget::kWriterBytes + MemoryBudget::channel_bytes(kFrame) + gw::Download::kIndexStep);
  WriterLog log;
  auto d = device("big.mp4", 0, &log);
  d->hold_charge(budget.charge("https://page.example", MemoryBudget::kWriterBytes + MemoryBudget::kChannelBytes));
  ASSERT_EQ(d->start(), 0);
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  d->channel->frames.emplace_back(1, frame(1, 0, kFrame));
  d->channel->frames.emplace_back(1, frame(1, 40, kFrame + 1));
  EXPECT_EQ(d->check(), -1);
  EXPECT_EQ(log.frames.size(), 1u) << "the frame at the share's edge is written";
  const std::vector<Event> events = events_of(*d, d->id());
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.status == 4; }), 1);
  EXPECT_EQ(events.back(), (Event{4, -1, 0}));
  EXPECT_EQ(d->state(), DownloadState::Failed);
  EXPECT_EQ(names_in(root_), std::set<std::string>{});
  d->stop();
  EXPECT_EQ(budget.held(), 0u);
}

TEST_F(DownloadTest, FramesShorterThanTheirHeadsAreDropped) {
  WriterLog log;
  auto d = device("s.mp4", 1000, &log);
  ASSERT_EQ(d->start(), 0);
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  d->channel->frames.emplace_back(1, std::vector<std::uint8_t>(39, 0));
  d->channel->frames.emplace_back(2, std::vector<std::uint8_t>(27, 0));
  d->channel->frames.emplace_back(3, std::vector<std::uint8_t>(11, 0));
  d->channel->frames.emplace_back(1, frame(1, 0, 40));
  d->channel->frames.emplace_back(2, frame(2, 0, 28));
  EXPECT_EQ(d->check(), 0);
  EXPECT_EQ(log.frames.size(), 2u);
  EXPECT_EQ(d->bytes_received(), 68u);
  d->stop();
}

TEST_F(DownloadTest, APassStopsAtItsBudgetAndTheRestFollowsInOrder) {
  WriterLog log;
  auto d = device("b.mp4", 0, &log);
  ASSERT_EQ(d->start(), 0);
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  // Each read of the clock moves it 20 ms: a pass takes a few frames only.
  d->set_clock([this] {
    clock_.advance(20ms);
    return clock_.t;
  });
  for (std::uint32_t t = 0; t < 20; ++t) d->channel->frames.emplace_back(1, frame(1, t * 40, 60));
  int passes = 0;
  while (!d->channel->frames.empty() && passes < 50) {
    EXPECT_EQ(d->check(), 0);
    ++passes;
    EXPECT_EQ(d->pace(), d->channel->frames.empty() ? gw::DownloadPace::Flowing : gw::DownloadPace::Waiting);
  }
  EXPECT_GT(passes, 2);
  ASSERT_EQ(log.frames.size(), 20u);
  for (std::uint32_t t = 0; t < 20; ++t) EXPECT_EQ(log.frames[t].second, t * 40);
  d->stop();
}

TEST_F(DownloadTest, ManagerRemovesOneFinishedDownloadPerPassAndOnlyTheOwnersStop) {
  gw::DownloadManager manager;
  std::vector<std::shared_ptr<Device>> ds;
  for (int i = 0; i < 2; ++i) {
    auto d = device("m" + std::to_string(i) + ".jpg");
    ASSERT_EQ(d->start(), 0);
    ASSERT_NO_FATAL_FAILURE(connect_device(*d));
    d->channel->frames.emplace_back(3, frame(3, 0, 30));
    d->channel->fail_with = 3;
    manager.insert_download(d);
    ds.push_back(d);
  }
  auto other_session = std::make_shared<ManualSession>();
  auto other = std::make_shared<Device>(clock_, nullptr, other_session, root_, "o.jpg", 0, "PU", "/x");
  ASSERT_EQ(other->start(), 0);
  manager.insert_download(other);
  int sleep_ms = 0;
  manager.run(sleep_ms);
  EXPECT_EQ(manager.download_count(), 2u);
  EXPECT_EQ(sleep_ms, 0) << "another finished download is torn down at once";
  manager.run(sleep_ms);
  EXPECT_EQ(manager.download_count(), 1u);
  EXPECT_EQ(sleep_ms, gw::DownloadManager::kIdleMs) << "a download waiting for its answer needs no pass";
  EXPECT_TRUE(fs::exists(root_ + "/m0.jpg"));
  EXPECT_TRUE(fs::exists(root_ + "/m1.jpg"));

  EXPECT_EQ(manager.remove_download(other->id(), session_->id()), -1) << "another session's download";
  EXPECT_EQ(manager.remove_download("0123", other_session->id()), -1);
  EXPECT_EQ(manager.remove_session_downloads(other_session->id()), 0);
  EXPECT_EQ(manager.download_count(), 0u);
  EXPECT_EQ(other->check(), -1);
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"m0.jpg", "m1.jpg"}));
}

// While frames flow and none wait, the thread pauses briefly and then takes what came
// meanwhile in one pass, rather than sleeping on the socket and waking for every packet;
// frames left waiting by the pass budget, a pass that took nothing, and an ended stream do
// not pause briefly.
TEST_F(DownloadTest, WhileFramesFlowTheThreadPausesBrieflyInsteadOfSleepingOnTheSocket) {
  gw::DownloadManager manager;
  WriterLog log;
  auto d = device("g.mp4", 0, &log);
  ASSERT_EQ(d->start(), 0);
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  ASSERT_EQ(manager.insert_download(d), 0);
  std::uint32_t ts = 0;
  auto feed = [&](int n) {
    for (int i = 0; i < n; ++i, ts += 40) d->channel->frames.emplace_back(1, frame(1, ts, 60));
  };
  int sleep_ms = -1;
  feed(3);
  manager.run(sleep_ms);
  EXPECT_EQ(manager.brief_pause(), gw::DownloadManager::kGather) << "frames flowed";
  manager.run(sleep_ms);
  EXPECT_EQ(manager.brief_pause(), 0us) << "nothing came";
  EXPECT_EQ(sleep_ms, gw::DownloadManager::kSoonMs);
  // Each read of the clock moves it 20 ms: the pass ends at its budget with frames left.
  d->set_clock([this] {
    clock_.advance(20ms);
    return clock_.t;
  });
  feed(20);
  manager.run(sleep_ms);
  EXPECT_EQ(manager.brief_pause(), 0us) << "frames wait";
  EXPECT_EQ(sleep_ms, 0);
  d->set_clock(clock_.fn());
  d->channel->fail_with = 3;
  manager.run(sleep_ms);
  EXPECT_EQ(d->state(), gw::DownloadState::Finished);
  EXPECT_EQ(manager.brief_pause(), 0us) << "the stream ended";
  ASSERT_EQ(log.frames.size(), 23u);
  for (std::uint32_t i = 0; i < 23; ++i) EXPECT_EQ(log.frames[i].second, i * 40);
  d->stop();
}

TEST_F(DownloadTest, OneSessionHasAtMostSixtyFourDownloads) {
  gw::DownloadManager manager;
  std::vector<std::shared_ptr<Device>> ds;
  for (std::size_t i = 0; i <= gw::DownloadManager::kMaxSessionDownloads; ++i) {
    auto d = device("cap/" + std::to_string(i) + ".jpg");
    ASSERT_EQ(d->start(), 0);
    EXPECT_EQ(manager.has_room(session_->id()), i < gw::DownloadManager::kMaxSessionDownloads) << i;
    EXPECT_EQ(manager.insert_download(d), i < gw::DownloadManager::kMaxSessionDownloads ? 0 : -1) << i;
    ds.push_back(d);
  }
  EXPECT_EQ(manager.download_count(), gw::DownloadManager::kMaxSessionDownloads);
  auto other_session = std::make_shared<ManualSession>();
  auto other = std::make_shared<Device>(clock_, nullptr, other_session, root_, "o.jpg", 0, "PU", "/x");
  ASSERT_EQ(other->start(), 0);
  EXPECT_EQ(manager.insert_download(other), 0) << "another session has its own count";
  EXPECT_EQ(manager.remove_download(ds[0]->id(), session_->id()), 0);
  EXPECT_TRUE(manager.has_room(session_->id())) << "a removed download frees its place";
  EXPECT_EQ(manager.remove_session_downloads(session_->id()), 0);
  EXPECT_EQ(manager.download_count(), 1u);
  for (auto& d : ds) d->stop();
  other->stop();
}

// Beside each session's count: one requester (the origin its sessions logged in from) holds
// at most a quarter of the gateway's downloads, and the gateway at most its total, local
// programs (no requester) included. Each limit at its edge: the last accepted, the first
// refused.
TEST_F(DownloadTest, DownloadsAreCappedByRequesterAndInAll) {
  gw::DownloadManager manager;
  std::vector<std::shared_ptr<Device>> ds;
  std::vector<std::shared_ptr<ManualSession>> sessions;
  auto session_of = [&](const std::string& requester) {
    auto s = std::make_shared<ManualSession>();
    gw::LoginParams login;
    login.requester = requester;
    s->set_login(login);
    sessions.push_back(s);
    return s;
  };
  auto add = [&](const std::shared_ptr<ManualSession>& s) {
    auto d =
        std::make_shared<Device>(clock_, nullptr, s, root_, "d/" + std::to_string(ds.size()) + ".jpg", 0, "PU", "/x");
    EXPECT_EQ(d->start(), 0);
    ds.push_back(d);
    return manager.insert_download(d);
  };
  const std::string hostile = "https://hostile.example";
  // Two sessions of one origin, 32 downloads each: the share is the origin's, not a session's.
  auto h1 = session_of(hostile), h2 = session_of(hostile);
  for (std::size_t i = 0; i < gw::DownloadManager::kMaxRequesterDownloads; ++i) {
    ASSERT_EQ(add(i % 2 ? h1 : h2), 0) << i;
  }
  EXPECT_FALSE(manager.has_room(h1->id(), hostile));
  EXPECT_EQ(add(h1), -1);
  EXPECT_EQ(add(session_of(hostile)), -1);
  auto user = session_of("http://user.example");
  EXPECT_TRUE(manager.has_room(user->id(), "http://user.example"));
  EXPECT_EQ(add(user), 0);

  // Local programs fill the rest of the total, past a quarter: 256 in all is the last.
  while (manager.download_count() < gw::DownloadManager::kMaxDownloads) {
    auto local = session_of("");
    for (std::size_t i = 0;
         i < gw::DownloadManager::kMaxSessionDownloads && manager.download_count() < gw::DownloadManager::kMaxDownloads;
         ++i) {
      ASSERT_EQ(add(local), 0) << manager.download_count();
    }
  }
  EXPECT_EQ(manager.download_count(), gw::DownloadManager::kMaxDownloads);
  // The total full, a page below an even share of it is let in: the newest download of the
  // requester holding most (the local programs, 191 of 256) fails, its page told.
  const std::shared_ptr<Device> newest = ds.back();
  const std::shared_ptr<Device> kept = ds[ds.size() - 2];
  {
    // Its picture half written.
    auto taken = sessions.back()->take();
    ASSERT_FALSE(taken.empty());
    for (auto& t : taken) playtest::answer(t, 0, relay_answer());
    ASSERT_EQ(newest->check(), 0);
    ASSERT_NE(newest->channel, nullptr);
    newest->channel->frames.emplace_back(3, frame(3, 0, 100));
    ASSERT_EQ(newest->check(), 0);
  }
  const std::string partial = newest->temporary_path();
  ASSERT_TRUE(fs::exists(partial));
  auto late = session_of("http://late.example");
  EXPECT_TRUE(manager.has_room(late->id(), "http://late.example"));
  EXPECT_EQ(add(late), 0);
  EXPECT_EQ(manager.download_count(), gw::DownloadManager::kMaxDownloads);
  EXPECT_EQ(manager.find_download(newest->id()), nullptr);
  EXPECT_EQ(statuses(events_of(*newest, newest->id())), (std::vector<int>{2, 4}));
  EXPECT_EQ(events_of(*newest, newest->id()).back(), (Event{4, -1, 0}));
  EXPECT_FALSE(fs::exists(partial)) << "no file left";
  // A local program at 190 is past an even share (256 among 4): refused.
  EXPECT_EQ(add(session_of("")), -1);
  EXPECT_NE(manager.find_download(kept->id()), nullptr);

  // A place freed is a place again, for the total and for the origin, and ends nobody's.
  EXPECT_EQ(manager.remove_download(ds[0]->id(), h2->id()), 0);
  EXPECT_EQ(add(late), 0);
  EXPECT_NE(manager.find_download(kept->id()), nullptr);
  EXPECT_EQ(manager.remove_session_downloads(h1->id()), 0);
  EXPECT_TRUE(manager.has_room(h2->id(), hostile));
  EXPECT_EQ(add(h2), 0);
  for (auto& d : ds) d->stop();
}

// A download started for a session whose WebSocket closes meanwhile: once the session has
// ended and its downloads are swept, it is refused and holds no place.
TEST_F(DownloadTest, NoDownloadIsEnteredForASessionThatHasEnded) {
  gw::DownloadManager manager;
  auto d = device("late.jpg");
  ASSERT_EQ(d->start(), 0);
  session_->close();
  EXPECT_EQ(manager.remove_session_downloads(session_->id()), 0);
  EXPECT_EQ(manager.insert_download(d), -1);
  EXPECT_EQ(manager.download_count(), 0u);
  d->stop();
}

// The download thread sleeps on its downloads' sockets and wakes: one waiting for an answer,
// paused, or with a quiet channel makes no pass until something happens.
TEST_F(DownloadTest, IdleDownloadsLeaveTheThreadAsleep) {
  gw::DownloadManager manager;
  auto waiting = device("w.jpg");
  auto paused = device("p.jpg");
  for (auto* d : {&waiting, &paused}) {
    ASSERT_EQ((*d)->start(), 0);
    ASSERT_EQ(manager.insert_download(*d), 0);
  }
  paused->pause();
  ASSERT_EQ(session_->take().size(), 2u);
  manager.open();
  // The wakes of the insertions come to an end; then nothing more.
  std::uint64_t before = manager.passes();
  for (int settle = 0; settle < 50; ++settle) {
    std::this_thread::sleep_for(100ms);
    if (manager.passes() == before) break;
    before = manager.passes();
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(manager.passes(), before) << "the thread woke without cause";
  manager.stop();
}

// The download thread, the session thread answering and the page's steering all at once:
// the sanitizers judge the locks, and nothing is left behind.
TEST_F(DownloadTest, SteeringRacesTheAnswersAndTheDownloadThread) {
  struct SafeLog : gw::EventSink {
    void send_ws_text(const std::string&, std::string) override { count.fetch_add(1); }
    std::atomic<int> count{0};
  } sink;
  // A channel that always has another picture frame ready.
  struct Endless : gw::WBTChannel {
    Endless(gw::WBTChannelHandler& h) : gw::WBTChannel("10.0.0.9", 9000, "T"), handler(h) {}
    int open() override { return 0; }
    void close() override {}
    int run() override {
      for (int i = 0; i < 3; ++i) {
        if (handler.on_frame(*this, 3, data.data(), static_cast<int>(data.size()), false) == 1) break;
      }
      return 0;
    }
    gw::WBTChannelHandler& handler;
    std::vector<std::uint8_t> data = frame(3, 0, 64);
  };
  struct Racing : gw::Download_DeviceFile {
    using gw::Download_DeviceFile::Download_DeviceFile;
    std::unique_ptr<gw::WBTChannel> make_channel(const std::string&, int, const std::string&) override {
      return std::make_unique<Endless>(*this);
    }
  };
  gw::DownloadManager manager;
  manager.open();
  std::atomic<bool> done{false};
  std::thread answering([&] {
    while (!done) {
      session_->answer_queued(0, relay_answer());
      std::this_thread::yield();
    }
  });
  std::vector<std::shared_ptr<gw::Download>> live;
  for (int i = 0; i < 120; ++i) {
    auto d = std::make_shared<Racing>(session_, sink, root_, "race/" + std::to_string(i % 5) + ".jpg", 0, "PU", "/p");
    d->set_folders(manager.folders());
    ASSERT_EQ(d->start(), 0);
    manager.insert_download(d);
    live.push_back(d);
    if (i % 2 == 0) live[live.size() / 2]->pause();
    if (i % 3 == 0) live[live.size() / 3]->resume();
    if (i % 4 == 3) manager.remove_download(live.front()->id(), session_->id());
    if (i % 4 == 3) live.erase(live.begin());
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  EXPECT_EQ(manager.remove_session_downloads(session_->id()), 0);
  done = true;
  answering.join();
  manager.stop();
  EXPECT_EQ(manager.download_count(), 0u);
  live.clear();
  EXPECT_EQ(session_->queued(), 0u);
  // The steering never waits for a pass, so the downloads come and go in any order: the
  // folder made for them goes with the last.
  EXPECT_FALSE(fs::exists(root_ + "/race")) << "no temporary file left";
}

}  // namespace

namespace {

// A download is charged to the page that asked before it makes anything: a page at its
// share is refused with -1 while another page is let in, and a download that goes gives
// its room back.
TEST(DownloadManagerBudgetTest, DownloadsAreChargedToTheirPageBeforeTheyStart) {
  using gw::MemoryBudget;
  constexpr std::size_t kOne = MemoryBudget::kWriterBytes + MemoryBudget::kChannelBytes;
  MemoryBudget budget(8 * kOne, 2 * kOne);
  gw::DownloadManager manager;
  const auto page = [](const std::string& requester) {
    auto s = std::make_shared<ManualSession>();
    gw::LoginParams login;
    login.requester = requester;
    s->set_login(login);
    return s;
  };
  auto hostile = page("https://hostile.example");
  auto user = page("https://user.example");
  MemoryBudget::Charge first, second, third, users;
  EXPECT_EQ(manager.admit(*hostile, first), 0);
  EXPECT_FALSE(first) << "nothing is charged without a budget";
  manager.set_budget(&budget);
  EXPECT_EQ(manager.admit(*hostile, first), 0);
  EXPECT_EQ(manager.admit(*hostile, second), 0);
  EXPECT_EQ(manager.admit(*hostile, third), -1);
  EXPECT_FALSE(third);
  EXPECT_EQ(manager.admit(*user, users), 0);
  EXPECT_EQ(budget.held(), 3 * kOne);
  first.reset();
  EXPECT_EQ(manager.admit(*hostile, third), 0);
}

}  // namespace

// --- what a relay can make a download hold ------------------------------------------------

namespace {

using gw::MemoryBudget;
constexpr std::size_t kAdmitted = MemoryBudget::kWriterBytes + MemoryBudget::kChannelBytes;

// What the files in `dir` take: the file system of the floor tests holds them alone.
std::uint64_t bytes_in(const std::string& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// A frame of `type` carrying `seconds` in its wall-clock field.
std::vector<std::uint8_t> frame_at(int type, std::uint32_t seconds, std::uint32_t ts, std::size_t length = 100) {
  auto f = frame(type, ts, length);
  media::bytes::put_le32(f.data(), seconds);
  return f;
}

// The writer's index is charged ahead of its growth: a page whose share holds the first
// step takes frames until the index passes its headroom, one byte less and no frame goes
// in. Refused, the download ends with Status 4 and leaves no file; a stop gives the charge
// back at once, while the download object still lives.
TEST_F(DownloadTest, TheWritersIndexIsChargedAsItGrows) {
  using D = gw::Download;
  // The channel's growth for these frames, charged before each is held.
  const std::size_t kFrameCharge = MemoryBudget::channel_bytes(frame(1, 0, 60).size()) - MemoryBudget::kChannelBytes;
  const struct Case {
    std::size_t share;
    std::size_t written;  // frames in the writer when the download ends
  } cases[] = {
      {kAdmitted + kFrameCharge + D::kIndexStep, 6},      // the first step fits: refused once 600 KiB pass the headroom
      {kAdmitted + kFrameCharge + D::kIndexStep - 1, 0},  // the first step does not fit
      {kAdmitted + kFrameCharge + 3 * D::kIndexStep, 0},  // room enough: every frame goes in (none refused)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    MemoryBudget budget(16 * c.share, c.share);
    WriterLog log;
    log.index_per_frame = 100 * 1024;
    auto d = device("idx.mp4", 0, &log);
    d->hold_charge(budget.charge("page", kAdmitted));
    ASSERT_EQ(d->start(), 0);
    ASSERT_NO_FATAL_FAILURE(connect_device(*d));
    for (std::uint32_t t = 0; t < 10; ++t) d->channel->frames.emplace_back(1, frame(1, t * 40, 60));
    d->channel->fail_with = 3;
    const int rc = d->check();
    if (c.share >= kAdmitted + kFrameCharge + 3 * D::kIndexStep) {
      EXPECT_EQ(rc, 3);
      EXPECT_EQ(log.frames.size(), 10u);
      EXPECT_TRUE(d->finished());
      EXPECT_GE(budget.held(), kAdmitted + 10 * log.index_per_frame + D::kIndexHeadroom);
    } else {
      EXPECT_EQ(rc, D::kErrNoMemory);
      EXPECT_EQ(log.frames.size(), c.written);
      EXPECT_EQ(events_of(*d, d->id()).back(), (Event{4, D::kErrNoMemory, 0}));
      EXPECT_EQ(names_in(root_), (std::set<std::string>{})) << "no file is left";
    }
    d->stop();
    EXPECT_EQ(budget.held(), 0u) << "the charge goes with the stop";
    fs::remove_all(root_);
    fs::create_directory(root_);
  }
}

// A stop gives back the whole charge at once, grown or not.
TEST_F(DownloadTest, AStopGivesTheChargeBackWhileTheDownloadLives) {
  MemoryBudget budget;
  WriterLog log;
  log.index_per_frame = 1000;
  auto d = device("c.avi", 0, &log);
  d->hold_charge(budget.charge("page", kAdmitted));
  ASSERT_EQ(d->start(), 0);
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  d->channel->frames.emplace_back(1, frame(1, 0, 60));
  EXPECT_EQ(d->check(), 0);
  EXPECT_GT(budget.held(), kAdmitted) << "the index's first step";
  d->stop();
  EXPECT_EQ(budget.held(), 0u);
}

// Waits for `done` (the limit only guards a hang).
template <class F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  return done();
}

// The page stops or pauses a download, or another page's admission ends it, while the
// download thread is writing one of its frames to a slow disk: the call returns without
// waiting for the write. Right after the pass the download thread does what was asked: a
// stopped or ended download leaves no file and gives its charge back then (an ended one
// with Status 4, -1); a paused one has let its channel go.
TEST_F(DownloadTest, StoppingPausingOrEndingADownloadWaitsForNoWriteOfItsPass) {
  enum class Act { Stop, Evict, Pause };
  for (const Act act : {Act::Stop, Act::Evict, Act::Pause}) {
    SCOPED_TRACE(static_cast<int>(act));
    MemoryBudget budget;
    gw::DownloadManager manager;
    manager.set_budget(&budget);
    std::atomic<bool> in_write{false}, release{false};
    WriterLog log;
    log.on_take = [&] {
      in_write = true;
      while (!release) std::this_thread::sleep_for(1ms);
    };
    auto d = device("slow.avi", 0, &log);
    d->hold_charge(budget.charge(session_->login().requester, kAdmitted));
    ASSERT_EQ(d->start(), 0);
    ASSERT_NO_FATAL_FAILURE(connect_device(*d));
    ASSERT_EQ(manager.insert_download(d), 0);
    const std::string partial = d->temporary_path();
    ASSERT_TRUE(fs::exists(partial));
    d->channel->frames.emplace_back(1, frame(1, 0, 60));
    std::thread download_thread([&] {
      int sleep_ms = 0;
      manager.run(sleep_ms);
    });
    ASSERT_TRUE(eventually([&] { return in_write.load(); }));
    std::atomic<bool> answered{false};
    std::thread http_thread([&] {
      switch (act) {
        case Act::Stop:
          EXPECT_EQ(manager.remove_download(d->id(), session_->id()), 0);
          break;
        case Act::Evict:
          manager.end_newest_work(session_->login().requester);
          break;
        case Act::Pause:
          EXPECT_EQ(d->pause(), 0);
          break;
      }
      answered = true;
    });
    // Answered while the write still holds the download thread, which has undone nothing.
    EXPECT_TRUE(eventually([&] { return answered.load(); }));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_GE(budget.held(), kAdmitted);
    release = true;
    download_thread.join();
    http_thread.join();
    ASSERT_EQ(log.frames.size(), 1u) << "the frame under way was written";
    if (act == Act::Pause) {
      EXPECT_EQ(d->state(), DownloadState::Paused);
      EXPECT_TRUE(fs::exists(partial));
      EXPECT_EQ(manager.download_count(), 1u);
      continue;
    }
    EXPECT_EQ(manager.download_count(), 0u);
    EXPECT_TRUE(log.closed);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(names_in(root_), std::set<std::string>{});
    EXPECT_EQ(budget.held(), 0u) << "the charge is back while the download lives";
    EXPECT_EQ(d->check(), -1);
    const std::vector<Event> events = events_of(*d, d->id());
    ASSERT_FALSE(events.empty());
    if (act == Act::Evict) {
      EXPECT_EQ(events.back(), (Event{4, -1, 0}));
    } else {
      EXPECT_NE(events.back().status, 4);
    }
  }
}

// A frame larger than the page's share allows for its channel ends the download (Status 4,
// no file), though the writer took it: the channel keeps buffers of its size. Over the data
// channel library from the simulated relay, which alone knows the largest frame.
TEST_F(DownloadTest, AFrameLargerThanThePagesShareAllowsEndsTheDownload) {
  ASSERT_EQ(WBT_StartUp(), 0);
  {
    constexpr std::size_t kFrame = 1 << 20;
    // Room for the writer's first index step and a frame of half the size, not this one.
    MemoryBudget budget(64 * kAdmitted, kAdmitted + gw::Download::kIndexStep + kFrame);
    wbttest::RelayProcess relay({"--synthetic", "2:" + std::to_string(kFrame)});
    WriterLog log;
    auto d = device("big.mp4", 0, &log);
    d->real_channel = true;
    d->hold_charge(budget.charge("page", kAdmitted));
    ASSERT_EQ(d->start(), 0);
    auto taken = take_one();
    playtest::answer(taken, 0, relay_answer(relay.port(), "TK", "127.0.0.1"));
    d->set_clock([] { return std::chrono::steady_clock::now(); });
    const auto until = std::chrono::steady_clock::now() + 30s;
    int rc = 0;
    while (rc == 0 && std::chrono::steady_clock::now() < until) {
      rc = d->check();
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(rc, gw::Download::kErrNoMemory);
    EXPECT_EQ(d->state(), DownloadState::Failed);
    ASSERT_FALSE(events_of(*d, d->id()).empty());
    EXPECT_EQ(events_of(*d, d->id()).back(), (Event{4, gw::Download::kErrNoMemory, 0}));
    EXPECT_EQ(names_in(root_), (std::set<std::string>{}));
    d->stop();
    EXPECT_EQ(budget.held(), 0u);
  }
  WBT_CleanUp();
}

// A recording ends with what it has once its frames pass the end the page asked for (by
// their wall-clock seconds, compared as the heads carry them): the frame past the end and
// what follows are not written, the channel goes, and the file is complete. Frames that
// were never inside the window do not end it; a picture file ends with its bytes alone.
TEST_F(DownloadTest, ARecordingEndsWithWhatItHasOnceItsFramesPassTheEndTime) {
  constexpr std::uint32_t kEnd = 1700000004;
  const struct Case {
    const char* what;
    const char* local;
    std::int64_t end;
    std::vector<std::uint32_t> seconds;  // of the frames, audio and video in turn
    std::size_t written;                 // frames in the file
    bool ended_early;                    // complete without the relay's end of stream
  } cases[] = {
      {"inside then past", "e.mp4", kEnd, {kEnd - 4, kEnd - 2, kEnd, kEnd + 1, kEnd - 1, kEnd + 5}, 3, true},
      {"the end's own second is inside", "e.avi", kEnd, {kEnd, kEnd, kEnd}, 3, false},
      {"a clock elsewhere altogether", "e.mp4", kEnd, {kEnd + 3600, kEnd + 3601}, 2, false},
      {"the seconds wrap past 2^32", "e.wav", 0x10000000FLL, {0xFFFFFFF0u, 0xFFFFFFFFu, 0x11u}, 2, true},
      {"a picture file takes its bytes whatever their heads say", "e.jpg", kEnd, {kEnd, kEnd + 10}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterLog log;
    auto d = device(c.local, 0, &log);
    d->set_end_time(c.end);
    ASSERT_EQ(d->start(), 0);
    ASSERT_NO_FATAL_FAILURE(connect_device(*d));
    const bool picture = std::string(c.local).ends_with(".jpg");
    std::uint32_t ts = 0;
    for (std::size_t i = 0; i < c.seconds.size(); ++i) {
      const int type = picture ? 3 : (c.local == std::string("e.wav") ? 2 : 1 + static_cast<int>(i % 2));
      d->channel->frames.emplace_back(type, frame_at(type, c.seconds[i], ts += 40));
    }
    // A download that ends early needs no end of stream from the relay.
    if (!c.ended_early) d->channel->fail_with = 3;
    EXPECT_EQ(d->check(), 3);
    EXPECT_EQ(log.frames.size(), c.written);
    EXPECT_TRUE(d->finished());
    EXPECT_EQ(events_of(*d, d->id()).back().status, 3);
    EXPECT_TRUE(fs::exists(root_ + "/" + c.local));
    d->stop();
    fs::remove(root_ + "/" + c.local);
  }
}

// The file system of the target's folder keeps a floor of free space (1 GiB, or 5 % of a
// smaller file system): the frame whose files, once finished, would take it under is not
// written and the download ends (Status 4, no file), at the edge from both sides. The file
// system is read once in a while, not for every frame: what another program takes meanwhile
// shows at the next reading. The writers here count 1000 bytes a frame and write none of
// them yet (as a writer's buffer holds them).
TEST_F(DownloadTest, AFileSystemKeepsItsFloorOfFreeSpace) {
  using D = gw::Download;
  constexpr std::uint64_t kTotal = 100 * 1024 * 1024;  // the floor is 5 MiB
  constexpr std::uint64_t kFloor = kTotal / 100 * 5;
  const struct Case {
    const char* what;
    std::uint64_t room;  // free above the floor at the start
    std::size_t written;
  } cases[] = {
      {"three frames to the byte", 3000, 3},
      {"one byte short of three", 2999, 2},
      {"none", 999, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterLog log;
    log.file_per_frame = 1000;
    int readings = 0;
    auto d = device("f.mp4", 0, &log);
    d->set_space_probe([&](const std::string& dir) {
      ++readings;
      EXPECT_EQ(fs::path(dir), fs::path(root_));
      return std::optional<gw::SpaceReport>(gw::SpaceReport{kTotal, kFloor + c.room - bytes_in(root_)});
    });
    ASSERT_EQ(d->start(), 0);
    ASSERT_NO_FATAL_FAILURE(connect_device(*d));
    // Frames of 1000 bytes in all (heads included), as the writer counts them.
    for (std::uint32_t t = 0; t < 6; ++t) d->channel->frames.emplace_back(1, frame(1, t * 40, 1000));
    d->channel->fail_with = 3;
    EXPECT_EQ(d->check(), D::kErrNoSpace);
    EXPECT_EQ(log.frames.size(), c.written);
    EXPECT_EQ(events_of(*d, d->id()).back(), (Event{4, D::kErrNoSpace, 0}));
    EXPECT_EQ(names_in(root_), (std::set<std::string>{}));
    EXPECT_LE(readings, 2);
    d->stop();
  }

  // Room that another program freed since the last reading is seen before a frame is
  // refused: three frames' room at the start, ten more freed meanwhile.
  {
    WriterLog log;
    log.file_per_frame = 1000;
    std::uint64_t freed = 0;
    auto d = device("h.mp4", 0, &log);
    d->set_space_probe([&](const std::string&) {
      return std::optional<gw::SpaceReport>(gw::SpaceReport{kTotal, kFloor + 3000 + freed - bytes_in(root_)});
    });
    ASSERT_EQ(d->start(), 0);
    ASSERT_NO_FATAL_FAILURE(connect_device(*d));
    for (std::uint32_t t = 0; t < 3; ++t) d->channel->frames.emplace_back(1, frame(1, t * 40, 1000));
    EXPECT_EQ(d->check(), 0);
    freed = 10000;
    d->channel->frames.emplace_back(1, frame(1, 120, 1000));
    EXPECT_EQ(d->check(), 0);
    EXPECT_EQ(log.frames.size(), 4u);
    d->stop();
  }

  // Plenty of room: one reading for a thousand frames; another program filling the disk
  // shows at the reading a second later.
  WriterLog log;
  log.file_per_frame = 1000;
  int readings = 0;
  std::uint64_t others = 0;
  auto d = device("g.mp4", 0, &log);
  d->set_space_probe([&](const std::string&) {
    ++readings;
    return std::optional<gw::SpaceReport>(gw::SpaceReport{kTotal, kTotal - others - bytes_in(root_)});
  });
  ASSERT_EQ(d->start(), 0);
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  for (std::uint32_t t = 0; t < 1000; ++t) d->channel->frames.emplace_back(1, frame(1, t * 40, 1000));
  EXPECT_EQ(d->check(), 0);
  EXPECT_EQ(log.frames.size(), 1000u);
  EXPECT_EQ(readings, 1);
  // Another program takes the room but for a little less than the writer's count still to come.
  others = kTotal - kFloor - log.frames.size() * 1000 - 500;
  d->channel->frames.emplace_back(1, frame(1, 40000, 1000));
  EXPECT_EQ(d->check(), 0) << "not read again before a second has passed";
  clock_.advance(1s);
  d->channel->frames.emplace_back(1, frame(1, 40040, 1000));
  EXPECT_EQ(d->check(), D::kErrNoSpace);
  EXPECT_EQ(log.frames.size(), 1001u);
  EXPECT_EQ(readings, 2);
  d->stop();
}

// A writer refusing frames is said once in the log, with the count at the end; nothing of
// it goes to the console.
TEST_F(DownloadTest, AWriterDroppingFramesPrintsNothingPerFrame) {
  WriterLog log;
  log.refuse_code = -1;
  auto d = device("v.wav", 0, &log);
  ASSERT_EQ(d->start(), 0);
  ASSERT_NO_FATAL_FAILURE(connect_device(*d));
  for (std::uint32_t t = 0; t < 500; ++t) d->channel->frames.emplace_back(1, frame(1, t * 40, 60));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(d->check(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("failed"), std::string::npos) << out.substr(0, 200);
  EXPECT_LT(out.size() + err.size(), 2000u) << "not a line per frame";
  d->stop();
}

// Downloads into one new folder share it: it stays while one of them is left and goes with
// the last that leaves nothing in it.
TEST_F(DownloadTest, AFolderSharedByDownloadsGoesWithTheLast) {
  auto folders = std::make_shared<gw::DownloadFolders>();
  const auto started = [&](const std::string& local) {
    auto d = device(local);
    d->set_folders(folders);
    EXPECT_EQ(d->start(), 0) << local;
    return d;
  };
  auto first = started("shared/a.jpg");
  auto second = started("shared/b.jpg");
  first->stop();
  EXPECT_TRUE(fs::is_directory(root_ + "/shared")) << "the other download's";
  ASSERT_NO_FATAL_FAILURE(connect_device(*second));
  second->channel->frames.emplace_back(3, frame(3, 0, 40));
  second->channel->fail_with = 3;
  EXPECT_EQ(second->check(), 3);
  EXPECT_TRUE(second->finished());
  EXPECT_EQ(names_in(root_ + "/shared"), (std::set<std::string>{"b.jpg"}));
  second->stop();

  auto third = started("other/c.mp4");
  started("other/d.avi")->stop();
  EXPECT_TRUE(fs::is_directory(root_ + "/other")) << "the other download's";
  third->stop();
  EXPECT_FALSE(fs::exists(root_ + "/other"));
}

}  // namespace
