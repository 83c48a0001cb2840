/*
 * Turns SIGINT and SIGTERM into a context cancellation made on an ordinary thread, free of the
 * limits on signal handlers. start() blocks both signals before launching loop(), which inherits
 * the block that sigwait needs. stop() wakes that thread, joins it and puts the old mask back.
 */
#include "cmd/signals.hpp"

#include <cerrno>

namespace lumio::cmd {

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::start(Context ctx) {
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  w->ctx_ = std::move(ctx);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, &w->old_mask_); rc != 0)
    return fail(os_error(rc, "pthread_sigmask"));
  w->thread_ = std::thread([raw = w.get(), set] { raw->loop(set); });
  return w;
}

void SignalWatcher::loop(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping_.load()) return;
    if (received_.fetch_add(1) == 0) ctx_.cancel();
  }
}

void SignalWatcher::stop() {
  // Lets the destructor follow an explicit stop(), and covers a failed start(), where no thread
  // exists.
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // A signal aimed at the waiting thread alone wakes its sigwait; it sees
  // stopping_ and ends.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

SignalWatcher::~SignalWatcher() { stop(); }

}  // namespace lumio::cmd
