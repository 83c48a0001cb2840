#include "auth/login_throttle.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace lumio::auth {

namespace {
enum Outcome { kAbandoned, kSucceeded, kFailed };
}  // namespace

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), address_(std::move(other.address_)) {}

LoginThrottle::Attempt::~Attempt() {
  if (owner_ != nullptr) owner_->settle(address_, kAbandoned, nullptr);
}

void LoginThrottle::Attempt::succeeded() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->settle(address_, kSucceeded, nullptr);
}

std::chrono::seconds LoginThrottle::Attempt::failed() {
  std::chrono::seconds lock{0};
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->settle(address_, kFailed, &lock);
  return lock;
}

LoginThrottle::LoginThrottle(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

bool LoginThrottle::forgettable(const Entry& e, Time now) const {
  return e.in_flight == 0 && now >= e.locked_until && now - e.last_seen >= limits_.forget_after;
}

bool LoginThrottle::make_room(Time now) {
  std::erase_if(entries_, [&](const auto& kv) { return forgettable(kv.second, now); });
  if (entries_.size() < limits_.max_addresses) return true;
  // Still full of recent addresses: the one quiet the longest gives way.
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.in_flight > 0) continue;
    if (victim == entries_.end() || it->second.last_seen < victim->second.last_seen) victim = it;
  }
  if (victim == entries_.end()) return false;
  entries_.erase(victim);
  return true;
}

tl::expected<LoginThrottle::Attempt, std::chrono::seconds> LoginThrottle::admit(const std::string& address) {
  std::lock_guard lock(mu_);
  const Time now = clock_();
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= limits_.max_addresses && !make_room(now))
      return tl::unexpected(std::chrono::seconds(1));
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& e = it->second;
  if (forgettable(e, now)) e.failures = 0;
  if (now < e.locked_until)
    return tl::unexpected(std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(e.locked_until - now)));
  // Attempts still running may all fail: admit no more than could fail
  // before the lock, and only one at a time once the next failure locks.
  const int room = std::max(1, limits_.free_failures - e.failures);
  if (e.in_flight >= room) return tl::unexpected(std::chrono::seconds(1));
  ++e.in_flight;
  e.last_seen = now;
  return Attempt(this, address);
}

void LoginThrottle::settle(const std::string& address, int outcome, std::chrono::seconds* lock) {
  std::lock_guard guard(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  const Time now = clock_();
  --e.in_flight;
  e.last_seen = now;
  if (outcome == kSucceeded) {
    e.failures = 0;
    e.locked_until = {};
  } else if (outcome == kFailed) {
    ++e.failures;
    if (e.failures >= limits_.free_failures) {
      const int doublings = std::min(e.failures - limits_.free_failures, 30);
      const auto length = std::min(limits_.max_lock, limits_.first_lock * (std::int64_t{1} << doublings));
      e.locked_until = std::max(e.locked_until, now + length);
      if (lock != nullptr) *lock = length;
    }
  }
  if (e.in_flight == 0 && e.failures == 0) entries_.erase(it);
}

std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace lumio::auth
