// The Redis client: a small pool of authenticated connections to one server
// and logical database, generic and typed commands, pipelines and MULTI/EXEC
// transactions. Knows nothing of HTTP or of the features built on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "tls/tls.hpp"
#include "base/error.hpp"
#include "redis/replies.hpp"
#include "redis/resp.hpp"
#include "redis/value.hpp"

namespace lumio::redis {

class Conn;
class Pipeline;

struct Options {
  // "host:port", or "[v6]:port" for an IPv6 literal.
  std::string address = "127.0.0.1:6379";
  // When set, every connection goes through this Unix socket (an SSH
  // tunnel's end) instead of dialling address, which still names the server
  // in messages.
  std::string unix_socket;
  // Kept alive as long as the client (the tunnel behind unix_socket).
  std::shared_ptr<const void> keep_alive;
  // ACL user; empty means none ("default" when a password is given).
  std::string username;
  // Sent only inside HELLO/AUTH; never logged.
  std::string password;
  // Logical database every pooled connection selects when it opens.
  int db = 0;
  // Limit on connecting one TCP socket (the Context may end it sooner).
  std::chrono::milliseconds dial_timeout{5000};
  // Each command (or pipeline) may spend this long writing, and again this
  // long waiting for its replies; the Context's deadline still applies.
  // Blocking commands (BLPOP ...) are cut off by it as well.
  std::chrono::milliseconds io_timeout{5000};
  // Most connections open at once; callers beyond it wait for one.
  int pool_size = 4;
  // Longest wait for a free connection (the Context may end it sooner).
  std::chrono::milliseconds pool_timeout{6000};
  // Extra attempts after a network error that provably happened before the
  // command reached the server (no connection could be had, or not one byte
  // of it was written); never after a time-out, a cancelled Context, a server
  // error reply, or a failure once the command may have been sent. 0
  // disables retrying.
  int max_retries = 1;
  std::chrono::milliseconds min_retry_backoff{20};
  std::chrono::milliseconds max_retry_backoff{200};
  // 3: try HELLO 3 and fall back to RESP2 when the server refuses it.
  // 2: speak RESP2 only.
  int protocol = 3;
  Limits limits;
  // TLS on every connection (off: plain TCP). The handshake counts against
  // dial_timeout.
  tls::Settings tls;
};

struct PoolStats {
  int open = 0;  // connections dialled and not yet closed (idle + in use)
  int idle = 0;
};

// Thread-safe: one Client is shared by every thread working on its server
// and database. Every call blocks until it has an answer, its Context ends
// (DeadlineExceeded / Cancelled) or an I/O limit passes (Io); locks are never
// held across network waits.
//
// Results: a server error reply fails the command with kind Server and the
// server's line as message ("WRONGPASS invalid username-password pair or
// user is disabled."); a null reply fails it with kind NilReply, message
// "redis: nil"; after close() every call fails with kind Closed.
//
// Commands that change the state of the connection they run on (SELECT,
// MULTI, SUBSCRIBE, CLIENT REPLY, ...) are allowed through command(), but
// that connection is closed afterwards instead of going back to the pool, so
// later callers always get a connection on the configured database in its
// normal request/reply mode.
//
// Destroying a Client while another thread is inside one of its calls is
// undefined: share it through std::shared_ptr.
class Client {
 public:
  // Does not dial; connections open on first use.
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes idle connections now and busy ones when they come back. Later
  // calls fail with Closed. Idempotent; never fails.
  Status close();

  const Options& options() const noexcept { return options_; }
  PoolStats stats() const;

  // Any command; the reply as a dynamic value.
  Result<Value> command(const Context& ctx, std::span<const std::string> args);
  Result<Value> command(const Context& ctx, std::initializer_list<std::string> args) {
    return command(ctx, std::span<const std::string>(args.begin(), args.size()));
  }
  // As command(), but never attempted twice, whatever the failure: for
  // commands typed by a person, who decides whether to send them again.
  Result<Value> command_once(const Context& ctx, std::span<const std::string> args);

  // A pipeline / MULTI-EXEC transaction on this client; see Pipeline.
  Pipeline pipeline();
  Pipeline tx_pipeline();

