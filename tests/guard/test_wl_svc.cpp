// The watch service: check intervals, starting and restarting, ending programs at stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "guard_fixture.h"
#include "launch.h"
#include "proc_table.h"
#include "utils.h"
#include "wl_svc.h"

namespace {

using guard_test::ScratchDir;
using guard_test::wait_for;

bool alive(pid_t pid) {
  guard::ProcInfo p;
  return guard::read_proc(pid, p) && p.state != 'Z';
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(GuardWatch, EachEntryIsCheckedWhenItsIntervalHasPassed) {
  ScratchDir dir;
  // Programs that cannot start: every check tries a start, none leaves a process.
  dir.write("settings.xml", R"(<S>
    <Exe path="absent-0" timeout="0"/>
    <Exe path="absent-30" timeout="30"/>
  </S>)");
  std::int64_t now = 5;  // a monotonic clock may be small right after boot
  WL_Svc svc(dir.path(), [&now] { return now; });
  svc.load();
  ASSERT_EQ(svc.entries().size(), 2u);
  auto checked = [&svc](std::size_t i) { return svc.entries()[i].last_check.value_or(-1); };

  svc.watch_pass();  // the first pass checks everything
  EXPECT_EQ(checked(0), 5);
  EXPECT_EQ(checked(1), 5);
  EXPECT_EQ(svc.entries()[0].pid, guard::kNoPid);

  const struct {
    std::int64_t now;
    std::int64_t expect0;
    std::int64_t expect1;
  } steps[] = {
      {5, 5, 5},                  // same second: timeout 0 waits for the next one
      {6, 6, 5},    {35, 35, 5},  // 30 seconds after: not yet (the gap must exceed the timeout)
      {36, 36, 36}, {36, 36, 36}, {66, 66, 36}, {67, 67, 67},
  };
  for (const auto& s : steps) {
    now = s.now;
    svc.watch_pass();
    EXPECT_EQ(checked(0), s.expect0) << "at " << s.now;
    EXPECT_EQ(checked(1), s.expect1) << "at " << s.now;
  }
}

TEST(GuardWatch, StartsWhatIsNotRunningAndAgainWhenItHasEnded) {
  ScratchDir dir;
  const std::string nap = dir.unique("nap");
  const std::string quick = dir.unique("quick");
  dir.program("/bin/sleep", nap);
  dir.program("/bin/true", quick);
  dir.write("settings.xml",
            "<S killAllProgramWhenQuit=\"0\">"
            "<Exe path=\"" +
                nap +
                "\" arg=\"30\" silence=\"1\"/>"
                "<Exe path=\"" +
                nap +
                "\" arg=\"30\" silence=\"1\"/>"
                "<Exe path=\"" +
                quick + "\" silence=\"1\"/></S>");
  std::int64_t now = 100;
  WL_Svc svc(dir.path(), [&now] { return now; });
  svc.load();
  svc.watch_pass();
  const auto& e = svc.entries();
  ASSERT_NE(e[0].pid, guard::kNoPid);
  EXPECT_EQ(e[1].pid, guard::kNoPid) << "one program listed twice starts once";
  ASSERT_NE(e[2].pid, guard::kNoPid);
  const pid_t running = static_cast<pid_t>(e[0].pid);
  const pid_t first_quick = static_cast<pid_t>(e[2].pid);
  EXPECT_TRUE(wait_for([&] {
    guard::ProcInfo p;
    return guard::read_proc(first_quick, p) && p.state == 'Z';
  }));

  now = 101;
  svc.watch_pass();
  EXPECT_EQ(static_cast<pid_t>(e[0].pid), running) << "a running program is left alone";
  EXPECT_EQ(e[1].pid, guard::kNoPid);
  const pid_t second_quick = static_cast<pid_t>(e[2].pid);
  EXPECT_NE(second_quick, first_quick) << "an ended program starts again";
  // The ended one was reaped before the look: no zombie stays behind.
  EXPECT_FALSE(::waitpid(first_quick, nullptr, WNOHANG) == 0);

  svc.stop();
  ::waitpid(second_quick, nullptr,
            0);  // killAllProgramWhenQuit 0: the program outlives the guard's service
  EXPECT_TRUE(alive(running));
  EXPECT_TRUE(svc.entries().empty());
  end(running);
}

TEST(GuardWatch, StopEndsOnlyTheGuardsOwnProgramsWhenAsked) {
  ScratchDir dir;
  ScratchDir other;
  const std::string nap = dir.unique("nap");
  const std::string path = dir.program("/bin/sleep", nap);
  const std::string same_name = other.program("/bin/sleep", nap);
  dir.write("settings.xml", "<S killAllProgramWhenQuit=\"1\"><Exe path=\"" + nap + "\" arg=\"30\" silence=\"1\"/></S>");
  WL_Svc svc(dir.path());
  svc.load();
  svc.watch_pass();
  ASSERT_NE(svc.entries()[0].pid, guard::kNoPid);
  const pid_t child = static_cast<pid_t>(svc.entries()[0].pid);

  // Not the guard's children: the same name elsewhere, and the same file (as a copy left
  // by an earlier guard would be).
  pid_t stranger = 0;
  pid_t earlier = 0;
  ASSERT_EQ(guard::spawn_program(same_name, {same_name, "30"}, "/", true, stranger), 0);
  ASSERT_EQ(guard::spawn_program(path, {path, "30"}, "/", true, earlier), 0);
  ASSERT_TRUE(wait_for([&] {
    guard::ProcInfo a, b;
    return guard::read_proc(stranger, a) && a.comm == nap && guard::read_proc(earlier, b) && b.comm == nap;
  }));

  svc.stop();
  EXPECT_FALSE(alive(child));
  EXPECT_EQ(svc.children().size(), 0u);
  EXPECT_FALSE(alive(earlier)) << "the configured file run as the guard's user";
  EXPECT_TRUE(alive(stranger)) << "a name alone is nobody's licence to kill";
  end(stranger);
  end(earlier);
}

// The guard runs its programs with its own rights: a file that someone else could have
// put there or changed is never started. Beside it, a program that is fine starts.
TEST(GuardWatch, ProgramsOthersCanChangeAreNotStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a program to another user";
  ScratchDir dir;
  const std::string open_file = dir.program("/bin/sleep", dir.unique("openfile"));
  ::chmod(open_file.c_str(), 0757);
  const std::string theirs = dir.program("/bin/sleep", dir.unique("theirs"));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::string sub = dir / "open";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sub.c_str(), 0777), 0);
  const std::string in_open_dir = sub + "/" + dir.unique("inopen");
  guard_test::fs::copy_file("/bin/sleep", in_open_dir);
  ::chmod(in_open_dir.c_str(), 0755);
  const std::string fine = dir.program("/bin/sleep", dir.unique("fine"));
  std::string xml = "<S killAllProgramWhenQuit=\"1\">";
  for (const std::string& p : {open_file, theirs, in_open_dir, fine})
    xml += "<Exe path=\"" + p + "\" arg=\"30\" silence=\"1\"/>";
  dir.write("settings.xml", xml + "</S>");
  WL_Svc svc(dir.path());
  svc.load();
  ASSERT_EQ(svc.entries().size(), 4u);
  svc.watch_pass();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(svc.entries()[i].pid, guard::kNoPid) << svc.entries()[i].path;
    EXPECT_EQ(Utils::findProcessId(svc.entries()[i].path), 0) << svc.entries()[i].path;
  }
  EXPECT_NE(svc.entries()[3].pid, guard::kNoPid);
  svc.stop();
}

TEST(GuardWatch, StopRunsOnceWhoeverCallsIt) {
  ScratchDir dir;
  const std::string nap = dir.unique("nap");
  dir.program("/bin/sleep", nap);
  dir.write("settings.xml", "<S killAllProgramWhenQuit=\"1\"><Exe path=\"" + nap + "\" arg=\"30\" silence=\"1\"/></S>");
  WL_Svc svc(dir.path());
  ASSERT_EQ(svc.start(0, nullptr), 0);
  // The watch thread owns the list while it runs: the test looks at the process list.
  ASSERT_TRUE(wait_for([&] { return Utils::findProcessId(nap) != 0; }));
  std::atomic<int> results{0};
  std::thread a([&] { results += svc.stop() == 0; });
  std::thread b([&] { results += svc.stop() == 0; });
  a.join();
  b.join();
  EXPECT_EQ(results.load(), 2);
  EXPECT_EQ(svc.stop(), 0);
  EXPECT_EQ(svc.children().size(), 0u);
}

}  // namespace
