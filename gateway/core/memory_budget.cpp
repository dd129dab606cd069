#include "core/memory_budget.h"

namespace gw {

// --- Charge ------------------------------------------------------------------------------

MemoryBudget::Charge& MemoryBudget::Charge::operator=(Charge&& o) noexcept {
  if (this != &o) {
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
  if (!account_->charge(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void MemoryBudget::Charge::shrink_to(std::size_t bytes) {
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

bool MemoryBudget::Account::charge(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(budget_.admit_mutex_);
  const std::size_t mine = charged_.load();
  const std::size_t all = budget_.charged_.load();
  if (bytes > budget_.share_ - std::min(mine, budget_.share_)) return false;
  if (bytes > budget_.total_ - std::min(all, budget_.total_)) return false;
  charged_.fetch_add(bytes);
  budget_.charged_.fetch_add(bytes);
  add(bytes);
  return true;
}

void MemoryBudget::Account::discharge(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(budget_.admit_mutex_);
    charged_.fetch_sub(bytes);
    budget_.charged_.fetch_sub(bytes);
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
  const std::size_t now = held_.fetch_add(bytes) + bytes;
  std::size_t peak = peak_.load();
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
  if (!a->charge(bytes)) return Charge();
  return Charge(std::move(a), bytes);
}

}  // namespace gw
