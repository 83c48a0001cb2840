// PostgreSQL monitoring: five single-row statistics queries for the
// dashboard (each optional: a failure is a warning and zeros), the backends
// of pg_stat_activity, and pg_stat_statements when the extension is there.
#include <fmt/format.h>

#include "db/monitor.hpp"
#include "sql/pool.hpp"

namespace lumio::db {

namespace {

// Uptime is computed on the server from two of its own times, so a client clock that is off
// doesn't distort it. The short version and the full version() line are both fetched: one is
// displayed, the other supplies its first line as a note.
constexpr std::string_view kVersionQuery =
    "SELECT current_setting('server_version'), version(),\n"
    "  pg_postmaster_start_time(), EXTRACT(EPOCH FROM (now() - pg_postmaster_start_time()))::float8";
// Five scalar subqueries and settings in one row, in the order in which postgres_metrics reads
// v[0] to v[4]. Backends in other states, or with none, count towards the total alone, so active,
// idle and idle in transaction need not add up to it.
constexpr std::string_view kConnectionsQuery =
    "SELECT\n"
    "  (SELECT count(*) FROM pg_stat_activity)::bigint,\n"
    "  (SELECT count(*) FROM pg_stat_activity WHERE state = 'active')::bigint,\n"
    "  (SELECT count(*) FROM pg_stat_activity WHERE state = 'idle')::bigint,\n"
    "  (SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction')::bigint,\n"
    "  current_setting('max_connections')::bigint";
// The current database's row, and beside it the same counters summed over
// every database (the server's figures: load in another database shows in
// the live charts too), read in the one statement.
constexpr std::string_view kDatabaseStatsQuery =
    "SELECT d.xact_commit::bigint, d.xact_rollback::bigint, d.blks_read::bigint, d.blks_hit::bigint,\n"
    "  d.deadlocks::bigint, d.temp_bytes::bigint, d.conflicts::bigint,\n"
    "  s.numbackends, s.xact_commit, s.xact_rollback, s.blks_read, s.blks_hit, s.tup_returned,\n"
    "  s.tup_fetched, s.tup_inserted, s.tup_updated, s.tup_deleted, s.deadlocks, s.temp_bytes, s.conflicts\n"
    "FROM pg_stat_database d, (SELECT\n"
    "  COALESCE(sum(numbackends), 0)::bigint AS numbackends, COALESCE(sum(xact_commit), 0)::bigint AS xact_commit,\n"
    "  COALESCE(sum(xact_rollback), 0)::bigint AS xact_rollback, COALESCE(sum(blks_read), 0)::bigint AS blks_read,\n"
    "  COALESCE(sum(blks_hit), 0)::bigint AS blks_hit, COALESCE(sum(tup_returned), 0)::bigint AS tup_returned,\n"
    "  COALESCE(sum(tup_fetched), 0)::bigint AS tup_fetched, COALESCE(sum(tup_inserted), 0)::bigint AS tup_inserted,\n"
    "  COALESCE(sum(tup_updated), 0)::bigint AS tup_updated, COALESCE(sum(tup_deleted), 0)::bigint AS tup_deleted,\n"
    "  COALESCE(sum(deadlocks), 0)::bigint AS deadlocks, COALESCE(sum(temp_bytes), 0)::bigint AS temp_bytes,\n"
    "  COALESCE(sum(conflicts), 0)::bigint AS conflicts\n"
    "  FROM pg_stat_database) s\n"
    "WHERE d.datname = current_database()";
// The column names of the sums above, in their order.
constexpr std::string_view kServerCounterNames[] = {
    "numbackends", "xact_commit",  "xact_rollback", "blks_read", "blks_hit",   "tup_returned", "tup_fetched",
    "tup_inserted", "tup_updated", "tup_deleted",   "deadlocks", "temp_bytes", "conflicts"};
// The cast gives the size as a bigint, matching the 64-bit integer it is scanned into.
constexpr std::string_view kSizeQuery = "SELECT pg_database_size(current_database())::bigint";
// Counts ordinary and partitioned tables. Partitions are tables themselves, so a partitioned table
// with 4 plain partitions adds 5.
constexpr std::string_view kTableCountQuery =
    "SELECT count(*)::bigint\n"
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE c.relkind IN ('r', 'p') AND n.nspname NOT IN ('pg_catalog', 'information_schema')";

// The last column compares application_name on the server, so the own flag comes with the row and
// no second query is needed. For an idle backend, query_start belongs to its last statement, so
// the duration is the time since that statement began, not a running time. Backends that haven't
// run a query sort last and show zero.
constexpr std::string_view kSessionsQuery =
    "SELECT pid::text,\n"
    "  COALESCE(usename, ''), COALESCE(datname, ''), COALESCE(host(client_addr), ''),\n"
    "  COALESCE(state, ''), COALESCE(query, ''),\n"
    "  COALESCE(EXTRACT(EPOCH FROM (now() - query_start)), 0)::float8,\n"
    "  COALESCE(to_char(backend_start, 'YYYY-MM-DD HH24:MI:SS'), ''),\n"
    "  COALESCE(application_name, '') = 'lumio'\n"
    "FROM pg_stat_activity\n"
    "WHERE pid <> pg_backend_pid()\n"
    "ORDER BY query_start ASC NULLS LAST";

// EXISTS returns one row whether or not the extension is there, so an absent extension is a plain
// false and not a scan error. Extensions are installed per database, so the answer holds for the
// connected one.
constexpr std::string_view kExtensionQuery =
    "SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_stat_statements')";
// Returned as a warning by postgres_slow_queries, beside an empty list.
constexpr std::string_view kNoExtension =
    "未安装 pg_stat_statements 扩展，无法统计慢查询（可在 SQL 编辑器中执行 CREATE EXTENSION pg_stat_statements）";

// Column names can't be bound as parameters, so they are pasted into the text. Callers must pass
// fixed names from the code, never input. The total column is used twice, once as output and once
// for the order.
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
  // The pack is expanded into one scan call, so the number, order and types of the arguments must
  // match the query's columns. The function returns nothing, and callers detect a failure by the
  // growth of the warnings.
  auto st = pool.query_row(ctx, query).scan(dest...);
  if (!st) warnings.push_back(std::string(prefix) + wrap_error(std::string(query), st.error()).message());
}

// Run up to twice by postgres_slow_queries, with different column names. It returns either the
// full list or an error, never a partial list, so the second attempt starts from nothing.
Result<std::vector<SlowQuery>> read_statements(const Context& ctx, sql::Pool& pool, const std::string& query) {
  auto rows = pool.query(ctx, query);
  if (!rows) return fail(wrap_error(query, rows.error()));
  std::vector<SlowQuery> out;
  while (rows->next()) {
    SlowQuery q;
    // The extension already reports milliseconds, so the times go straight into the result without
    // the conversion that the MySQL side needs.
    if (auto st = rows->scan(q.query, q.calls, q.total_ms, q.mean_ms, q.rows); !st)
      return fail(wrap_error(query, st.error()));
    out.push_back(std::move(q));
  }
  if (rows->err()) return fail(wrap_error(query, *rows->err()));
  return out;
}

// Every backend that waits, once per backend it waits on
// (pg_blocking_pids), with the lock it has not been granted.
constexpr std::string_view kBlockingQuery =
    "SELECT w.pid::text, b.pid::text, COALESCE(w.usename, ''), COALESCE(b.usename, ''),\n"
    "  COALESCE(w.datname, ''), COALESCE(l.mode, ''),\n"
    "  COALESCE(l.relation::regclass::text, l.locktype, ''),\n"
    "  COALESCE(EXTRACT(EPOCH FROM (now() - w.query_start)), 0)::float8,\n"
    "  COALESCE(w.query, ''), COALESCE(b.query, ''), COALESCE(b.state, '')\n"
    "FROM pg_stat_activity w\n"
    "CROSS JOIN LATERAL unnest(pg_blocking_pids(w.pid)) AS bp(pid)\n"
    "JOIN pg_stat_activity b ON b.pid = bp.pid\n"
    "LEFT JOIN LATERAL (SELECT mode, relation, locktype FROM pg_locks\n"
    "  WHERE pid = w.pid AND NOT granted LIMIT 1) l ON true\n"
    "WHERE w.pid <> pg_backend_pid()\n"
    "ORDER BY w.query_start ASC NULLS LAST, w.pid";

// True on a standby. It decides in postgres_replication whether the server has a source to
// describe.
constexpr std::string_view kRecoveryQuery = "SELECT pg_is_in_recovery()";

// Replicas streaming from this server. Without pg_read_all_stats the
// columns after pid read as NULL. A cascading standby has no current WAL
// position of its own to measure against.
constexpr std::string_view kReplicasQuery =
    "SELECT COALESCE(application_name, ''), COALESCE(host(client_addr), ''), state IS NULL,\n"
    "  COALESCE(state, ''), COALESCE(sync_state, ''),\n"
    "  COALESCE(sent_lsn::text, ''), COALESCE(write_lsn::text, ''), COALESCE(flush_lsn::text, ''),\n"
    "  COALESCE(replay_lsn::text, ''),\n"
    "  EXTRACT(EPOCH FROM write_lag)::float8, EXTRACT(EPOCH FROM flush_lag)::float8,\n"
    "  EXTRACT(EPOCH FROM replay_lag)::float8,\n"
    "  CASE WHEN pg_is_in_recovery() THEN 0\n"
    "    ELSE COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn), 0) END::bigint\n"
    "FROM pg_stat_replication ORDER BY application_name";

// A standby: what it receives and how far its replay is behind.
constexpr std::string_view kStandbyQuery =
    "SELECT COALESCE((SELECT status FROM pg_stat_wal_receiver), ''),\n"
    "  COALESCE((SELECT sender_host || ':' || sender_port FROM pg_stat_wal_receiver), ''),\n"
    "  COALESCE(pg_last_wal_receive_lsn()::text, ''), COALESCE(pg_last_wal_replay_lsn()::text, ''),\n"
    "  EXTRACT(EPOCH FROM (now() - pg_last_xact_replay_timestamp()))::float8";

// A dash marks a lag the server didn't report, which must not look like a measured zero. A value
// of 1.5 is shown as "1.500 秒".
std::string seconds_text(const std::optional<double>& v) { return v ? fmt::format("{:.3f} 秒", *v) : "—"; }

}  // namespace

