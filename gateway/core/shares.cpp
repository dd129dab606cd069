#include "core/shares.h"

namespace gw::shares {

const std::string* largest(const Holdings& held) {
  const std::string* most = nullptr;
  std::size_t amount = 0;
  for (const auto& [requester, h] : held) {
    // Strictly more: of those holding as much, the first by key stays.
    if (h > amount) {
      most = &requester;
      amount = h;
    }
  }
  return most;
}

Admission admit(const Holdings& held, const std::string& asker, std::size_t need, std::size_t total,
                std::size_t share) {
  std::size_t used = 0, holders = 0, mine = 0;
  for (const auto& [requester, h] : held) {
    used += h;
    if (h > 0) ++holders;
    if (requester == asker) mine = h;
  }
  if (need > share || mine > share - need) return {};
  if (used <= total && need <= total - used) return {Admission::Admit, {}};
  if (mine == 0) ++holders;
  // Below an even share: mine < total / holders, in whole numbers.
  if (mine * holders >= total) return {};
  const std::string* victim = largest(held);
  if (!victim || held.at(*victim) <= mine + need) return {};
  return {Admission::Evict, *victim};
}

}  // namespace gw::shares
