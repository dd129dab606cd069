/*
 * enter() either claims the strand or queues the caller's step. finish() runs the queued steps in
 * batches until none remain, then frees the strand and reports a skipped turn outside the lock.
 */
#include "core/strand.h"

namespace gw {

bool Strand::enter(std::function<void()>* step) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!busy_) {
    busy_ = true;
    return true;
  }
  if (step) {
    queued_.push_back(std::move(*step));
  } else {
    turn_skipped_ = true;
  }
  return false;
}

void Strand::run(std::function<void()> step) {
  if (!enter(&step)) return;
  step();
  finish();
}

void Strand::finish() {
  bool skipped = false;
  for (;;) {
    std::vector<std::function<void()>> steps;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queued_.empty()) {
        busy_ = false;
        skipped = std::exchange(turn_skipped_, false);
        break;
      }
      // The batch is swapped out so its steps run unlocked; any steps they queue are caught on the
      // next loop.
      steps.swap(queued_);
    }
    for (auto& step : steps) step();
  }
  if (skipped && on_skipped_) on_skipped_();
}

}  // namespace gw
