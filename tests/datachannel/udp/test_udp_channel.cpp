// UDP channels against peers of the test's own (plain UDP sockets on loopback), on an
// injected tick: the set-up exchange and its time-outs, which answers open a channel,
// datagrams from elsewhere, the disconnect, malformed datagrams, and frames both ways.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "obl/obl.h"
#include "wbt/wbt.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The tick in milliseconds that fake_tick hands the library once SetUp installs the hook. Each
// test sets it back to 1000 and moves time only by assigning it, so resends and time-outs happen
// exactly at the ticks a test chooses.
std::atomic<std::uint32_t> g_now{1000};
std::uint32_t fake_tick() { return g_now; }

// Relay is the channel made by WBT_CreateByUDP: one whole frame per "UDD1" datagram, all such
// channels on one socket. Device is made by WBT_CreateByUDP2Device: numbered "UDD2" pieces, and
// its answer must carry DstPort.
enum class Kind { Relay, Device };
const char* name(Kind k) { return k == Kind::Relay ? "shared socket" : "device"; }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fills a frame with bytes derived from seed and position, so a receiver can rebuild what it
// should get. With seed 1 the frame starts 1, 8, 15, and the i / 251 term adds one more every 251
// bytes. Byte 8 is then overwritten with key, which frame_datagrams copies into the packet header.
Bytes media_frame(std::size_t size, std::uint8_t key, std::uint8_t seed = 1) {
  Bytes f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  if (size > 8) f[8] = key;
  return f;
}

// Appends v big-endian: 0x01020304 gives 01 02 03 04.
void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Tag and session id, then what follows.
Bytes datagram(const char* tag, std::uint32_t sid, const Bytes& rest = {}) {
  // Every channel datagram starts with these 8 bytes: the 4-byte tag, then the session id
  // big-endian. datagram("UDA1", 0x01020304) alone is the keepalive that IntervalsFromTheAnswer
  // expects.
  Bytes d(tag, tag + 4);
  put_be32(d, sid);
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

// The 8-byte packet header: a leading 2, type, first and last flags, key, a zero, then the payload
// length big-endian. A length of 1380 gives 0x05, 0x64.
Bytes packet_header(std::uint8_t type, std::uint8_t first, std::uint8_t last, std::uint8_t key, std::size_t len) {
  return {2, type, first, last, key, 0, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

// Puts an 8-byte head before the frame: FF FF, the frame number little-endian, three zeros, then
// the type. Number 11 gives 0x0B, 0x00. The tests expect type 1 for WBT_FRAME_VIDEO and type 2 for
// WBT_FRAME_AUDIO.
Bytes frame_stream(const Bytes& frame, std::uint8_t type, std::uint16_t number) {
  Bytes s = {0xFF, 0xFF, static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8), 0, 0, 0, type};
  s.insert(s.end(), frame.begin(), frame.end());
  return s;
}

// The datagrams a peer sends for one frame: one "UDD1", or "UDD2" pieces of at most 1380
// payload bytes numbered from seq.
std::vector<Bytes> frame_datagrams(Kind k, std::uint32_t sid, const Bytes& frame, std::uint16_t number,
                                   std::uint16_t seq = 0) {
  const Bytes s = frame_stream(frame, 1, number);
  // Relay: a single datagram of 16 bytes of heads, the 8-byte stream head, then the frame, with
  // first and last both set. A frame of 1376 bytes makes exactly 1400 bytes.
  if (k == Kind::Relay) {
    Bytes d = datagram("UDD1", sid, packet_header(10, 1, 1, frame[8], s.size()));
    d.insert(d.end(), s.begin(), s.end());
    return {d};
  }
  std::vector<Bytes> out;
  // Device: each piece is 20 + n bytes (8 head, 4 sequence, 8 packet header). A 5000-byte frame
  // makes a 5008-byte stream, cut into 1380, 1380, 1380 and 868 bytes. Because seq is 16 bits,
  // starting at 65534 numbers the pieces 65534, 65535, 0, 1.
  for (std::size_t at = 0; at < s.size(); at += 1380, ++seq) {
    const std::size_t n = std::min<std::size_t>(1380, s.size() - at);
    Bytes d = datagram("UDD2", sid, {static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8), 0, 0});
    // Only the piece at offset 0 is flagged first, and only the piece that reaches the end of the
    // stream is flagged last. Every piece carries the key byte.
    const Bytes h = packet_header(10, at == 0, at + n == s.size(), frame[8], n);
    d.insert(d.end(), h.begin(), h.end());
    d.insert(d.end(), s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + n));
    out.push_back(d);
  }
  return out;
}

