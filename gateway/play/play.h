// One media session the page started. This holds the identity, the owning session and
// the buffer pool and ready queue that the HTTP thread drains; the kinds (live and
// recorded video, talk, call) derive from it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "play/play_buffer.h"
#include "session/session.h"

namespace gw {

class Play {
 public:
  enum Kind { kLive = 0, kCall = 1, kTalk = 2, kRecorded = 3 };

  // id() is empty when no identifier could be made; whoever creates the play must then
  // fail instead of entering it anywhere.
  Play(std::shared_ptr<Session> session, int kind);
  virtual ~Play();

  const std::string& id() const { return id_; }
  int kind() const { return kind_; }
  const std::string& session_token() const { return token_; }
  const std::shared_ptr<Session>& session() const { return session_; }

  virtual int open() { return 0; }
  virtual int close();
  // One step of the play on the play thread.
  virtual int check() { return 0; }

  std::unique_ptr<PlayBuffer> get_free_buffer();
  void return_buffer(std::unique_ptr<PlayBuffer> buffer);
  void push_playload_frame(std::unique_ptr<PlayBuffer> buffer);
  // The oldest ready buffer, or null when none is queued.
  std::unique_ptr<PlayBuffer> pop_ready();
  std::size_t free_buffers();
  std::size_t ready_buffers();

 private:
  std::string id_;
  int kind_;
  std::shared_ptr<Session> session_;
  std::string token_;

  // Lock discipline: pool_mutex_ and queue_mutex_ are leaves and never held together.
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<PlayBuffer>> pool_;
  std::mutex queue_mutex_;
  std::deque<std::unique_ptr<PlayBuffer>> ready_;
};

}  // namespace gw
