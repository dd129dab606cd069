// A device made of libZRP for the scripted tests: registers with the access server, serves
// its requests and reports on stdout, one JSON object per line, what the producer asked of
// the application (config writes, key frames, control commands, encoder settings and
// starts).
//
//   zrp_device --port N [--addr A] [--puid P] [--devid D] [--model M] [--producer N] [--cameras N]
//              [--gps] [--store] [--stored KEY=VALUE ...] [--no-control] [--fix] [--keepalive N]
//              [--startup]
//
// --startup starts the library first (ZRP_Startup: the log console on port 2496 with the
// settings of the environment) and cleans it up at the end; the log then also reaches
// stdout, between the event lines.
// The device password comes from ZRP_TEST_DEVICE_PASSWORD, the producer password from the
// producer's own settings (ZRP_PRODUCER_PASSWORD_<type>). Commands on stdin, one a line:
// "stopvideo <idx>". Ends when stdin closes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "json_line.h"
#include "zrp/ZRP.h"

namespace {

using zrptest::Line;

struct App {
  bool store = false;
  std::map<std::string, std::string> values;
};

const char* read_config(void* user, const char* key, const char* def) {
  auto* app = static_cast<App*>(user);
  if (app->store) {
    auto it = app->values.find(key);
    if (it != app->values.end()) return it->second.c_str();
  }
  return def;
}

void write_config(void* user, const char* key, const char* value) {
  auto* app = static_cast<App*>(user);
  if (app->store) app->values[key] = value;
  Line("write").str("key", key).str("value", value);
}

void key_frame(void*, int idx) { Line("keyframe").num("idx", idx); }
void start_video(void*, int idx, int bitrate, int frameRate) {
  Line("start_video").num("idx", idx).num("bitrate", bitrate).num("framerate", frameRate);
}
void start_audio(void*, int idx) { Line("start_audio").num("idx", idx); }
void set_rate(void*, int idx, int bitrate, int frameRate) {
  Line("rate").num("idx", idx).num("bitrate", bitrate).num("framerate", frameRate);
}

// C_TEST_Fail answers 1234, C_TEST_Bad answers text that is no XML, anything else a Param
// naming what arrived.
int control(void*, int prio, const char* type, int idx, const char* cmd, int stream, const char* param, char** result) {
  Line("control")
      .num("prio", prio)
      .str("type", type)
      .num("idx", idx)
      .str("cmd", cmd)
      .num("stream", stream)
      .str("param", param);
  if (std::strcmp(cmd, "C_TEST_Fail") == 0) return 1234;
  if (std::strcmp(cmd, "C_TEST_Bad") == 0) {
    *result = strdup("not <xml");
    return 0;
  }
  std::string out = std::string("<Param Handled=\"") + cmd + "\" Stream=\"" + std::to_string(stream) + "\" />";
  *result = strdup(out.c_str());
  return 0;
}

void control_free(void*, char* result) {
  Line("control_free");
  std::free(result);
}

// Reads what stdin has; complete lines go to `line`. False once stdin is closed.
bool read_stdin(std::string& pending, const std::function<void(const std::string&)>& line) {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return true;
  char b[256];
  const ssize_t n = read(0, b, sizeof b);
  if (n <= 0) return false;
  pending.append(b, static_cast<size_t>(n));
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    line(pending.substr(0, nl));
    pending.erase(0, nl + 1);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1", puid = "PU-1", devid = "ABCDEFGHIJKL", model = "M-100";
  int port = 0, producer = 1, cameras = 1, keepalive = -1;
  bool gps = false, ctl = true, fix = false, startup = false;
  App app;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--port")
      port = std::atoi(next().c_str());
    else if (a == "--addr")
      addr = next();
    else if (a == "--puid")
      puid = next();
    else if (a == "--devid")
      devid = next();
    else if (a == "--model")
      model = next();
    else if (a == "--producer")
      producer = std::atoi(next().c_str());
    else if (a == "--cameras")
      cameras = std::atoi(next().c_str());
    else if (a == "--keepalive")
      keepalive = std::atoi(next().c_str());
    else if (a == "--gps")
      gps = true;
    else if (a == "--store")
      app.store = true;
    else if (a == "--stored") {
      // A value already in the application's store (and the store on).
      const std::string kv = next();
      const size_t eq = kv.find('=');
      app.store = true;
      if (eq != std::string::npos) app.values[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--no-control")
      ctl = false;
    else if (a == "--fix")
      fix = true;
    else if (a == "--startup")
      startup = true;
  }
  if (startup && ZRP_Startup() != 0) {
    Line("startup_failed");
    return 2;
  }
  const char* pw = std::getenv("ZRP_TEST_DEVICE_PASSWORD");
  unsigned char hash[16];
  unsigned char ppw[64];
  ZRP_Md5(hash, pw ? pw : "");
  ZRP_InitProducerPsw(producer, ppw);
  hZRP h = nullptr;
  int r = ZRP_Create2(addr.c_str(), static_cast<unsigned short>(port), puid.c_str(), hash, producer, ppw, devid.c_str(),
                      model.c_str(), "v1.0", "HT", "v2.0", fix ? 1 : 0, keepalive, &h);
  if (r != 0) {
    Line("create_failed").num("code", r);
    return 2;
  }
  ZRP_SetConfigCallback(h, &app, read_config, write_config);
  ZRP_SetVideoCallback(h, &app, start_video, set_rate, key_frame);
  ZRP_SetAudioCallback(h, &app, start_audio);
  if (ctl) ZRP_SetControlCallback(h, &app, control, control_free);
  ZRP_AddRes(h, "ST", "Station", "", 1);
  for (int n = 1; n <= cameras; ++n) {
    ZRP_AddRes(h, "IV", ("Camera" + std::to_string(n)).c_str(), "", 1);
    ZRP_AddRes(h, "IA", ("AudioIn" + std::to_string(n)).c_str(), "", 1);
  }
  ZRP_AddRes(h, "OA", "AudioOut", "", 1);
  if (gps) ZRP_AddRes(h, "GPS", "GPS", "", 1);
  bool registered = false;
  std::string pending;
  // Commands on stdin, one a line: "stopvideo <idx>".
  auto command = [&](const std::string& l) {
    if (l.rfind("stopvideo ", 0) == 0) {
      ZRP_StopVideo(h, std::atoi(l.c_str() + 10));
      Line("stopped_video");
    }
  };
  while (read_stdin(pending, command)) {
    r = ZRP_Run(h);
    if (r == 0 && !registered) {
      registered = true;
      Line("registered");
    }
    if (r < 0) {
      Line("failed").num("code", r);
      break;
    }
    usleep(2000);
  }
  ZRP_Delete(h);
  if (startup) ZRP_Cleanup();
  return r < 0 ? 3 : 0;
}
