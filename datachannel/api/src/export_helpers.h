// What the export files share: the handle to channel conversions, the library and
// generation check around a call, text limits and the wait of the blocking create forms.
#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>

#include "library.h"
#include "wbt/wbt.h"
#include "wbtchannel/channel.h"

namespace wbt::exports {

inline Channel* channel_of(hWBT h) { return reinterpret_cast<Channel*>(h); }
inline hWBT handle_of(Channel* c) { return reinterpret_cast<hWBT>(c); }

// Runs op on the channel under its lock: -13 when the library is not started or the
// channel was made before the last clean-up.
template <class Op>
int with_channel(hWBT h, int null_result, Op op) {
  if (!wbt::lib::started()) return kErrNotStarted;
  if (!h) return null_result;
  Channel* ch = channel_of(h);
  std::lock_guard<std::recursive_mutex> hold(ch->lock);
  if (ch->generation != wbt::lib::generation()) return kErrNotStarted;
  return op(*ch);
}

inline bool text_under(const char* s, std::size_t limit) { return s && std::strlen(s) < limit; }

// The checks every create form starts with: -13 before start-up, -2 without `out`; `*out`
// is cleared once they pass.
inline int start_create(hWBT* out) {
  if (!wbt::lib::started()) return kErrNotStarted;
  if (!out) return kErrBadArg;
  *out = nullptr;
  return 0;
}

// A new channel's handle, stamped with the library's generation so that every call after
// the next clean-up refuses it.
inline hWBT publish(Channel* c) {
  c->generation = wbt::lib::generation();
  return handle_of(c);
}

// Polls the connect status every 2 ms until the data phase or a failure (which closes the
// channel and is returned).
int wait_connected(hWBT h, hWBT* out);

// A blocking create form: the same checks, the non-blocking form `create(&h)` (any failure
// of it is -3), then the wait for the data phase.
template <class Create>
int create_blocking(hWBT* out, Create create) {
  if (const int r = start_create(out); r != 0) return r;
  hWBT h = nullptr;
  if (create(&h) != 0) return kErrNullHandle;
  return wait_connected(h, out);
}

}  // namespace wbt::exports
