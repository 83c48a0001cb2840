// The pool manager: owns every live link to a database server. The first
// request that needs a saved connection opens an SQL pool (per connection and
// database) or a Redis client (per connection and logical database index);
// later requests share it until the connection is closed here (after an
// update, a delete or an explicit close) or the process ends.
//
// Threads: safe for concurrent use. One mutex guards both maps and is held
// only while reading or changing map entries, never while a DSN is built, a
// server is dialled or pinged, or a pool is closed. Two requests that miss
// the same key at once both dial; the first to store wins and the other
// closes its own pool and uses the winner's.
//
// An update wins over a dial in flight: close_connection (and close_all)
// moves the connection to a new generation, and a pool or client dialled
// under an older one, with the settings the request read before the update,
// is never stored. The request that dialled it finishes on it alone, and it
// closes when that request lets go of its service.
//
// Blocking: sql(), redis() and test() dial and ping, bounded by 10 s and by
// the caller's context, whichever ends first. Failures to reach a server are
// connect errors (errors.hpp); a failed open stores nothing, so the next
// request simply dials again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/redis_service.hpp"
#include "redis/client.hpp"
#include "db/sql_service.hpp"
#include "model/connection.hpp"
#include "sql/pool.hpp"
#include "tls/tls.hpp"

namespace lumio::log {
class Logger;
}

namespace lumio::db {

// Opening a pool or client never waits longer than this for the server,
// whatever the request's own deadline.
inline constexpr std::chrono::seconds kDialLimit{10};

// A failed dial or ping, naming the connection's engine and address.
Error connect_failure(const model::Connection& conn, Error cause);

// A pool of its own on `database`, pinged within kDialLimit; `configure` sets
// its limits before the ping. A failed ping closes it again. Nothing is
// stored: the caller owns it and closes it. A connection with an SSH tunnel
// gets a tunnel of its own (pinned host key required), kept and closed with
// the pool.
Result<std::shared_ptr<sql::Pool>> open_pinged_pool(const Context& ctx, const Dialect& dialect,
                                                    std::string_view database, const model::Connection& conn,
                                                    const std::function<void(sql::Pool&)>& configure = {});

// Runs `work` on a pool opened and pinged for it alone and closed after, for
// statements that must not leave state on the shared pools.
template <class T>
Result<T> on_own_pool(const Context& ctx, const Dialect& dialect, std::string_view database,
                      const model::Connection& conn, const std::function<Result<T>(sql::Pool&)>& work) {
  auto pool = open_pinged_pool(ctx, dialect, database, conn);
  if (!pool) return fail(pool.error());
  auto result = work(**pool);
  (void)(*pool)->close();
  return result;
}

// Long-running work on a saved connection (an export, an SQL file run) gets
// its connections from a pool of its own per connection and database, next
// to the shared one that browsing and queries use, so however many slow
// downloads are in flight a table list still finds a connection. At most
// kLongWorkShare such jobs hold that pool at once (each uses one connection
// at a time); one more is refused at once instead of waiting, with
// "该连接上同时进行的导出和 SQL 文件执行已达上限（4 个），请等其中一个结束后再试".
inline constexpr int kLongWorkShare = 4;

// What a connection test learnt besides success.
struct TestReport {
  // The TLS session's protocol and cipher; nullopt for a plain connection.
  std::optional<tls::SessionInfo> tls;
  // The SHA256 fingerprint of the bastion's host key; empty without a tunnel.
  std::string ssh_host_key;
};

// Pool keys: "<id>|<database>" for SQL, "<id>|<index>" for Redis.
std::string pool_key(std::int64_t id, std::string_view database);
std::string pool_key(std::int64_t id, int index);

// A Redis client for the saved connection and index, not yet connected:
// address host_port, trimmed user name, the password as stored, the index,
// 10 s dial time-out, 4 connections, at most 1 retry with 20-200 ms back-off,
// and the connection's TLS settings.
std::shared_ptr<redis::Client> new_redis_client(int index, const model::Connection& conn);
redis::Options redis_options(int index, const model::Connection& conn);

// What a connection test saw besides success.
class Manager {
 public:
  // `logger` may be null (nothing is logged). A max_rows of 0 or less
  // becomes 1000.
  Manager(std::shared_ptr<log::Logger> logger, int max_rows);
  // Closes whatever is still open.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // An SQL service on the shared pool for the connection and database; an
  // empty (blank) database means the dialect's default for the connection.
  // Fails with "连接 %s 不是关系型数据库" for a non-SQL engine, the DSN's
  // error, or a connect error.
  Result<SQLService> sql(const Context& ctx, std::string_view database, const model::Connection& conn);

