/*
 * Counts each piece by session and by requester, and records the turn it entered. enter() loops on
 * shares::admit, and each eviction ends the named requester's newest piece until the new piece is
 * admitted or refused.
 */
#include "core/work_places.h"

namespace gw {

bool WorkPlaces::has_room(const std::string& token, const std::string& requester) const {
  auto it = session_.find(token);
  // The session limit is checked before any shares, so a full session never triggers an eviction.
  if (it != session_.end() && it->second >= limits_.session) return false;
  return shares::admit(requester_.holdings(), requester, 1, limits_.total,
                       shares::share_of(requester, limits_.requester))
             .kind != shares::Admission::Refuse;
}

bool WorkPlaces::enter(const std::string& id, const std::string& token, const std::string& requester,
                       std::vector<std::string>& ended) {
  auto session = session_.find(token);
  if (session != session_.end() && session->second >= limits_.session) return false;
  if (pieces_.count(id) != 0) return false;
  for (;;) {
    const shares::Admission room = shares::admit(requester_.holdings(), requester, 1, limits_.total,
                                                 shares::share_of(requester, limits_.requester));
    if (room.kind == shares::Admission::Refuse) return false;
    if (room.kind == shares::Admission::Admit) break;
    std::uint64_t turn = 0;
    // An empty id means the named requester holds nothing to end, so no room can be made and entry
    // is refused.
    std::string victim = newest_of(room.victim, turn);
    if (victim.empty()) return false;
    // The piece is counted out at once so that the next admit sees the smaller tally.
    leave(victim);
    ended.push_back(std::move(victim));
  }
  ++session_[token];
  requester_.add(requester);
  pieces_[id] = Piece{token, requester, shares::next_turn()};
  return true;
}

void WorkPlaces::leave(const std::string& id) {
  auto piece = pieces_.find(id);
  if (piece == pieces_.end()) return;
  auto session = session_.find(piece->second.token);
  if (session != session_.end() && --session->second == 0) session_.erase(session);
  requester_.remove(piece->second.requester);
  pieces_.erase(piece);
}

std::string WorkPlaces::newest_of(const std::string& requester, std::uint64_t& turn) const {
  const std::string* newest = nullptr;
  turn = 0;
  for (const auto& [id, piece] : pieces_) {
    // The comparison is strictly greater, so a piece with turn 0 is never chosen, and on a tie the
    // first id in map order stays.
    if (piece.requester == requester && piece.turn > turn) {
      newest = &id;
      turn = piece.turn;
    }
  }
  return newest ? *newest : std::string();
}

}  // namespace gw
