// The application's side of a device made of libZRP, for the media tests: registers with
// the access server, answers cbStartVideo, cbStartAudio and cbStartGPS by writing a clip's
// pictures, encoded audio and GPS fixes at their real pace (each on a thread of its own,
// while the main thread runs ZRP_Run), reads talk audio into a file when cbStartReadAudio
// comes, and reports on stdout one JSON object per line. Every buffer handed to a write is
// checked to be unchanged afterwards ("changed" lines).
//
//   zrp_media_app --port N [--puid P] [--cameras N] [--gps] [--va-trans 1|2|3] [--talk-trans 1|2]
//       [--audio-alg N] [--video FILE [--fps 25] [--width 320 --height 240] [--codec 4]]
//       [--audio IDX:CODEC:MS:RATE:FILE ...] [--audio-loop] [--gps-fixes FILE [--gps-interval-ms 100]]
//       [--read FORM --read-out FILE [--read-buf 2048]] [--voice-detect THRESHOLD]
//
// Files: --video records of u8 key flag + access unit; --audio records of encoded frames
// (codec 3 or 4: voice frames with their heads; 5: AMR storage frames; 6: ADTS frames),
// written every MS ms; --gps-fixes lines of "longitude latitude bearing speed altitude type".
// Records: u32 little-endian length, then the bytes. --read FORM is one of head, head_ts,
// head_no, head_tsno, sub, sub_ts, sub_no, sub_tsno; --read-out gets one record per frame or
// sub-frame read: u8 codec (255 for whole frames), u16 LE frame number, u32 LE timestamp
// given, the bytes. The TS forms are given 1000 + the count of reads that returned data.
//
// Commands on stdin, one per line, run on the stdin thread while ZRP_Run goes on:
//   stopvideo IDX | starttalk IP PORT TOKEN | startteamtalk IP PORT TOKEN | stoptalk |
//   stopteamtalk | sectionend | token | vatrans N | talktrans N | <a talk-flag call's name> |
//   runstats (the longest ZRP_Run call since the last runstats) | quit
// The device password comes from ZRP_TEST_DEVICE_PASSWORD, the producer password from the
// producer's settings. Ends on "quit" or when stdin closes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json_line.h"
#include "zrp/ZRP.h"

namespace {

using zrptest::Line;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

uint32_t fnv1a(const unsigned char* p, size_t n) {
  uint32_t h = 0x811C9DC5u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
  return h;
}

std::vector<Bytes> read_records(const std::string& path) {
  std::vector<Bytes> out;
  std::ifstream in(path, std::ios::binary);
  unsigned char len[4];
  while (in.read(reinterpret_cast<char*>(len), 4)) {
    const uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | static_cast<uint32_t>(len[3]) << 24;
    Bytes b(n);
    if (!in.read(reinterpret_cast<char*>(b.data()), n)) break;
    out.push_back(std::move(b));
  }
  return out;
}

struct AudioSource {
  int idx = 0;
  int codec = 0;
  int ms = 60;
  int rate = 8000;
  std::vector<Bytes> frames;
};

struct GpsFix {
  double lon, lat, bearing, speed, alt;
  int type;
};

struct App {
  hZRP h = nullptr;
  std::atomic<bool> quit{false};
  std::map<std::string, std::string> store;
  std::mutex threadsMutex;  // guards threads and running
  std::vector<std::thread> threads;
  std::set<std::string> running;  // writers at work: "video0", "audio1", "gps"
  // Held while a stdin command runs, so that the producer is not deleted under it.
  std::mutex commandMutex;
  std::atomic<long> longestRunUs{0};  // the longest ZRP_Run call since the last "runstats"

  std::vector<Bytes> video;
  int fps = 25, width = 320, height = 240, codec = 4;
  std::map<int, AudioSource> audio;
  bool audioLoop = false;
  std::vector<GpsFix> fixes;
  int gpsIntervalMs = 100;
  std::string readForm, readOut;
  int readBuf = 2048;