  // An SQL service for long-running work (see kLongWorkShare): the same as
  // sql() on the connection and database's long-work pool, holding one of
  // its places until the service and its copies are gone. With every place
  // taken: a client error (kind Client, the message above) at once, without
  // dialling.
  Result<SQLService> long_work(const Context& ctx, std::string_view database, const model::Connection& conn);

  // A Redis service on the shared client for the connection and index (a
  // negative index is 0). Fails with "连接 %s 不是 Redis" for another engine,
  // or a connect error.
  Result<RedisService> redis(const Context& ctx, int index, const model::Connection& conn);

  // Dials, pings and closes again, within 10 s; keeps nothing and never
  // looks at the stored pools. With TLS, also reads the session's protocol
  // and cipher (a failure to read them fails the test). Through an SSH tunnel
  // it takes a bastion whose key was never pinned and reports the key; a
  // pinned key must match.
  Result<TestReport> test(const Context& ctx, const model::Connection& conn);

  // Removes and closes every pool and client of the connection id. Every
  // close is attempted; the first error is returned.
  Status close_connection(std::int64_t id);
  // Removes and closes everything. Every close is attempted; the first
  // error is returned.
  Status close_all();

  int max_rows() const noexcept { return max_rows_; }
  // The keys stored right now, sorted (for diagnostics and tests).
  std::vector<std::string> sql_keys() const;
  std::vector<std::string> long_work_keys() const;
  std::vector<std::string> redis_keys() const;

  // Test seam: runs on the dialling thread after a pool or client was opened
  // for `key` and before it is stored. Set it before the manager is shared.
  void set_before_store_hook(std::function<void(const std::string& key)> hook) { before_store_ = std::move(hook); }

 private:
  // The generation of the connection id's pools: bumped by every close of
  // the id and by close_all. Caller holds mu_.
  std::uint64_t generation_locked(std::int64_t id) const;

  // Which of a key's pools a service uses.
  enum class Share { Shared, LongWork };
  // The stored pool of the share for the connection and database, dialled
  // and stored when missing (sql() and long_work() alike).
  Result<SQLService> service(const Context& ctx, std::string_view database, const model::Connection& conn,
                             Share share, std::shared_ptr<const void> place);
  Result<std::shared_ptr<sql::Pool>> open_sql(const Context& ctx, const Dialect& dialect, const std::string& database,
                                              const model::Connection& conn, Share share);
  // One place of the key's long-work share; null when all are taken.
  std::shared_ptr<const void> take_long_work_place(const std::string& key);

  std::shared_ptr<log::Logger> logger_;
  int max_rows_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<sql::Pool>> sql_pools_;        // guarded by mu_
  std::map<std::string, std::shared_ptr<sql::Pool>> long_pools_;       // guarded by mu_; the long-work pools
  // Places of each key's long-work share in use, shared with the places
  // themselves (which may outlive a closed pool and the manager).
  struct LongWorkCount {
    std::mutex mu;
    int busy = 0;
  };
  std::map<std::string, std::shared_ptr<LongWorkCount>> long_counts_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<redis::Client>> redis_pools_;  // guarded by mu_
  std::map<std::int64_t, std::uint64_t> generations_;                  // guarded by mu_; ids closed at least once
  std::uint64_t epoch_ = 0;                                            // guarded by mu_; bumped by close_all
  std::function<void(const std::string& key)> before_store_;
};

}  // namespace lumio::db
