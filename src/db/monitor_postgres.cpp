// PostgreSQL monitoring: five single-row statistics queries for the
// dashboard (each optional: a failure is a warning and zeros), the backends
// of pg_stat_activity, and pg_stat_statements when the extension is there.
#include <fmt/format.h>

#include "db/monitor.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

namespace {

constexpr std::string_view kVersionQuery =
    "SELECT current_setting('server_version'), version(),\n"
    "  pg_postmaster_start_time(), EXTRACT(EPOCH FROM (now() - pg_postmaster_start_time()))::float8";
constexpr std::string_view kConnectionsQuery =
    "SELECT\n"
    "  (SELECT count(*) FROM pg_stat_activity)::bigint,\n"
    "  (SELECT count(*) FROM pg_stat_activity WHERE state = 'active')::bigint,\n"
    "  (SELECT count(*) FROM pg_stat_activity WHERE state = 'idle')::bigint,\n"
    "  (SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction')::bigint,\n"
    "  current_setting('max_connections')::bigint";
constexpr std::string_view kDatabaseStatsQuery =
    "SELECT xact_commit::bigint, xact_rollback::bigint, blks_read::bigint, blks_hit::bigint,\n"
    "  deadlocks::bigint, temp_bytes::bigint, conflicts::bigint\n"
    "FROM pg_stat_database WHERE datname = current_database()";
constexpr std::string_view kSizeQuery = "SELECT pg_database_size(current_database())::bigint";
constexpr std::string_view kTableCountQuery =
    "SELECT count(*)::bigint\n"
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE c.relkind IN ('r', 'p') AND n.nspname NOT IN ('pg_catalog', 'information_schema')";

constexpr std::string_view kSessionsQuery =
    "SELECT pid::text,\n"
    "  COALESCE(usename, ''), COALESCE(datname, ''), COALESCE(host(client_addr), ''),\n"
    "  COALESCE(state, ''), COALESCE(query, ''),\n"
    "  COALESCE(EXTRACT(EPOCH FROM (now() - query_start)), 0)::float8,\n"
    "  COALESCE(to_char(backend_start, 'YYYY-MM-DD HH24:MI:SS'), '')\n"
    "FROM pg_stat_activity\n"
    "WHERE pid <> pg_backend_pid()\n"
    "ORDER BY query_start ASC NULLS LAST";

constexpr std::string_view kExtensionQuery =
    "SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_stat_statements')";
constexpr std::string_view kNoExtension =
    "未安装 pg_stat_statements 扩展，无法统计慢查询（可在 SQL 编辑器中执行 CREATE EXTENSION pg_stat_statements）";

std::string statements_query(std::string_view total, std::string_view mean, int limit) {
  return fmt::format(
      "SELECT query, calls::bigint, {}::float8, {}::float8, rows::bigint\n"
      "FROM pg_stat_statements\n"
      "ORDER BY {} DESC\n"
      "LIMIT {}",
      total, mean, total, limit);
}

// Runs a single-row query and scans it into the destinations; a failure
// (no row included) becomes "<prefix><message>" in the warnings and leaves
// the destinations as they were (zero).
template <class... T>
void read_row(const Context& ctx, sql::Pool& pool, std::string_view query, std::string_view prefix,
              std::vector<std::string>& warnings, T&... dest) {
  auto st = pool.query_row(ctx, query).scan(dest...);
  if (!st) warnings.push_back(std::string(prefix) + wrap_error(std::string(query), st.error()).message());
}

Result<std::vector<SlowQuery>> read_statements(const Context& ctx, sql::Pool& pool, const std::string& query) {
  auto rows = pool.query(ctx, query);
  if (!rows) return fail(wrap_error(query, rows.error()));
  std::vector<SlowQuery> out;
  while (rows->next()) {
    SlowQuery q;
    if (auto st = rows->scan(q.query, q.calls, q.total_ms, q.mean_ms, q.rows); !st)
      return fail(wrap_error(query, st.error()));
    out.push_back(std::move(q));
  }
  if (rows->err()) return fail(wrap_error(query, *rows->err()));
  return out;
}

}  // namespace

