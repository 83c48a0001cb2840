// Slows down password guessing: failed logins are counted per client
// address, and an address with too many of them is locked for a time that
// doubles with every further failure. A success forgets the address.
// Thread-safe (one mutex, never held across the password check).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <tl/expected.hpp>

namespace lumio::auth {

struct LoginLimits {
  int free_failures = 5;                       // failures before the first lock
  std::chrono::seconds first_lock{1};          // the lock after free_failures
  std::chrono::seconds max_lock{300};          // doubling stops here
  std::chrono::seconds forget_after{30 * 60};  // an address quiet this long starts afresh
  std::size_t max_addresses = 10000;           // table cap; the longest-quiet entries give way
};

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  using Limits = LoginLimits;

  // One admitted login attempt. It holds a slot of its address until it is
  // settled: succeeded(), failed(), or destroyed unsettled (a request that
  // ended before the password was checked), which counts as neither.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    // The right password: the address's failures are forgotten.
    void succeeded();
    // A wrong password. Returns the lock it starts, zero when none.
    std::chrono::seconds failed();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    LoginThrottle* owner_;
    std::string address_;
  };

  explicit LoginThrottle(Limits limits = Limits{}, Clock clock = std::chrono::steady_clock::now);

  // An attempt from the address, or the whole seconds (at least 1) to wait
  // before the next one is admitted. While an address is near or past its
  // free failures only one of its attempts runs at a time, so parallel
  // requests cannot slip past the count.
  tl::expected<Attempt, std::chrono::seconds> admit(const std::string& address);

  // How many addresses are remembered (for tests of the cap).
  std::size_t size() const;

 private:
  struct Entry {
    int failures = 0;
    int in_flight = 0;
    std::chrono::steady_clock::time_point locked_until{};
    std::chrono::steady_clock::time_point last_seen{};
  };
  using Time = std::chrono::steady_clock::time_point;

  bool forgettable(const Entry& e, Time now) const;
  // Makes room for one more address; false when every entry is busy.
  bool make_room(Time now);
  void settle(const std::string& address, int outcome, std::chrono::seconds* lock);

  Limits limits_;
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace lumio::auth
