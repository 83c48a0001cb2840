// Connection pool, connection set-up, the one-exchange command runner with
// its retry, and pipelines.
#include "redis/client.hpp"

#include <algorithm>
#include <random>
#include <thread>

#include "base/text.hpp"
#include "redis/conn.hpp"
#include "redis/log.hpp"

namespace lumio::redis {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Replies = std::vector<Result<Value>>;

// How often a caller waiting for a free connection re-checks its Context.
constexpr auto kPoolSlice = 20ms;

bool is_one_of(const std::string& name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return text::iequals_ascii(name, n); });
}

// Commands after which a connection no longer answers like a fresh one on
// the configured database: it must not be handed to the next caller.
bool changes_connection(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& name = args[0];
  if (is_one_of(name, {"SELECT",       "HELLO",        "AUTH",      "RESET",      "MULTI",      "EXEC",
                       "DISCARD",      "WATCH",        "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE",
                       "PUNSUBSCRIBE", "SUNSUBSCRIBE", "MONITOR",   "SYNC",       "PSYNC",      "REPLCONF",
                       "QUIT",         "READONLY",     "READWRITE", "ASKING",     "SWAPDB"}))
    return true;
  return text::iequals_ascii(name, "CLIENT") && args.size() > 1 &&
         is_one_of(args[1], {"REPLY", "TRACKING", "CACHING", "NO-EVICT", "NO-TOUCH", "SETNAME", "SETINFO"});
}

// Under RESP3 the answer to these is itself a push; other pushes are
// out-of-band messages to pass over.
bool answers_with_push(const std::vector<std::string>& args) {
  return !args.empty() &&
         is_one_of(args[0], {"SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE"});
}

// Worth another attempt on a fresh connection: the command provably never
// reached the server (no byte of it was handed to the socket, or there was
// no connection to send it on), and not by a time-out or an ended Context.
// A command that may have run, even one whose connection the server closed
// right after running it, is never sent again.
// A refused TLS handshake would be refused again: trying once more only
// spends the caller's time and hides the reason behind a time-out.
bool tls_refusal(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (at->field(tls::kField) != nullptr) return true;
  }
  return false;
}

bool retryable(const Error& e) {
  const Error* io = e.find(ErrorKind::Io);
  return io != nullptr && io->field("timeout") == nullptr && is_not_sent(e) && !e.is(ErrorKind::DeadlineExceeded) &&
         !e.is(ErrorKind::Cancelled) && !tls_refusal(e);
}

Clock::duration backoff(const Options& o, int attempt) {
  auto lo = o.min_retry_backoff;
  auto hi = std::min(o.max_retry_backoff, o.min_retry_backoff * (1 << std::min(attempt - 1, 16)));
  if (hi <= lo) return lo;
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<long long> pick(lo.count(), hi.count());
  return std::chrono::milliseconds(pick(rng));
}

// One write of every command, then one reply per command, all within
// io_timeout per direction. Per-command failures land in the replies; a
// returned error is the connection's.
Result<Replies> exchange(const Context& ctx, Conn& conn, const std::vector<std::vector<std::string>>& cmds,
                         bool transaction, std::chrono::milliseconds io_timeout) {
  static const std::vector<std::string> kMulti{"MULTI"}, kExec{"EXEC"};
  std::string out;
  if (transaction) append_command(out, kMulti);
  for (const auto& c : cmds) append_command(out, c);
  if (transaction) append_command(out, kExec);
  if (auto w = conn.write_all(ctx, out, Clock::now() + io_timeout); !w) return fail(w.error());
  // From here on the server may have the commands: a failure is not "not sent".

  const auto read_deadline = Clock::now() + io_timeout;
  Replies replies;
  replies.reserve(cmds.size());
  if (!transaction) {
    for (const auto& c : cmds) {
      auto v = conn.read_reply(ctx, read_deadline, !answers_with_push(c));
      if (!v) return fail(v.error());
      replies.push_back(to_result(std::move(*v)));
    }
    return replies;
  }

  auto multi = conn.read_reply(ctx, read_deadline, true);
  if (!multi) return fail(multi.error());
  Replies queued;
  queued.reserve(cmds.size());
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    auto v = conn.read_reply(ctx, read_deadline, true);
    if (!v) return fail(v.error());
    queued.push_back(to_result(std::move(*v)));
  }
  auto exec = conn.read_reply(ctx, read_deadline, true);
  if (!exec) return fail(exec.error());
  if (multi->kind() == Kind::Error || exec->kind() == Kind::Error || exec->is_null()) {
    Error whole = multi->kind() == Kind::Error  ? server_error(multi->str())
                  : exec->kind() == Kind::Error ? server_error(exec->str())
                                                : Error(ErrorKind::Server, "redis: transaction failed");
    for (auto& q : queued) replies.push_back(q ? Result<Value>(fail(whole)) : std::move(q));
    return replies;
  }
  if (!exec->is_list() || exec->items().size() != cmds.size())
    return fail(ErrorKind::Protocol, "redis: protocol error: EXEC answered " + describe(*exec));
  for (const Value& v : exec->items()) replies.push_back(to_result(v));
  return replies;
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)) {}

