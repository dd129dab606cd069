// Starts the simulated media relay for a test and stops it (SIGTERM) when done.
#pragma once

#include <string>
#include <vector>

namespace wbttest {

class RelayProcess {
 public:
  // Extra arguments after "--port 0"; events go to a file of the test's own temp dir.
  explicit RelayProcess(const std::vector<std::string>& args);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // The relay's events so far, one JSON object per line.
  std::vector<std::string> events() const;
  // Lines of events() containing `needle`.
  int count(const std::string& needle) const;
  // Waits up to ms for a line containing needle.
  bool wait_for(const std::string& needle, int ms) const;
  // Exit status after SIGTERM (0 expected).
  int stop();

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// A fresh directory under TMPDIR for one test.
std::string make_temp_dir();

}  // namespace wbttest