// The answer is sent without a trailing NUL, unlike the request the channel sends.
std::string answer(const std::string& token, const std::string& extra) {
  return "<UCRsp Token=\"" + token + "\" " + extra + "/>";
}

// A UDP socket of the test standing for the relay or the device.
class Peer {
 public:
  explicit Peer(const char* ip = "127.0.0.1", std::uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(port);
    // A failed bind is reported but the constructor goes on, so later steps fail visibly.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << ip;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { close(fd_); }
  std::uint16_t port() const { return port_; }

  // The next datagram within ms (real time), its source kept for answers; empty if none.
  Bytes take(int ms = 1000) {
    // Waits in real time, unaffected by g_now.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    // 70000 bytes is more than any UDP datagram can hold, so nothing is cut short.
    Bytes b(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A failed read yields an empty result, the same as a time-out.
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // The last source is kept, so send() answers the channel's own socket.
    client_ = from;
    return b;
  }
  // Datagrams of one kind are skipped (keepalives while waiting for a frame).
  Bytes take_skipping(const char* tag, int ms = 1000) {
    // Returns the first datagram whose tag differs from tag. A time-out (empty) or a datagram
    // under 4 bytes is also returned, so the loop always ends.
    for (;;) {
      Bytes b = take(ms);
      if (b.size() < 4 || std::memcmp(b.data(), tag, 4) != 0) return b;
    }
  }
  // Goes to the last sender seen by take. Before any take that address is all zeros, so tests take
  // the request first.
  void send(const Bytes& b) { send_to(b, client_); }
  void send(const std::string& s) { send(text(s)); }
  void send_to(const Bytes& b, const sockaddr_in& to) {
    // The ASSERT only leaves send_to, not the calling test.
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(b.size()));
  }
  const sockaddr_in& client() const { return client_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in client_{};
};

class UdpChannel : public ::testing::Test {
 protected:
  // The hook is installed before WBT_StartUp, so the library reads the fake tick from its first
  // call.
  void SetUp() override {
    g_now = 1000;
    OBL_SetTickHook(fake_tick);
    ASSERT_EQ(WBT_StartUp(), 0);
  }
  // The channel is closed before the clean-up, and the hook is removed only after it. The log
  // checked below holds everything the library logged during the test, because log_ is built
  // before SetUp runs.
  void TearDown() override {
    close_channel();
    WBT_CleanUp();
    OBL_SetTickHook(nullptr);
    // Log lines name the peer, never a token.
    const std::string log = log_.take();
    // These are every token the tests use.
    for (const char* token : {"Tk9xQ", "Tk9xA", "Tk9xB", "Tk9x1"})
      EXPECT_EQ(log.find(token), std::string::npos) << token;
  }
  // Clearing h_ makes a second call, such as the one in TearDown, do nothing.
  void close_channel() {
    if (h_) WBT_Close(h_);
    h_ = nullptr;
  }
  // Any earlier channel is closed first. Both creates are the non-blocking kinds, so they return 0
  // at once and the set-up exchange runs as the channel is stepped.
  void create(Kind k, std::uint16_t port, const char* token = "Tk9xQ", const char* chid = nullptr,
              const char* chdata = nullptr) {
    close_channel();
    const int r = k == Kind::Relay ? WBT_CreateByUDP("127.0.0.1", port, token, chid, chdata, &h_)
                                   : WBT_CreateByUDP2Device("127.0.0.1", port, token, chid, chdata, &h_);
    ASSERT_EQ(r, 0);
  }
  // The status after stepping for a while in real time without moving the tick: the
  // datagrams of loopback need a moment.
  int settle(int ms = 60) {
    // Polls every 2 ms for about ms; 60 gives 30 polls. The status calls step the channel, so
    // datagrams already sent get read. The tick does not move, so no time-out can fire while
    // settling.
    int s = WBT_GetConnectStatus(h_);
    for (int i = 0; i < ms / 2; ++i) {
      usleep(2000);
      s = WBT_GetConnectStatus(h_);
    }
    return s;
  }
  // The status once it is `want`, or after `ms` (which only guards a hang) the one it has.
  int status_until(int want, int ms = 30000) {
    int s = WBT_GetConnectStatus(h_);
    // Ends as soon as the wanted status appears.
    for (int i = 0; i < ms / 2 && s != want; ++i) {
      usleep(2000);
      s = WBT_GetConnectStatus(h_);
    }
    return s;
  }
  // Opens a channel of kind k on the peer: the request, and an answer with session id sid.
  // A device answers from `from` (another port) naming it as DstPort.
  void open(Kind k, Peer& peer, std::uint32_t sid, const std::string& extra = "", Peer* from = nullptr) {
    // The channel must still be in set-up (1), and the peer must have received its request, which
    // also records where to answer.
    create(k, peer.port());
    ASSERT_EQ(WBT_GetConnectStatus(h_), 1);
    ASSERT_FALSE(peer.take().empty());
    std::string a = "ErrorCode=\"0\" SessionID=\"" + std::to_string(sid) + "\" " + extra;
    // A device answer names a port: from's port when given, else the peer's own.
    if (k == Kind::Device) a += " DstPort=\"" + std::to_string(from ? from->port() : peer.port()) + "\"";
    // from answers the channel's address that peer learnt from the request, so the answer comes
    // from a different port.
    if (from)
      from->send_to(text(answer("Tk9xQ", a)), peer.client());
    else
      peer.send(answer("Tk9xQ", a));
    ASSERT_EQ(status_until(0), 0);
  }
  // A frame from the channel, stepping it meanwhile.
  int recv(Bytes& buf, int& len, int& type, int& key, std::uint16_t& no) {
    // Up to 500 tries 1 ms apart while the result is 1 (nothing yet). len is reset before each try
    // because WBT_RecvFrame overwrites it. The tests also see 3 for an end of stream and negative
    // errors.
    int r = 1;
    for (int i = 0; i < 500 && r == 1; ++i) {
      len = static_cast<int>(buf.size());
      r = WBT_RecvFrame(h_, buf.data(), &len, &type, &key, &no);
      if (r == 1) usleep(1000);
    }
    return r;
  }

  // Only one LogCapture exists per test, because the capture and its hook are global.
  wbttest::LogCapture log_;
  hWBT h_ = nullptr;
};

// Runs twice, once per kind, with a fresh tick and a fresh peer each time.
TEST_F(UdpChannel, RequestResentEveryThreeSecondsUntilTheSetUpTimeOut) {
  for (Kind k : {Kind::Relay, Kind::Device}) {
    SCOPED_TRACE(name(k));
    g_now = 1000;
    Peer relay;
    // ChID and ChData are passed through, so the request below can be checked for them.
    create(k, relay.port(), "Tk9x1", "7", "<ChData KeepAlive=\"9\"/>");
    EXPECT_EQ(WBT_GetConnectStatus(h_), 1);
    const Bytes req = relay.take();
    ASSERT_FALSE(req.empty());
    // The request is sent with its NUL, without a declaration, the ChData element inside.
    EXPECT_EQ(req.back(), 0);
    // Drops the trailing NUL before matching the text.
    const std::string xml(req.begin(), req.end() - 1);
    EXPECT_EQ(xml.rfind("<UCReq", 0), 0u) << xml;
    EXPECT_NE(xml.find("Token=\"Tk9x1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("ChID=\"7\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<ChData KeepAlive=\"9\""), std::string::npos) << xml;

    struct Step {
      std::uint32_t at;
      bool resent;
      int status;
    };
    // Created at tick 1000: no resend at +3000, one at +3001. The next comes at +6002, which is
    // just over 3000 after +3001, so the interval runs from the last send. The status is still 1
    // at +9000 and -5 at +9001.
    const Step steps[] = {{3000, false, 1}, {3001, true, 1},  {6001, false, 1},
                          {6002, true, 1},  {9000, false, 1}, {9001, false, -5}};
    for (const Step& s : steps) {
      SCOPED_TRACE(s.at);
      g_now = 1000 + s.at;
      EXPECT_EQ(WBT_GetConnectStatus(h_), s.status);
      // An expected resend gets up to a second of real time; an absence is checked for only 30 ms.
      const Bytes again = relay.take(s.resent ? 1000 : 30);
      EXPECT_EQ(!again.empty(), s.resent);
      if (s.resent) {
        EXPECT_EQ(again, req);
      }
    }
    EXPECT_EQ(WBT_GetConnectStatus(h_), -5);  // the error sticks
    close_channel();
  }
}

TEST_F(UdpChannel, AnswersThatDoNotOpenTheChannel) {
  for (Kind k : {Kind::Relay, Kind::Device}) {
    SCOPED_TRACE(name(k));
    g_now = 1000;
    Peer relay;
    Peer elsewhere("127.0.0.2");
    create(k, relay.port());
    ASSERT_EQ(WBT_GetConnectStatus(h_), 1);
    ASSERT_FALSE(relay.take().empty());
    // Only device answers need DstPort. The cases below are otherwise right, so each one fails on
    // its own point.
    const std::string port = k == Kind::Device ? " DstPort=\"" + std::to_string(relay.port()) + "\"" : "";
    struct Case {
      const char* what;
      std::string text;
    };
    const Case cases[] = {
        {"ErrorCode 5", answer("Tk9xQ", "ErrorCode=\"5\" SessionID=\"9\"" + port)},
        {"ErrorCode missing", answer("Tk9xQ", "SessionID=\"9\"" + port)},
        {"another token", answer("other", "ErrorCode=\"0\" SessionID=\"9\"" + port)},
        {"no session id", answer("Tk9xQ", "ErrorCode=\"0\"" + port)},
        {"not XML", "<UCRsp Token=\"Tk9xQ\" ErrorCode=\"0\" SessionID=\"9\""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      relay.send(c.text);
      EXPECT_EQ(settle(), 1);
    }
    // The right answer from another address.
    elsewhere.send_to(text(answer("Tk9xQ", "ErrorCode=\"0\" SessionID=\"9\"" + port)), relay.client());
    EXPECT_EQ(settle(), 1);
    if (k == Kind::Device) {
      relay.send(answer("Tk9xQ", "ErrorCode=\"0\" SessionID=\"9\""));
      EXPECT_EQ(settle(), 1) << "an answer without DstPort";
    }
    // Still in set-up until the time-out, counted from creation.
    g_now = 1000 + 9001;
    EXPECT_EQ(WBT_GetConnectStatus(h_), -5);
    close_channel();
  }
}

TEST_F(UdpChannel, IntervalsFromTheAnswer) {
  for (Kind k : {Kind::Relay, Kind::Device}) {
    SCOPED_TRACE(name(k));
    g_now = 1000;
    Peer relay;
    open(k, relay, 0x01020304, "AliveInterval=\"2\" TimeOutInterval=\"0\"");
    // Keepalives with the session id every 2 s; the time-out of 0 keeps 30 s.
    g_now = 1000 + 2001;
    WBT_Run(h_);
    EXPECT_EQ(relay.take(), datagram("UDA1", 0x01020304));
    g_now = 1000 + 30000;
    EXPECT_EQ(WBT_Run(h_), 0);
    g_now = 1000 + 30001;
    EXPECT_EQ(WBT_Run(h_), -5);
    close_channel();
  }
}

TEST_F(UdpChannel, DeviceAnswerFromAnotherPortMovesTheChannelThere) {
  Peer device;
  Peer data;  // the device's other port
  // The device answers from data's port and names it as DstPort.
  open(Kind::Device, device, 77, "", &data);
  const Bytes frame = media_frame(100, 1);
  ASSERT_EQ(WBT_SendFrame(h_, frame.data(), static_cast<int>(frame.size()), WBT_FRAME_VIDEO, 3), 0);
  const Bytes got = data.take_skipping("UDA1");
  // 20 bytes of heads, 8 of stream head and the 100-byte frame: one UDD2 piece, sent to the data
  // port only.
  ASSERT_EQ(got.size(), 20u + 8 + 100);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), datagram("UDD2", 77));
  EXPECT_TRUE(device.take(30).empty());
  // Datagrams from either port of the device's address are heard.
  for (Peer* p : {&data, &device}) {
    // The 108-byte stream fits in one piece. data's piece is numbered 0 and device's piece 1, so
    // the sequence runs on. Both go to the channel's socket address.
    for (const Bytes& d : frame_datagrams(Kind::Device, 77, frame, 5, p == &data ? 0 : 1)) p->send_to(d, data.client());
    Bytes buf(4096);
    int len, type, key;
    std::uint16_t no;
    ASSERT_EQ(recv(buf, len, type, key, no), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), frame);
  }
}

