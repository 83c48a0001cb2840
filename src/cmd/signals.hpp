// The interrupt and terminate subscription of the start-up.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"

namespace lumio::cmd {

// Blocks SIGINT and SIGTERM in the calling thread, so every thread it starts
// afterwards (the HTTP server's included) inherits the block, and waits for
// them on a dedicated thread with sigwait: the first one cancels the context,
// later ones are absorbed. Construct it before any other thread exists.
//
// stop() (also run by the destructor) ends the waiting thread and restores
// the calling thread's signal mask: from then on the signals have their
// default effect again. Call stop() from the thread that called start().
class SignalWatcher {
 public:
  static Result<std::unique_ptr<SignalWatcher>> start(Context ctx);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  void stop();
  // How many signals arrived (the first cancelled, the rest were absorbed).
  int received() const { return received_.load(); }

 private:
  SignalWatcher() = default;
  void loop(sigset_t set);

  Context ctx_ = Context::background();
  sigset_t old_mask_{};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
};

}  // namespace lumio::cmd
