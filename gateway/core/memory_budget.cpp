/*
 * Tracks what each requester is charged and holds against one total. A Charge keeps a shared
 * Account and moves its figure through admit, charge and discharge. Account::take runs
 * shares::admit under admit_mutex_ over charged_by_, then counts the bytes in the account, the
 * budget and the map. An admission that needs room calls reclaim() on the caller's thread, while a
 * charge of running work only tells the reclaimers. reclaim ends the newest work of the largest
 * holder, round after round, until the charges fit the total.
 */
#include "core/memory_budget.h"

#include <algorithm>

namespace gw {

// --- Charge ------------------------------------------------------------------------------

MemoryBudget::Charge& MemoryBudget::Charge::operator=(Charge&& o) noexcept {
  // Without this check a self-move would reset the charge and then keep nothing.
  if (this != &o) {
    // The charge held before is released first, so the account stops counting it.
    reset();
    account_ = std::move(o.account_);
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

bool MemoryBudget::Charge::grow_to(std::size_t bytes) {
  if (!account_) return false;
  if (bytes <= bytes_) return true;
  // Only the difference is asked for: growing a charge of 100 bytes to 150 charges 50 more.
  if (!account_->charge(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

bool MemoryBudget::Charge::admit_to(std::size_t bytes) {
  if (!account_) return false;
  if (bytes <= bytes_) return true;
  if (!account_->admit(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void MemoryBudget::Charge::shrink_to(std::size_t bytes) {
  // An empty charge or a larger figure changes nothing.
  if (!account_ || bytes >= bytes_) return;
  account_->discharge(bytes_ - bytes);
  bytes_ = bytes;
}

void MemoryBudget::Charge::reset() {
  if (account_) account_->discharge(bytes_);
  account_.reset();
  bytes_ = 0;
}

// --- Account -----------------------------------------------------------------------------

bool MemoryBudget::Account::take(std::size_t bytes, bool& evicted) {
  std::lock_guard<std::mutex> lock(budget_.admit_mutex_);
  const shares::Admission room = shares::admit(budget_.charged_by_, requester_, bytes, budget_.total_, budget_.share_);
  if (room.kind == shares::Admission::Refuse) return false;
  // Evict means the total is full and the asker is below an even share: the bytes are charged
  // anyway and the caller must make room.
  evicted = room.kind == shares::Admission::Evict;
  charged_.fetch_add(bytes);
  budget_.charged_.fetch_add(bytes);
  budget_.charged_by_[requester_] += bytes;
  // add() also counts the bytes as held, in the account and in the budget, so what is held
  // includes every charge.
  add(bytes);
  return true;
}

bool MemoryBudget::Account::admit(std::size_t bytes) {
  bool evicted = false;
  if (!take(bytes, evicted)) return false;
  // reclaim runs after take has released admit_mutex_, since it takes that mutex itself and calls
  // the reclaimers.
  if (evicted) budget_.reclaim();
  return true;
}

bool MemoryBudget::Account::charge(std::size_t bytes) {
  bool evicted = false;
  if (!take(bytes, evicted)) return false;
  if (evicted) {
    // Running work may hold its own locks here, so the reclaimers are only asked to reclaim later.
    for (Reclaimer* r : budget_.reclaimers()) r->reclaim_soon();
  }
  return true;
}

void MemoryBudget::Account::discharge(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(budget_.admit_mutex_);
    charged_.fetch_sub(bytes);
    budget_.charged_.fetch_sub(bytes);
    auto it = budget_.charged_by_.find(requester_);
    if (it != budget_.charged_by_.end()) {
      // The min keeps the entry from wrapping below zero; an entry that reaches zero is erased, so
      // largest() and admit() see only holders.
      it->second -= std::min(it->second, bytes);
      if (it->second == 0) budget_.charged_by_.erase(it);
    }
  }
  release(bytes);
}

void MemoryBudget::Account::add(std::size_t bytes) {
  held_.fetch_add(bytes);
  budget_.note_added(bytes);
}

void MemoryBudget::Account::release(std::size_t bytes) {
  held_.fetch_sub(bytes);
  budget_.held_.fetch_sub(bytes);
}

bool MemoryBudget::Account::over() const { return held_.load() > budget_.share_; }

// --- MemoryBudget ------------------------------------------------------------------------

void MemoryBudget::note_added(std::size_t bytes) {
  // fetch_add returns the old value, so adding the bytes gives the new figure.
  const std::size_t now = held_.fetch_add(bytes) + bytes;
  std::size_t peak = peak_.load();
  // On failure compare_exchange_weak reloads peak, and the loop ends once the stored peak is at
  // least now.
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

std::shared_ptr<MemoryBudget::Account> MemoryBudget::account(const std::string& requester) {
  std::lock_guard<std::mutex> lock(accounts_mutex_);
  // Accounts nobody holds any more go as new ones come: the map stays as small as the
  // requesters that hold something.
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    if (it->second.expired() && it->first != requester) {
      it = accounts_.erase(it);
    } else {
      ++it;
    }
  }
  // operator[] makes an empty slot for a new requester; an empty or expired slot is filled below.
  std::weak_ptr<Account>& slot = accounts_[requester];
  std::shared_ptr<Account> account = slot.lock();
  if (!account) {
    account = std::make_shared<Account>(*this, requester);
    slot = account;
  }
  return account;
}

MemoryBudget::Charge MemoryBudget::charge(const std::string& requester, std::size_t bytes) {
  std::shared_ptr<Account> a = account(requester);
  // A refused admission charges nothing and gives an empty Charge, which tests false.
  if (!a->admit(bytes)) return Charge();
  return Charge(std::move(a), bytes);
}

void MemoryBudget::add_reclaimer(Reclaimer& reclaimer) {
  std::lock_guard<std::mutex> lock(reclaimers_mutex_);
  reclaimers_.push_back(&reclaimer);
}

void MemoryBudget::remove_reclaimer(Reclaimer& reclaimer) {
  std::lock_guard<std::mutex> lock(reclaimers_mutex_);
  reclaimers_.erase(std::remove(reclaimers_.begin(), reclaimers_.end(), &reclaimer), reclaimers_.end());
}

std::vector<MemoryBudget::Reclaimer*> MemoryBudget::reclaimers() {
  std::lock_guard<std::mutex> lock(reclaimers_mutex_);
  return reclaimers_;
}

void MemoryBudget::reclaim() {
  // The list is copied once, so reclaimers are called under none of the budget's locks.
  const std::vector<Reclaimer*> keepers = reclaimers();
  std::string ended_of;
  std::size_t ended_at = 0;  // what ended_of was charged before its work was ended
  for (;;) {
    std::string victim;
    {
      std::lock_guard<std::mutex> lock(admit_mutex_);
      if (charged_.load() <= total_) return;
      const std::string* most = shares::largest(charged_by_);
      if (!most) return;
      // Work ended whose charge has not gone (it goes with a holder still running): ending
      // more would not make the room sooner.
      if (*most == ended_of && charged_by_.at(*most) >= ended_at) return;
      victim = *most;
      // Recorded so that the next round can tell whether ending this requester's work has lowered
      // its charge yet.
      ended_at = charged_by_.at(*most);
    }
    // Its newest work of every kind.
    Reclaimer* owner = nullptr;
    std::uint64_t newest = 0;
    for (Reclaimer* r : keepers) {
      // Turns grow with each new piece of work, so the largest turn across all reclaimers marks
      // the newest; 0 means the reclaimer has none.
      if (const std::uint64_t turn = r->newest_work(victim); turn > newest) {
        newest = turn;
        owner = r;
      }
    }
    // Nothing of its own to end (work still being admitted): the charges come back within
    // the total as work goes.
    if (!owner) return;
    // The loop then checks the charges again, since one ended piece may not free enough.
    owner->end_newest_work(victim);
    ended_of = victim;
  }
}

}  // namespace gw