// Formatting only, without queries. Figures whose query failed arrive as zero or empty and are
// still displayed.
std::vector<MetricGroup> postgres_groups(const PostgresFigures& f, const std::string& database) {
  // A hit is a block found in shared buffers, and a read is one requested from outside them. With
  // 900 hits and 100 reads, the hit rate below is 900 of 1000.
  const std::int64_t blocks = f.blks_hit + f.blks_read;
  // Rollbacks count as transactions too: 5900 commits and 100 rollbacks over 3000 seconds give 2.
  // The floor of one second keeps the division defined when the version query failed and uptime is
  // zero.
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

// The five blocks are independent: each adds at most one warning and leaves the others alone. The
// function itself doesn't return an error, so callers must look at the warnings.
Result<CollectedGroups> postgres_metrics(const Context& ctx, const SQLService& service) {
  sql::Pool& pool = service.handle();
  PostgresFigures f;
  CollectedGroups out;
  {
    // Scanned together so that a failure leaves every figure of the query at zero.
    std::string version, line;
    sql::Time started;
    double uptime = 0;
    // read_row has no return value, so the number of warnings is noted first and compared
    // afterwards. An unchanged count means that the row was read in full.
    const std::size_t before = out.warnings.size();
    read_row(ctx, pool, kVersionQuery, "读取服务器版本失败: ", out.warnings, version, line, started, uptime);
    if (out.warnings.size() == before) {
      f.version = std::move(version);
      f.version_line = std::move(line);
      // Set only after a successful read. Until then the start time stays unset, and
      // postgres_groups formats it as a missing timestamp.
      f.started = started;
      f.uptime = uptime;
    }
  }
  {
    // The values go through a local array, so a scan that fails partway can't leave some
    // connection figures filled and others zero.
    std::int64_t v[5] = {};
    const std::size_t before = out.warnings.size();
    read_row(ctx, pool, kConnectionsQuery, "读取连接统计失败: ", out.warnings, v[0], v[1], v[2], v[3], v[4]);
    if (out.warnings.size() == before) {
      f.total = v[0], f.active = v[1], f.idle = v[2], f.idle_in_tx = v[3], f.max_connections = v[4];
    }
  }
  {
    // The first seven slots hold the current database's figures, v[0] to v[6]. The remaining
    // thirteen, v[7] to v[19], hold the sums over all databases.
    std::int64_t v[20] = {};
    const std::size_t before = out.warnings.size();
    read_row(ctx, pool, kDatabaseStatsQuery, "读取当前库统计失败: ", out.warnings, v[0], v[1], v[2], v[3], v[4],
             v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19]);
    if (out.warnings.size() == before) {
      // These assignments follow the query's column order, so a column added or moved there has to
      // be moved here as well.
      f.commits = v[0], f.rollbacks = v[1], f.blks_read = v[2], f.blks_hit = v[3], f.deadlocks = v[4],
      f.temp_bytes = v[5], f.conflicts = v[6];
      // The offset of 7 skips the current database's columns: index 0 stores v[7] as numbackends,
      // and index 12 stores v[19] as conflicts. A new sum needs a column, a name in the same place
      // and a larger array.
      for (std::size_t i = 0; i < std::size(kServerCounterNames); ++i)
        f.server[std::string(kServerCounterNames[i])] = v[7 + i];
    }
  }
  {
    std::int64_t size = 0;
    const std::size_t before = out.warnings.size();
    read_row(ctx, pool, kSizeQuery, "读取库大小失败: ", out.warnings, size);
    // A failed size query leaves the size at zero and adds its warning, and the remaining queries
    // still run.
    if (out.warnings.size() == before) f.size = size;
  }
  {
    std::int64_t tables = 0;
    const std::size_t before = out.warnings.size();
    read_row(ctx, pool, kTableCountQuery, "统计表数量失败: ", out.warnings, tables);
    if (out.warnings.size() == before) f.tables = tables;
  }
  out.groups = postgres_groups(f, service.database());
  // The server-wide sums become the counters, while the groups above show the current database. If
  // the statistics query failed, this map is empty rather than full of zeros.
  out.counters = std::move(f.server);
  return out;
}

