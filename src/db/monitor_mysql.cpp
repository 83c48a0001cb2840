// MySQL monitoring: the dashboard from the global variables, the global
// status and the current database's table statistics (each optional: a
// failure is a warning and empty values), the process list, and the
// statement digests of performance_schema.
#include <algorithm>

#include "base/text.hpp"
#include "db/monitor.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

namespace {

constexpr std::string_view kTableStatsQuery =
    "SELECT COALESCE(SUM(DATA_LENGTH), 0), COALESCE(SUM(INDEX_LENGTH), 0),\n"
    "  COALESCE(SUM(TABLE_ROWS), 0), COUNT(*)\n"
    "FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?";

constexpr std::string_view kSessionsQuery =
    "SELECT ID, USER, COALESCE(DB, ''), HOST, COMMAND, TIME,\n"
    "  COALESCE(STATE, ''), COALESCE(INFO, '')\n"
    "FROM information_schema.PROCESSLIST\n"
    "ORDER BY TIME DESC";

constexpr std::string_view kDigestQuery =
    "SELECT COALESCE(DIGEST_TEXT, ''),\n"
    "  COUNT_STAR,\n"
    "  COALESCE(SUM_TIMER_WAIT, 0),\n"
    "  COALESCE(AVG_TIMER_WAIT, 0),\n"
    "  COALESCE(SUM_ROWS_AFFECTED, 0)\n"
    "FROM performance_schema.events_statements_summary_by_digest\n"
    "WHERE DIGEST_TEXT IS NOT NULL\n"
    "ORDER BY SUM_TIMER_WAIT DESC\n"
    "LIMIT ?";

constexpr std::string_view kNoPerformanceSchema =
    "读取 performance_schema 失败，无法统计慢查询（需开启 performance_schema 与 statement 摘要）";
constexpr std::string_view kNoDigestPrivilege =
    "当前账号没有读取 performance_schema.events_statements_summary_by_digest 的权限（需 SELECT 权限），"
    "无法统计慢查询";

// The server's refusals for want of a privilege: ER_TABLEACCESS_DENIED_ERROR,
// ER_DBACCESS_DENIED_ERROR, ER_SPECIFIC_ACCESS_DENIED_ERROR,
// ER_COLUMNACCESS_DENIED_ERROR.
bool privilege_missing(const Error& err) {
  const Error* server = err.find(ErrorKind::Server);
  const std::string* code = server ? server->field("code") : nullptr;
  return code && (*code == "1142" || *code == "1044" || *code == "1227" || *code == "1143");
}

// The server's timers count picoseconds.
constexpr double kPicosPerMs = 1e9;

std::string text_of(const Pairs& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}
std::int64_t int_of(const Pairs& m, const std::string& name) { return flexible_int(text_of(m, name)); }

}  // namespace

Result<Pairs> show_pairs(const Context& ctx, sql::Pool& pool, std::string_view statement) {
  const std::string stmt(statement);
  auto rows = pool.query(ctx, stmt);
  if (!rows) return fail(wrap_error(stmt, rows.error()));
  Pairs out;
  while (rows->next()) {
    // A variable without a value reads as empty rather than failing the map.
    std::optional<std::string> name, value;
    if (auto st = rows->scan(name, value); !st) return fail(wrap_error(stmt, st.error()));
    out[name.value_or("")] = value.value_or("");
  }
  if (rows->err()) return fail(wrap_error(stmt, *rows->err()));
  return out;
}

