// Starting a program: its own session, a clean signal state, only the standard streams
// open, the working directory in the child only; failures; SIGKILL with a bounded wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "guard_fixture.h"
#include "launch.h"
#include "proc_table.h"

namespace {

using guard_test::kHangGuard;
using guard_test::ScratchDir;
using guard_test::wait_for;

// The probe writes a .tmp file and renames it, so once this path exists its JSON is complete.
std::string probe_file(const ScratchDir& out, pid_t pid) { return out / ("probe-" + std::to_string(pid) + ".json"); }

class GuardLaunch : public ::testing::Test {
 protected:
  // Overwriting the variable before each test means every probe spawned here inherits it and
  // reports into this test's own out_ directory.
  void SetUp() override { ::setenv("GUARD_PROBE_DIR", out_.path().c_str(), 1); }
  void TearDown() override {
    ::unsetenv("GUARD_PROBE_DIR");
    // Every recorded child is killed and then reaped, including one already ended as a zombie, so
    // no test leaves processes behind.
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Starts the probe copy `name` in `dir` and reads what it reports.
  rapidjson::Document run_probe(const std::string& name, const std::string& dir, bool silence) {
    const std::string path = progs_.program(GUARD_PROBE, name);
    pid_t pid = 0;
    // "a b" is passed as one argument to show that spawn_program hands argv over without splitting
    // it at blanks.
    EXPECT_EQ(guard::spawn_program(path, {path, "a b"}, dir, silence, pid), 0);
    pids_.push_back(pid);
    rapidjson::Document doc;
    const std::string file = probe_file(out_, pid);
    // wait_for polls, because the child runs independently and the report appears only after it
    // has started and written.
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(file); })) << file;
    doc.Parse(guard_test::read_text(file).c_str());
    EXPECT_FALSE(doc.HasParseError());
    return doc;
  }

  ScratchDir out_;
  ScratchDir progs_;
  std::vector<pid_t> pids_;
};

// The test process changes its own signal state and descriptors before the spawn and restores them
// right after, so only the child can show whether they were inherited.
TEST_F(GuardLaunch, TheChildStartsClean) {
  // What the guard's own process carries must not reach the program: a blocked and an
  // ignored signal, a handler, and a descriptor without close-on-exec.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  struct sigaction old_hup {};
  sigaction(SIGUSR1, &ign, &old_usr1);
  sigaction(SIGHUP, &ign, &old_hup);
  // 0, 1 and 2 are already open, so the new descriptor is at least 3 and would show as a fourth
  // entry in the probe's list if it leaked.
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);

  ScratchDir work;
  rapidjson::Document d = run_probe("probe", work.path(), false);

  ::close(leaked);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory is applied only in the child, not by a chdir in the test process.
  EXPECT_NE(work.path(), cwd);  // the test's own directory never moved

  ASSERT_TRUE(d.IsObject());
  // A process whose session id equals its pid leads a session of its own.
  EXPECT_EQ(d["sid"].GetInt(), d["pid"].GetInt());  // a session of its own
  EXPECT_EQ(d["blocked"].GetInt(), 0);
  EXPECT_EQ(d["not_default"].GetInt(), 0);
  EXPECT_STREQ(d["cwd"].GetString(), work.path().c_str());
  ASSERT_EQ(d["argv"].Size(), 2u);
  EXPECT_STREQ(d["argv"][1].GetString(), "a b");
  std::vector<std::string> fds;
  for (auto& m : d["fds"].GetObject()) fds.emplace_back(m.name.GetString());
  // The probe leaves its own /proc/self/fd directory descriptor out of the list, so exactly three
  // names mean nothing beyond the standard streams was inherited.
  EXPECT_EQ(fds.size(), 3u) << "only 0, 1 and 2 stay open";
  for (const char* fd : {"0", "1", "2"}) EXPECT_TRUE(d["fds"].HasMember(fd)) << fd;
}

TEST_F(GuardLaunch, SilenceSendsTheStandardStreamsToDevNull) {
  rapidjson::Document d = run_probe("probe", "/", true);
  ASSERT_TRUE(d.IsObject());
  for (const char* fd : {"0", "1", "2"}) EXPECT_STREQ(d["fds"][fd].GetString(), "/dev/null") << fd;
  EXPECT_EQ(d["fds"].MemberCount(), 3u);
}

TEST_F(GuardLaunch, FailuresAreReported) {
  pid_t pid = 0;
  // The absent file gives ENOENT, a 0644 file gives EACCES, and a missing working directory also
  // gives ENOENT, returned from the child's failed setup.
  EXPECT_EQ(guard::spawn_program(out_ / "absent", {"absent"}, "/", true, pid), ENOENT);
  const std::string not_exec = out_.write("data.txt", "text", 0644);
  EXPECT_EQ(guard::spawn_program(not_exec, {not_exec}, "/", true, pid), EACCES);
  const std::string prog = progs_.program("/bin/true", "quick");
  EXPECT_EQ(guard::spawn_program(prog, {prog}, out_ / "no-such-dir", true, pid), ENOENT);
}

TEST_F(GuardLaunch, KillEndsAChildAndReapsIt) {
  const std::string path = progs_.program("/bin/sleep", "napper");
  guard::Children children;
  pid_t pid = 0;
  ASSERT_EQ(guard::spawn_program(path, {path, "30"}, "/", true, pid), 0);
  children.add(pid);
  // The sleeper has not ended yet, so reap must keep it in the set.
  children.reap();
  EXPECT_TRUE(children.contains(pid));  // still running
  EXPECT_TRUE(children.kill(pid, kHangGuard));
  EXPECT_FALSE(children.contains(pid));
  errno = 0;
  // ECHILD shows that kill already collected the exit status.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
  // Once a pid has left the set, kill refuses it and returns false.
  EXPECT_FALSE(children.kill(pid, std::chrono::milliseconds(10)));  // not ours any more
}

TEST_F(GuardLaunch, KillAsksWhetherThePinnedProcessIsStillMeant) {
  const std::string path = progs_.program("/bin/sleep", "napper");
  pid_t pid = 0;
  ASSERT_EQ(guard::spawn_program(path, {path, "30"}, "/", true, pid), 0);
  pids_.push_back(pid);
  pid_t asked = 0;
  // The callback receives the pid and answers whether it is still meant; false means nothing is
  // signalled, so the sleeper keeps running.
  EXPECT_FALSE(guard::kill_and_wait(pid, std::chrono::milliseconds(200), [&](pid_t p) {
    asked = p;
    return false;
  }));
  EXPECT_EQ(asked, pid);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "a process no longer meant is left alone";
  // kill_and_wait leaves the child unreaped, so it stays a zombie; TearDown reaps it through
  // pids_.
  EXPECT_TRUE(guard::kill_and_wait(pid, kHangGuard, [](pid_t) { return true; }));
  guard::ProcInfo p;
  EXPECT_TRUE(guard::read_proc(pid, p) && p.state == 'Z');  // ended; its parent reaps it
}

}  // namespace
