// Messages per second of the logger with the level on (1 and 8 threads) and the cost of
// a call whose level is off, each beside spdlog writing the same line to a file with a
// comparable head ("[time ms][level][thread] message"). With one thread the two are
// compared by the benchmark thread's CPU time (printed as ratios at the end); run with
// --benchmark_repetitions and --benchmark_enable_random_interleaving.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../cpu_ratio.h"
#include "log_impl.h"
#include "vylog/vylog.h"

namespace {

std::string bench_dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vylog-bench-XXXXXX").string();
    return std::string(mkdtemp(tmpl.data()));
  }();
  return dir;
}

// Both loggers live for the whole run, like a program's logger; the benchmark threads
// share them.
Log_Impl* our_logger() {
  static Log_Impl* log = [] {
    Log_Cfg_T cfg("DERER.log");
    cfg.set_file((bench_dir() + "/vylog.log").c_str());
    cfg.set_style(61);
    cfg.set_level(15);  // error and info on, debug off
    cfg.set_maxsize(0xFFFFFFFFu);
    cfg.set_head(false);
    cfg.set_locale("skip");
    auto* l = new Log_Impl();
    l->open(&cfg, nullptr);
    return l;
  }();
  return log;
}

spdlog::logger* spd_logger() {
  static std::shared_ptr<spdlog::logger> log = [] {
    auto l = spdlog::basic_logger_mt("bench", bench_dir() + "/spdlog.log", true);
    l->set_pattern("[%H:%M:%S %e][%L][Tx%t] %v");
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::off);
    return l;
  }();
  return log.get();
}

void BM_vylog_info(benchmark::State& state) {
  Log_Impl* log = our_logger();
  int i = 0;
  for (auto _ : state) {
    VYLOG_INFO(log, "play %d: frame %d queued, %s", state.thread_index(), ++i, "ok");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_spdlog_info(benchmark::State& state) {
  spdlog::logger* log = spd_logger();
  int i = 0;
  for (auto _ : state) {
    log->info("play {}: frame {} queued, {}", state.thread_index(), ++i, "ok");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_vylog_debug_off(benchmark::State& state) {
  Log_Impl* log = our_logger();
  int i = 0;
  for (auto _ : state) {
    VYLOG_DEBUG(log, "play %d: frame %d queued, %s", state.thread_index(), ++i, "ok");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_spdlog_debug_off(benchmark::State& state) {
  spdlog::logger* log = spd_logger();
  int i = 0;
  for (auto _ : state) {
    log->debug("play {}: frame {} queued, {}", state.thread_index(), ++i, "ok");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_vylog_info)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_spdlog_info)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_vylog_debug_off)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_spdlog_debug_off)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::CpuRatioReporter reporter({
      {"level on, 1 thread", "BM_spdlog_info/real_time/threads:1", "BM_vylog_info/real_time/threads:1"},
      {"level off, 1 thread", "BM_spdlog_debug_off/real_time/threads:1", "BM_vylog_debug_off/real_time/threads:1"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return 0;
}