  // Status or text replies.
  Result<std::string> ping(const Context& ctx);
  // The protocol and cipher of a pooled connection's TLS session (dialled
  // when none is idle); nullopt when the client speaks plain TCP.
  Result<std::optional<tls::SessionInfo>> tls_session(const Context& ctx);
  Result<std::string> type(const Context& ctx, const std::string& key);
  Result<std::string> rename(const Context& ctx, const std::string& key, const std::string& new_key);
  Result<std::string> get(const Context& ctx, const std::string& key);
  Result<std::string> info(const Context& ctx, const std::string& section);
  Result<std::string> client_list(const Context& ctx);
  // Integer replies.
  Result<std::int64_t> del(const Context& ctx, std::span<const std::string> keys);
  Result<std::int64_t> llen(const Context& ctx, const std::string& key);
  Result<std::int64_t> zcard(const Context& ctx, const std::string& key);
  Result<std::int64_t> hlen(const Context& ctx, const std::string& key);
  Result<std::int64_t> scard(const Context& ctx, const std::string& key);
  Result<std::int64_t> xlen(const Context& ctx, const std::string& key);
  Result<std::int64_t> dbsize(const Context& ctx);
  Result<std::int64_t> client_kill_id(const Context& ctx, std::int64_t id);
  // Seconds left; -1 without expiry, -2 for a missing key (kept as sent).
  Result<std::chrono::seconds> ttl(const Context& ctx, const std::string& key);
  Result<std::vector<std::string>> smembers(const Context& ctx, const std::string& key);
  Result<std::vector<std::string>> lrange(const Context& ctx, const std::string& key, std::int64_t start,
                                          std::int64_t stop);
  Result<std::map<std::string, std::string>> hgetall(const Context& ctx, const std::string& key);
  Result<std::vector<ScoredMember>> zrange_with_scores(const Context& ctx, const std::string& key, std::int64_t start,
                                                       std::int64_t stop);
  Result<std::vector<StreamEntry>> xrange(const Context& ctx, const std::string& key, const std::string& start,
                                          const std::string& end, std::int64_t count);
  Result<ScanPage> scan(const Context& ctx, std::uint64_t cursor, const std::string& match, std::int64_t count);
  // One HSCAN / SSCAN page of a key: `keys` holds the hash's fields and
  // values alternately, or the set's members; a member may come twice.
  Result<ScanPage> hscan(const Context& ctx, const std::string& key, std::uint64_t cursor, std::int64_t count);
  Result<ScanPage> sscan(const Context& ctx, const std::string& key, std::uint64_t cursor, std::int64_t count);
  // Writes.
  Result<std::string> set(const Context& ctx, const std::string& key, const std::string& value);
  Result<std::int64_t> hset(const Context& ctx, const std::string& key,
                            std::span<const std::pair<std::string, std::string>> fields);
  Result<std::int64_t> rpush(const Context& ctx, const std::string& key, std::span<const std::string> values);
  Result<std::int64_t> sadd(const Context& ctx, const std::string& key, std::span<const std::string> members);
  Result<std::int64_t> zadd(const Context& ctx, const std::string& key, std::span<const ScoredMember> members);
  // True when the timeout was set (the key exists).
  Result<bool> expire(const Context& ctx, const std::string& key, std::int64_t seconds);

 private:
  friend class Pipeline;
  using Replies = std::vector<Result<Value>>;

  enum class Retry { NotSent, Never };
  // Runs the commands in one exchange on one pooled connection; with
  // Retry::NotSent, again on a fresh one after a failure that provably came
  // before the commands reached the server. A failure here is the
  // connection's, shared by all commands; per-command failures are inside
  // the replies.
  Result<Replies> run(const Context& ctx, const std::vector<std::vector<std::string>>& cmds, bool transaction,
                      Retry retry);
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx);
  void release(std::unique_ptr<Conn> conn, bool reuse);
  Result<std::unique_ptr<Conn>> open_conn(const Context& ctx);
  Status handshake(const Context& ctx, Conn& conn);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;               // signalled when a connection is freed or the pool closes
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  int open_ = 0;                             // guarded by mu_: idle + in use + being dialled
  bool closed_ = false;                      // guarded by mu_
};

// Commands queued by one caller and sent in one exchange with the server.
// Belongs to the thread that built it; not thread-safe. Must not outlive its
// Client.
class Pipeline {
 public:
  // Queues a command; returns its position in replies().
  std::size_t add(std::vector<std::string> args);
  std::size_t size() const noexcept { return queued_.size(); }

  // Sends every queued command in one write (wrapped in MULTI ... EXEC for a
  // transaction pipeline) and reads every reply. Returns the error of the
  // first failed command in queue order (a nil reply counts), or nothing
  // when all succeeded; a network failure fails every command alike. In a
  // transaction that the server aborts (EXECABORT), a command refused while
  // queueing keeps its own error and the others carry the EXEC error. The
  // queue is emptied; replies() then holds one result per command.
  Status exec(const Context& ctx);

  const std::vector<Result<Value>>& replies() const noexcept { return replies_; }
  const Result<Value>& reply(std::size_t i) const { return replies_.at(i); }

 private:
  friend class Client;
  Pipeline(Client& client, bool transaction) : client_(&client), transaction_(transaction) {}

  Client* client_;
  bool transaction_;
  std::vector<std::vector<std::string>> queued_;
  std::vector<Result<Value>> replies_;
};

}  // namespace lumio::redis
