// The system calls a piece of code makes, counted by the kernel's own filter: in a child
// process (a filter cannot be taken back, and a child has one thread, so nothing else of the
// test is caught), `warm` runs first unwatched (what a first call sets up once), then every
// system call that `body` makes is turned by a seccomp filter into a SIGSYS whose handler
// notes its number and fails it with ENOSYS. Only the signal return and the child's exit
// pass. Linux on x86-64 only; elsewhere, or when the filter cannot be set, the answer is
// nullopt.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <vector>

namespace testsupport {

namespace detail {

struct SyscallNotes {
  std::atomic<int> count{0};
  long numbers[64] = {};
  int filtered = 0;  // 1 once the child's filter is in place
};

inline SyscallNotes*& syscall_notes() {
  static SyscallNotes* notes = nullptr;
  return notes;
}

inline void on_sigsys(int, siginfo_t* info, void* context) {
  SyscallNotes* notes = syscall_notes();
  const int at = notes->count.fetch_add(1);
  if (at < 64) notes->numbers[at] = info->si_syscall;
#if defined(__x86_64__)
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#else
  (void)context;
#endif
}

}  // namespace detail

// The numbers of the system calls `body` made (the first 64 of them; the size of the
// answer is the count only up to 64).
template <class Warm, class Body>
std::optional<std::vector<long>> syscalls_made(Warm warm, Body body) {
#if !defined(__x86_64__)
  (void)warm;
  (void)body;
  return std::nullopt;
#else
  void* shared = ::mmap(nullptr, sizeof(detail::SyscallNotes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return std::nullopt;
  auto* notes = new (shared) detail::SyscallNotes;
  std::fflush(nullptr);  // nothing buffered before the fork is written twice, or by the child
  const pid_t child = ::fork();
  if (child < 0) {
    ::munmap(shared, sizeof *notes);
    return std::nullopt;
  }
  if (child == 0) {
    detail::syscall_notes() = notes;
    struct sigaction sa {};
    sa.sa_sigaction = detail::on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGSYS, &sa, nullptr) != 0) ::_exit(1);
    warm();
    const unsigned passed[] = {__NR_rt_sigreturn, __NR_exit_group, __NR_exit};
    constexpr unsigned kPassed = sizeof passed / sizeof passed[0];
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (unsigned i = 0; i < kPassed; ++i)
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, passed[i], static_cast<unsigned char>(kPassed - i), 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(1);
    notes->filtered = 1;
    body();
    // The system call itself: a sanitizer's _exit would first look for leaks, with calls
    // of its own that the filter turns away.
    ::syscall(SYS_exit_group, 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::optional<std::vector<long>> made;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && notes->filtered == 1) {
    const int n = notes->count.load();
    made.emplace(notes->numbers, notes->numbers + (n < 64 ? n : 64));
  }
  ::munmap(shared, sizeof *notes);
  return made;
#endif
}

}  // namespace testsupport
