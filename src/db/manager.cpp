/*
 * Turns a saved connection into a pinged SQL pool or Redis client and keeps it under a string key
 * for later requests. sql() and long_work() meet in service(), which looks the key up under mu_,
 * dials through open_sql() with the lock released, then locks again to store; redis() takes the
 * same steps for clients. The generation read at the lookup and compared at the store ties the two
 * locked sections together. test() shares the opening helpers but bypasses the maps. The closing
 * methods empty the maps under the lock and close what they took out after releasing it.
 */
#include "db/manager.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "db/address.hpp"
#include "db/errors.hpp"
#include "db/tls_session.hpp"
#include "db/tunnel.hpp"
#include "log/logger.hpp"
#include "redis/client.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

namespace {

using namespace std::chrono_literals;

// Closes each, keeping the first failure.
template <class Items>
Status close_each(Items& items, Status first) {
  for (auto& item : items) {
    // `first` is replaced only while it is still a success, so a later failure cannot hide an
    // earlier one, and the loop goes on to close the remaining items either way.
    if (auto st = item->close(); !st && first) first = std::move(st);
  }
  return first;
}

}  // namespace

// The callers here pass the saved connection, not the routed copy, so the message names the
// address the user entered even when the dial went through a tunnel.
Error connect_failure(const model::Connection& conn, Error cause) {
  return connect_error(conn.engine.display_name(), host_port(conn), std::move(cause));
}

namespace {

// open_pinged_pool with the host-key rule of its caller; the fingerprint the
// bastion showed goes to `host_key` when asked for.
Result<std::shared_ptr<sql::Pool>> open_routed_pool(const Context& ctx, const Dialect& dialect,
                                                    std::string_view database, const model::Connection& conn,
                                                    HostKeyTrust trust,
                                                    const std::function<void(sql::Pool&)>& configure,
                                                    std::string* host_key) {
  // One deadline spans the route and the ping together: if the tunnel takes 7 s to come up, the
  // ping has 3 s left.
  const Context limited = ctx.with_timeout(kDialLimit);
  auto route = route_to(limited, conn, trust);
  if (!route) {
    limited.cancel();
    return fail(connect_failure(conn, route.error()));
  }
  // Without a tunnel the string is left untouched, which is how a test report ends up with an
  // empty fingerprint.
  if (host_key != nullptr && route->tunnel) *host_key = route->tunnel->host_key();
  // The DSN must come from the routed connection, since that is the one that leads through the
  // tunnel; `conn` serves only for error texts from here on.
  auto dsn = dialect.dsn(route->conn, database);
  if (!dsn) return fail(dsn.error());
  auto opened = sql::Pool::open(dialect.driver_name(), *dsn);
  if (!opened) return fail(connect_failure(conn, opened.error()));
  auto pool = std::move(*opened);
  // `route` is local to this call, so the pool has to hold the tunnel itself for as long as it
  // sends traffic through it.
  if (route->tunnel) pool->keep_alive(route->tunnel);
  // An empty function means no limits to set; test() passes one.
  if (configure) configure(*pool);
  auto st = pool->ping(limited);
  limited.cancel();
  if (!st) {
    (void)pool->close();
    return fail(connect_failure(conn, st.error()));
  }
  return pool;
}

// A Redis client through the connection's route, not yet connected.
Result<std::shared_ptr<redis::Client>> routed_redis_client(const Context& ctx, int index,
                                                           const model::Connection& conn, HostKeyTrust trust,
                                                           std::string* host_key) {
  auto route = route_to(ctx.with_timeout(kDialLimit), conn, trust);
  if (!route) return fail(connect_failure(conn, route.error()));
  if (!route->tunnel) return new_redis_client(index, conn);
  if (host_key != nullptr) *host_key = route->tunnel->host_key();
  redis::Options o = redis_options(index, conn);
  // The other options still come from the saved connection; only the way to the server changes, to
  // the tunnel's local socket.
  o.unix_socket = route->conn.via_socket;
  o.keep_alive = route->tunnel;
  return std::make_shared<redis::Client>(std::move(o));
}

}  // namespace

Result<std::shared_ptr<sql::Pool>> open_pinged_pool(const Context& ctx, const Dialect& dialect,
                                                    std::string_view database, const model::Connection& conn,
                                                    const std::function<void(sql::Pool&)>& configure) {
  return open_routed_pool(ctx, dialect, database, conn, HostKeyTrust::Pinned, configure, nullptr);
}

// The database goes in untrimmed, so callers resolve a blank name first. Id 7 with "shop" gives
// "7|shop".
std::string pool_key(std::int64_t id, std::string_view database) {
  return std::to_string(id) + "|" + std::string(database);
}

