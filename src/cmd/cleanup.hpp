// The start-up's clean-ups: registered as each component comes up, run last
// registered first on every way out of the start-up sequence.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace lumio::cmd {

class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;
  ~CleanupStack() { run_all(); }

  void push(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

  // Runs every registered clean-up once, last registered first.
  void run_all() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace lumio::cmd
