// One watch pass over 20 entries whose programs all run (the /proc scan and 20 look-ups,
// as the guard makes every second with timeout 0), beside `pgrep -x` run once per name,
// the shell-side way to ask the same question, in the same run. BM_SnapshotPerEntry is a
// fresh /proc scan per entry (one process-list snapshot per look-up).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launch.h"
#include "proc_table.h"
#include "utils.h"
#include "wl_svc.h"

extern char** environ;

namespace {

constexpr int kEntries = 20;

// Twenty sleeping copies of sleep(1) named gbench<tag>00..19 in a scratch directory,
// listed in its settings.xml, for the whole run.
class Programs {
 public:
  Programs() {
    char tmpl[] = "/tmp/guard_bench_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string tag = dir_.substr(dir_.size() - 4);
    std::string xml = "<Settings killAllProgramWhenQuit=\"0\">\n";
    for (int i = 0; i < kEntries; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "gb%s%02d", tag.c_str(), i);
      names_.push_back(name);
      const std::string path = dir_ + "/" + name;
      std::filesystem::copy_file("/bin/sleep", path);
      pid_t pid = 0;
      if (guard::spawn_program(path, {path, "100000"}, dir_, true, pid) == 0) pids_.push_back(pid);
      xml += "  <Exe path=\"" + std::string(name) + "\" arg=\"100000\" timeout=\"0\" silence=\"1\"/>\n";
    }
    std::ofstream(dir_ + "/settings.xml") << xml << "</Settings>\n";
    ::usleep(200000);  // let every copy exec
  }
  ~Programs() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  const std::vector<std::string>& names() const { return names_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> names_;
  std::vector<pid_t> pids_;
};

Programs& programs() {
  static Programs p;
  return p;
}

void BM_WatchPass20(benchmark::State& state) {
  Programs& p = programs();
  std::int64_t now = 1000;
  WL_Svc svc(p.dir(), [&now] { return now; });
  svc.load();
  for (auto _ : state) {
    ++now;  // every entry is due, as with timeout 0 once a second
    svc.watch_pass();
  }
  if (svc.children().size() != 0) state.SkipWithError("the pass started a program: a look-up failed");
  guard::ProcTable t = guard::ProcTable::snapshot();
  state.counters["processes"] = static_cast<double>(t.processes().size());
}

void BM_SnapshotPerEntry20(benchmark::State& state) {
  Programs& p = programs();
  for (auto _ : state) {
    for (const std::string& name : p.names()) benchmark::DoNotOptimize(Utils::findProcessId(name));
  }
}

// pgrep -x NAME for each name, output to /dev/null, waited for.
void BM_Pgrep20(benchmark::State& state) {
  Programs& p = programs();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    for (const std::string& name : p.names()) {
      char* argv[] = {const_cast<char*>("pgrep"), const_cast<char*>("-x"), const_cast<char*>(name.c_str()), nullptr};
      pid_t pid = 0;
      if (posix_spawnp(&pid, "pgrep", &fa, nullptr, argv, environ) != 0) {
        state.SkipWithError("pgrep cannot start");
        break;
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("pgrep found nothing");
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

BENCHMARK(BM_WatchPass20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotPerEntry20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pgrep20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