Client::~Client() { close(); }

Status Client::close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  return {};  // sockets close as `idle` goes out of scope, outside the lock
}

PoolStats Client::stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size())};
}

Result<std::unique_ptr<Conn>> Client::acquire(const Context& ctx) {
  const auto give_up = Clock::now() + options_.pool_timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail(ErrorKind::Closed, "redis: client is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (conn->reusable()) return conn;
      // The server closed it while idle (timeout, restart) or sent
      // something unasked for; a new one is cheaper than a failed command.
      log_line("%s: dropping idle connection the server closed", {options_.address});
      conn.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < std::max(options_.pool_size, 1)) {
      ++open_;
      lock.unlock();
      auto conn = open_conn(ctx);
      if (!conn) {
        lock.lock();
        --open_;
        lock.unlock();
        cv_.notify_one();
      }
      return conn;
    }
    if (auto e = ctx.err()) return fail(std::move(*e));
    auto now = Clock::now();
    if (now >= give_up) return fail(Error(ErrorKind::Io, "redis: connection pool timeout").with("timeout", "1"));
    cv_.wait_for(lock, std::min<Clock::duration>({kPoolSlice, give_up - now, ctx.remaining(kPoolSlice)}));
  }
}

void Client::release(std::unique_ptr<Conn> conn, bool reuse) {
  reuse = reuse && conn->reusable();
  {
    std::lock_guard lock(mu_);
    if (reuse && !closed_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  cv_.notify_one();
  // A dropped connection closes here, outside the lock.
}

Result<std::optional<tls::SessionInfo>> Client::tls_session(const Context& ctx) {
  if (options_.tls.mode == tls::Mode::Off) return std::optional<tls::SessionInfo>();
  auto conn = acquire(ctx);
  if (!conn) return fail(conn.error());
  auto info = (*conn)->tls_info();
  release(std::move(*conn), true);
  return info;
}

Result<std::unique_ptr<Conn>> Client::open_conn(const Context& ctx) {
  const auto deadline = Clock::now() + options_.dial_timeout;
  auto conn = options_.unix_socket.empty()
                  ? Conn::dial(ctx, options_.address, deadline, options_.limits)
                  : Conn::dial_unix(ctx, options_.unix_socket, options_.address, deadline, options_.limits);
  if (!conn) {
    log_line("%s: dial failed: %s", {options_.address, conn.error().message()});
    return conn;
  }
  if (options_.tls.mode != tls::Mode::Off) {
    if (auto st = (*conn)->start_tls(ctx, options_.tls, deadline); !st) {
      log_line("%s: TLS failed: %s", {options_.address, st.error().message()});
      return fail(st.error());
    }
  }
  if (auto ok = handshake(ctx, **conn); !ok) return fail(ok.error());
  return conn;
}

Status Client::handshake(const Context& ctx, Conn& conn) {
  auto one = [&](std::vector<std::string> args) -> Result<Value> {
    auto r = exchange(ctx, conn, {std::move(args)}, false, options_.io_timeout);
    if (!r) return fail(r.error());
    return std::move(r->front());
  };
  const std::string user = options_.username.empty() ? "default" : options_.username;
  bool authenticated = false;
  if (options_.protocol >= 3) {
    std::vector<std::string> hello{"HELLO", "3"};
    if (!options_.password.empty()) hello.insert(hello.end(), {"AUTH", user, options_.password});
    auto r = one(std::move(hello));
    if (r) {
      conn.set_protocol(3);
      authenticated = true;
    } else if (!r.error().is(ErrorKind::Server)) {
      return fail(r.error());
    } else {
      // The refusal is not logged: an unknown-command error echoes the
      // arguments, password included.
      log_line("%s: server refused HELLO 3, speaking RESP2", {options_.address});
    }
  }
  if (!authenticated && !options_.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!options_.username.empty()) auth.push_back(options_.username);
    auth.push_back(options_.password);
    if (auto r = one(std::move(auth)); !r) return fail(r.error());
  }
  if (options_.db != 0) {
    if (auto r = one({"SELECT", std::to_string(options_.db)}); !r) return fail(r.error());
  }
  return {};
}

Result<Replies> Client::run(const Context& ctx, const std::vector<std::vector<std::string>>& cmds, bool transaction,
                            Retry retry) {
  const bool keeps_state = std::none_of(cmds.begin(), cmds.end(), [](const auto& c) { return changes_connection(c); });
  const int max_retries = retry == Retry::NotSent ? options_.max_retries : 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0 && ctx.wait_for(backoff(options_, attempt))) return fail(ctx.error());
    auto conn = acquire(ctx);
    // Without a connection nothing was sent.
    Result<Replies> result = conn ? exchange(ctx, **conn, cmds, transaction, options_.io_timeout)
                                  : Result<Replies>(fail(not_sent(std::move(conn.error()))));
    if (conn) {
      if (!result) log_line("%s: closing connection: %s", {options_.address, result.error().message()});
      release(std::move(*conn), result.has_value() && keeps_state);
    }
    if (result || !retryable(result.error()) || attempt >= max_retries) return result;
    log_line("%s: retrying, the command never reached the server: %s", {options_.address, result.error().message()});
  }
}

