/*
 * Answers monitoring requests for a saved connection by obtaining its Redis or SQL service from
 * the Manager and handing that to the engine's collector, whose result or error goes back to the
 * caller. The to_json overloads then give the collected structs their wire form, and the
 * formatting helpers turn raw numbers and server text into display strings. No state is kept
 * between calls. Ending a session takes a different path for the SQL engines: kill_session builds
 * a statement and sends it through run_once, which works on a pool of its own instead of the
 * Manager's service.
 */
#include "db/monitor.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/text.hpp"
#include "db/dialect.hpp"
#include "db/redis_service.hpp"
#include "db/statement.hpp"
#include "redis/client.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

namespace {

using namespace std::chrono_literals;

// run_once keeps at most this many rows of its statement's result.
constexpr std::int64_t kRunOnceRows = 10;

// Stands in for an out-of-range limit on either side, so asking for 500 gives 20 rows and not
// kMaxSlowLimit.
constexpr int kDefaultSlowLimit = 20;
constexpr int kMaxSlowLimit = 200;

// Optional sign, digits, optional fraction, optional exponent; at least one digit.
bool is_decimal_number(std::string_view s) {
  // The whole text is checked by hand because strtod alone would also take "inf", "nan",
  // hexadecimal and a number followed by other text.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "+" do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    // An exponent mark needs digits of its own: "1e3" passes, "1e" and "1e+" are refused.
    if (exp == 0) return false;
  }
  return i == s.size();
}

std::optional<double> decimal_value(std::string_view s) {
  if (!is_decimal_number(s)) return std::nullopt;
  // The view need not end in a null byte, which strtod requires, hence the copy. A number too
  // large for a double, such as "1e999", comes back as infinity, and callers that convert to an
  // integer must handle that.
  return std::strtod(std::string(s).c_str(), nullptr);
}

// A signed 64-bit decimal, as a kill request must name its session.
std::optional<std::int64_t> parse_int64(std::string_view s) {
  // from_chars does not accept a leading plus, so one is dropped first. The test on the next
  // character keeps "+-5" from turning into a valid "-5".
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping before the end means trailing text, as in "12abc", and ec also reports values beyond
  // 64 bits; both give none, as does empty text.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The dispatch of every reader: Redis on logical database 0, the SQL
// engines on the connection's default database; an error obtaining the
// service or from the collector is returned unchanged.
template <class T>
Result<T> by_engine(const Context& ctx, Manager& manager, const model::Connection& conn,
                    Result<T> (*redis_op)(const Context&, const RedisService&),
                    Result<T> (*postgres_op)(const Context&, const SQLService&),
                    Result<T> (*mysql_op)(const Context&, const SQLService&)) {
  // T is deduced from the three collectors, so they must share one result type. The service is a
  // local that lives until the collector returns.
  if (conn.engine.is_redis()) {
    auto service = manager.redis(ctx, 0, conn);
    if (!service) return fail(service.error());
    return redis_op(ctx, *service);
  }
  auto service = manager.sql(ctx, "", conn);
  if (!service) return fail(service.error());
  // Anything that is neither Redis nor "postgres" goes to the MySQL collector, so a new SQL engine
  // would land there unless it gets a case here.
  return conn.engine.value() == "postgres" ? postgres_op(ctx, *service) : mysql_op(ctx, *service);
}

}  // namespace

// --- JSON -------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const MetricItem& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.name;
  j["value"] = v.value;
  if (!v.hint.empty()) j["hint"] = v.hint;
  // Both branches are wrapped in ordered_json because the conditional operator needs one common
  // type; the key is written even when there is no ratio.
  j["ratio"] = v.ratio ? nlohmann::ordered_json(*v.ratio) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const MetricGroup& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.name;
  // Starting from an explicit array makes a group without items serialise as [] instead of null.
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& item : v.items) j["items"].push_back(item);
}

void to_json(nlohmann::ordered_json& j, const ServerMetrics& v) {
  j = nlohmann::ordered_json::object();
  j["engine"] = v.engine;
  j["collected_at"] = v.collected_at;
  j["groups"] = nlohmann::ordered_json::array();
  for (const auto& g : v.groups) j["groups"].push_back(g);
  if (!v.warnings.empty()) j["warnings"] = v.warnings;
  if (!v.counters.empty()) {
    j["counters"] = nlohmann::ordered_json::object();
    // Counters is a std::map, so the keys come out sorted by name, not in the order the server
    // sent them.
    for (const auto& [name, value] : v.counters) j["counters"][name] = value;
  }
  if (!v.command_stats.empty()) {
    j["command_stats"] = nlohmann::ordered_json::array();
    for (const auto& c : v.command_stats) j["command_stats"].push_back(c);
  }
}

