// What this process holds right now, read from /proc: open descriptors and
// threads. Leak tests compare them before and after.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace lumio::testing {

inline int count_entries(const char* dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

struct ProcessUsage {
  int descriptors = 0;
  int threads = 0;
  bool operator==(const ProcessUsage&) const = default;
};

// `foreign` descriptors (a test's own helpers) are left out of the count.
inline ProcessUsage process_usage(int foreign = 0) {
  return {count_entries("/proc/self/fd") - foreign, count_entries("/proc/self/task")};
}

// Waits up to `limit` for the usage to come back down to `baseline`, and
// returns the last reading: whatever a call left behind must be gone by then.
inline ProcessUsage usage_after_settling(const ProcessUsage& baseline, const std::function<int()>& foreign,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ProcessUsage now = process_usage(foreign());
    if ((now.descriptors <= baseline.descriptors && now.threads <= baseline.threads) ||
        std::chrono::steady_clock::now() >= end)
      return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace lumio::testing