std::vector<MetricGroup> postgres_groups(const PostgresFigures& f, const std::string& database) {
  const std::int64_t blocks = f.blks_hit + f.blks_read;
  const double tps = static_cast<double>(f.commits + f.rollbacks) / std::max(f.uptime, 1.0);
  return {
      {"服务器",
       {metric_item("版本", f.version, first_line(f.version_line)),
        metric_item("启动时间", format_timestamp(f.started ? std::optional(f.started->to_local()) : std::nullopt)),
        metric_item("已运行", human_duration(f.uptime)), metric_item("当前库", database)}},
      {"连接",
       {metric_item("当前连接", std::to_string(f.total), "上限 " + std::to_string(f.max_connections)),
        metric_item("连接占用率", percent_of(f.total, f.max_connections), {}, ratio_of(f.total, f.max_connections)),
        metric_item("活跃", std::to_string(f.active)),
        metric_item("空闲", std::to_string(f.idle), "事务中空闲 " + std::to_string(f.idle_in_tx))}},
      {"当前库",
       {metric_item("库大小", human_bytes(f.size)), metric_item("表数量", std::to_string(f.tables)),
        metric_item("提交 / 回滚", std::to_string(f.commits) + " / " + std::to_string(f.rollbacks)),
        metric_item("平均 TPS", format_rate(tps))}},
      {"缓存与事务",
       {metric_item("缓存命中率", percent_of(f.blks_hit, blocks), {}, ratio_of(f.blks_hit, blocks)),
        metric_item("块读取 / 命中", std::to_string(f.blks_read) + " / " + std::to_string(f.blks_hit)),
        metric_item("死锁", std::to_string(f.deadlocks)),
        metric_item("冲突", std::to_string(f.conflicts), "临时文件 " + human_bytes(f.temp_bytes))}},
  };
}

Result<CollectedGroups> postgres_metrics(const Context& ctx, const SQLService& service) {
  sql::Pool& pool = service.handle();
  PostgresFigures f;
  CollectedGroups out;
  {
    // Scanned together so that a failure leaves every figure of the query at zero.
    std::string version, line;
    sql::Time started;
    double uptime = 0;
    const std::size_t before = out.warnings.size();
    read_row(ctx, pool, kVersionQuery, "读取服务器版本失败: ", out.warnings, version, line, started, uptime);
    if (out.warnings.size() == before) {
      f.version = std::move(version);
      f.version_line = std::move(line);
      f.started = started;
      f.uptime = uptime;
    }
  }
  {
    std::int64_t v[5] = {};
    const std::size_t before = out.warnings.size();
    read_row(ctx, pool, kConnectionsQuery, "读取连接统计失败: ", out.warnings, v[0], v[1], v[2], v[3], v[4]);
    if (out.warnings.size() == before) {
      f.total = v[0], f.active = v[1], f.idle = v[2], f.idle_in_tx = v[3], f.max_connections = v[4];
    }
  }
  {
    std::int64_t v[7] = {};
    const std::size_t before = out.warnings.size();
    read_row(ctx, pool, kDatabaseStatsQuery, "读取当前库统计失败: ", out.warnings, v[0], v[1], v[2], v[3], v[4],
             v[5], v[6]);
    if (out.warnings.size() == before) {
      f.commits = v[0], f.rollbacks = v[1], f.blks_read = v[2], f.blks_hit = v[3], f.deadlocks = v[4],
      f.temp_bytes = v[5], f.conflicts = v[6];
    }
  }
  {
    std::int64_t size = 0;
    const std::size_t before = out.warnings.size();
    read_row(ctx, pool, kSizeQuery, "读取库大小失败: ", out.warnings, size);
    if (out.warnings.size() == before) f.size = size;
  }
  {
    std::int64_t tables = 0;
    const std::size_t before = out.warnings.size();
    read_row(ctx, pool, kTableCountQuery, "统计表数量失败: ", out.warnings, tables);
    if (out.warnings.size() == before) f.tables = tables;
  }
  out.groups = postgres_groups(f, service.database());
  return out;
}

Result<std::vector<SessionInfo>> postgres_sessions(const Context& ctx, const SQLService& service) {
  const std::string statement(kSessionsQuery);
  auto rows = service.handle().query(ctx, statement);
  if (!rows) return fail(wrap_error(statement, rows.error()));
  std::vector<SessionInfo> out;
  while (rows->next()) {
    SessionInfo s;
    if (auto st = rows->scan(s.id, s.user, s.database, s.client, s.state, s.query, s.duration_seconds,
                             s.started_at);
        !st)
      return fail(wrap_error(statement, st.error()));
    out.push_back(std::move(s));
  }
  if (rows->err()) return fail(wrap_error(statement, *rows->err()));
  return out;
}

Result<SlowQueries> postgres_slow_queries(const Context& ctx, const SQLService& service, int limit) {
  sql::Pool& pool = service.handle();
  bool installed = false;
  if (auto st = pool.query_row(ctx, kExtensionQuery).scan(installed); !st)
    return fail(wrap_error(std::string(kExtensionQuery), st.error()));
  if (!installed) return SlowQueries{{}, std::vector<std::string>{std::string(kNoExtension)}};

  auto rows = read_statements(ctx, pool, statements_query("total_exec_time", "mean_exec_time", limit));
  // Servers before 13 name the columns total_time and mean_time.
  if (!rows) rows = read_statements(ctx, pool, statements_query("total_time", "mean_time", limit));
  if (!rows) return fail(rows.error());
  return SlowQueries{std::move(*rows), std::vector<std::string>{}};
}

}  // namespace lumio::db
