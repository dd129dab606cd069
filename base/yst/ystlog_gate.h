// The log console's door: clients that have still to give the password wait here, each
// read on its own, so that nobody who guesses (or types slowly) holds up the console or a
// maintainer who has the password.
//
// Threads: used by the console thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ystlog {

class PasswordGate {
 public:
  inline static constexpr int kPasswordLen = 8;

  struct Limits {
    // Clients waiting at once; a new one takes the place of the one that has waited
    // longest for its password.
    int maxWaiting = 16;
    // All 8 bytes come within this time of the greeting, or the client goes without a word.
    uint32_t passwordMs = 3000;
    // A wrong password is answered, then the client is held this long before it is closed:
    // one guess per client and second, and at most maxWaiting guesses a second in all.
    uint32_t refusedHoldMs = 1000;
  };

  // `check` judges 8 bytes; `greeting` is the text a new client gets, given its socket.
  PasswordGate(std::function<bool(const char*)> check, std::function<std::string(int)> greeting);
  PasswordGate(std::function<bool(const char*)> check, std::function<std::string(int)> greeting, Limits limits);
  ~PasswordGate();
  PasswordGate(const PasswordGate&) = delete;
  PasswordGate& operator=(const PasswordGate&) = delete;

  // Waits up to timeoutMs for the listener or a waiting client, takes new clients, reads
  // what they sent and ends those whose time is up. Returns the socket of a client whose
  // password was right (the caller owns it; it has sent nothing beyond the password that
  // was read), or -1.
  int step(int listenSock, int timeoutMs);
  // Closes every waiting client.
  void close_all();
  size_t waiting() const { return clients_.size(); }

 private:
  struct Waiting {
    int sock = -1;
    uint32_t since = 0;  // tick of its greeting, or of its refusal once refused
    bool refused = false;
    int got = 0;
    char bytes[kPasswordLen] = {};
  };

  void accept_new(int listenSock, uint32_t now);
  // Reads what a client sent: -1 to drop it, 1 when its password was right, 0 otherwise.
  int read(Waiting& w, uint32_t now);
  void drop(size_t index);

  std::function<bool(const char*)> check_;
  std::function<std::string(int)> greeting_;
  Limits limits_;
  std::vector<Waiting> clients_;  // oldest first
};

}  // namespace ystlog