  // Starts f on a thread of its own unless a writer of that name is at work.
  template <class F>
  void spawn(const std::string& name, F f) {
    std::lock_guard<std::mutex> lock(threadsMutex);
    if (!running.insert(name).second) return;
    threads.emplace_back([this, name, f] {
      f();
      std::lock_guard<std::mutex> done(threadsMutex);
      running.erase(name);
    });
  }
  void joinAll() {
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::lock_guard<std::mutex> lock(threadsMutex);
        ts.swap(threads);
      }
      if (ts.empty()) return;
      for (auto& t : ts) t.join();
    }
  }
  bool sleepUntil(Clock::time_point t) {
    while (!quit && Clock::now() < t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !quit;
  }
};

App g_app;

void changed(const char* what) { Line("changed").str("what", what); }

// ---- writers, one thread each ----

void write_video(App* app, int idx) {
  const auto start = Clock::now();
  int n = 0, busy = 0;
  std::map<int, int> results;
  for (const Bytes& rec : app->video) {
    if (!app->sleepUntil(start + std::chrono::milliseconds(n * 1000 / app->fps))) break;
    const int key = rec[0];
    const unsigned char* au = rec.data() + 1;
    const int len = static_cast<int>(rec.size()) - 1;
    const uint32_t before = fnv1a(rec.data(), rec.size());
    int r;
    while ((r = ZRP_WriteVideoFrame(app->h, idx, au, len, app->codec, static_cast<uint32_t>(n * 1000 / app->fps), key,
                                    app->width, app->height)) == 1 &&
           !app->quit) {
      ++busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fnv1a(rec.data(), rec.size()) != before) changed("video");
    ++results[r];
    ++n;
  }
  Line l("video_done");
  l.num("idx", idx).num("frames", n).num("busy", busy);
  for (auto& [r, c] : results) l.num(("r" + std::to_string(r)).c_str(), c);
}

void write_audio(App* app, int idx) {
  const AudioSource& src = app->audio.at(idx);
  const auto start = Clock::now();
  long n = 0;
  std::map<int, int> results;
  do {
    for (const Bytes& f : src.frames) {
      if (!app->sleepUntil(start + std::chrono::milliseconds(n * src.ms))) break;
      const uint32_t before = fnv1a(f.data(), f.size());
      const int r = ZRP_WriteAudioFrame2(app->h, idx, f.data(), static_cast<int>(f.size()), src.codec,
                                         static_cast<uint32_t>(n * src.ms), 100, src.rate);
      if (fnv1a(f.data(), f.size()) != before) changed("audio");
      ++results[r];
      ++n;
    }
  } while (app->audioLoop && !app->quit);
  Line l("audio_done");
  l.num("idx", idx).num("frames", n);
  for (auto& [r, c] : results) l.num(("r" + std::to_string(r)).c_str(), c);
}

void write_gps(App* app) {
  const auto start = Clock::now();
  int n = 0;
  std::map<int, int> results;
  for (const GpsFix& f : app->fixes) {
    if (!app->sleepUntil(start + std::chrono::milliseconds(n * app->gpsIntervalMs))) break;
    ++results[ZRP_WriteGPSFrame(app->h, f.lon, f.lat, f.bearing, f.speed, f.alt, f.type)];
    ++n;
  }
  Line l("gps_done");
  l.num("fixes", n);
  for (auto& [r, c] : results) l.num(("r" + std::to_string(r)).c_str(), c);
}

// ---- talk audio in ----

int read_once(App* app, unsigned char* buf, int len, uint32_t ts, int* codec, unsigned short* no) {
  const std::string& f = app->readForm;
  if (f == "head") return ZRP_ReadAudioFrameWithHead(app->h, buf, len);
  if (f == "head_ts") return ZRP_ReadAudioFrameWithHeadTS(app->h, buf, len, ts);
  if (f == "head_no") return ZRP_ReadAudioFrameWithHeadNO(app->h, buf, len, no);
  if (f == "head_tsno") return ZRP_ReadAudioFrameWithHeadTSNO(app->h, buf, len, ts, no);
  if (f == "sub") return ZRP_ReadAudioFrame(app->h, buf, len, codec);
  if (f == "sub_ts") return ZRP_ReadAudioFrameWithTS(app->h, buf, len, codec, ts);
  if (f == "sub_no") return ZRP_ReadAudioFrameWithNO(app->h, buf, len, codec, no);
  return ZRP_ReadAudioFrameWithTSNO(app->h, buf, len, codec, ts, no);
}

