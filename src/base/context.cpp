#include "base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumio {

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;  // already the earliest of the chain
  std::function<bool()> probe;
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;

  bool cancelled_in_chain() const {
    for (const Node* n = this; n != nullptr; n = n->parent.get()) {
      if (n->cancelled.load(std::memory_order_acquire)) return true;
      if (n->probe && n->probe()) return true;
    }
    return false;
  }
};

Context Context::background() { return Context(std::make_shared<Node>()); }

Context Context::with_timeout(Clock::duration d) const { return with_deadline(Clock::now() + d); }

Context Context::with_deadline(Clock::time_point t) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline && *node_->deadline < t ? *node_->deadline : t;
  return Context(n);
}

Context Context::with_cancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  return Context(n);
}

Context Context::with_probe(std::function<bool()> probe) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->probe = std::move(probe);
  return Context(n);
}

void Context::cancel() const {
  node_->cancelled.store(true, std::memory_order_release);
  std::lock_guard lock(node_->mu);
  node_->cv.notify_all();
}

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  if (node_->cancelled_in_chain()) return Error(ErrorKind::Cancelled, "context canceled");
  if (node_->deadline && Clock::now() >= *node_->deadline)
    return Error(ErrorKind::DeadlineExceeded, "context deadline exceeded");
  return std::nullopt;
}

Error Context::error() const {
  auto e = err();
  return e ? *e : Error(ErrorKind::Cancelled, "context canceled");
}

std::optional<Context::Clock::time_point> Context::deadline() const { return node_->deadline; }

Context::Clock::duration Context::remaining(Clock::duration cap) const {
  if (!node_->deadline) return cap;
  auto left = *node_->deadline - Clock::now();
  if (left < Clock::duration::zero()) return Clock::duration::zero();
  return left < cap ? left : cap;
}

bool Context::wait_for(Clock::duration d) const {
  const auto end = Clock::now() + d;
  // Only this node's own cancel() notifies; parents, deadlines and probes are
  // seen at the next slice.
  constexpr auto slice = std::chrono::milliseconds(50);
  std::unique_lock lock(node_->mu);
  while (true) {
    if (done()) return true;
    auto now = Clock::now();
    if (now >= end) return false;
    auto step = std::min<Clock::duration>(slice, end - now);
    node_->cv.wait_for(lock, step);
  }
}

}  // namespace lumio
