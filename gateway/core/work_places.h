// The places that work of one kind (plays, downloads) holds in the gateway's counts: each
// piece by its session and its requester, and when it was entered, so that a full total
// makes room by the one rule of core/shares.h (the newest piece of the requester holding
// most ends). The play and download managers each keep one, under their own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/shares.h"

namespace gw {

class WorkPlaces {
 public:
  struct Limits {
    std::size_t total;      // pieces of all requesters
    std::size_t requester;  // of one requester (a local program has no share of its own)
    std::size_t session;    // of one session
  };
  explicit WorkPlaces(Limits limits) : limits_(limits) {}

  // Whether a piece of session `token`, of `requester`, would be let in, room that ending
  // others would make included.
  bool has_room(const std::string& token, const std::string& requester) const;
  // Counts piece `id` in: true, or false when refused (its session full, its requester at
  // its share, or the total full and shares::admit making no room; an id counted already).
  // The pieces to end to make room are counted out and named in `ended`, for the caller to
  // end whatever the answer.
  bool enter(const std::string& id, const std::string& token, const std::string& requester,
             std::vector<std::string>& ended);
  // Counts piece `id` out; an id not counted changes nothing.
  void leave(const std::string& id);
  // The id of the newest piece of `requester`, empty when it holds none; `turn` is when it
  // was entered (shares::next_turn), 0 with none.
  std::string newest_of(const std::string& requester, std::uint64_t& turn) const;

 private:
  struct Piece {
    std::string token;
    std::string requester;
    std::uint64_t turn;
  };
  const Limits limits_;
  std::map<std::string, Piece> pieces_;         // by id
  std::map<std::string, std::size_t> session_;  // session token -> its pieces
  shares::Tally requester_;                     // requester -> its pieces
};

}  // namespace gw
