// A program that opens the log console for the scripted clients of test_console.py.
//
// The console password comes from YST_TEST_CONSOLE_PASSWORD. Prints "PORT <n>" and
// "BUF <address>" (a buffer whose first 64 bytes hold 0..63, for "mem", with room behind
// them for the longest dump, 4096 bytes), then reads
// commands on stdin, one a line, answering "OK" on stdout:
//   LOG <n> <text>   logs n lines "<text> <i>" at level XX from another thread
//   QUIT             closes the console and ends
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "obl/obl.h"
#include "testsupport/sockets.h"
#include "yst/yst.h"
#include "yst/ystlog.h"

namespace {

unsigned char g_buffer[4096];

// A port nobody listens on now.
unsigned short free_port() { return static_cast<unsigned short>(testsupport::free_tcp_port()); }

}  // namespace

int main() {
  for (int i = 0; i < 64; ++i) g_buffer[i] = static_cast<unsigned char>(i);
  if (YST_Startup() != 0) return 2;
  const char* password = std::getenv("YST_TEST_CONSOLE_PASSWORD");
  YSTLog_SetPassword(password);
  YSTLog_SetListenAddr("127.0.0.1");
  YSTLog_RegisterCustomLevel("host_lv", "a level of the host");
  unsigned short port = 0;
  for (int attempt = 0; attempt < 20 && !port; ++attempt) {
    const unsigned short p = free_port();
    if (YSTLog_Open(p, nullptr, nullptr, nullptr, nullptr)) port = p;
  }
  if (!port) return 3;
  std::printf("PORT %u\nBUF 0x%016llX\n", port, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_buffer)));
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind("LOG ", 0) == 0) {
      const size_t sp = line.find(' ', 4);
      const int n = std::atoi(line.c_str() + 4);
      const std::string text = sp == std::string::npos ? "line" : line.substr(sp + 1);
      std::thread([n, text] {
        for (int i = 0; i < n; ++i) xprintf("%s %d\r\n", text.c_str(), i);
      }).join();
    } else if (line == "QUIT") {
      break;
    }
    std::printf("OK\n");
    std::fflush(stdout);
  }
  YSTLog_Close();
  YST_Cleanup();
  std::printf("OK\n");
  return 0;
}
