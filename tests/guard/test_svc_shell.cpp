// The service host: its arguments, console mode, and the order of start, quit and stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "svc_shell.h"

namespace {

struct Args {
  explicit Args(std::vector<std::string> a) : texts(std::move(a)) {
    for (std::string& t : texts) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> texts;
  std::vector<char*> ptrs;
};

TEST(GuardShell, ConsoleModeWhereverDashDStands) {
  std::vector<std::string> many(40, "x");
  many[0] = "Wardel";
  many[39] = "-d";  // past the 32 kept texts, still looked for
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"Wardel"}, false},        {{"Wardel", "-d"}, true},  {{"-d"}, true},  // the program name counts too
      {{"Wardel", "-dd"}, false}, {{"Wardel", "-D"}, false}, {many, true},
  };
  for (const auto& [texts, console] : cases) {
    Args a(texts);
    VY_Svc_Shell shell;
    shell.parseArgs(a.argc(), a.argv());
    EXPECT_EQ(shell.console_mode(), console) << texts.size() << " " << texts.back();
    EXPECT_EQ(shell.arg_count(), std::min(a.argc(), VY_Svc_Shell::kMaxArgs));
    EXPECT_EQ(shell.args()[0], a.argv()[0]);
  }
}

// Records what the host calls; asks to quit from inside start, as a signal would.
class ScriptedSvc : public VY_Svc {
 public:
  explicit ScriptedSvc(int start_result, bool quit_on_start = true)
      : start_result_(start_result), quit_on_start_(quit_on_start) {}
  int start(int argc, char** argv) override {
    calls += "start(" + std::to_string(argc) + "," + (argv && argv[0] ? argv[0] : "") + ")";
    if (quit_on_start_) ::raise(SIGTERM);
    return start_result_;
  }
  int stop() override {
    calls += " stop";
    return 0;
  }
  std::string calls;

 private:
  int start_result_;
  bool quit_on_start_;
};

TEST(GuardShell, RunStartsWaitsForTheQuitFlagAndStops) {
  VY_Svc_Shell shell;
  EXPECT_EQ(shell.run(nullptr, 0, nullptr), -1);

  for (const char* mode : {"-d", "service"}) {
    Args a({"Wardel", mode});
    ScriptedSvc svc(0);
    EXPECT_EQ(shell.run(&svc, a.argc(), a.argv()), 0) << mode;
    EXPECT_EQ(svc.calls, "start(2,Wardel) stop") << mode;
  }
  // The handlers stay: a later SIGINT or SIGTERM only sets the flag again.
  ::raise(SIGINT);
  ::raise(SIGTERM);
  EXPECT_TRUE(VY_Svc_Shell::quit_requested());
}

TEST(GuardShell, AFailedStartEndsTheRunWithoutStop) {
  VY_Svc_Shell shell;
  Args console({"Wardel", "-d"});
  ScriptedSvc a(-5, false);
  EXPECT_EQ(shell.run(&a, console.argc(), console.argv()), -1);
  EXPECT_EQ(a.calls, "start(2,Wardel)");
  Args service({"Wardel"});
  ScriptedSvc b(-5, false);
  EXPECT_EQ(shell.run(&b, service.argc(), service.argv()), 0);  // reported as stopped
  EXPECT_EQ(b.calls, "start(1,Wardel)");
}

}  // namespace