void read_talk(App* app) {
  std::ofstream out(app->readOut, std::ios::binary | std::ios::app);
  Bytes buf(static_cast<size_t>(app->readBuf));
  long got = 0, tooBig = 0;
  for (;;) {
    if (app->quit) break;
    const bool ts = app->readForm.find("ts") != std::string::npos;
    const uint32_t stamp = ts ? static_cast<uint32_t>(1000 + got) : 0;
    int codec = 255;
    unsigned short no = 0;
    const int r = read_once(app, buf.data(), static_cast<int>(buf.size()), stamp, &codec, &no);
    if (r == -10) break;
    if (r == -3) ++tooBig;
    if (r <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ++got;
    const unsigned char head[11] = {
        static_cast<unsigned char>(r + 7),         static_cast<unsigned char>((r + 7) >> 8),
        static_cast<unsigned char>((r + 7) >> 16), static_cast<unsigned char>((r + 7) >> 24),
        static_cast<unsigned char>(codec),         static_cast<unsigned char>(no),
        static_cast<unsigned char>(no >> 8),       static_cast<unsigned char>(stamp),
        static_cast<unsigned char>(stamp >> 8),    static_cast<unsigned char>(stamp >> 16),
        static_cast<unsigned char>(stamp >> 24)};
    out.write(reinterpret_cast<const char*>(head), sizeof head);
    out.write(reinterpret_cast<const char*>(buf.data()), r);
    out.flush();
  }
  Line("read_stopped").num("reads", got).num("too_big", tooBig);
}

// ---- callbacks (main thread, under the instance lock) ----

const char* read_config(void* user, const char* key, const char* def) {
  auto* app = static_cast<App*>(user);
  auto it = app->store.find(key);
  return it != app->store.end() ? it->second.c_str() : def;
}

void write_config(void* user, const char* key, const char* value) {
  static_cast<App*>(user)->store[key] = value;
  Line("write").str("key", key).str("value", value);
}

void start_video(void* user, int idx, int bitrate, int frameRate) {
  auto* app = static_cast<App*>(user);
  Line("start_video").num("idx", idx).num("bitrate", bitrate).num("framerate", frameRate);
  if (!app->video.empty()) app->spawn("video" + std::to_string(idx), [app, idx] { write_video(app, idx); });
}

void start_audio(void* user, int idx) {
  auto* app = static_cast<App*>(user);
  Line("start_audio").num("idx", idx);
  if (app->audio.count(idx)) app->spawn("audio" + std::to_string(idx), [app, idx] { write_audio(app, idx); });
}

void start_gps(void* user) {
  auto* app = static_cast<App*>(user);
  Line("start_gps");
  if (!app->fixes.empty()) app->spawn("gps", [app] { write_gps(app); });
}

void start_read(void* user) {
  auto* app = static_cast<App*>(user);
  Line("start_read");
  if (!app->readForm.empty()) app->spawn("read", [app] { read_talk(app); });
}

void talk_disconnect(void*) { Line("talk_disconnect"); }
void team_talk_disconnect(void*) { Line("teamtalk_disconnect"); }

// ---- commands ----

void command(App* app, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "quit") {
    app->quit = true;
  } else if (verb == "stopvideo") {
    int idx = 0;
    in >> idx;
    ZRP_StopVideo(app->h, idx);
    Line("stopped_video").num("idx", idx);
  } else if (verb == "starttalk" || verb == "startteamtalk") {
    std::string ip, token;
    int port = 0;
    in >> ip >> port >> token;
    const auto t0 = Clock::now();
    const int r = verb == "starttalk"
                      ? ZRP_StartTalk(app->h, ip.c_str(), static_cast<unsigned short>(port), token.c_str())
                      : ZRP_StartTeamTalk(app->h, ip.c_str(), static_cast<unsigned short>(port), token.c_str());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    Line(verb.c_str()).num("result", r).num("ms", ms);
  } else if (verb == "stoptalk") {
    ZRP_StopTalk(app->h);
    Line("stoptalk");
  } else if (verb == "stopteamtalk") {
    ZRP_StopTeamTalk(app->h);
    Line("stopteamtalk");
  } else if (verb == "sectionend") {
    ZRP_TeamTalkSectionEnd(app->h);
    Line("sectionend");
  } else if (verb == "token") {
    char token[128];
    std::memset(token, 'x', sizeof token);
    const int r = ZRP_GetTeamTalkToken(app->h, token);
    Line("token").num("result", r).str("token", r == 0 ? std::string(token) : std::string());
  } else if (verb == "runstats") {
    Line("runstats").num("longest_us", app->longestRunUs.exchange(0));
  } else if (verb == "vatrans" || verb == "talktrans") {
    int mode = 0;
    in >> mode;
    if (verb == "vatrans")
      ZRP_SetVATransMode(app->h, mode);
    else
      ZRP_SetTalkTransMode(app->h, mode);
    Line(verb.c_str()).num("mode", mode);
  } else {
    static const std::map<std::string, void (*)(hZRP)> flags = {
        {"ZRP_EnableTeamSpeak", ZRP_EnableTeamSpeak}, {"ZRP_DisableTeamSpeak", ZRP_DisableTeamSpeak},
        {"ZRP_EnableTeamSPlay", ZRP_EnableTeamSPlay}, {"ZRP_DisableTeamPlay", ZRP_DisableTeamPlay},
        {"ZRP_EnableTalkSpeak", ZRP_EnableTalkSpeak}, {"ZRP_DisableTalkSpeak", ZRP_DisableTalkSpeak},
        {"ZRP_EnableTalkPlay", ZRP_EnableTalkPlay},   {"ZRP_DisableTalkPlay", ZRP_DisableTalkPlay}};
    auto it = flags.find(verb);
    if (it == flags.end()) {
      Line("unknown_command").str("line", line);
      return;
    }
    it->second(app->h);
    Line("flag").str("call", verb);
  }
}