std::string pool_key(std::int64_t id, int index) { return std::to_string(id) + "|" + std::to_string(index); }

std::shared_ptr<redis::Client> new_redis_client(int index, const model::Connection& conn) {
  return std::make_shared<redis::Client>(redis_options(index, conn));
}

redis::Options redis_options(int index, const model::Connection& conn) {
  redis::Options o;
  o.address = host_port(conn);
  o.username = std::string(text::trim_space(conn.username));
  o.password = conn.password;
  o.db = index;
  o.dial_timeout = 10s;
  o.pool_size = 4;
  o.max_retries = 1;
  o.min_retry_backoff = 20ms;
  o.max_retry_backoff = 200ms;
  o.tls = conn.tls;
  return o;
}

Manager::Manager(std::shared_ptr<log::Logger> logger, int max_rows)
    : logger_(std::move(logger)), max_rows_(max_rows > 0 ? max_rows : 1000) {}

// A destructor has nobody to hand an error to, so the result of the closes is dropped.
Manager::~Manager() { (void)close_all(); }

Result<SQLService> Manager::sql(const Context& ctx, std::string_view database, const model::Connection& conn) {
  return service(ctx, database, conn, Share::Shared, nullptr);
}

Result<SQLService> Manager::long_work(const Context& ctx, std::string_view database, const model::Connection& conn) {
  if (!conn.engine.is_sql()) return fail(ErrorKind::Invalid, "连接 " + conn.name + " 不是关系型数据库");
  auto dialect = dialect_for(conn.engine);
  if (!dialect) return fail(dialect.error());
  // Resolved here as well as in service(), because places are counted per key: a blank name and
  // the default's own name must draw on the same share. service() then takes the resolved name as
  // it is.
  const std::string db = text::trim_space(database).empty() ? (*dialect)->default_database(conn)
                                                             : std::string(database);
  // The place first: a full share is answered without dialling.
  auto place = take_long_work_place(pool_key(conn.id, db));
  if (!place) {
    return fail(ErrorKind::Client,
                fmt::format("该连接上同时进行的导出和 SQL 文件执行已达上限（{} 个），请等其中一个结束后再试",
                            kLongWorkShare));
  }
  // The place travels with the call: if opening fails, its last holder goes away and the count
  // drops again without further code.
  return service(ctx, db, conn, Share::LongWork, std::move(place));
}

// The two locks are taken one after the other, never nested: mu_ only to find or create the key's
// count, the count's own mutex to change it. The entry stays in long_counts_ when pools are
// closed, so jobs still running on a closed pool keep counting against the key.
std::shared_ptr<const void> Manager::take_long_work_place(const std::string& key) {
  std::shared_ptr<LongWorkCount> count;
  {
    std::lock_guard lock(mu_);
    auto& slot = long_counts_[key];
    if (!slot) slot = std::make_shared<LongWorkCount>();
    count = slot;
  }
  {
    std::lock_guard lock(count->mu);
    // With 3 busy the caller becomes the fourth; with 4 busy it gets null and the count is
    // unchanged.
    if (count->busy >= kLongWorkShare) return nullptr;
    ++count->busy;
  }
  // The place itself: gives the count back when its last holder lets go.
  // Made in place: a copy's end would give it back twice.
  struct Place {
    explicit Place(std::shared_ptr<LongWorkCount> c) : count(std::move(c)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Runs on whichever thread drops the last reference, so it takes the count's mutex and not the
    // manager's. The `count` member is destroyed only after this body, which keeps the mutex alive
    // until the lock is released.
    ~Place() {
      std::lock_guard lock(count->mu);
      --count->busy;
    }
    std::shared_ptr<LongWorkCount> count;
  };
  // The shared pointer remembers how to destroy a Place even when held as `const void`, so the
  // destructor above still runs for holders that know nothing of the type.
  return std::make_shared<const Place>(std::move(count));
}

Result<SQLService> Manager::service(const Context& ctx, std::string_view database, const model::Connection& conn,
                                    Share share, std::shared_ptr<const void> place) {
  if (!conn.engine.is_sql()) return fail(ErrorKind::Invalid, "连接 " + conn.name + " 不是关系型数据库");
  auto dialect = dialect_for(conn.engine);
  if (!dialect) return fail(dialect.error());

  // A requested database is used exactly as passed; only a blank one falls
  // back to the connection's default.
  const std::string db = text::trim_space(database).empty() ? (*dialect)->default_database(conn)
                                                             : std::string(database);
  const std::string key = pool_key(conn.id, db);
  // Only the choice of map happens outside the lock; its entries are touched solely under mu_
  // below.
  auto& pools = share == Share::Shared ? sql_pools_ : long_pools_;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = pools.find(key); it != pools.end()) {
      return SQLService(*dialect, it->second, db, max_rows_, std::move(place));
    }
    // Read in the same locked section as the miss. Read any later, a close in between would go
    // unnoticed and a pool with old settings could be stored.
    generation = generation_locked(conn.id);
  }

  auto opened = open_sql(ctx, **dialect, db, conn, share);
  if (!opened) return fail(opened.error());
  // Runs without mu_ held, so the hook may call back into the manager, for example to close the
  // connection mid-dial.
  if (before_store_) before_store_(key);

  std::shared_ptr<sql::Pool> pool;
  {
    std::lock_guard lock(mu_);
    if (generation_locked(conn.id) != generation) {
      // The connection was updated, deleted or closed while this request
      // dialled with what it read before: its pool is its own, unstored,
      // and closes when the request lets go of it.
      return SQLService(*dialect, std::move(*opened), db, max_rows_, std::move(place));
    }
    // The map gets a copy of the pointer, or keeps the entry already there; `pool` is the stored
    // one in both cases.
    auto [it, inserted] = pools.try_emplace(key, *opened);
    pool = it->second;
    // Emptying `opened` marks the race as won. If it still holds a pool after the lock, that pool
    // was not stored and is closed below.
    if (inserted) opened->reset();
  }
  // Lost the race: another request stored its pool first.
  if (*opened) (void)(*opened)->close();
  return SQLService(*dialect, std::move(pool), db, max_rows_, std::move(place));
}

