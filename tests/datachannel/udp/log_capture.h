// Reads what the static copy of the data channel library writes to its log: every level
// on, each character kept until taken.
#pragma once

#include <mutex>
#include <string>

#include "ystlog_internal.h"
#include "yst/ystlog.h"

namespace wbttest {

class LogCapture {
 public:
  LogCapture() {
    for (const char* level : {"wbt_udp", "wbt_sendudp", "wbt_send", "wbt_recv", "wbt_ka"})
      YSTLog_EnableCustomLevel(level);
    ystlog::set_char_hook(&LogCapture::put);
  }
  ~LogCapture() {
    ystlog::set_char_hook(nullptr);
    ystlog::disable_all_custom();
  }
  static std::string take() {
    std::lock_guard<std::mutex> hold(mutex());
    std::string out;
    out.swap(text());
    return out;
  }

 private:
  static void put(char c) {
    std::lock_guard<std::mutex> hold(mutex());
    text().push_back(c);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& text() {
    static std::string t;
    return t;
  }
};

}  // namespace wbttest
