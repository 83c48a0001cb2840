// Context: a deadline plus cancellation shared with a parent, handed to every
// call that may wait on the network. Copies are cheap and share state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace lumio {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context background();

  // A child that is done at the earlier of the parent's deadline and now+d.
  Context with_timeout(Clock::duration d) const;
  Context with_deadline(Clock::time_point t) const;
  // A child with its own cancellation; cancelling it leaves the parent alone,
  // cancelling the parent reaches it.
  Context with_cancel() const;
  // A child that is also done when probe() returns true (for example: the
  // HTTP client has gone away). The probe must be cheap and thread-safe.
  Context with_probe(std::function<bool()> probe) const;

  // Cancels this context and every child derived from it. Thread-safe.
  void cancel() const;

  bool done() const;
  // Cancelled or DeadlineExceeded when done, else nothing. A cancellation
  // that happened before the deadline passed wins.
  std::optional<Error> err() const;
  // As err(), but Cancelled when nothing is wrong (for callers that already know).
  Error error() const;

  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (zero when passed), or `cap` when there is
  // no deadline or more time than cap left.
  Clock::duration remaining(Clock::duration cap) const;

  // Blocks up to `d` or until done, checking in short slices. True when done.
  bool wait_for(Clock::duration d) const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace lumio