// Both parts only grow, so a close of the id or of everything changes the sum. With epoch 2 and
// three closes of the id it is 5; close_all makes it 6. An id never closed counts as 0.
std::uint64_t Manager::generation_locked(std::int64_t id) const {
  auto it = generations_.find(id);
  return epoch_ + (it != generations_.end() ? it->second : 0);
}

Result<std::shared_ptr<sql::Pool>> Manager::open_sql(const Context& ctx, const Dialect& dialect,
                                                     const std::string& database, const model::Connection& conn,
                                                     Share share) {
  auto pool = open_pinged_pool(ctx, dialect, database, conn, [share](sql::Pool& p) {
    if (share == Share::LongWork) {
      // One connection for each place of the share: a job never waits
      // for another's. Few stay idle: long work is occasional.
      p.set_max_open_conns(kLongWorkShare);
      p.set_max_idle_conns(1);
      p.set_conn_max_lifetime(30min);
      p.set_conn_max_idle_time(1min);
      return;
    }
    p.set_max_open_conns(4);
    p.set_max_idle_conns(2);
    p.set_conn_max_lifetime(30min);
    p.set_conn_max_idle_time(5min);
  });
  if (!pool) return pool;
  // Logged for each pool that opened, before service() decides whether it is stored, so two racing
  // requests can log the same key twice.
  if (logger_) {
    logger_->debug(share == Share::LongWork ? "打开导出与脚本连接池" : "打开数据库连接池",
                   {{"connection", conn.name}, {"engine", conn.engine.value()}, {"database", database}});
  }
  return pool;
}

Result<RedisService> Manager::redis(const Context& ctx, int index, const model::Connection& conn) {
  if (!conn.engine.is_redis()) return fail(ErrorKind::Invalid, "连接 " + conn.name + " 不是 Redis");
  // Clamped before the key is built, so -1 and 0 share one entry, such as "7|0".
  if (index < 0) index = 0;
  const std::string key = pool_key(conn.id, index);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = redis_pools_.find(key); it != redis_pools_.end()) return RedisService(it->second, index);
    generation = generation_locked(conn.id);
  }

  auto routed = routed_redis_client(ctx, index, conn, HostKeyTrust::Pinned, nullptr);
  if (!routed) return fail(routed.error());
  auto client = std::move(*routed);
  // The client has not connected so far; this ping is what proves the server reachable before
  // anything is stored.
  if (auto pong = client->ping(ctx.with_timeout(kDialLimit)); !pong) {
    (void)client->close();
    return fail(connect_failure(conn, pong.error()));
  }
  if (before_store_) before_store_(key);

  std::shared_ptr<redis::Client> stored;
  // `client` keeps its own reference after the store, so this flag, not an empty pointer, tells
  // the winner from the loser.
  bool inserted = false;
  {
    std::lock_guard lock(mu_);
    // Dialled with settings an update has replaced since: the request's own.
    if (generation_locked(conn.id) != generation) return RedisService(std::move(client), index);
    auto it = redis_pools_.try_emplace(key, client);
    stored = it.first->second;
    inserted = it.second;
  }
  if (!inserted) {
    (void)client->close();
    return RedisService(std::move(stored), index);
  }
  if (logger_) logger_->debug("打开 Redis 连接池", {{"connection", conn.name}, {"db", index}});
  return RedisService(std::move(stored), index);
}

