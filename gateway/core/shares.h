// How much of what a page can make the gateway hold (sessions, plays, downloads) one
// requester may take. Any web page in the user's browser can reach the gateway, so each
// page's origin (and the loads a browser marks without one, see http/requester.h) gets a
// quarter of each total: whatever one hostile page holds, the user's page still finds room.
// A local program (the empty requester) runs as the user and is held to the totals alone.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace gw::shares {

inline constexpr std::size_t kSessions = 256;
inline constexpr std::size_t kRequesterSessions = kSessions / 4;
// Sessions logged in to one platform host (its resolved address, whatever the port).
inline constexpr std::size_t kPlatformSessions = 64;

inline constexpr std::size_t kPlays = 256;
inline constexpr std::size_t kRequesterPlays = kPlays / 4;
inline constexpr std::size_t kSessionPlays = 64;

inline constexpr std::size_t kDownloads = 256;
inline constexpr std::size_t kRequesterDownloads = kDownloads / 4;
inline constexpr std::size_t kSessionDownloads = 64;

// Whether a requester holding `held` may take one more, its share being `share`.
inline bool within_share(const std::string& requester, std::size_t held, std::size_t share) {
  return requester.empty() || held < share;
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

 private:
  std::map<std::string, std::size_t> counts_;
};

}  // namespace gw::shares