Result<Value> Client::command(const Context& ctx, std::span<const std::string> args) {
  if (args.empty()) return fail(ErrorKind::Invalid, "redis: empty command");
  auto r = run(ctx, {std::vector<std::string>(args.begin(), args.end())}, false, Retry::NotSent);
  if (!r) return fail(r.error());
  return std::move(r->front());
}

Result<Value> Client::command_once(const Context& ctx, std::span<const std::string> args) {
  if (args.empty()) return fail(ErrorKind::Invalid, "redis: empty command");
  auto r = run(ctx, {std::vector<std::string>(args.begin(), args.end())}, false, Retry::Never);
  if (!r) return fail(r.error());
  return std::move(r->front());
}

Pipeline Client::pipeline() { return Pipeline(*this, false); }
Pipeline Client::tx_pipeline() { return Pipeline(*this, true); }

std::size_t Pipeline::add(std::vector<std::string> args) {
  queued_.push_back(std::move(args));
  return queued_.size() - 1;
}

Status Pipeline::exec(const Context& ctx) {
  auto cmds = std::move(queued_);
  queued_.clear();
  replies_.clear();
  if (cmds.empty()) return {};
  for (const auto& c : cmds) {
    if (c.empty()) {
      replies_.assign(cmds.size(), fail(ErrorKind::Invalid, "redis: empty command"));
      return fail(replies_.front().error());
    }
  }
  auto r = client_->run(ctx, cmds, transaction_, Client::Retry::NotSent);
  if (!r) {
    replies_.assign(cmds.size(), fail(r.error()));
    return fail(r.error());
  }
  replies_ = std::move(*r);
  for (const auto& reply : replies_) {
    if (!reply) return fail(reply.error());
  }
  return {};
}

}  // namespace lumio::redis
