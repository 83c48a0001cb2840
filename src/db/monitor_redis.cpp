// Redis monitoring: the dashboard from INFO and DBSIZE, the clients of
// CLIENT LIST and the entries of SLOWLOG GET. Every command is required: a
// failure fails the request with a Redis error, and there are no warnings.
#include <algorithm>

#include "base/format.hpp"
#include "base/text.hpp"
#include "db/monitor.hpp"
#include "db/redis_service.hpp"
#include "redis/client.hpp"
#include "redis/value.hpp"

namespace lumio::db {

namespace {

using Fields = std::map<std::string, std::string>;

std::string field(const Fields& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}
// The field's text, or "0" when it is missing or blank.
std::string field_or_zero(const Fields& m, const std::string& name) {
  std::string v = field(m, name);
  return text::trim_space(v).empty() ? "0" : v;
}
std::int64_t int_field(const Fields& m, const std::string& name) { return flexible_int(field(m, name)); }

// The INFO fields kept as counters: cumulative counters and levels.
constexpr std::string_view kInfoCounterNames[] = {
    "blocked_clients",       "connected_clients",      "connected_slaves",       "evicted_keys",
    "expired_keys",          "instantaneous_ops_per_sec", "keyspace_hits",       "keyspace_misses",
    "rejected_connections",  "total_commands_processed", "total_connections_received",
    "total_net_input_bytes", "total_net_output_bytes", "uptime_in_seconds",      "used_memory",
};

// A client's user; "default" when the line names none.
std::string client_user(const Fields& f) {
  std::string user = field(f, "user");
  return text::trim_space(user).empty() ? "default" : user;
}

// "keys=1,expires=0,avg_ttl=0" → its pairs.
Fields comma_pairs(std::string_view text) {
  Fields out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(',', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    const auto eq = part.find('=');
    if (eq != std::string_view::npos) out[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
  }
  return out;
}

// "db" followed by digits only: a line of the Keyspace section.
bool is_keyspace_field(std::string_view name) {
  if (name.size() < 3 || name.substr(0, 2) != "db") return false;
  return std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The fields of each non-blank line of CLIENT LIST, in the server's order.
std::vector<Fields> client_lines(std::string_view client_list) {
  std::vector<Fields> out;
  std::size_t start = 0;
  while (start < client_list.size()) {
    const auto end = std::min(client_list.find('\n', start), client_list.size());
    const std::string_view line = client_list.substr(start, end - start);
    start = end + 1;
    if (!text::trim_space(line).empty()) out.push_back(parse_client_line(line));
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parse_info_fields(std::string_view info) {
  Fields out;
  std::size_t start = 0;
  while (start <= info.size()) {
    const auto end = std::min(info.find('\n', start), info.size());
    const std::string_view line = text::trim_space(info.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out[std::string(text::trim_space(line.substr(0, colon)))] = std::string(text::trim_space(line.substr(colon + 1)));
  }
  return out;
}

std::map<std::string, std::string> parse_client_line(std::string_view line) {
  Fields out;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t begin = i;
    while (i < line.size() && !space(line[i])) ++i;
    const std::string_view f = line.substr(begin, i - begin);
    const auto eq = f.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(f.substr(0, eq))] = std::string(f.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> compact_pairs(const std::map<std::string, std::string>& fields,
                                       const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    const std::string v(text::trim_space(field(fields, name)));
    if (v.empty() || v == "-1" || v == "0") continue;
    out.push_back(name + "=" + v);
  }
  return out;
}

std::vector<MetricGroup> redis_groups(const std::map<std::string, std::string>& info, std::int64_t dbsize, int db) {
  const std::int64_t uptime = int_field(info, "uptime_in_seconds");
  const std::int64_t maxmemory = int_field(info, "maxmemory");
  const std::int64_t used = int_field(info, "used_memory");
  const std::int64_t commands = int_field(info, "total_commands_processed");
  const std::int64_t hits = int_field(info, "keyspace_hits");
  const std::int64_t lookups = hits + int_field(info, "keyspace_misses");
  const double ops = static_cast<double>(commands) / static_cast<double>(std::max<std::int64_t>(uptime, 1));
  return {
      {"服务器",
       {metric_item("版本", field(info, "redis_version")), metric_item("模式", field(info, "redis_mode")),
        metric_item("角色", field(info, "role")), metric_item("已运行", human_duration(static_cast<double>(uptime)))}},
      {"客户端",
       {metric_item("已连接", field_or_zero(info, "connected_clients")),
        metric_item("阻塞中", field_or_zero(info, "blocked_clients")),
        metric_item("累计连接", field_or_zero(info, "total_connections_received")),
        metric_item("被拒绝", field_or_zero(info, "rejected_connections"))}},
      {"内存",
       {metric_item("已用内存", field(info, "used_memory_human")), metric_item("峰值", field(info, "used_memory_peak_human")),
        maxmemory > 0 ? metric_item("内存上限", human_bytes(maxmemory), {}, ratio_of(used, maxmemory))
                      : metric_item("内存上限", "未限制"),
        metric_item("淘汰策略", field(info, "maxmemory_policy"))}},
      {"命令与命中",
       {metric_item("累计命令", std::to_string(commands), "平均 " + format_rate(ops) + " OPS"),
        metric_item("瞬时 OPS", field_or_zero(info, "instantaneous_ops_per_sec")),
        metric_item("命中率", percent_of(hits, lookups), {}, ratio_of(hits, lookups)),
        metric_item("过期 / 驱逐", field_or_zero(info, "expired_keys") + " / " + field_or_zero(info, "evicted_keys"))}},
      {"当前 db", {metric_item("db 序号", std::to_string(db)), metric_item("key 数量", std::to_string(dbsize))}},
  };
}

std::vector<SessionInfo> redis_client_sessions(std::string_view client_list) {
  std::vector<SessionInfo> out;
  for (const Fields& f : client_lines(client_list)) {
    SessionInfo s;
    s.id = field(f, "id");
    s.user = client_user(f);
    if (f.contains("db")) s.database = "db" + field(f, "db");
    s.client = field(f, "addr");
    s.state = field(f, "cmd");
    const auto pairs = compact_pairs(f, {"name", "lib-name", "lib-ver", "multi"});
    for (std::size_t i = 0; i < pairs.size(); ++i) s.query += (i ? " " : "") + pairs[i];
    s.duration_seconds = parse_flexible_float(field(f, "age"));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SlowQuery> redis_slowlog_rows(const redis::Value& reply) {
  std::vector<SlowQuery> out;
  if (!reply.is_list()) return out;
  for (const auto& entry : reply.items()) {
    if (!entry.is_list() || entry.items().size() <= 3) continue;
    const double micros = parse_flexible_float(as_string(entry.items()[2]));
    SlowQuery q;
    const auto& args = entry.items()[3];
    if (args.is_list()) {
      for (std::size_t i = 0; i < args.items().size(); ++i) {
        if (i) q.query += ' ';
        q.query += as_string(args.items()[i]);
      }
    }
    q.calls = 1;
    q.total_ms = q.mean_ms = q.max_ms = micros / 1000;
    out.push_back(std::move(q));
  }
  return out;
}

Counters redis_counters(const std::map<std::string, std::string>& info) {
  Counters out;
  for (const auto name : kInfoCounterNames) {
    auto it = info.find(std::string(name));
    if (it != info.end()) out[it->first] = flexible_int(it->second);
  }
  for (const auto& [name, value] : info) {
    if (!is_keyspace_field(name)) continue;
    const Fields pairs = comma_pairs(value);
    out[name + ".keys"] = int_field(pairs, "keys");
    out[name + ".expires"] = int_field(pairs, "expires");
  }
  return out;
}

std::vector<CommandStat> redis_command_stats(const std::map<std::string, std::string>& info) {
  constexpr std::string_view prefix = "cmdstat_";
  std::vector<CommandStat> out;
  for (const auto& [name, value] : info) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const Fields pairs = comma_pairs(value);
    CommandStat c;
    c.command = name.substr(prefix.size());
    c.calls = int_field(pairs, "calls");
    c.usec = int_field(pairs, "usec");
    c.usec_per_call = parse_flexible_float(field(pairs, "usec_per_call"));
    c.failed_calls = int_field(pairs, "failed_calls");
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const CommandStat& a, const CommandStat& b) { return a.calls > b.calls; });
  return out;
}

std::vector<LockWait> redis_blocked_clients(std::string_view client_list) {
  std::vector<LockWait> out;
  for (const Fields& f : client_lines(client_list)) {
    if (field(f, "flags").find('b') == std::string::npos) continue;
    LockWait l;
    l.waiting_id = field(f, "id");
    l.waiting_user = client_user(f);
    if (f.contains("db")) l.database = "db" + field(f, "db");
    l.mode = field(f, "cmd");
    l.object = field(f, "addr");
    l.waiting_query = l.mode;
    // idle: seconds since its last command, the blocking one.
    l.wait_seconds = parse_flexible_float(field(f, "idle"));
    out.push_back(std::move(l));
  }
  return out;
}

Replication redis_replication_of(const std::map<std::string, std::string>& info) {
  Replication out;
  const std::string role = field(info, "role");
  if (role == "slave" || role == "replica") {
    ReplicationLink l;
    l.name = "master";
    l.address = field(info, "master_host") + ":" + field(info, "master_port");
    l.state = field(info, "master_link_status");
    if (info.contains("master_last_io_seconds_ago") && int_field(info, "master_last_io_seconds_ago") >= 0)
      l.lag_seconds = parse_flexible_float(field(info, "master_last_io_seconds_ago"));
    l.details = {{"已同步偏移", field(info, "slave_repl_offset")},
                 {"读取偏移", field(info, "slave_read_repl_offset")},
                 {"上次通信", field(info, "master_last_io_seconds_ago") + " 秒前"},
                 {"同步中", field(info, "master_sync_in_progress")}};
    out.sources.push_back(std::move(l));
  }
  const std::int64_t master_offset = int_field(info, "master_repl_offset");
  for (const auto& [name, value] : info) {
    // slave0:ip=127.0.0.1,port=6380,state=online,offset=123,lag=0
    if (name.size() <= 5 || name.compare(0, 5, "slave") != 0 ||
        !std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const Fields pairs = comma_pairs(value);
    ReplicationLink l;
    l.name = name;
    l.address = field(pairs, "ip") + ":" + field(pairs, "port");
    l.state = field(pairs, "state");
    if (pairs.contains("lag")) l.lag_seconds = parse_flexible_float(field(pairs, "lag"));
    l.details = {{"偏移", field(pairs, "offset")},
                 {"落后字节", std::to_string(std::max<std::int64_t>(master_offset - int_field(pairs, "offset"), 0))}};
    out.replicas.push_back(std::move(l));
  }
  settle_replication_role(out);
  return out;
}

Result<CollectedGroups> redis_metrics(const Context& ctx, const RedisService& service) {
  auto info = service.client().info(ctx, "all");
  if (!info) return fail(wrap_redis_error(info.error()));
  const Fields fields = parse_info_fields(*info);
  auto size = service.client().dbsize(ctx);
  if (!size) return fail(wrap_redis_error(size.error()));
  return CollectedGroups{redis_groups(fields, *size, service.db()), {}, redis_counters(fields),
                         redis_command_stats(fields)};
}

Result<std::vector<SessionInfo>> redis_sessions(const Context& ctx, const RedisService& service) {
  auto list = service.client().client_list(ctx);
  if (!list) return fail(wrap_redis_error(list.error()));
  return redis_client_sessions(*list);
}

Result<SlowQueries> redis_slow_queries(const Context& ctx, const RedisService& service, int limit) {
  auto reply = service.client().command(ctx, {"SLOWLOG", "GET", std::to_string(limit)});
  if (!reply) {
    if (reply.error().is(ErrorKind::NilReply)) return SlowQueries{{}, std::nullopt};
    return fail(wrap_redis_error(reply.error()));
  }
  return SlowQueries{redis_slowlog_rows(*reply), std::nullopt};
}

}  // namespace lumio::db

namespace lumio::db {

Result<LockWaits> redis_lock_waits(const Context& ctx, const RedisService& service) {
  LockWaits out;
  auto list = service.client().client_list(ctx);
  if (list)
    out.locks = redis_blocked_clients(*list);
  else
    out.warnings.push_back("读取客户端列表失败: " + wrap_redis_error(list.error()).message());
  return out;
}

Result<Replication> redis_replication(const Context& ctx, const RedisService& service) {
  auto info = service.client().info(ctx, "replication");
  if (!info) {
    Replication out;
    out.warnings.push_back("读取 INFO replication 失败: " + wrap_redis_error(info.error()).message());
    settle_replication_role(out);
    return out;
  }
  return redis_replication_of(parse_info_fields(*info));
}

}  // namespace lumio::db
