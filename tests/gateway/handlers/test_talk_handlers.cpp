// startTalk2 and startCall2 through the HTTP server, with the real audio libraries on the
// test sound cards of tests/alsa: the reply carries the new play's id and the play asks the
// scheduler for the device's audio output; without sound devices the library's code is
// answered at once and no play is kept.
#include <chrono>
#include <string>
#include <thread>

#include "asoundrc.h"
#include "handler_fixture.h"
#include "play/play_manager.h"
#include "play/play_talk.h"
#include "sorvel/sorvel.h"
#include "test_media.h"
#include "tulvar/tulvar.h"

namespace gwtest {
namespace {

class TalkHandlerTest : public HandlerTest {
 protected:
  void SetUp() override {
    Tulvar_Startup(nullptr);
    Sorvel_Startup(nullptr);
    HandlerTest::SetUp();
  }
  void TearDown() override {
    HandlerTest::TearDown();  // the plays close with the gateway
    Sorvel_Cleanup();
    Tulvar_Cleanup();
  }
  testmedia::TempDir dir_;
};

TEST_F(TalkHandlerTest, TalkAndCallAnswerTheirPlayAndAskForTheDeviceAudioOutput) {
  alsatest::PacedPcm card;
  card.playback_file = dir_.file("speaker.raw");
  alsatest::Asoundrc().paced_pcm("card", card).default_pcm("card").install(dir_.path());
  const struct {
    const char* uri;
    int kind;
  } cases[] = {{"/zenoth/audio/startTalk2", gw::Play::kTalk}, {"/zenoth/audio/startCall2", gw::Play::kCall}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::size_t sent_before = session(1).sent().size();
    session(1).script({0, 1, ""});  // the scheduler's answer stays outstanding
    const std::string body = ask(1, c.uri, "puid=PU-3");
    const std::string head = "{\"playID\":\"", tail = "\"}";
    ASSERT_EQ(body.size(), head.size() + 32 + tail.size()) << body;
    ASSERT_EQ(body.substr(0, head.size()), head) << body;
    ASSERT_EQ(body.substr(head.size() + 32), tail) << body;
    const std::string id = body.substr(head.size(), 32);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << body;
    auto play = gateway_->plays().get_play(id);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->kind(), c.kind);
    EXPECT_EQ(play->session_token(), token(1));
    // The request reaches the session thread.
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (session(1).sent().size() == sent_before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto sent = session(1).sent();
    ASSERT_EQ(sent.size(), sent_before + 1);
    EXPECT_EQ(sent.back().dst_type, 5);
    EXPECT_NE(sent.back().text.find("C_SCHEDULER_StartTalk"), std::string::npos);
    EXPECT_NE(sent.back().text.find("OID=\"PU-3\""), std::string::npos);
    EXPECT_EQ(ask(1, "/zenoth/stopPlay2", "playID=" + id), "{\"msg\":\"OK\"}");
  }
  EXPECT_EQ(ask(1, "/zenoth/audio/startTalk2", ""), "{\"errcode\": -1102,\"msg\": \"err\"}");
  EXPECT_EQ(gateway_->plays().play_count(), 0u);
}

TEST_F(TalkHandlerTest, WithoutSoundDevicesTheCodeIsAnsweredAtOnceAndNoPlayIsKept) {
  alsatest::Asoundrc().no_sound_card().install(dir_.path());
  for (const char* uri : {"/zenoth/audio/startTalk2", "/zenoth/audio/startCall2"}) {
    SCOPED_TRACE(uri);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(1, uri, "puid=PU-3"), "{\"errcode\": -4,\"msg\": \"err\"}");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
  EXPECT_EQ(gateway_->plays().play_count(), 0u);
  EXPECT_TRUE(session(1).sent().empty());
}

}  // namespace
}  // namespace gwtest