TEST_F(UdpChannel, DisconnectEndsTheChannelButNotFromAnotherSender) {
  for (Kind k : {Kind::Relay, Kind::Device}) {
    SCOPED_TRACE(name(k));
    g_now = 1000;
    Peer relay;
    Peer elsewhere("127.0.0.2");
    open(k, relay, 4242);
    elsewhere.send_to(datagram("UDF1", 4242), relay.client());
    EXPECT_EQ(settle(), 0) << "a disconnect from another address";
    relay.send(datagram("UDF1", 4243));
    EXPECT_EQ(settle(), 0) << "a disconnect with another session id";
    // Only the relay's own address with session id 4242 ends the channel. The -11 then sticks, as
    // Run shows.
    relay.send(datagram("UDF1", 4242));
    EXPECT_EQ(status_until(-11), -11);
    EXPECT_EQ(WBT_Run(h_), -11);
    close_channel();
  }
}

TEST_F(UdpChannel, MalformedDatagramsAreDropped) {
  for (Kind k : {Kind::Relay, Kind::Device}) {
    SCOPED_TRACE(name(k));
    g_now = 1000;
    Peer relay;
    open(k, relay, 5);
    const Bytes good = media_frame(300, 1, 9);
    // A piece flagged last but never first, holding 30 filler bytes, so there is no frame for it
    // to complete.
    Bytes middle = datagram("UDD2", 5, {9, 0, 0, 0});
    const Bytes mh = packet_header(10, 0, 1, 0, 30);
    middle.insert(middle.end(), mh.begin(), mh.end());
    middle.resize(middle.size() + 30, 0x55);
    // The other kind's framing of a real frame under the same session id.
    const Bytes other_kind = frame_datagrams(k == Kind::Relay ? Kind::Device : Kind::Relay, 5, good, 1)[0];
    struct Case {
      const char* what;
      Bytes d;
    };
    const Case cases[] = {
        {"three bytes", text("UDA")},
        {"keepalive of 7 bytes", Bytes({'U', 'D', 'A', '1', 0, 0, 0})},
        {"UDD1 shorter than 16", datagram("UDD1", 5, {2, 10, 1, 1, 1})},
        {"UDD2 shorter than 20", datagram("UDD2", 5, {0, 0, 0, 0, 2, 10, 1, 1, 1, 0, 0})},
        {"raw UDD1 of 3 payload bytes", datagram("UDD1", 5, {2, 11, 1, 1, 1, 0, 0, 3, 1, 2, 3})},
        {"UDD1 frame shorter than its heads", datagram("UDD1", 5, {2, 10, 1, 1, 1, 0, 0, 4, 0xFF, 0xFF, 0, 0})},
        {"answer that is not XML", text("<UCRsp Token=")},
        {"second answer", text(answer("Tk9xQ", "ErrorCode=\"0\" SessionID=\"6\" DstPort=\"9\""))},
        {"1401 bytes", Bytes(1401, 'U')},
        {"middle piece with no frame", middle},
        {"unknown tag", datagram("UDX9", 5, Bytes(40, 1))},
        {"frame datagram of the other kind", other_kind},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      relay.send(c.d);
      // 10 polls of 2 ms each; the channel must stay open after every case.
      EXPECT_EQ(settle(20), 0);
    }
    // The channel goes on: the next good frame arrives whole.
    for (const Bytes& d : frame_datagrams(k, 5, good, 2, 100)) relay.send(d);
    Bytes buf(4096);
    int len, type, key;
    std::uint16_t no;
    ASSERT_EQ(recv(buf, len, type, key, no), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), good);
    EXPECT_EQ(no, 2);
    close_channel();
  }
}