// Errors go to the caller here instead of becoming warnings, and rows already read are dropped
// with them.
Result<std::vector<SessionInfo>> postgres_sessions(const Context& ctx, const SQLService& service) {
  const std::string statement(kSessionsQuery);
  auto rows = service.handle().query(ctx, statement);
  if (!rows) return fail(wrap_error(statement, rows.error()));
  std::vector<SessionInfo> out;
  while (rows->next()) {
    SessionInfo s;
    // The query delivers the fields in their final form, pid as text and the duration as a float,
    // so they are scanned directly into the session. The order of the arguments must follow the
    // SELECT list.
    if (auto st = rows->scan(s.id, s.user, s.database, s.client, s.state, s.query, s.duration_seconds,
                             s.started_at, s.own);
        !st)
      return fail(wrap_error(statement, st.error()));
    out.push_back(std::move(s));
  }
  // The loop also ends when reading fails, and this check keeps a truncated list from being
  // returned as complete.
  if (rows->err()) return fail(wrap_error(statement, *rows->err()));
  return out;
}

// Asks for the extension first, so that a missing one gives a helpful warning rather than an error
// about an unknown relation. If that check itself fails, the call fails.
Result<SlowQueries> postgres_slow_queries(const Context& ctx, const SQLService& service, int limit) {
  sql::Pool& pool = service.handle();
  bool installed = false;
  if (auto st = pool.query_row(ctx, kExtensionQuery).scan(installed); !st)
    return fail(wrap_error(std::string(kExtensionQuery), st.error()));
  // A missing extension is a normal state of the server, hence a successful result with no
  // statements and one warning.
  if (!installed) return SlowQueries{{}, std::vector<std::string>{std::string(kNoExtension)}};

  // The current column names are tried first. An error here isn't final, since older servers
  // reject these names when the statement is run.
  auto rows = read_statements(ctx, pool, statements_query("total_exec_time", "mean_exec_time", limit));
  // Servers before 13 name the columns total_time and mean_time.
  if (!rows) rows = read_statements(ctx, pool, statements_query("total_time", "mean_time", limit));
  // The error was already wrapped with its statement in read_statements, so it is passed on as it
  // is.
  if (!rows) return fail(rows.error());
  return SlowQueries{std::move(*rows), std::vector<std::string>{}};
}

}  // namespace lumio::db

