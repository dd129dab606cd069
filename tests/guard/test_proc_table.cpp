// Looking programs up in /proc: by exe name with letter case, zombies, deleted files,
// scripts, names longer than comm holds, and processes whose exe link cannot be read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <vector>

#include "guard_fixture.h"
#include "launch.h"
#include "proc_table.h"
#include "utils.h"

namespace {

using guard::ProcTable;
using guard_test::ScratchDir;
using guard_test::wait_for;

// Children started for one test, killed and reaped at its end.
class Started {
 public:
  ~Started() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t run(const std::string& path, std::vector<std::string> args = {"30"}) {
    args.insert(args.begin(), path);
    pid_t pid = 0;
    EXPECT_EQ(guard::spawn_program(path, args, "/", true, pid), 0) << path;
    pids_.push_back(pid);
    return pid;
  }

 private:
  std::vector<pid_t> pids_;
};

// Until the new process has exec'd, /proc shows the spawning parent's image.
bool shows_as(pid_t pid, const std::string& comm) {
  guard::ProcInfo p;
  return guard::read_proc(pid, p) && p.comm == comm;
}

// comm changes early in exec, the arguments a moment later: wait for both.
bool shows_args(pid_t pid, const std::string& comm, const std::string& arg) {
  const std::vector<std::string> args = guard::proc_first_args(pid);
  return shows_as(pid, comm) && std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(GuardProcTable, FindsARunningProgramByItsExactExeName) {
  ScratchDir dir;
  Started started;
  const std::string name = dir.unique("nap");
  const std::string path = dir.program("/bin/sleep", name);
  const std::string long_name = dir.unique("a-very-long-program-");
  const std::string longer = dir.program("/bin/sleep", long_name);
  const pid_t pid = started.run(path);
  const pid_t long_pid = started.run(longer);
  ASSERT_TRUE(wait_for([&] { return shows_as(pid, name) && shows_args(long_pid, "a-very-long-pro", longer); }));

  EXPECT_EQ(Utils::findProcessId(path), pid);
  EXPECT_EQ(Utils::findProcessId("/elsewhere/" + name), pid);  // by name, wherever it lies
  EXPECT_EQ(Utils::findProcessId(name + "\\"), 0);
  EXPECT_EQ(Utils::findProcessId(dir.unique("Nap")), 0);  // letter case counts
  EXPECT_EQ(Utils::findProcessId(name.substr(0, name.size() - 1)), 0);
  EXPECT_EQ(Utils::findProcessId(""), 0);
  EXPECT_EQ(Utils::findProcessId(longer), long_pid);
  // comm's 15 characters alone are no match for a longer name
  EXPECT_EQ(Utils::findProcessId(long_name.substr(0, long_name.size() - 1)), 0);
}

TEST(GuardProcTable, AZombieIsNotRunning) {
  ScratchDir dir;
  const std::string path = dir.program("/bin/true", dir.unique("quick"));
  pid_t pid = 0;
  ASSERT_EQ(guard::spawn_program(path, {path}, "/", true, pid), 0);
  ASSERT_TRUE(wait_for([&] {
    guard::ProcInfo p;
    return guard::read_proc(pid, p) && p.state == 'Z';
  }));
  EXPECT_EQ(Utils::findProcessId(path), 0);
  guard::Children children;
  children.add(pid);
  children.reap();
  EXPECT_EQ(children.size(), 0u);
}

TEST(GuardProcTable, AProgramWhoseFileWasDeletedStillRuns) {
  ScratchDir dir;
  Started started;
  const std::string name = dir.unique("vanish");
  const std::string path = dir.program("/bin/sleep", name);
  const pid_t pid = started.run(path);
  ASSERT_TRUE(wait_for([&] { return shows_as(pid, name); }));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  guard::ProcInfo p;
  ASSERT_TRUE(guard::read_proc(pid, p));
  EXPECT_EQ(p.exe, path);  // without " (deleted)"
  EXPECT_EQ(Utils::findProcessId(path), pid);
}

TEST(GuardProcTable, AScriptCountsByItsOwnName) {
  ScratchDir dir;
  Started started;
  // The shell stays (no exec), so the process's exe is the interpreter.
  const std::string script = "#!/bin/sh\nsleep 30\n";
  const std::string short_name = dir.unique("nap") + ".sh";  // 13 characters: comm holds it
  const std::string long_name = dir.unique("a-long-script-") + ".sh";
  const std::string short_path = dir.write(short_name, script, 0755);
  const std::string long_path = dir.write(long_name, script, 0755);
  const pid_t short_pid = started.run(short_path, {});
  const pid_t long_pid = started.run(long_path, {});
  ASSERT_TRUE(wait_for([&] {
    return shows_as(short_pid, short_name) &&
           shows_args(long_pid, "a-long-script-" + dir.tag().substr(0, 1), long_path);
  }));

  EXPECT_EQ(Utils::findProcessId(short_path), short_pid);
  EXPECT_EQ(Utils::findProcessId(long_path), long_pid);  // comm is cut; argv[1] names it
  EXPECT_EQ(Utils::findProcessId(dir.unique("a-long-script-") + ".py"), 0);
  EXPECT_EQ(Utils::findProcessId(dir.unique("NAP") + ".sh"), 0);
}

// Another user's process may hide its exe link; its comm and argv[0] still name it.
TEST(GuardProcTable, WithoutTheExeLinkCommAndArgv0Count) {
  ScratchDir dir;
  Started started;
  const std::string name = dir.unique("hidden-exe-");
  const std::string path = dir.program("/bin/sleep", name);
  const pid_t pid = started.run(path);
  // comm changes early in exec, the arguments a moment later.
  ASSERT_TRUE(wait_for([&] {
    std::vector<std::string> args = guard::proc_first_args(pid);
    return shows_as(pid, name.substr(0, 15)) && !args.empty() && args[0] == path;
  }));
  guard::ProcInfo p;
  ASSERT_TRUE(guard::read_proc(pid, p));
  p.exe.clear();
  ProcTable table = ProcTable::of({p});
  EXPECT_EQ(table.find(name), pid);  // comm cut, argv[0] whole
  EXPECT_EQ(table.find(name + "X"), 0);

  guard::ProcInfo renamed = p;
  renamed.comm = "worker";  // a program that renamed itself: argv[0] alone names it
  EXPECT_EQ(ProcTable::of({renamed}).find(name), pid);
  guard::ProcInfo short_name = p;
  short_name.comm = "hidden";
  EXPECT_EQ(ProcTable::of({short_name}).find("hidden"), pid);  // comm holds the whole name
}

TEST(GuardProcTable, AProgramJustStartedIsSeenInTheSamePass) {
  ProcTable table = ProcTable::of({});
  EXPECT_EQ(table.find("app"), 0);
  table.add(4242, "/opt/x/app");
  EXPECT_EQ(table.find("app"), 4242);
}

}  // namespace
