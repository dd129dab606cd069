#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cwchar>

#include "log_impl.h"

namespace vylog {

std::string format_text(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  }
  va_end(ap);
  return out;
}

bool to_wide(const char* text, std::wstring& out) {
  std::mbstate_t st{};
  const char* src = text;
  std::size_t n = std::mbsrtowcs(nullptr, &src, 0, &st);
  if (n == static_cast<std::size_t>(-1)) return false;
  out.assign(n, L'\0');
  st = std::mbstate_t{};
  src = text;
  std::mbsrtowcs(out.data(), &src, n, &st);
  return true;
}

std::string to_narrow(const wchar_t* text) {
  std::mbstate_t st{};
  char mb[MB_LEN_MAX];
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    std::size_t n = std::wcrtomb(mb, *p, &st);
    if (n == static_cast<std::size_t>(-1)) {
      st = std::mbstate_t{};
      out.push_back('?');
    } else {
      out.append(mb, n);
    }
  }
  return out;
}

void apply_locale(const std::string& locale) {
  if (locale.empty() || locale == "skip") return;
  if (locale == "null") {
    std::setlocale(LC_CTYPE, nullptr);
    return;
  }
  // ".ACP" (the system's code page) and "empty" mean the user's own setting; a locale that
  // does not exist here is ignored by setlocale itself.
  if (locale == "empty" || locale == ".ACP") {
    std::setlocale(LC_CTYPE, "");
    return;
  }
  std::setlocale(LC_CTYPE, locale.c_str());
}

namespace {

// Both ids are system calls; they are kept per thread and forgotten in a forked child,
// whose process and thread ids are new.
std::atomic<unsigned>& fork_generation() {
  static std::atomic<unsigned> generation{0};
  return generation;
}

struct Ids {
  unsigned generation = ~0u;
  unsigned tid = 0;
  unsigned pid = 0;
};

const Ids& current_ids() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation().fetch_add(1); });
    return true;
  }();
  (void)registered;
  thread_local Ids ids;
  const unsigned gen = fork_generation().load(std::memory_order_relaxed);
  if (ids.generation != gen) {
    ids.tid = static_cast<unsigned>(syscall(SYS_gettid));
    ids.pid = static_cast<unsigned>(getpid());
    ids.generation = gen;
  }
  return ids;
}

}  // namespace

unsigned thread_id() { return current_ids().tid; }

unsigned process_id() { return current_ids().pid; }

}  // namespace vylog
