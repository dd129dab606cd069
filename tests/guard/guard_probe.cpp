// A program for the guard to watch. It writes what it was started with (arguments,
// working directory, session, open descriptors, signal mask and dispositions, whether
// NOTIFY_SOCKET reached it) as one JSON file into $GUARD_PROBE_DIR, then sleeps until
// killed; a copy whose name starts with "quick" ends at once instead.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string open_fds() {
  std::string out = "{";
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return "{}";
  const int own = dirfd(d);
  bool first = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char link[PATH_MAX] = {};
    std::string rel = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(rel.c_str(), link, sizeof link - 1);
    out += (first ? "" : ",") + quoted(e->d_name) + ":" + quoted(n > 0 ? link : "?");
    first = false;
  }
  closedir(d);
  return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("GUARD_PROBE_DIR");
  if (dir != nullptr) {
    std::string json = "{\"pid\":" + std::to_string(getpid()) + ",\"sid\":" + std::to_string(getsid(0));
    char cwd[PATH_MAX] = {};
    json += ",\"cwd\":" + quoted(getcwd(cwd, sizeof cwd) ? cwd : "?");
    json += ",\"argv\":[";
    for (int i = 0; i < argc; ++i) json += (i ? "," : "") + quoted(argv[i]);
    json += "],\"fds\":" + open_fds();
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    int blocked = 0;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&mask, sig) == 1) ++blocked;
    // Signals a parent may have caught or ignored (the sanitizer's own SIGSEGV and SIGBUS
    // handlers are the probe's, not inherited).
    int handled = 0;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD}) {
      struct sigaction sa;
      if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL) ++handled;
    }
    json += ",\"blocked\":" + std::to_string(blocked) + ",\"not_default\":" + std::to_string(handled);
    json += std::string(",\"notify\":") + (std::getenv("NOTIFY_SOCKET") ? "true" : "false") + "}\n";
    const std::string base = std::string(dir) + "/probe-" + std::to_string(getpid());
    const std::string tmp = base + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f != nullptr) {
      std::fputs(json.c_str(), f);
      std::fclose(f);
      std::rename(tmp.c_str(), (base + ".json").c_str());
    }
  }
  const char* name = std::strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  if (std::strncmp(name, "quick", 5) == 0) return 0;
  for (;;) pause();
}