TEST_F(UdpChannel, SharedSocketFramesAndEndOfStream) {
  Peer relay;
  open(Kind::Relay, relay, 0xA0B0C0D0);
  // One whole frame per datagram of at most 1300 bytes.
  const Bytes fits = media_frame(1300 - 16 - 8, 1);
  ASSERT_EQ(WBT_SendFrame(h_, fits.data(), static_cast<int>(fits.size()), WBT_FRAME_VIDEO, 11), 0);
  Bytes expect = datagram("UDD1", 0xA0B0C0D0, packet_header(10, 1, 1, 1, 8 + fits.size()));
  const Bytes s = frame_stream(fits, 1, 11);
  expect.insert(expect.end(), s.begin(), s.end());
  EXPECT_EQ(relay.take_skipping("UDA1"), expect);
  const Bytes over = media_frame(1300 - 16 - 8 + 1, 0);
  EXPECT_EQ(WBT_SendFrame(h_, over.data(), static_cast<int>(over.size()), WBT_FRAME_VIDEO, 12), -212);
  EXPECT_EQ(WBT_Run(h_), 0) << "a frame too big does not end the channel";
  // One end of stream is queued: a second request returns 1 while it waits, and Run sends it as a
  // UDD1 of length 0.
  ASSERT_EQ(WBT_SendEmptyPacket(h_), 0);
  EXPECT_EQ(WBT_SendEmptyPacket(h_), 1) << "one is pending";
  EXPECT_EQ(WBT_Run(h_), 0);
  EXPECT_EQ(relay.take_skipping("UDA1"), datagram("UDD1", 0xA0B0C0D0, packet_header(10, 1, 1, 1, 0)));

  // The relay's frames come out whole, the largest in a datagram of exactly 1400 bytes; its
  // end of stream is reported once.
  const Bytes largest = media_frame(1400 - 24, 1, 3);
  const Bytes at_limit = frame_datagrams(Kind::Relay, 0xA0B0C0D0, largest, 3)[0];
  ASSERT_EQ(at_limit.size(), 1400u);
  relay.send(at_limit);
  relay.send(frame_datagrams(Kind::Relay, 0xA0B0C0D0, fits, 4)[0]);
  relay.send(datagram("UDD1", 0xA0B0C0D0, packet_header(10, 1, 1, 1, 0)));
  Bytes buf(2000);
  int len, type, key;
  std::uint16_t no;
  ASSERT_EQ(recv(buf, len, type, key, no), 0);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), largest);
  EXPECT_EQ(no, 3);
  ASSERT_EQ(recv(buf, len, type, key, no), 0);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), fits);
  EXPECT_EQ(no, 4);
  // The relay's empty UDD1 comes out as 3 once, then 1.
  EXPECT_EQ(recv(buf, len, type, key, no), 3);
  EXPECT_EQ(WBT_RecvFrame(h_, buf.data(), &len, &type, &key, &no), 1);

  // A channel to a relay reports the kind flag 1 and its peer.
  std::uint32_t start = 0;
  // 16 chars hold a dotted IPv4 address with its NUL.
  char peer[16] = {};
  std::uint16_t port = 0;
  int flag = -1;
  const char* token = nullptr;
  ASSERT_EQ(WBT_GetChnInfo(h_, &start, peer, &port, nullptr, nullptr, &flag, &token), 0);
  EXPECT_STREQ(peer, "127.0.0.1");
  EXPECT_EQ(port, relay.port());
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(token, "Tk9xQ");

  // Closing says goodbye with the session id.
  close_channel();
  // Closing sends UDF1 with the session id.
  EXPECT_EQ(relay.take_skipping("UDA1"), datagram("UDF1", 0xA0B0C0D0));
}