Result<TestReport> Manager::test(const Context& ctx, const model::Connection& conn) {
  TestReport report;
  if (conn.engine.is_sql()) {
    auto dialect = dialect_for(conn.engine);
    if (!dialect) return fail(dialect.error());
    auto pool = open_routed_pool(ctx, **dialect, (*dialect)->default_database(conn), conn,
                                 HostKeyTrust::ReportUnpinned, {}, &report.ssh_host_key);
    if (!pool) return fail(pool.error());
    // With TLS off the report's session stays nullopt and the server is not asked for one.
    if (conn.tls.mode != tls::Mode::Off) {
      auto session = sql_tls_session(ctx.with_timeout(kDialLimit), conn.engine, **pool);
      if (!session) {
        (void)(*pool)->close();
        return fail(connect_failure(conn, session.error()));
      }
      report.tls = std::move(*session);
    }
    (void)(*pool)->close();
    return report;
  }
  if (conn.engine.is_redis()) {
    auto client = routed_redis_client(ctx, 0, conn, HostKeyTrust::ReportUnpinned, &report.ssh_host_key);
    if (!client) return fail(client.error());
    const Context limited = ctx.with_timeout(kDialLimit);
    auto pong = (*client)->ping(limited);
    // Starts as a success holding nothing, so a failed ping skips the query and is the error
    // reported. The client is closed before either result is examined, so one close covers all
    // outcomes.
    Result<std::optional<tls::SessionInfo>> session = std::optional<tls::SessionInfo>();
    if (pong) session = (*client)->tls_session(limited);
    (void)(*client)->close();
    if (!pong) return fail(connect_failure(conn, pong.error()));
    if (!session) return fail(connect_failure(conn, session.error()));
    report.tls = std::move(*session);
    return report;
  }
  return fail(ErrorKind::Invalid, "不支持的数据库类型 " + conn.engine.value());
}

Status Manager::close_connection(std::int64_t id) {
  // The "|" belongs to the prefix: "1|" matches "1|shop" but not "12|shop".
  const std::string prefix = std::to_string(id) + "|";
  std::vector<std::shared_ptr<sql::Pool>> pools;
  std::vector<std::shared_ptr<redis::Client>> clients;
  {
    std::lock_guard lock(mu_);
    // Moved on even when nothing is stored for the id, and under the same lock as the removal, so
    // a dial in flight finds either its entry removed or its generation outdated.
    ++generations_[id];
    // Keys of one id sort together, right after the prefix itself.
    for (auto* map : {&sql_pools_, &long_pools_}) {
      for (auto it = map->lower_bound(prefix); it != map->end() && it->first.starts_with(prefix);) {
        pools.push_back(std::move(it->second));
        // erase() returns the next entry; the erased iterator must not be advanced.
        it = map->erase(it);
      }
    }
    for (auto it = redis_pools_.lower_bound(prefix); it != redis_pools_.end() && it->first.starts_with(prefix);) {
      clients.push_back(std::move(it->second));
      it = redis_pools_.erase(it);
    }
  }
  // The inner call runs first, so SQL pools close before Redis clients and a pool's error wins
  // over a client's.
  return close_each(clients, close_each(pools, Status{}));
}

Status Manager::close_all() {
  std::map<std::string, std::shared_ptr<sql::Pool>> pools, long_pools;
  std::map<std::string, std::shared_ptr<redis::Client>> clients;
  {
    std::lock_guard lock(mu_);
    // One step here outdates dials for every id, including those with no entry in generations_.
    ++epoch_;
    // Swapping with empty maps keeps the locked section short; the slow closes work on the local
    // copies.
    pools.swap(sql_pools_);
    long_pools.swap(long_pools_);
    clients.swap(redis_pools_);
  }
  std::vector<std::shared_ptr<sql::Pool>> p;
  for (auto& [k, v] : pools) p.push_back(std::move(v));
  for (auto& [k, v] : long_pools) p.push_back(std::move(v));
  std::vector<std::shared_ptr<redis::Client>> c;
  for (auto& [k, v] : clients) c.push_back(std::move(v));
  return close_each(c, close_each(p, Status{}));
}

// The order is that of strings, not numbers: "10|a" comes before "9|a".
std::vector<std::string> Manager::sql_keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : sql_pools_) out.push_back(k);
  return out;
}

// A finished job gives back its place, not the pool, so a key stays listed until its connection is
// closed.
std::vector<std::string> Manager::long_work_keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : long_pools_) out.push_back(k);
  return out;
}

std::vector<std::string> Manager::redis_keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : redis_pools_) out.push_back(k);
  return out;
}

}  // namespace lumio::db
