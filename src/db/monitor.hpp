// Server monitoring: the dashboard of metric groups, the list of sessions or
// clients, the statement statistics and ending a session, for MySQL,
// PostgreSQL and Redis. Everything is read from the server on demand; nothing
// is sampled or cached, so rates are averages over the server's uptime.
//
// Blocking: the collectors and kill_session wait on the server within the
// request context. Each request collects its sources one after another on the
// shared pools of the Manager; run_once opens and closes a pool of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/exec.hpp"
#include "db/manager.hpp"
#include "model/connection.hpp"
#include "sql/value.hpp"

namespace lumio::redis {
class Value;
}

namespace lumio::db {

class Dialect;

// One displayed value. `ratio` is a fill level in 0..1 for gauges, none for
// the other items.
struct MetricItem {
  std::string name;
  std::string value;
  std::string hint;
  std::optional<double> ratio;
};

// An item with its hint and ratio left empty unless given.
inline MetricItem metric_item(std::string name, std::string value, std::string hint = {},
                              std::optional<double> ratio = std::nullopt) {
  return {std::move(name), std::move(value), std::move(hint), ratio};
}

struct MetricGroup {
  std::string name;
  std::vector<MetricItem> items;
};

// Raw figures under the server's own names (SHOW GLOBAL STATUS names,
// pg_stat_database columns summed over the server, INFO fields): cumulative
// counters and levels, from which the web client derives live rates.
using Counters = std::map<std::string, std::int64_t>;

// One line of Redis INFO commandstats ("cmdstat_get:calls=3,usec=12,...").
struct CommandStat {
  std::string command;  // as the server names it, e.g. get or client|list
  std::int64_t calls = 0;
  std::int64_t usec = 0;  // total time in microseconds
  double usec_per_call = 0;
  std::int64_t failed_calls = 0;
};

struct ServerMetrics {
  std::string engine;        // the saved connection's engine value
  std::string collected_at;  // local time with offset, e.g. 2026-10-29T20:58:48+08:00
  std::vector<MetricGroup> groups;
  std::vector<std::string> warnings;  // one line per source that could not be read
  Counters counters;                  // left out of the JSON when empty
  std::vector<CommandStat> command_stats;  // Redis only; left out when empty
};

struct SessionInfo {
  std::string id;  // what a kill request takes
  std::string user;
  std::string database;
  std::string client;
  std::string state;
  std::string query;
  double duration_seconds = 0;
  std::string started_at;  // empty when unknown
  // A connection of this lumio (PostgreSQL application_name, MySQL
  // program_name connection attribute), so the list can hide its pool.
  bool own = false;
};

// One waiter and the session it waits on: ids as the session list and the
// kill endpoint use them. Redis clients blocked on a list or stream wait for
// data, not for another client: their blocking side is empty.
struct LockWait {
  std::string waiting_id, waiting_user, waiting_query;
  std::string blocking_id, blocking_user, blocking_query, blocking_state;
  std::string database;
  std::string mode;    // lock mode (or the blocked Redis command)
  std::string object;  // relation, table or lock type
  double wait_seconds = 0;
};

struct LockWaits {
  std::vector<LockWait> locks;
  std::vector<std::string> warnings;  // one line per source that could not be read
};

// One end of a replication link: a replica seen from its primary, or the
// primary a replica reads from.
struct ReplicationLink {
  std::string name;     // application name, connection name or slaveN
  std::string address;  // host:port or client address
  std::string state;    // streaming, online, "Yes / Yes" ...
  std::optional<double> lag_seconds;
  std::string last_error;
  std::vector<std::pair<std::string, std::string>> details;  // label → value, in display order
};

struct Replication {
  std::string role;  // "primary", "replica" or "none"
  std::string summary;
  std::vector<ReplicationLink> replicas;  // as a primary
  std::vector<ReplicationLink> sources;   // as a replica
  std::vector<std::string> warnings;
};

struct SlowQuery {
  std::string query;
  std::int64_t calls = 0;
  double total_ms = 0;
  double mean_ms = 0;
  double max_ms = 0;
  std::int64_t rows = 0;
};

// {"name","value","hint"?,"ratio"}: hint left out when empty, ratio null when none.
void to_json(nlohmann::ordered_json& j, const MetricItem& v);
void to_json(nlohmann::ordered_json& j, const MetricGroup& v);
// {"engine","collected_at","groups","warnings"?,"counters"?,"command_stats"?}:
// the last three left out when empty.
void to_json(nlohmann::ordered_json& j, const ServerMetrics& v);
void to_json(nlohmann::ordered_json& j, const CommandStat& v);
// started_at left out when empty, own left out when false.
void to_json(nlohmann::ordered_json& j, const SessionInfo& v);
void to_json(nlohmann::ordered_json& j, const SlowQuery& v);
void to_json(nlohmann::ordered_json& j, const LockWait& v);
// {"locks","warnings"}: both always lists.
void to_json(nlohmann::ordered_json& j, const LockWaits& v);
// lag_seconds null when unknown.
void to_json(nlohmann::ordered_json& j, const ReplicationLink& v);
void to_json(nlohmann::ordered_json& j, const Replication& v);

// What an engine collector gives for the dashboard and the statistics.
struct CollectedGroups {
  std::vector<MetricGroup> groups;
  std::vector<std::string> warnings;
  Counters counters;
  std::vector<CommandStat> command_stats;
};
struct SlowQueries {
  std::vector<SlowQuery> queries;
  // Empty list for the SQL engines, none for Redis (answered as null).
  std::optional<std::vector<std::string>> warnings;
};

// --- Operations on a saved connection (monitor.cpp) ---------------------

Result<ServerMetrics> metrics(const Context& ctx, Manager& manager, const model::Connection& conn);
Result<std::vector<SessionInfo>> sessions(const Context& ctx, Manager& manager, const model::Connection& conn);
// A limit outside 1..200 becomes 20.
Result<SlowQueries> slow_queries(const Context& ctx, Manager& manager, int limit, const model::Connection& conn);
int clamp_slow_limit(std::int64_t limit);
// Ends (force) or interrupts the session. The id must be a decimal 64-bit
// integer ("会话 ID 必须是数字"). PostgreSQL's false answer fails with
// "会话 %s 不存在或已结束"; MySQL's refusal is the statement error; Redis
// closes nothing and succeeds for an unknown id.
Status kill_session(const Context& ctx, Manager& manager, std::string_view session_id, bool force,
                    const model::Connection& conn);
// Who waits on whom. Each source is optional: a failure is a warning.
Result<LockWaits> lock_waits(const Context& ctx, Manager& manager, const model::Connection& conn);
// Replication as a primary and as a replica; each source optional.
Result<Replication> replication(const Context& ctx, Manager& manager, const model::Connection& conn);
// role and summary from the links found: "replica" when it reads from a
// source, "primary" when replicas read from it, else "none".
void settle_replication_role(Replication& r);
// Runs one statement on a pool of its own (dialled, pinged within 10 s,
// closed again), never on the shared pool. Row statements keep 10 rows.
Result<QueryResult> run_once(const Context& ctx, const Dialect& dialect, std::string_view database,
                             std::string_view statement, const model::Connection& conn);

// --- Formatting -----------------------------------------------------------

// The text before the first CR or LF, trimmed.
std::string first_line(std::string_view text);
// "2026-10-29 20:58:48" in the time's own offset; empty for none.
std::string format_timestamp(const std::optional<sql::Time>& t);
// "0 B", "1023 B", "1.50 KB" ... up to PB.
std::string human_bytes(std::int64_t bytes);
// "0 秒", "59 秒", "2 分 5 秒", "1 小时 2 分", "1 天 1 小时" (fractions cut).
std::string human_duration(double seconds);
// "12.5%", clamped to 0..100; "—" when the whole is 0 or less.
std::string percent_of(std::int64_t part, std::int64_t whole);
// part / whole clamped to 0..1; none when the whole is 0 or less.
std::optional<double> ratio_of(std::int64_t part, std::int64_t whole);
// "0" for negative or NaN, whole numbers from 100 up, else one decimal.
std::string format_rate(double v);
// A decimal number, or one with a K/M/G/T unit (powers of 1024); else 0.
double parse_flexible_float(std::string_view text);
// parse_flexible_float cut toward zero to 64 bits (saturating).
std::int64_t flexible_int(std::string_view text);

// --- Engine collectors ------------------------------------------------------

// MySQL (monitor_mysql.cpp).
struct MysqlTableStats {
  std::int64_t data_length = 0, index_length = 0, rows = 0, tables = 0;
};
using Pairs = std::map<std::string, std::string>;
Result<Pairs> show_pairs(const Context& ctx, sql::Pool& pool, std::string_view statement);
std::vector<MetricGroup> mysql_groups(const Pairs& variables, const Pairs& status, const MysqlTableStats& stats,
                                      const std::string& database);
// The status names kept as counters, those the server gave.
Counters mysql_counters(const Pairs& status);
Result<CollectedGroups> mysql_metrics(const Context& ctx, const SQLService& service);
Result<LockWaits> mysql_lock_waits(const Context& ctx, const SQLService& service);
Result<Replication> mysql_replication(const Context& ctx, const SQLService& service);
Result<std::vector<SessionInfo>> mysql_sessions(const Context& ctx, const SQLService& service);
Result<SlowQueries> mysql_slow_queries(const Context& ctx, const SQLService& service, int limit);

// PostgreSQL (monitor_postgres.cpp).
struct PostgresFigures {
  std::string version, version_line;
  std::optional<sql::Time> started;
  double uptime = 0;
  std::int64_t total = 0, active = 0, idle = 0, idle_in_tx = 0, max_connections = 0;
  std::int64_t commits = 0, rollbacks = 0, blks_read = 0, blks_hit = 0, deadlocks = 0, temp_bytes = 0,
               conflicts = 0;
  std::int64_t size = 0, tables = 0;
  // pg_stat_database summed over every database of the server, by column
  // name; empty when the statistics query failed.
  Counters server;
};
std::vector<MetricGroup> postgres_groups(const PostgresFigures& f, const std::string& database);
Result<CollectedGroups> postgres_metrics(const Context& ctx, const SQLService& service);
Result<LockWaits> postgres_lock_waits(const Context& ctx, const SQLService& service);
Result<Replication> postgres_replication(const Context& ctx, const SQLService& service);
Result<std::vector<SessionInfo>> postgres_sessions(const Context& ctx, const SQLService& service);
Result<SlowQueries> postgres_slow_queries(const Context& ctx, const SQLService& service, int limit);

// Redis (monitor_redis.cpp).
// INFO text → field map; "#" section lines and lines without ":" skipped.
std::map<std::string, std::string> parse_info_fields(std::string_view info);
// One CLIENT LIST line → field map; fields without "=" skipped.
std::map<std::string, std::string> parse_client_line(std::string_view line);
// name=value for each name whose trimmed value is not "", "-1" or "0".
std::vector<std::string> compact_pairs(const std::map<std::string, std::string>& fields,
                                       const std::vector<std::string>& names);
std::vector<MetricGroup> redis_groups(const std::map<std::string, std::string>& info, std::int64_t dbsize, int db);
std::vector<SessionInfo> redis_client_sessions(std::string_view client_list);
// The INFO fields kept as counters, plus dbN.keys and dbN.expires of every
// logical database of the Keyspace section.
Counters redis_counters(const std::map<std::string, std::string>& info);
// The cmdstat_* fields of INFO, most called first.
std::vector<CommandStat> redis_command_stats(const std::map<std::string, std::string>& info);
// Clients whose CLIENT LIST flags hold "b" (blocked in BLPOP, XREAD, WAIT ...).
std::vector<LockWait> redis_blocked_clients(std::string_view client_list);
// Replication from the fields of INFO replication.
Replication redis_replication_of(const std::map<std::string, std::string>& info);
std::vector<SlowQuery> redis_slowlog_rows(const redis::Value& reply);
Result<CollectedGroups> redis_metrics(const Context& ctx, const RedisService& service);
Result<std::vector<SessionInfo>> redis_sessions(const Context& ctx, const RedisService& service);
Result<SlowQueries> redis_slow_queries(const Context& ctx, const RedisService& service, int limit);
Result<LockWaits> redis_lock_waits(const Context& ctx, const RedisService& service);
Result<Replication> redis_replication(const Context& ctx, const RedisService& service);

}  // namespace lumio::db
