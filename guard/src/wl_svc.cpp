#include "wl_svc.h"

#include <time.h>
#include <unistd.h>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>
#include <climits>
#include <cstdlib>
#include <optional>

#include "proc_table.h"
#include "program_trust.h"
#include "settings.h"
#include "utils.h"
#include "vylog/vylog.h"

namespace {

// Longest wait for one killed program to end before stop goes on to the next.
constexpr std::chrono::milliseconds kKillWait{2000};
// Pause between two passes of the watch thread.
constexpr int kPassMs = 200;

// The canonical path the kernel shows as a process's exe for a program started from `path`.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

const char* settings_status_text(guard::SettingsStatus s) {
  switch (s) {
    case guard::SettingsStatus::Ok:
      return "read";
    case guard::SettingsStatus::Missing:
      return "missing";
    case guard::SettingsStatus::Unreadable:
      return "unreadable";
    case guard::SettingsStatus::Refused:
      return "refused";
    case guard::SettingsStatus::Malformed:
      return "malformed";
  }
  return "?";
}

}  // namespace

std::int64_t WL_Svc::monotonic_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

WL_Svc::WL_Svc(std::string program_dir, Clock clock) : dir_(std::move(program_dir)), clock_(std::move(clock)) {}

WL_Svc::~WL_Svc() {
  // The host always stops the service; this only keeps a thread from outliving its object.
  quit_ = true;
  threads_.interrupt_all();
  threads_.join_all();
}

int WL_Svc::start(int /*argc*/, char** /*argv*/) {
  Log_Impl* log = vylog_logger();
  VYLOG_DEBUG(log, "WL_Svc::start.. ");
  VYLOG_INFO(log, "WL_Svc::start Windows Error Reporting values and error mode: not applicable here");
  load();
  quit_ = false;
  threads_.create_thread([this] { run(); });
  return 0;
}

void WL_Svc::load() {
  Log_Impl* log = vylog_logger();
  const std::string file = dir_ + "/settings.xml";
  guard::Settings settings;
  guard::SettingsResult r = guard::read_settings(file, dir_, settings);
  if (r.status != guard::SettingsStatus::Ok) {
    VYLOG_ERROR(log, "WL_Svc::start settings %s, file=%s: %s; no program is watched", settings_status_text(r.status),
                file.c_str(), r.why.c_str());
  }
  for (const std::string& why : settings.skipped)
    VYLOG_ERROR(log, "WL_Svc::start %s, skipped. file=%s", why.c_str(), file.c_str());
  kill_all_ = settings.kill_all;
  entries_ = std::move(settings.entries);
  VYLOG_DEBUG(log, "WL_Svc::start programs=%zu, killAllProgramWhenQuit=%d", entries_.size(), kill_all_ ? 1 : 0);
}

void WL_Svc::run() {
  try {
    while (!quit_) {
      watch_pass();
      boost::this_thread::sleep_for(boost::chrono::milliseconds(kPassMs));
    }
  } catch (const boost::thread_interrupted&) {
    // stop interrupts the wait
  }
}

void WL_Svc::watch_pass() {
  Log_Impl* log = vylog_logger();
  // A program that ended is collected here, or it would stay a zombie and its name would
  // still be in the process list.
  children_.reap();
  const std::int64_t now = clock_();
  // One look at the process list serves every entry checked in this pass.
  std::optional<guard::ProcTable> table;
  for (guard::ProgramEntry& e : entries_) {
    if (quit_) break;
    if (e.last_check && std::llabs(now - *e.last_check) <= e.timeout) continue;
    e.last_check = now;
    if (!table) {
      table = guard::ProcTable::snapshot();
      if (!table->ok()) VYLOG_ERROR(log, "WL_Svc::run cannot read the process list");
    }
    // Without the list nobody knows what runs: starting would only make copies.
    if (!table->ok()) continue;
    if (table->find(Utils::getFileName(e.path)) != 0) continue;

    VYLOG_DEBUG(log, "WL_Svc::run start program.. path=%s, arg=%s", e.path.c_str(), e.arg.c_str());
    std::string why;
    if (!guard::program_trusted(e.path, why)) {
      VYLOG_ERROR(log, "WL_Svc::run start program refused! path=%s: %s", e.path.c_str(), why.c_str());
      continue;
    }
    pid_t pid = 0;
    if (Utils::startProgram(e.path, e.arg, e.silence, pid)) {
      e.pid = static_cast<std::uint32_t>(pid);
      children_.add(pid);
      table->add(pid, e.path);
      VYLOG_DEBUG(log, "WL_Svc::run start program ok. path=%s, arg=%s, pid=%u", e.path.c_str(), e.arg.c_str(), e.pid);
    } else {
      VYLOG_DEBUG(log, "WL_Svc::run start program failed! path=%s, arg=%s", e.path.c_str(), e.arg.c_str());
    }
  }
}

int WL_Svc::stop() {
  std::call_once(stopped_, [this] { stop_once(); });
  return 0;
}

void WL_Svc::stop_once() {
  Log_Impl* log = vylog_logger();
  VYLOG_DEBUG(log, "WL_Svc::stop.. ");
  quit_ = true;
  threads_.interrupt_all();
  threads_.join_all();
  children_.reap();
  for (const guard::ProgramEntry& e : entries_) {
    if (!kill_all_) continue;
    VYLOG_DEBUG(log, "WL_Svc::stop kill program.. path=%s, pid=%u", e.path.c_str(), e.pid);
    kill_program(e);
  }
  entries_.clear();
  children_.reap();
}

void WL_Svc::kill_program(const guard::ProgramEntry& e) {
  Log_Impl* log = vylog_logger();
  auto report = [log](pid_t pid, bool ended) {
    VYLOG_DEBUG(log, "WL_Svc::stop kill pid=%d %s", static_cast<int>(pid), ended ? "ok" : "failed!");
  };
  // The guard's own child: its pid cannot have been reused while it is unreaped.
  pid_t killed = 0;
  const pid_t own = e.pid != guard::kNoPid ? static_cast<pid_t>(e.pid) : 0;
  if (own > 0 && children_.contains(own)) {
    report(own, children_.kill(own, kKillWait));
    killed = own;
  }

  // Copies the guard did not start (an earlier guard's, say) count only when they run
  // this very file as the guard's own user; a name alone may be anybody's program.
  const std::string exe = real_path(e.path);
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();  // a settings file may list the guard itself
  auto meant = [&exe, me](pid_t pid) {
    guard::ProcInfo p;
    uid_t real = 0;
    uid_t eff = 0;
    return guard::read_proc(pid, p) && p.state != 'Z' && p.state != 'X' && p.exe == exe &&
           guard::proc_uids(pid, real, eff) && real == me && eff == me;
  };
  guard::ProcTable table = guard::ProcTable::snapshot();
  for (const guard::ProcInfo& p : table.processes()) {
    if (p.pid == killed || p.pid == self || p.exe != exe || !meant(p.pid)) continue;
    if (children_.contains(p.pid)) {
      report(p.pid, children_.kill(p.pid, kKillWait));
    } else {
      report(p.pid, guard::kill_and_wait(p.pid, kKillWait, meant));
    }
  }
}