TEST_F(UdpChannel, TwoChannelsOnTheSharedSocketStayApart) {
  Peer relay;
  hWBT a = nullptr, b = nullptr;
  ASSERT_EQ(WBT_CreateByUDP("127.0.0.1", relay.port(), "Tk9xA", nullptr, nullptr, &a), 0);
  ASSERT_EQ(WBT_CreateByUDP("127.0.0.1", relay.port(), "Tk9xB", nullptr, nullptr, &b), 0);
  // These status calls send the two requests.
  WBT_GetConnectStatus(a);
  WBT_GetConnectStatus(b);
  relay.take();
  const sockaddr_in shared = relay.client();
  relay.take();
  // Both requests come from one source port, so both channels share a socket.
  EXPECT_EQ(relay.client().sin_port, shared.sin_port) << "both requests leave from the one socket";
  relay.send(answer("Tk9xB", "ErrorCode=\"0\" SessionID=\"2\""));
  // The answers are sent in the reverse order of creation.
  relay.send(answer("Tk9xA", "ErrorCode=\"0\" SessionID=\"1\""));
  // Whichever channel steps reads for both.
  int sa = 1, sb = 1;
  for (int i = 0; i < 500 && (sa != 0 || sb != 0); ++i) {
    usleep(1000);
    sa = WBT_GetConnectStatus(a);
    // b is first stepped only after 100 tries, so its answer must be read off the shared socket
    // while a is being stepped.
    if (i > 100) sb = WBT_GetConnectStatus(b);
  }
  ASSERT_EQ(sa, 0);
  ASSERT_EQ(sb, 0);
  const Bytes fa = media_frame(200, 1, 1), fb = media_frame(300, 1, 2);
  // Frames go out for b first, then a. Each channel must get only its own and then find nothing
  // more.
  relay.send(frame_datagrams(Kind::Relay, 2, fb, 20)[0]);
  relay.send(frame_datagrams(Kind::Relay, 1, fa, 10)[0]);
  for (auto [h, want, no_want] : {std::tuple{a, fa, 10}, std::tuple{b, fb, 20}}) {
    Bytes buf(1000);
    int len = 0, type = 0, key = 0, r = 1;
    std::uint16_t no = 0;
    for (int i = 0; i < 500 && r == 1; ++i) {
      len = static_cast<int>(buf.size());
      r = WBT_RecvFrame(h, buf.data(), &len, &type, &key, &no);
      if (r == 1) usleep(1000);
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), want);
    EXPECT_EQ(no, no_want);
    EXPECT_EQ(WBT_RecvFrame(h, buf.data(), &len, &type, &key, &no), 1) << "nothing of the other channel";
  }
  WBT_Close(a);
  WBT_Close(b);
}