void to_json(nlohmann::ordered_json& j, const CommandStat& v) {
  j = nlohmann::ordered_json{{"command", v.command},
                             {"calls", v.calls},
                             {"usec", v.usec},
                             {"usec_per_call", v.usec_per_call},
                             {"failed_calls", v.failed_calls}};
}

void to_json(nlohmann::ordered_json& j, const LockWait& v) {
  j = nlohmann::ordered_json{{"waiting_id", v.waiting_id},       {"waiting_user", v.waiting_user},
                             {"waiting_query", v.waiting_query}, {"blocking_id", v.blocking_id},
                             {"blocking_user", v.blocking_user}, {"blocking_query", v.blocking_query},
                             {"blocking_state", v.blocking_state}, {"database", v.database},
                             {"mode", v.mode},                   {"object", v.object},
                             {"wait_seconds", v.wait_seconds}};
}

void to_json(nlohmann::ordered_json& j, const LockWaits& v) {
  j = nlohmann::ordered_json::object();
  j["locks"] = nlohmann::ordered_json::array();
  for (const auto& l : v.locks) j["locks"].push_back(l);
  j["warnings"] = v.warnings;
}

void to_json(nlohmann::ordered_json& j, const ReplicationLink& v) {
  j = nlohmann::ordered_json{{"name", v.name}, {"address", v.address}, {"state", v.state}};
  j["lag_seconds"] = v.lag_seconds ? nlohmann::ordered_json(*v.lag_seconds) : nlohmann::ordered_json(nullptr);
  j["last_error"] = v.last_error;
  j["details"] = nlohmann::ordered_json::array();
  // In the array each pair becomes an object with "name" and "value", so the display order
  // survives and a label that occurs twice keeps both entries.
  for (const auto& [label, value] : v.details) j["details"].push_back({{"name", label}, {"value", value}});
}

void to_json(nlohmann::ordered_json& j, const Replication& v) {
  j = nlohmann::ordered_json{{"role", v.role}, {"summary", v.summary}};
  j["replicas"] = nlohmann::ordered_json::array();
  for (const auto& l : v.replicas) j["replicas"].push_back(l);
  j["sources"] = nlohmann::ordered_json::array();
  for (const auto& l : v.sources) j["sources"].push_back(l);
  j["warnings"] = v.warnings;
}

void to_json(nlohmann::ordered_json& j, const SessionInfo& v) {
  j = nlohmann::ordered_json{{"id", v.id},         {"user", v.user},   {"database", v.database},
                             {"client", v.client}, {"state", v.state}, {"query", v.query},
                             {"duration_seconds", v.duration_seconds}};
  if (!v.started_at.empty()) j["started_at"] = v.started_at;
  // Written only when true, so a reader must take a missing key as false.
  if (v.own) j["own"] = true;
}

void to_json(nlohmann::ordered_json& j, const SlowQuery& v) {
  j = nlohmann::ordered_json{{"query", v.query},     {"calls", v.calls},   {"total_ms", v.total_ms},
                             {"mean_ms", v.mean_ms}, {"max_ms", v.max_ms}, {"rows", v.rows}};
}

// --- Formatting ---------------------------------------------------------------

std::string first_line(std::string_view text) {
  // Without a line break the search gives npos, and substr then takes the whole text. Cutting
  // comes before trimming, so text that begins with a line break yields an empty string.
  const auto end = text.find_first_of("\r\n");
  return std::string(text::trim_space(text.substr(0, end)));
}

