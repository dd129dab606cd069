// The kind a play or a download gives the requests it queues: which stage of its exchange
// the request is, and the generation of the object's request state it belongs to. A pause,
// a new position or a stop starts a new generation, so that an answer overtaken by one of
// them is recognised and dropped.
#pragma once

#include <cstdint>

namespace gw {

inline int make_request_kind(std::uint32_t generation, int stage) {
  return static_cast<int>(((generation & 0xFFFFFFu) << 4) | (static_cast<unsigned>(stage) & 0xFu));
}
inline int request_stage(int kind) { return kind & 0xF; }
inline bool request_generation_is(int kind, std::uint32_t generation) {
  return ((static_cast<unsigned>(kind) >> 4) & 0xFFFFFFu) == (generation & 0xFFFFFFu);
}

}  // namespace gw
