// Pumps recorded frames into libTulvar in real time, for the end-to-end checks and the
// benchmarks: tulvar_pump RECORDS INTERVAL_MS TAIL_MS [PUMP_LOG]
// RECORDS holds frames as [u32 LE length][bytes]. Frame k is pumped at k x INTERVAL_MS from
// the start; TAIL_MS later the instance is closed. PUMP_LOG gets "<CLOCK_MONOTONIC ns> <k>
// <result>" per pump. Prints "open <result>" and "pumped <n> refused <n>"; exit 0 when every
// frame was queued, and "playing_cpu_ms <ms> wall_ms <ms>": the process's CPU time from the
// first pump to the close (library loading and start-up left out).
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testsupport/records.h"
#include "tulvar/tulvar.h"

namespace {

using testsupport::read_records;

double cpu_ms() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

std::uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s RECORDS INTERVAL_MS TAIL_MS [PUMP_LOG]\n", argv[0]);
    return 2;
  }
  const auto frames = read_records(argv[1]);
  const auto interval = std::chrono::microseconds(static_cast<long>(std::atof(argv[2]) * 1000));
  const auto tail = std::chrono::milliseconds(std::atoi(argv[3]));
  FILE* log = argc > 4 ? std::fopen(argv[4], "w") : nullptr;

  Tulvar_Startup(nullptr);
  _TTulvar* h = nullptr;
  int r = Tulvar_Open(&h);
  std::printf("open %d\n", r);
  if (r != 0) {
    Tulvar_Cleanup();
    return 1;
  }
  int pumped = 0, refused = 0;
  const double cpu0 = cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < frames.size(); ++k) {
    std::this_thread::sleep_until(start + interval * static_cast<long>(k));
    const std::uint64_t t = monotonic_ns();
    r = Tulvar_PumpFrame(h, frames[k].data(), static_cast<int>(frames[k].size()));
    if (log) std::fprintf(log, "%llu %zu %d\n", static_cast<unsigned long long>(t), k, r);
    (r == 0 ? pumped : refused)++;
  }
  std::this_thread::sleep_for(tail);
  Tulvar_Close(h);
  const double playing_cpu = cpu_ms() - cpu0;
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Tulvar_Cleanup();
  if (log) std::fclose(log);
  std::printf("pumped %d refused %d\n", pumped, refused);
  std::printf("playing_cpu_ms %.1f wall_ms %.1f\n", playing_cpu, wall);
  return refused == 0 ? 0 : 1;
}