TEST_F(UdpChannel, SharedSocketChannelsSteppedOnTheirOwnThreads) {
  // Each channel is stepped by a thread of its own: whichever reads the socket sorts the
  // datagrams for all of them; each gets its own frames, in order, none lost or mixed up.
  OBL_SetTickHook(nullptr);  // real time: the threads run freely
  // Channel i uses session id 100 + i and frames of 100 + i bytes, seeded with the frame number.
  constexpr int kChannels = 4, kFrames = 200;
  Peer relay;
  std::vector<hWBT> h(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    const std::string token = "Tk9x" + std::to_string(i);
    ASSERT_EQ(WBT_CreateByUDP("127.0.0.1", relay.port(), token.c_str(), nullptr, nullptr, &h[i]), 0);
    ASSERT_EQ(WBT_GetConnectStatus(h[i]), 1);
    relay.take();
    relay.send(answer(token, "ErrorCode=\"0\" SessionID=\"" + std::to_string(100 + i) + "\""));
  }
  std::vector<int> got(kChannels, 0), bad(kChannels, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kChannels; ++i) {
    threads.emplace_back([&, i] {
      Bytes buf(2000);
      // At most 20000 tries per thread, so a lost frame ends the thread rather than hanging the
      // join.
      for (int n = 0; n < 20000 && got[i] < kFrames; ++n) {
        int len = static_cast<int>(buf.size()), type = 0, key = 0;
        std::uint16_t no = 0;
        const int r = WBT_RecvFrame(h[i], buf.data(), &len, &type, &key, &no);
        if (r == 0) {
          // Frame numbers must run 0, 1, 2, … in order. The content must be the frame rebuilt from
          // the same seed, so a frame from another channel (other length) or out of order counts
          // as bad.
          if (no != got[i] ||
              Bytes(buf.begin(), buf.begin() + len) != media_frame(100 + i, 1, static_cast<std::uint8_t>(no)))
            ++bad[i];
          ++got[i];
        } else if (r == 1) {
          usleep(200);
        } else {
          ADD_FAILURE() << "channel " << i << ": " << r;
          ++bad[i];
          return;
        }
      }
    });
  }
  for (int f = 0; f < kFrames; ++f) {
    for (int i = 0; i < kChannels; ++i)
      relay.send(frame_datagrams(Kind::Relay, 100 + i, media_frame(100 + i, 1, static_cast<std::uint8_t>(f)),
                                 static_cast<std::uint16_t>(f))[0]);
    if (f % 50 == 49) usleep(2000);
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kChannels; ++i) {
    EXPECT_EQ(got[i], kFrames) << i;
    EXPECT_EQ(bad[i], 0) << i;
    WBT_Close(h[i]);
  }
}

