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
  std::size_t start = 0;
  while (start < client_list.size()) {
    const auto end = std::min(client_list.find('\n', start), client_list.size());
    const std::string_view line = client_list.substr(start, end - start);
    start = end + 1;
    if (text::trim_space(line).empty()) continue;
    const Fields f = parse_client_line(line);
    SessionInfo s;
    s.id = field(f, "id");
    s.user = field(f, "user");
    if (text::trim_space(s.user).empty()) s.user = "default";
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

Result<CollectedGroups> redis_metrics(const Context& ctx, const RedisService& service) {
  auto info = service.client().info(ctx, "all");
  if (!info) return fail(wrap_redis_error(info.error()));
  const Fields fields = parse_info_fields(*info);
  auto size = service.client().dbsize(ctx);
  if (!size) return fail(wrap_redis_error(size.error()));
  return CollectedGroups{redis_groups(fields, *size, service.db()), {}};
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
