// The console's door with every place taken: who makes room for a newcomer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "obl/obl.h"
#include "ystlog_gate.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kGreeting[] = "hello\r\n";
constexpr char kRefusal[] = "Please input the correct password.\r\n";

// The door's clock stands still unless a test moves it: no wait at the door runs out by
// itself.
std::atomic<uint32_t> g_tick{5000};
uint32_t test_tick() { return g_tick.load(); }

// A client at the door, read without waiting.
class Guest {
 public:
  explicit Guest(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Guest() { close(fd_); }
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // What has come so far; `closed` once the door has let it go.
  const std::string& got() {
    char buf[256];
    while (!closed_) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else if (!(n < 0 && errno == EINTR)) {
        closed_ = true;
      }
    }
    return in_;
  }
  bool closed() {
    got();
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

class ConsoleDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    OBL_SetTickHook(test_tick);
    listen_ = OBL_TCPListenAddr(htonl(INADDR_LOOPBACK), 0, 64);
    ASSERT_GE(listen_, 0);
    OBL_SetNonBlock(listen_, 1);
    uint32_t addr = 0;
    ASSERT_EQ(OBL_TCPGetLocalAddr(listen_, &addr, &port_), 1);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    gate_.close_all();
    OBL_CloseSocket(listen_);
    OBL_SetTickHook(nullptr);
  }

  // Steps the door until `done` holds; false when it never did (a hang guard only).
  bool step_until(const std::function<bool()>& done) {
    for (auto end = Clock::now() + 30s; Clock::now() < end;) {
      EXPECT_EQ(gate_.step(listen_, 5), -1) << "nobody gave the password";
      if (done()) return true;
    }
    return done();
  }
  // A newcomer, greeted at the door.
  Guest& arrive() {
    guests_.push_back(std::make_unique<Guest>(port_));
    Guest& g = *guests_.back();
    EXPECT_TRUE(g.connected());
    EXPECT_TRUE(step_until([&g] { return g.got() == kGreeting; })) << g.got();
    return g;
  }
  // A newcomer who guesses wrong and is held.
  Guest& guess() {
    Guest& g = arrive();
    g.send("wrongpw!");
    EXPECT_TRUE(step_until([&g] { return g.got() == std::string(kGreeting) + kRefusal; })) << g.got();
    return g;
  }

  ystlog::PasswordGate gate_{[](const char* got) { return std::memcmp(got, "Pa55word", 8) == 0; },
                             [](int) { return std::string(kGreeting); }};
  int listen_ = -1;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Guest>> guests_;
};

// Sixteen places: the seventeenth client takes the place of the one that has waited longest
// for its password, not that of a refused guesser held before it, nor anyone else's.
TEST_F(ConsoleDoor, ANewcomerTakesThePlaceOfTheLongestWaiting) {
  Guest& guesser = guess();
  for (int i = 1; i < 16; ++i) arrive();
  EXPECT_EQ(gate_.waiting(), 16u);
  for (size_t i = 0; i < guests_.size(); ++i) EXPECT_FALSE(guests_[i]->closed()) << "sixteen fit: " << i;

  Guest& longest = *guests_[1];
  Guest& newcomer = arrive();
  EXPECT_TRUE(step_until([&longest] { return longest.closed(); }));
  EXPECT_EQ(longest.got(), kGreeting) << "it goes without a word";
  EXPECT_FALSE(guesser.closed()) << "a refused guesser keeps its place until its hold ends";
  for (size_t i = 2; i < guests_.size(); ++i) EXPECT_FALSE(guests_[i]->closed()) << i;
  EXPECT_EQ(newcomer.got(), kGreeting);
  EXPECT_EQ(gate_.waiting(), 16u);
}

// With every place held by a refused guesser the newcomer waits in the listener's backlog,
// and comes in once their holds end.
TEST_F(ConsoleDoor, RefusedGuessersHoldTheirPlacesUntilTheirHoldEnds) {
  for (int i = 0; i < 16; ++i) guess();
  Guest newcomer(port_);
  ASSERT_TRUE(newcomer.connected());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(gate_.step(listen_, 5), -1);
  EXPECT_EQ(newcomer.got(), "");
  for (auto& g : guests_) EXPECT_FALSE(g->closed());

  g_tick += 1000;
  EXPECT_TRUE(step_until([&newcomer] { return newcomer.got() == kGreeting; })) << newcomer.got();
  for (auto& g : guests_) EXPECT_TRUE(g->closed());
  EXPECT_EQ(gate_.waiting(), 1u);
}

}  // namespace