TEST_F(UdpChannel, DevicePiecesBothWaysAcrossTheSequenceWrap) {
  Peer device;
  open(Kind::Device, device, 0x0BADF00D);
  // A frame goes in numbered pieces of at most 1380 payload bytes, the end of stream next.
  const Bytes frame = media_frame(5000, 1);
  ASSERT_EQ(WBT_SendFrame(h_, frame.data(), static_cast<int>(frame.size()), WBT_FRAME_AUDIO, 9), 0);
  ASSERT_EQ(WBT_SendEmptyPacket(h_), 0);
  WBT_Run(h_);
  Bytes joined;
  std::vector<Bytes> got;
  for (;;) {
    Bytes d = device.take_skipping("UDA1");
    ASSERT_GE(d.size(), 20u);
    got.push_back(d);
    // Bytes 18 and 19 are the packet header's length. A length of 0 marks the end of stream.
    if (d[18] == 0 && d[19] == 0) break;  // the end of stream
  }
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // Sequence in bytes 8 and 9, little-endian, from 0 through 4.
    EXPECT_EQ(got[i][8] | got[i][9] << 8, static_cast<int>(i)) << "little-endian sequence from 0";
    if (i < 4) joined.insert(joined.end(), got[i].begin() + 20, got[i].end());
  }
  // Byte 14 is the first flag and byte 15 the last flag of the packet header.
  EXPECT_EQ(got[0][14], 1);  // first
  EXPECT_EQ(got[3][15], 1);  // last
  EXPECT_EQ(joined, frame_stream(frame, 2, 9));

  // The device's pieces numbered across 65535 -> 0 make one frame.
  for (const Bytes& d : frame_datagrams(Kind::Device, 0x0BADF00D, frame, 6, 65534)) device.send(d);
  Bytes buf(8000);
  int len, type, key;
  std::uint16_t no;
  ASSERT_EQ(recv(buf, len, type, key, no), 0);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), frame);
  EXPECT_EQ(no, 6);
  // Device channels report the kind flag 0.
  int flag = -1;
  ASSERT_EQ(WBT_GetChnInfo(h_, nullptr, nullptr, nullptr, nullptr, nullptr, &flag, nullptr), 0);
  EXPECT_EQ(flag, 0);
}

