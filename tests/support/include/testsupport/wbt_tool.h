// What the data channel tools for scripts share: their "--name value" arguments, sending a
// records file with an end of stream, and the Annex-B file of the video pictures received.
// Header only: the tools link WBT themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

#include "testsupport/records.h"
#include "wbt/wbt.h"

namespace testsupport {

// One argument: its name and what takes its value.
using ToolArg = std::pair<const char*, std::function<void(const std::string&)>>;

inline std::function<void(const std::string&)> text_arg(std::string& out) {
  return [&out](const std::string& v) { out = v; };
}
inline std::function<void(const std::string&)> number_arg(int& out) {
  return [&out](const std::string& v) { out = std::atoi(v.c_str()); };
}

// Reads the "--name value" pairs: false on a name `args` does not know.
inline bool parse_tool_args(int argc, char** argv, std::initializer_list<ToolArg> args) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const ToolArg* found = nullptr;
    for (const ToolArg& a : args)
      if (k == a.first) found = &a;
    if (!found) return false;
    found->second(argv[i + 1]);
  }
  return true;
}

// Sends every frame of the records file at `path` (numbered from `frames`, which counts
// those sent), then an end of stream, and steps the channel `steps` times 2 ms apart while
// it goes out. 0, or the channel's first failure (1 when a frame found no room by `until`).
inline int send_records(hWBT h, const std::string& path, std::chrono::steady_clock::time_point until, int& frames,
                        int steps) {
  int r = 0;
  for (const auto& [type, frame] : read_typed_records(path)) {
    do {
      r = WBT_SendFrame(h, frame.data(), static_cast<int>(frame.size()), type, static_cast<std::uint16_t>(frames));
      if (r == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (r == 1 && std::chrono::steady_clock::now() < until);
    if (r != 0) return r;
    ++frames;
  }
  if ((r = WBT_SendEmptyPacket(h)) != 0) return r;
  for (int i = 0; r == 0 && i < steps; ++i) {
    r = WBT_Run(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return r;
}

// A received video frame's picture (the frame after its 40-byte video head) appended to
// the Annex-B stream; other frames are left out.
inline void write_picture(std::ofstream& annexb, int type, const std::uint8_t* frame, int len) {
  constexpr int kVideoHead = 40;
  if (annexb.is_open() && type == WBT_FRAME_VIDEO && len >= kVideoHead)
    annexb.write(reinterpret_cast<const char*>(frame + kVideoHead), len - kVideoHead);
}

}  // namespace testsupport