std::string format_timestamp(const std::optional<sql::Time>& t) {
  if (!t) return "";
  const auto c = t->civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string human_bytes(std::int64_t bytes) {
  if (bytes <= 0) return "0 B";
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  // The first division already brings the value to KB, which is why kUnits has no entry for bytes.
  // 1536 gives 1.5 and prints "1.50 KB"; 1048576 gives 1024, is divided once more and prints "1.00
  // MB".
  double v = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The bound on unit stops at PB, so the largest 64-bit count prints as "8192.00 PB" instead of
  // reading past the table.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.2f} {}", v, kUnits[unit]);
}

std::string human_duration(double seconds) {
  if (!(seconds >= 1)) return "0 秒";  // also NaN
  // Converting a double beyond the 64-bit range is undefined behaviour, so values from 9.2e18,
  // just under 2^63, become the maximum first.
  const auto s = seconds >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(seconds);
  // Only the two largest units are shown and the rest is cut. 3725 seconds split into 1 hour, 2
  // minutes and 5 seconds, and print as "1 小时 2 分".
  const std::int64_t days = s / 86400, hours = (s % 86400) / 3600, minutes = (s % 3600) / 60, rest = s % 60;
  if (days > 0) return fmt::format("{} 天 {} 小时", days, hours);
  if (hours > 0) return fmt::format("{} 小时 {} 分", hours, minutes);
  if (minutes > 0) return fmt::format("{} 分 {} 秒", minutes, rest);
  return fmt::format("{} 秒", rest);
}

std::optional<double> ratio_of(std::int64_t part, std::int64_t whole) {
  // None, as opposed to 0, tells callers that there is nothing to measure against; percent_of
  // shows it as a dash. This test also keeps the division away from zero.
  if (whole <= 0) return std::nullopt;
  double r = static_cast<double>(part) / static_cast<double>(whole);
  if (r < 0) r = 0;
  if (r > 1) r = 1;
  return r;
}

std::string percent_of(std::int64_t part, std::int64_t whole) {
  const auto r = ratio_of(part, whole);
  if (!r) return "—";
  return fmt::format("{:.1f}%", *r * 100);
}

std::string format_rate(double v) {
  // NaN needs its own test because it fails every comparison below and would be printed as such.
  if (std::isnan(v) || v < 0) return "0";
  // std::round takes halves away from zero, so 100.5 gives "101"; the format alone would round to
  // the even neighbour, "100".
  if (v >= 100) return fmt::format("{:.0f}", std::round(v));
  return fmt::format("{:.1f}", v);
}

double parse_flexible_float(std::string_view text) {
  const std::string_view s = text::trim_space(text);
  if (s.empty()) return 0;
  // A plain number is tried before any unit is looked for, so text such as "1e3" never reaches the
  // switch.
  if (auto v = decimal_value(s)) return *v;
  double factor = 0;
  switch (s.back()) {
    case 'K': case 'k': factor = 1024.0; break;
    case 'M': case 'm': factor = 1024.0 * 1024; break;
    case 'G': case 'g': factor = 1024.0 * 1024 * 1024; break;
    case 'T': case 't': factor = 1024.0 * 1024 * 1024 * 1024; break;
    default: return 0;
  }
  // Removes the unit letter and any space before it: "1.5K" and "1.5 K" both give 1.5 × 1024 =
  // 1536. A lone "K" leaves no number and gives 0, and "12MB" has already given 0 because it ends
  // in B.
  auto v = decimal_value(text::trim_space(s.substr(0, s.size() - 1)));
  return v ? *v * factor : 0;
}

std::int64_t flexible_int(std::string_view text) {
  const double v = parse_flexible_float(text);
  if (std::isnan(v)) return 0;
  // Out-of-range values, infinity included, are saturated before the cast, which would be
  // undefined for them. Within range the cast drops the fraction: "1.9" gives 1 and "-1.9" gives
  // -1.
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// --- Operations ---------------------------------------------------------------

int clamp_slow_limit(std::int64_t limit) {
  // The range is tested on the 64-bit value before narrowing, so a huge limit cannot wrap into an
  // accepted one.
  return limit >= 1 && limit <= kMaxSlowLimit ? static_cast<int>(limit) : kDefaultSlowLimit;
}

Result<ServerMetrics> metrics(const Context& ctx, Manager& manager, const model::Connection& conn) {
  ServerMetrics out;
  // Taken before the server is contacted, so the time marks the start of the collection, not its
  // end.
  out.collected_at = fmtx::rfc3339(fmtx::now_local());
  out.engine = conn.engine.value();
  Result<CollectedGroups> collected;
  if (conn.engine.is_redis()) {
    auto service = manager.redis(ctx, 0, conn);
    if (!service) return fail(service.error());
    collected = redis_metrics(ctx, *service);
  } else {
    auto service = manager.sql(ctx, "", conn);
    if (!service) return fail(service.error());
    collected = conn.engine.value() == "postgres" ? postgres_metrics(ctx, *service) : mysql_metrics(ctx, *service);
  }
  // A collector error discards the engine and time already filled in. Sources that failed one by
  // one arrive as warnings inside a successful result instead.
  if (!collected) return fail(collected.error());
  out.groups = std::move(collected->groups);
  out.warnings = std::move(collected->warnings);
  out.counters = std::move(collected->counters);
  out.command_stats = std::move(collected->command_stats);
  return out;
}

Result<LockWaits> lock_waits(const Context& ctx, Manager& manager, const model::Connection& conn) {
  return by_engine(ctx, manager, conn, redis_lock_waits, postgres_lock_waits, mysql_lock_waits);
}

Result<Replication> replication(const Context& ctx, Manager& manager, const model::Connection& conn) {
  return by_engine(ctx, manager, conn, redis_replication, postgres_replication, mysql_replication);
}

void settle_replication_role(Replication& r) {
  // Sources are tested first, so a server in the middle of a chain counts as a replica: with 1
  // source and 2 replicas the role is "replica" and the summary also names the 2 downstream ones.
  // Both lists must be filled before the call, since role and summary are overwritten from their
  // sizes.
  if (!r.sources.empty()) {
    r.role = "replica";
    r.summary = fmt::format("副本：从 {} 个上游复制", r.sources.size());
    if (!r.replicas.empty()) r.summary += fmt::format("，另有 {} 个下游副本", r.replicas.size());
  } else if (!r.replicas.empty()) {
    r.role = "primary";
    r.summary = fmt::format("主库：{} 个副本", r.replicas.size());
  } else {
    r.role = "none";
    r.summary = "未配置复制：既不是带副本的主库，也不是副本";
  }
}

Result<std::vector<SessionInfo>> sessions(const Context& ctx, Manager& manager, const model::Connection& conn) {
  return by_engine(ctx, manager, conn, redis_sessions, postgres_sessions, mysql_sessions);
}

Result<SlowQueries> slow_queries(const Context& ctx, Manager& manager, int limit, const model::Connection& conn) {
  // Limiting happens ahead of the engine choice, so the collectors only receive values from 1 to
  // 200. The extra argument is also why by_engine, whose function types lack it, does not serve
  // here.
  limit = clamp_slow_limit(limit);
  if (conn.engine.is_redis()) {
    auto service = manager.redis(ctx, 0, conn);
    if (!service) return fail(service.error());
    return redis_slow_queries(ctx, *service, limit);
  }
  auto service = manager.sql(ctx, "", conn);
  if (!service) return fail(service.error());
  return conn.engine.value() == "postgres" ? postgres_slow_queries(ctx, *service, limit)
                                           : mysql_slow_queries(ctx, *service, limit);
}

Status kill_session(const Context& ctx, Manager& manager, std::string_view session_id, bool force,
                    const model::Connection& conn) {
  const std::string id(text::trim_space(session_id));
  // This check must stay ahead of the SQL below, where id is inserted as text: once it has passed,
  // id consists of digits with at most a sign in front.
  const auto number = parse_int64(id);
  if (!number) return fail(ErrorKind::Invalid, "会话 ID 必须是数字");

  // Redis closes the client whatever force says, as there is no separate way here to interrupt
  // just its command.
  if (conn.engine.is_redis()) {
    auto service = manager.redis(ctx, 0, conn);
    if (!service) return fail(service.error());
    // How many clients the server closed is not looked at: an id that
    // matches nobody is already what the caller wanted.
    auto killed = service->client().client_kill_id(ctx, *number);
    if (!killed) return fail(wrap_redis_error(killed.error()));
    return {};
  }

  auto dialect = dialect_for(conn.engine);
  if (!dialect) return fail(dialect.error());
  // A PostgreSQL process id is a 32-bit integer: a larger number names no
  // session (the server would only say that no function takes a bigint).
  if (conn.engine.value() == "postgres" &&
      (*number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::int32_t>::max()))
    return fail(ErrorKind::Invalid, fmt::format("会话 {} 不存在或已结束", id));
  // For id 42, force gives "SELECT pg_terminate_backend(42)" or "KILL 42", which end the session;
  // otherwise "SELECT pg_cancel_backend(42)" or "KILL QUERY 42" stops the running statement and
  // leaves the session connected.
  const std::string statement =
      conn.engine.value() == "postgres"
          ? fmt::format("SELECT {}({})", force ? "pg_terminate_backend" : "pg_cancel_backend", id)
          : (force ? "KILL " : "KILL QUERY ") + id;
  // With a pool of its own, the request need not wait for a free connection in the shared one.
  auto result = run_once(ctx, **dialect, (*dialect)->default_database(conn), statement, conn);
  if (!result) return fail(result.error());
  // The PostgreSQL functions answer with one boolean cell, and false means no signal was sent. The
  // size tests guard the indexing, and get_if gives null for a cell of another type, so only a
  // real false counts as a missing session.
  if (result->kind == "rows" && result->rows.size() == 1 && result->rows[0].size() == 1) {
    if (const bool* b = result->rows[0][0].get_if<bool>(); b && !*b) {
      return fail(ErrorKind::Invalid, fmt::format("会话 {} 不存在或已结束", id));
    }
  }
  return {};
}

Result<QueryResult> run_once(const Context& ctx, const Dialect& dialect, std::string_view database,
                             std::string_view statement, const model::Connection& conn) {
  return on_own_pool<QueryResult>(ctx, dialect, database, conn, [&](sql::Pool& pool) {
    // The first keyword picks the path, and the row cap applies only to the query one.
    // kill_session depends on its SELECT going that way, because it reads the boolean from the
    // returned rows.
    return is_read_keyword(first_keyword(statement)) ? query_on(ctx, pool, statement, {}, kRunOnceRows)
                                                     : exec_on(ctx, pool, statement, {});
  });
}

}  // namespace lumio::db
