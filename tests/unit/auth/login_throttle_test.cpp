#include "auth/login_throttle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace lumio;
using namespace std::chrono_literals;
using auth::LoginThrottle;

namespace {

class Throttle : public ::testing::Test {
 protected:
  LoginThrottle make(LoginThrottle::Limits limits = {}) {
    return LoginThrottle(limits, [this] { return now_; });
  }
  // One attempt settled as a failure; the wait when it was not admitted.
  static std::optional<std::chrono::seconds> fail_once(LoginThrottle& t, const std::string& address) {
    auto attempt = t.admit(address);
    if (!attempt) return attempt.error();
    attempt->failed();
    return std::nullopt;
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1h);
};

TEST_F(Throttle, LocksDoubleFromTheFirstLockUpToTheLongest) {
  auto t = make();
  for (int i = 0; i < 4; ++i) {
    auto attempt = t.admit("a");
    ASSERT_TRUE(attempt) << i;
    EXPECT_EQ(attempt->failed(), 0s) << i;
  }
  const std::chrono::seconds want[] = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s};
  for (auto lock : want) {
    auto attempt = t.admit("a");
    ASSERT_TRUE(attempt) << lock.count();
    EXPECT_EQ(attempt->failed(), lock);
    auto refused = t.admit("a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), lock);
    now_ += lock - 1ms;
    ASSERT_FALSE(t.admit("a"));
    EXPECT_EQ(t.admit("a").error(), 1s);  // the remainder, rounded up
    now_ += 1ms;
  }
  EXPECT_TRUE(t.admit("b"));  // other addresses never wait
}

TEST_F(Throttle, SuccessForgetsTheAddress) {
  auto t = make();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(fail_once(t, "a"));
  now_ += 1s;
  auto right = t.admit("a");
  ASSERT_TRUE(right);
  right->succeeded();
  EXPECT_EQ(t.size(), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fail_once(t, "a"));
  auto fifth = t.admit("a");
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->failed(), 1s);  // the first lock again, not a doubled one
}

TEST_F(Throttle, QuietAddressesStartAfresh) {
  auto t = make();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(fail_once(t, "a"));
  now_ += 30min;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fail_once(t, "a"));
  auto attempt = t.admit("a");
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->failed(), 1s);
}

TEST_F(Throttle, ParallelAttemptsCannotOutrunTheCount) {
  auto t = make();
  // Five at once may all fail before any lock: a sixth waits.
  std::vector<LoginThrottle::Attempt> running;
  for (int i = 0; i < 5; ++i) {
    auto attempt = t.admit("a");
    ASSERT_TRUE(attempt) << i;
    running.push_back(std::move(*attempt));
  }
  auto sixth = t.admit("a");
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), 1s);
  for (auto& attempt : running) attempt.failed();
  EXPECT_FALSE(t.admit("a"));  // locked

  // Past the lock, one attempt at a time: its failure locks again.
  now_ += 1s;
  auto one = t.admit("a");
  ASSERT_TRUE(one);
  EXPECT_FALSE(t.admit("a"));
  EXPECT_EQ(one->failed(), 2s);
}

TEST_F(Throttle, UnsettledAttemptsCountAsNeither) {
  auto t = make();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(fail_once(t, "a"));
  { auto abandoned = t.admit("a"); }  // e.g. the token could not be signed
  { auto abandoned = t.admit("b"); }
  EXPECT_EQ(t.size(), 1u);  // "b" left nothing behind
  auto fifth = t.admit("a");
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->failed(), 1s);

  // A moved-from attempt settles nothing twice.
  now_ += 1s;
  auto first = t.admit("a");
  ASSERT_TRUE(first);
  LoginThrottle::Attempt moved(std::move(*first));
  first->failed();
  EXPECT_FALSE(t.admit("a"));  // still in flight through `moved`
  EXPECT_EQ(moved.failed(), 2s);
}

TEST_F(Throttle, TableIsCappedTheLongestQuietGivesWay) {
  auto t = make({.max_addresses = 3});
  for (const char* address : {"a", "b", "c"}) {
    ASSERT_FALSE(fail_once(t, address));
    now_ += 1s;
  }
  ASSERT_FALSE(fail_once(t, "d"));
  EXPECT_EQ(t.size(), 3u);
  // "a" was quiet the longest and gave way: its failure is forgotten, so
  // four more are still free.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(fail_once(t, "a")) << i;
  auto fifth = t.admit("a");
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->failed(), 1s);
  EXPECT_EQ(t.size(), 3u);
}

}  // namespace
