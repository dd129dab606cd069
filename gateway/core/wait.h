// What a worker thread's next pass over one object (a session, a play) waits for, as the
// object tells it after a pass: the worker sleeps until the first of them comes.
#pragma once

namespace gw {

struct Wait {
  enum class Pace {
    Idle,  // no work without an event: the worker's slow tick covers timers (keepalives,
           // time-outs), which have seconds to spare
    Soon,  // progress can only be seen by asking again: the worker's short pass interval
    Now,   // work is waiting: the next pass follows at once
  };
  Pace pace = Pace::Soon;
  // A socket whose readiness for `events` (POLLIN, POLLOUT) brings work; -1 for none.
  int fd = -1;
  short events = 0;
  // Milliseconds until the object has timed work of its own (keepalive, time-outs), as its
  // back end reports it; -1 when it cannot tell, and the worker's slow tick covers it.
  int due_ms = -1;

  static Wait idle() { return Wait{Pace::Idle, -1, 0, -1}; }
  static Wait soon() { return Wait{Pace::Soon, -1, 0, -1}; }
  static Wait now() { return Wait{Pace::Now, -1, 0, -1}; }
  static Wait socket(int fd, short events, int due_ms = -1) { return Wait{Pace::Idle, fd, events, due_ms}; }
};

}  // namespace gw
