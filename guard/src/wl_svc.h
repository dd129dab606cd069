// The guard's service: reads settings.xml and keeps the programs it lists running.
//
// Threads: the host's thread calls start and stop; the watch thread runs run(). The
// entry list and the children are built by start before the watch thread starts and
// touched by stop only after it has been joined, so neither takes a lock.
#pragma once

#include <atomic>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "launch.h"
#include "program_entry.h"
#include "svc.h"

class WL_Svc : public VY_Svc {
 public:
  // Whole seconds of a clock that never goes back.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t monotonic_seconds();

  // `program_dir` holds settings.xml and is where relative program paths start.
  explicit WL_Svc(std::string program_dir, Clock clock = monotonic_seconds);
  ~WL_Svc() override;
  WL_Svc(const WL_Svc&) = delete;
  WL_Svc& operator=(const WL_Svc&) = delete;

  // Reads settings.xml (a missing, refused or malformed file is logged and leaves the list
  // empty) and starts the watch thread. Always 0.
  int start(int argc, char** argv) override;
  // Stops and joins the watch thread, then ends the listed programs when the settings ask
  // for it. Runs once: a second or concurrent call waits for the first and returns 0.
  int stop() override;

  // Reads settings.xml into the list: what start does before it starts the watch thread.
  void load();
  // The watch thread: a pass every 200 ms until stop; the wait ends early on interruption.
  void run();
  // One pass: reap ended children, then check every entry whose interval has passed and
  // start it again when no process of its executable runs.
  void watch_pass();

  const std::vector<guard::ProgramEntry>& entries() const { return entries_; }
  bool kill_all_on_stop() const { return kill_all_; }
  const guard::Children& children() const { return children_; }

 private:
  void stop_once();
  void kill_program(const guard::ProgramEntry& e);

  const std::string dir_;
  const Clock clock_;
  std::atomic<bool> quit_{false};
  bool kill_all_ = false;
  boost::thread_group threads_;
  std::vector<guard::ProgramEntry> entries_;
  guard::Children children_;
  std::once_flag stopped_;
};