std::vector<MetricGroup> mysql_groups(const Pairs& variables, const Pairs& status, const MysqlTableStats& stats,
                                      const std::string& database) {
  const std::int64_t max_connections = int_of(variables, "max_connections");
  const std::int64_t uptime = int_of(status, "Uptime");
  const std::int64_t connected = int_of(status, "Threads_connected");
  const std::int64_t requests = int_of(status, "Innodb_buffer_pool_read_requests");
  const std::int64_t reads = int_of(status, "Innodb_buffer_pool_reads");
  const std::int64_t questions = int_of(status, "Questions");
  const double qps = static_cast<double>(questions) / static_cast<double>(std::max<std::int64_t>(uptime, 1));
  return {
      {"服务器",
       {metric_item("版本", text_of(variables, "version")),
        metric_item("已运行", human_duration(static_cast<double>(uptime))), metric_item("当前库", database),
        metric_item("字符集", text_of(variables, "character_set_server"))}},
      {"连接",
       {metric_item("当前连接", std::to_string(connected), "上限 " + std::to_string(max_connections)),
        metric_item("连接占用率", percent_of(connected, max_connections), {}, ratio_of(connected, max_connections)),
        metric_item("运行中", std::to_string(int_of(status, "Threads_running"))),
        metric_item("累计连接", std::to_string(int_of(status, "Connections")))}},
      {"当前库",
       {metric_item("数据 / 索引", human_bytes(stats.data_length) + " / " + human_bytes(stats.index_length)),
        metric_item("表数量", std::to_string(stats.tables)), metric_item("估算行数", std::to_string(stats.rows)),
        metric_item("慢查询累计", std::to_string(int_of(status, "Slow_queries")))}},
      {"缓存与吞吐",
       {metric_item("缓冲池命中率", percent_of(requests - reads, requests), {}, ratio_of(requests - reads, requests)),
        metric_item("缓冲池大小", human_bytes(int_of(variables, "innodb_buffer_pool_size"))),
        metric_item("平均 QPS", format_rate(qps)),
        metric_item("发送 / 接收",
             human_bytes(int_of(status, "Bytes_sent")) + " / " + human_bytes(int_of(status, "Bytes_received")))}},
  };
}

Result<CollectedGroups> mysql_metrics(const Context& ctx, const SQLService& service) {
  sql::Pool& pool = service.handle();
  CollectedGroups out;
  Pairs variables, status;
  if (auto v = show_pairs(ctx, pool, "SHOW GLOBAL VARIABLES"))
    variables = std::move(*v);
  else
    out.warnings.push_back("读取全局变量失败: " + v.error().message());
  if (auto s = show_pairs(ctx, pool, "SHOW GLOBAL STATUS"))
    status = std::move(*s);
  else
    out.warnings.push_back("读取全局状态失败: " + s.error().message());

  MysqlTableStats stats;
  {
    MysqlTableStats read;
    const std::string stmt(kTableStatsQuery);
    auto st = pool.query_row(ctx, stmt, {service.database()})
                  .scan(read.data_length, read.index_length, read.rows, read.tables);
    if (st)
      stats = read;
    else
      out.warnings.push_back("统计当前库大小失败: " + wrap_error(stmt, st.error()).message());
  }
  out.groups = mysql_groups(variables, status, stats, service.database());
  return out;
}

Result<std::vector<SessionInfo>> mysql_sessions(const Context& ctx, const SQLService& service) {
  const std::string stmt(kSessionsQuery);
  auto rows = service.handle().query(ctx, stmt);
  if (!rows) return fail(wrap_error(stmt, rows.error()));
  std::vector<SessionInfo> out;
  while (rows->next()) {
    SessionInfo s;
    std::int64_t id = 0, time = 0;
    std::string command, state;
    if (auto st = rows->scan(id, s.user, s.database, s.client, command, time, state, s.query); !st)
      return fail(wrap_error(stmt, st.error()));
    s.id = std::to_string(id);
    s.state = std::string(text::trim_space(command + " " + state));
    s.duration_seconds = static_cast<double>(time);
    out.push_back(std::move(s));
  }
  if (rows->err()) return fail(wrap_error(stmt, *rows->err()));
  return out;
}

Result<SlowQueries> mysql_slow_queries(const Context& ctx, const SQLService& service, int limit) {
  const std::string stmt(kDigestQuery);
  auto rows = service.handle().query(ctx, stmt, {limit});
  if (!rows) {
    // Missing rights are not a switched-off performance_schema: the fix is
    // a GRANT, not a server setting.
    const std::string_view warning = privilege_missing(rows.error()) ? kNoDigestPrivilege : kNoPerformanceSchema;
    return SlowQueries{{}, std::vector<std::string>{std::string(warning)}};
  }
  std::vector<SlowQuery> out;
  while (rows->next()) {
    SlowQuery q;
    double sum = 0, avg = 0;
    if (auto st = rows->scan(q.query, q.calls, sum, avg, q.rows); !st) return fail(wrap_error(stmt, st.error()));
    q.total_ms = sum / kPicosPerMs;
    q.mean_ms = avg / kPicosPerMs;
    out.push_back(std::move(q));
  }
  if (rows->err()) return fail(wrap_error(stmt, *rows->err()));
  return SlowQueries{std::move(out), std::vector<std::string>{}};
}

}  // namespace lumio::db
