// The steps of one piece of work that several threads steer (a play, a download), run one
// at a time without any thread waiting for another's step: a step asked while another
// thread is at one is left to that thread, which runs it as soon as its own step ends. So
// the page stopping or pausing work never waits for the worker thread's reads and writes
// of it, and the worker thread never waits for the page's step either: its turn is
// skipped, and it is woken once the step is done.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace gw {

class Strand {
 public:
  // `on_skipped`: called when a turn skipped for another thread's step can be taken again
  // (that step and those it left behind have run), under no lock of the strand. It must
  // only signal (wake the worker).
  explicit Strand(std::function<void()> on_skipped = {}) : on_skipped_(std::move(on_skipped)) {}
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  // The worker thread's turn: runs `turn` unless another thread is at a step, in which case
  // the turn is skipped (false) and on_skipped follows. Steps other threads asked for
  // meanwhile run right after the turn, on this thread.
  template <class Turn>
  bool take_turn(Turn&& turn) {
    if (!enter(nullptr)) return false;
    std::forward<Turn>(turn)();
    finish();
    return true;
  }
  // Any thread: runs `step` now, or leaves it to the thread at a step. A step left behind
  // must keep what it needs alive; whoever takes a turn or runs a step keeps the strand's
  // owner alive until it returns.
  void run(std::function<void()> step);

 private:
  // Marks the strand busy (true), or queues `step` (a turn when null: noted as skipped)
  // behind the thread at a step (false).
  bool enter(std::function<void()>* step);
  // Runs what other threads left, then lets the strand go.
  void finish();

  // Lock discipline: mutex_ guards busy_, queued_ and turn_skipped_; a leaf, never held
  // while a step runs or on_skipped_ is called.
  std::mutex mutex_;
  bool busy_ = false;  // a thread is at one of the steps
  std::vector<std::function<void()>> queued_;
  bool turn_skipped_ = false;
  const std::function<void()> on_skipped_;
};

}  // namespace gw