void read_commands(App* app) {
  std::string line;
  while (!app->quit && std::getline(std::cin, line)) {
    std::lock_guard<std::mutex> lock(app->commandMutex);
    if (!line.empty() && !app->quit) command(app, line);
  }
  app->quit = true;
}

}  // namespace

int main(int argc, char** argv) {
  App& app = g_app;
  std::string puid = "PU-1", videoPath, fixesPath;
  int port = 0, cameras = 1, vaTrans = 1, talkTrans = 2, audioAlg = 3, voiceDetect = -1;
  bool gps = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    auto num = [&] { return std::atoi(next().c_str()); };
    if (a == "--port")
      port = num();
    else if (a == "--puid")
      puid = next();
    else if (a == "--cameras")
      cameras = num();
    else if (a == "--gps")
      gps = true;
    else if (a == "--va-trans")
      vaTrans = num();
    else if (a == "--talk-trans")
      talkTrans = num();
    else if (a == "--audio-alg")
      audioAlg = num();
    else if (a == "--video")
      videoPath = next();
    else if (a == "--fps")
      app.fps = num();
    else if (a == "--width")
      app.width = num();
    else if (a == "--height")
      app.height = num();
    else if (a == "--codec")
      app.codec = num();
    else if (a == "--audio") {
      // IDX:CODEC:MS:RATE:FILE
      std::istringstream arg(next());
      AudioSource s;
      char c;
      std::string file;
      arg >> s.idx >> c >> s.codec >> c >> s.ms >> c >> s.rate >> c;
      std::getline(arg, file);
      s.frames = read_records(file);
      app.audio[s.idx] = std::move(s);
    } else if (a == "--audio-loop")
      app.audioLoop = true;
    else if (a == "--gps-fixes")
      fixesPath = next();
    else if (a == "--gps-interval-ms")
      app.gpsIntervalMs = num();
    else if (a == "--read")
      app.readForm = next();
    else if (a == "--read-out")
      app.readOut = next();
    else if (a == "--read-buf")
      app.readBuf = num();
    else if (a == "--voice-detect")
      voiceDetect = num();
  }
  if (!videoPath.empty()) app.video = read_records(videoPath);
  if (!fixesPath.empty()) {
    std::ifstream in(fixesPath);
    GpsFix f;
    while (in >> f.lon >> f.lat >> f.bearing >> f.speed >> f.alt >> f.type) app.fixes.push_back(f);
  }
  // The transports as the application's store holds them: read back at registration.
  app.store["0_F_ST_TransmitMode"] = vaTrans == 1 ? "Wired" : vaTrans == 2 ? "Wireless" : "Adaptive";
  app.store["0_F_OA_TransmitMode"] = talkTrans == 1 ? "TCP" : "UDP";

  if (ZRP_Startup() != 0) {
    Line("startup_failed");
    return 2;
  }
  const char* pw = std::getenv("ZRP_TEST_DEVICE_PASSWORD");
  unsigned char hash[16], ppw[64];
  ZRP_Md5(hash, pw ? pw : "");
  ZRP_InitProducerPsw(1, ppw);
  int r = ZRP_Create(std::getenv("ZRP_TEST_ADDR") ? std::getenv("ZRP_TEST_ADDR") : "127.0.0.1",
                     static_cast<unsigned short>(port), puid.c_str(), hash, 1, ppw, "ABCDEFGHIJKL", "M-100", "v1.0",
                     "HT", "v2.0", 0, &app.h);
  if (r != 0) {
    Line("create_failed").num("code", r);
    return 2;
  }
  ZRP_SetConfigCallback(app.h, &app, read_config, write_config);
  ZRP_SetVideoCallback(app.h, &app, start_video, nullptr, nullptr);
  ZRP_SetAudioCallback(app.h, &app, start_audio);
  ZRP_SetGPSCallback(app.h, &app, start_gps);
  ZRP_SetReadAudioCallback(app.h, &app, start_read);
  ZRP_SetTalkCallback(app.h, &app, talk_disconnect, team_talk_disconnect);
  ZRP_SetAudioAlg(app.h, audioAlg);
  if (voiceDetect >= 0) {
    ZRP_SetVoiceDetectThreshold(app.h, voiceDetect);
    ZRP_EnableVoiceDetect(app.h, 1);
  }
  ZRP_AddRes(app.h, "ST", "Station", "", 1);
  for (int n = 1; n <= cameras; ++n) {
    ZRP_AddRes(app.h, "IV", ("Camera" + std::to_string(n)).c_str(), "", 1);
    ZRP_AddRes(app.h, "IA", ("AudioIn" + std::to_string(n)).c_str(), "", 1);
  }
  ZRP_AddRes(app.h, "OA", "AudioOut", "", 1);
  if (gps) ZRP_AddRes(app.h, "GPS", "GPS", "", 1);

  std::thread commands(read_commands, &app);
  bool registered = false;
  while (!app.quit) {
    const auto t0 = Clock::now();
    r = ZRP_Run(app.h);
    const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    if (us > app.longestRunUs.load()) app.longestRunUs = us;
    if (r == 0 && !registered) {
      registered = true;
      Line("registered");
    }
    if (r < 0) {
      Line("failed").num("code", r);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  app.quit = true;
  app.joinAll();
  std::lock_guard<std::mutex> noCommand(app.commandMutex);
  ZRP_Delete(app.h);
  ZRP_Cleanup();
  Line("ended");
  // The stdin thread ends when its input closes.
  commands.detach();
  return r < 0 ? 3 : 0;
}
