// How much of what a page can make the gateway hold (sessions, plays, downloads, memory) one
// requester may take. Any web page in the user's browser can reach the gateway, so each
// page's origin (and the loads a browser marks without one, see http/requester.h) gets a
// quarter of each total: whatever one hostile page holds, the user's page still finds room.
// A local program (the empty requester) runs as the user and is held to the totals alone.
//
// A quarter each is not enough when one page drives frames of many origins of its own (every
// subdomain is an origin): five of them fill every total. So when a total is full, a
// requester holding less than an even share of it is still let in, and room is made by ending
// the newest work of the requester holding most (admit() below, the one rule for every total).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace gw::shares {

inline constexpr std::size_t kSessions = 256;
inline constexpr std::size_t kRequesterSessions = kSessions / 4;
// Sessions of one requester logged in to one platform host (its resolved address, whatever
// the port).
inline constexpr std::size_t kPlatformSessions = 64;

inline constexpr std::size_t kPlays = 256;
inline constexpr std::size_t kRequesterPlays = kPlays / 4;
inline constexpr std::size_t kSessionPlays = 64;

inline constexpr std::size_t kDownloads = 256;
inline constexpr std::size_t kRequesterDownloads = kDownloads / 4;
inline constexpr std::size_t kSessionDownloads = 64;

// No share of its own: held to the total alone.
inline constexpr std::size_t kNoShare = std::numeric_limits<std::size_t>::max();

// The share of a count that `requester` may hold: `share`, or none for a local program.
inline std::size_t share_of(const std::string& requester, std::size_t share) {
  return requester.empty() ? kNoShare : share;
}

// What each requester holds of one total; a requester holding nothing may be left out.
using Holdings = std::map<std::string, std::size_t>;

// What admission answers to one more piece of work.
struct Admission {
  enum Kind { Admit, Refuse, Evict };
  Kind kind = Refuse;
  // Evict: the requester whose newest work ends to make room.
  std::string victim;
};

// The one rule for every total. `asker` asks for `need` more of a total of `total`, of which
// it may hold `share` (kNoShare: no share of its own):
// - past its share: Refuse;
// - room left in the total: Admit;
// - the total full: an asker holding less than an even share (the total divided by the
//   requesters holding any of it, the asker included) is let in by ending the newest work
//   of the requester holding most (of those holding as much, the first by key): Evict. Not
//   when that one holds no more than the asker would once let in: ending its work would
//   only swap the two round, and they would take turns for ever. Otherwise Refuse.
// An Evict that ends too little (memory: the work ended was smaller than `need`) is asked
// again.
Admission admit(const Holdings& held, const std::string& asker, std::size_t need, std::size_t total, std::size_t share);

// The requester holding most (of those holding as much, the first by key); null when none
// holds anything. Valid while `held` is unchanged.
const std::string* largest(const Holdings& held);

// When a piece of work was entered, whatever its kind (session, play, download): the larger,
// the newer. Any thread.
inline std::uint64_t next_turn() {
  static std::atomic<std::uint64_t> turn{0};
  return ++turn;
}

// What each key (requester, session, platform) holds; a key holding nothing is not kept.
// Not locked: its owner's lock guards it.
class Tally {
 public:
  std::size_t of(const std::string& key) const {
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
  }
  void add(const std::string& key) { ++counts_[key]; }
  void remove(const std::string& key) {
    auto it = counts_.find(key);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }
  const Holdings& holdings() const { return counts_; }

 private:
  Holdings counts_;
};

}  // namespace gw::shares
