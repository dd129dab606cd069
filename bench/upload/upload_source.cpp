// The source side of the upload benchmark: a 25 fps stream at a given bitrate (a key frame of
// three times the size every 2 s), written in real time through one of three protocols, each
// frame's write time recorded ("<no> <monotonic s> <bytes> <skipped>" a line) for the sink's
// arrival times.
//
//   upload_source xru <ip> <port> <seconds> <kbps> <writes file>   the producer's uploader
//                                                                   (Adaptive; the receiver is
//                                                                   tests/peers/upload_receiver.py)
//   upload_source udp <ip> <port> <seconds> <kbps> <writes file>   datagrams of at most 1316 bytes
//                                                                   (into srt-live-transmit)
//   upload_source tcp <ip> <port> <seconds> <kbps> <writes file>   one TCP connection
//
// Datagram and TCP frames carry a 12-byte head: frame number, piece index (u16), piece count
// (u16), frame bytes (all big-endian); TCP sends one head per frame.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media/bytes.h"
#include "upload/settings.h"
#include "upload/uploader.h"
#include "yst/yst.h"

using namespace zrp::upload;
using Clock = std::chrono::steady_clock;

namespace {

double mono() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

constexpr int kFps = 25;
constexpr int kKeyEvery = 50;
constexpr size_t kDatagram = 1316;

// Frame n's size: the key frame three times an inter frame, the mean at the bitrate.
size_t frame_bytes(int n, int kbps) {
  const double mean = kbps * 1000.0 / 8 / kFps;
  const double inter = mean * kKeyEvery / (kKeyEvery + 2);
  return static_cast<size_t>(n % kKeyEvery == 0 ? 3 * inter : inter);
}

sockaddr_in addr_of(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

void head(uint8_t* d, uint32_t no, uint16_t piece, uint16_t pieces, uint32_t bytes) {
  media::bytes::put_be32(d, no);
  media::bytes::put_be16(d + 4, piece);
  media::bytes::put_be16(d + 6, pieces);
  media::bytes::put_be32(d + 8, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s xru|udp|tcp <ip> <port> <seconds> <kbps> <writes file>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const char* ip = argv[2];
  const int port = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int kbps = std::atoi(argv[5]);
  FILE* writes = std::fopen(argv[6], "w");
  if (!writes) return 1;
  const int frames = static_cast<int>(seconds * kFps);
  std::vector<uint8_t> payload(frame_bytes(0, kbps) + 64, 0x5A);

  std::unique_ptr<Uploader> u;
  int sock = -1;
  sockaddr_in dest = addr_of(ip, port);
  if (mode == "xru") {
    YST_Startup();
    static XRUTuning settings;
    settings.initTransBitrate = kbps;
    UploaderOwner o;
    o.tuning = &settings;
    o.ivCount = 1;
    o.uploadMode = 3;
    u = Uploader_Init(std::move(o));
    if (!u || Uploader_SetPUID(u.get(), "PU-BENCH") != 0 || Uploader_SetUploadMode(u.get(), 3) != 0) return 1;
    if (Uploader_StartStream(u.get(), "IV", 0, ip, argv[3], "tk") != 0) return 1;
    for (int i = 0; i < 10000 && !(u->kruc->IsStreamExist(1, 0, 0) && u->iv[0].enable); ++i) {
      Uploader_Timer(u.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!u->iv[0].enable) {
      std::fprintf(stderr, "no upload session\n");
      return 1;
    }
  } else if (mode == "udp") {
    sock = socket(AF_INET, SOCK_DGRAM, 0);
  } else if (mode == "tcp") {
    sock = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(sock, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) {
      std::perror("connect");
      return 1;
    }
  } else {
    return 2;
  }

  const auto start = Clock::now();
  int skipped = 0;
  for (int n = 0; n < frames; ++n) {
    const auto due = start + std::chrono::microseconds(1000000LL * n / kFps);
    while (Clock::now() < due) {
      if (u) Uploader_Timer(u.get());
      std::this_thread::sleep_for(std::chrono::microseconds(u ? 500 : 2000));
    }
    const size_t bytes = frame_bytes(n, kbps);
    if (payload.size() < bytes + 12) payload.resize(bytes + 12, 0x5A);
    const double t = mono();
    if (u) {
      // The frame with its 12-byte media frame head (timestamp in ms, key flag).
      std::vector<uint8_t> f(12 + bytes, 0x5A);
      media::bytes::put_le32(f.data() + 4, static_cast<uint32_t>(n * 1000 / kFps));
      f[8] = n % kKeyEvery == 0 ? 1 : 0;
      f[9] = f[10] = f[11] = 0;
      if (Uploader_WriteFrame(u.get(), "IV", 0, f.data(), static_cast<int>(f.size()), f[8], static_cast<uint16_t>(n),
                              1) != 0) {
        ++skipped;  // an encoder skips the frame the uploader cannot take now
        std::fprintf(writes, "%d %.6f %zu 1\n", n, t, bytes);
        continue;
      }
    } else if (mode == "udp") {
      const uint16_t pieces = static_cast<uint16_t>((bytes + kDatagram - 13) / (kDatagram - 12));
      size_t off = 0;
      for (uint16_t i = 0; i < pieces; ++i) {
        const size_t len = std::min(kDatagram - 12, bytes - off);
        head(payload.data(), static_cast<uint32_t>(n), i, pieces, static_cast<uint32_t>(bytes));
        sendto(sock, payload.data(), len + 12, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
        off += len;
      }
    } else {
      head(payload.data(), static_cast<uint32_t>(n), 0, 1, static_cast<uint32_t>(bytes));
      size_t off = 0;
      while (off < bytes + 12) {
        const ssize_t w = send(sock, payload.data() + off, bytes + 12 - off, MSG_NOSIGNAL);
        if (w <= 0) {
          std::perror("send");
          return 1;
        }
        off += static_cast<size_t>(w);
      }
    }
    std::fprintf(writes, "%d %.6f %zu 0\n", n, t, bytes);
  }
  // What is still queued gets time to arrive.
  const auto drainEnd = Clock::now() + std::chrono::seconds(8);
  while (u && Clock::now() < drainEnd) {
    Uploader_Timer(u.get());
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (!u) std::this_thread::sleep_for(std::chrono::seconds(3));
  std::fclose(writes);
  std::fprintf(stderr, "%s: %d frames written, %d skipped\n", mode.c_str(), frames - skipped, skipped);
  if (sock >= 0) close(sock);
  u.reset();
  if (mode == "xru") YST_Cleanup();
  return 0;
}