namespace lumio::db {

// All failures end up as warnings in a successful result, and waits read before a failure are
// kept.
Result<LockWaits> postgres_lock_waits(const Context& ctx, const SQLService& service) {
  LockWaits out;
  const std::string stmt(kBlockingQuery);
  auto rows = service.handle().query(ctx, stmt);
  if (!rows) {
    out.warnings.push_back("读取锁等待失败: " + wrap_error(stmt, rows.error()).message());
    return out;
  }
  // One row stands for one pair of backends: a backend blocked by two others produces two entries
  // with the same waiting id.
  while (rows->next()) {
    LockWait l;
    if (auto st = rows->scan(l.waiting_id, l.blocking_id, l.waiting_user, l.blocking_user, l.database, l.mode,
                             l.object, l.wait_seconds, l.waiting_query, l.blocking_query, l.blocking_state);
        !st) {
      out.warnings.push_back("读取锁等待失败: " + wrap_error(stmt, st.error()).message());
      // Returns the waits scanned so far together with the warning, so the caller may hold an
      // incomplete list.
      return out;
    }
    out.locks.push_back(std::move(l));
  }
  // Covers a failure that ended the loop early. The waits collected up to that point stay in the
  // result.
  if (rows->err()) out.warnings.push_back("读取锁等待失败: " + wrap_error(stmt, *rows->err()).message());
  return out;
}

// Looks in both directions: the source this server follows, if it is a standby, and the replicas
// that stream from it. Failures become warnings, so one direction can be shown without the other.
Result<Replication> postgres_replication(const Context& ctx, const SQLService& service) {
  sql::Pool& pool = service.handle();
  Replication out;
  // Stays false when the recovery check fails. The standby part is then skipped, and the replicas
  // are still queried.
  bool standby = false;
  if (auto st = pool.query_row(ctx, kRecoveryQuery).scan(standby); !st)
    out.warnings.push_back("读取恢复状态失败: " + wrap_error(std::string(kRecoveryQuery), st.error()).message());

  if (standby) {
    ReplicationLink l;
    std::string received, replayed;
    // NULL until the standby has replayed a transaction, which a plain double couldn't tell from
    // no lag.
    std::optional<double> lag;
    if (auto st = pool.query_row(ctx, kStandbyQuery).scan(l.state, l.address, received, replayed, lag); !st) {
      out.warnings.push_back("读取备库状态失败: " + wrap_error(std::string(kStandbyQuery), st.error()).message());
    } else {
      l.name = "primary";
      // This is the age of the last replayed transaction, so it also grows while the primary is
      // idle and the standby has nothing left to replay.
      l.lag_seconds = lag;
      l.details = {{"已接收 LSN", received}, {"已回放 LSN", replayed}, {"回放延迟", seconds_text(lag)}};
    }
    out.sources.push_back(std::move(l));
  }

  // Runs on a standby as well, because a cascading standby has replicas of its own.
  const std::string stmt(kReplicasQuery);
  if (auto rows = pool.query(ctx, stmt); !rows) {
    out.warnings.push_back("读取 pg_stat_replication 失败: " + wrap_error(stmt, rows.error()).message());
  } else {
    // Collects the missing rights across all rows, so the account gets one warning and not one per
    // replica.
    bool hidden = false;
    while (rows->next()) {
      ReplicationLink l;
      // Filled from "state IS NULL", the query's sign that the account may not see the details.
      // The state itself is coalesced to empty text and could no longer show it.
      bool no_rights = false;
      std::string sync, sent, write, flush, replay;
      // The server leaves these NULL when it has no recent measurement, for instance on an idle
      // system that has caught up.
      std::optional<double> write_lag, flush_lag, replay_lag;
      // Bytes of WAL between the server's current position and what the replica has replayed. On a
      // server in recovery the query supplies zero.
      std::int64_t behind = 0;
      if (auto st = rows->scan(l.name, l.address, no_rights, l.state, sync, sent, write, flush, replay, write_lag,
                               flush_lag, replay_lag, behind);
          !st) {
        out.warnings.push_back("读取 pg_stat_replication 失败: " + wrap_error(stmt, st.error()).message());
        // Leaves the loop but not the function, so the replicas read earlier, the rights warning
        // and the role below are still handled.
        break;
      }
      hidden = hidden || no_rights;
      // Replay is the last of the three stages, after write and flush, so its lag serves as the
      // headline figure. The other two appear in the details.
      l.lag_seconds = replay_lag;
      l.details = {{"同步方式", sync},
                   {"发送 / 写入 / 刷盘 / 回放", sent + " / " + write + " / " + flush + " / " + replay},
                   {"写入延迟", seconds_text(write_lag)},
                   {"刷盘延迟", seconds_text(flush_lag)},
                   {"回放延迟", seconds_text(replay_lag)},
                   {"回放落后", human_bytes(behind)}};
      out.replicas.push_back(std::move(l));
    }
    if (hidden)
      out.warnings.push_back("当前账号无权查看 pg_stat_replication 的详细列（需 pg_read_all_stats 角色或超级用户）");
  }
  // Comes last because it takes the object with sources and replicas already collected.
  settle_replication_role(out);
  return out;
}

}  // namespace lumio::db