TEST_F(UdpChannel, DeviceChannelsOnSocketsOfTheCallers) {
  // Two of the test's own sockets on loopback, each channel aimed at the other socket's port, so
  // no peer of the test takes part.
  const int sa = socket(AF_INET, SOCK_DGRAM, 0), sb = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sa, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(bind(sb, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in na{}, nb{};
  socklen_t len = sizeof na;
  getsockname(sa, reinterpret_cast<sockaddr*>(&na), &len);
  len = sizeof nb;
  getsockname(sb, reinterpret_cast<sockaddr*>(&nb), &len);
  // The session id is given as its bytes lie on the wire.
  const std::uint32_t wire = htonl(0x11223344);
  hWBT ha = WBT_CreateByUDP2DeviceWithoutChat(sa, "127.0.0.1", ntohs(nb.sin_port), wire);
  hWBT hb = WBT_CreateByUDP2DeviceWithoutChat(sb, "127.0.0.1", ntohs(na.sin_port), wire);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  // No set-up exchange: the channel is open at once.
  EXPECT_EQ(WBT_GetConnectStatus(ha), 0);
  // 20000 bytes become a 20008-byte stream, 15 pieces in all.
  const Bytes frame = media_frame(20000, 1);
  ASSERT_EQ(WBT_SendFrame(ha, frame.data(), static_cast<int>(frame.size()), WBT_FRAME_VIDEO, 1), 0);
  Bytes buf(30000);
  int n = 0, type = 0, key = 0, r = 1;
  std::uint16_t no = 0;
  for (int i = 0; i < 500 && r == 1; ++i) {
    n = static_cast<int>(buf.size());
    r = WBT_RecvFrame(hb, buf.data(), &n, &type, &key, &no);
    if (r == 1) usleep(1000);
  }
  ASSERT_EQ(r, 0);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), frame);
  WBT_Close(ha);
  // The disconnect carries the id as given.
  r = 1;
  for (int i = 0; i < 500 && r == 1; ++i) {
    n = static_cast<int>(buf.size());
    r = WBT_RecvFrame(hb, buf.data(), &n, &type, &key, &no);
    if (r == 1) usleep(1000);
  }
  // hb hears ha's disconnect as -11, so the id ha sent matches what hb expects.
  EXPECT_EQ(r, -11);
  WBT_Close(hb);
  // An invalid socket gives no channel.
  EXPECT_EQ(WBT_CreateByUDP2DeviceWithoutChat(-1, "127.0.0.1", 1, 0), nullptr);
}

TEST_F(UdpChannel, CreateArguments) {
  const std::string long_address(247, '1'), long_token(64, 't');
  hWBT h = nullptr;
  // A null address gives -2 from the non-blocking creates and -3 from the blocking ones; so does a
  // 247-character address. h stays null in every case.
  for (auto create : {WBT_CreateByUDP, WBT_CreateByUDP2Device, WBT_CreateByUDPBlock, WBT_CreateByUDP2DeviceBlock}) {
    EXPECT_EQ(create(nullptr, 1, "tok", nullptr, nullptr, &h),
              create == WBT_CreateByUDPBlock || create == WBT_CreateByUDP2DeviceBlock ? -3 : -2);
    EXPECT_EQ(create(long_address.c_str(), 1, "tok", nullptr, nullptr, &h),
              create == WBT_CreateByUDP || create == WBT_CreateByUDP2Device ? -2 : -3);
    EXPECT_EQ(h, nullptr);
  }
  // A 64-character token or a null token gives -2.
  EXPECT_EQ(WBT_CreateByUDP("127.0.0.1", 1, long_token.c_str(), nullptr, nullptr, &h), -2);
  EXPECT_EQ(WBT_CreateByUDP2Device("127.0.0.1", 1, long_token.c_str(), nullptr, nullptr, &h), -2);
  EXPECT_EQ(WBT_CreateByUDP("127.0.0.1", 1, nullptr, nullptr, nullptr, &h), -2);
  WBT_CleanUp();
  // After WBT_CleanUp, creating returns -13 until the next WBT_StartUp.
  EXPECT_EQ(WBT_CreateByUDP("127.0.0.1", 1, "tok", nullptr, nullptr, &h), -13);
  EXPECT_EQ(WBT_CreateByUDP2DeviceBlock("127.0.0.1", 1, "tok", nullptr, nullptr, &h), -13);
  ASSERT_EQ(WBT_StartUp(), 0);
}

TEST_F(UdpChannel, ChannelLeftOpenOverCleanUpOnlyCloses) {
  Peer relay;
  open(Kind::Relay, relay, 3);
  WBT_CleanUp();
  ASSERT_EQ(WBT_StartUp(), 0);
  // A channel opened before the clean-up reports -13 after a new start-up.
  EXPECT_EQ(WBT_Run(h_), -13);
  close_channel();  // no goodbye on a socket that is gone
  // Only keepalives are skipped; any UDF1 within 30 ms would fail the check.
  EXPECT_TRUE(relay.take_skipping("UDA1", 30).empty());
}

}  // namespace
