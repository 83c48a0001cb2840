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

// SUM over no rows gives NULL, so COALESCE lets a schema without tables scan as zeros instead of
// failing on integer destinations. The column order must match the scan in mysql_metrics: data
// length, index length, rows, tables. TABLE_ROWS is an estimate for InnoDB tables.
constexpr std::string_view kTableStatsQuery =
    "SELECT COALESCE(SUM(DATA_LENGTH), 0), COALESCE(SUM(INDEX_LENGTH), 0),\n"
    "  COALESCE(SUM(TABLE_ROWS), 0), COUNT(*)\n"
    "FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?";

// CONNECTION_ID() leaves out just the connection that runs this statement. Other connections
// opened by lumio stay in the list and are flagged afterwards by mark_own_sessions. The nullable
// columns are coalesced because they are scanned into plain strings.
constexpr std::string_view kSessionsQuery =
    "SELECT ID, USER, COALESCE(DB, ''), HOST, COMMAND, TIME,\n"
    "  COALESCE(STATE, ''), COALESCE(INFO, '')\n"
    "FROM information_schema.PROCESSLIST\n"
    "WHERE ID <> CONNECTION_ID()\n"
    "ORDER BY TIME DESC";

// lumio's connections name themselves through the program_name connection
// attribute; performance_schema may be off or unreadable, which only leaves
// them unmarked.
constexpr std::string_view kOwnSessionsQuery =
    "SELECT PROCESSLIST_ID FROM performance_schema.session_connect_attrs\n"
    "WHERE ATTR_NAME = 'program_name' AND ATTR_VALUE = 'lumio'";

// MariaDB and MySQL 5.7: InnoDB's lock waits in information_schema.
constexpr std::string_view kInnodbLockWaitsQuery =
    "SELECT r.trx_mysql_thread_id, b.trx_mysql_thread_id,\n"
    "  COALESCE(rp.USER, ''), COALESCE(bp.USER, ''), COALESCE(rp.DB, ''),\n"
    "  COALESCE(rl.lock_mode, ''), COALESCE(rl.lock_table, ''),\n"
    "  COALESCE(TIMESTAMPDIFF(SECOND, r.trx_wait_started, NOW()), 0),\n"
    "  COALESCE(r.trx_query, ''), COALESCE(b.trx_query, bp.INFO, ''), COALESCE(bp.COMMAND, '')\n"
    "FROM information_schema.INNODB_LOCK_WAITS w\n"
    "JOIN information_schema.INNODB_TRX r ON r.trx_id = w.requesting_trx_id\n"
    "JOIN information_schema.INNODB_TRX b ON b.trx_id = w.blocking_trx_id\n"
    "LEFT JOIN information_schema.INNODB_LOCKS rl ON rl.lock_id = w.requested_lock_id\n"
    "LEFT JOIN information_schema.PROCESSLIST rp ON rp.ID = r.trx_mysql_thread_id\n"
    "LEFT JOIN information_schema.PROCESSLIST bp ON bp.ID = b.trx_mysql_thread_id\n"
    "ORDER BY r.trx_wait_started";

// MySQL 8 moved the lock waits to performance_schema.
constexpr std::string_view kDataLockWaitsQuery =
    "SELECT r.trx_mysql_thread_id, b.trx_mysql_thread_id,\n"
    "  COALESCE(rp.USER, ''), COALESCE(bp.USER, ''), COALESCE(rp.DB, ''),\n"
    "  COALESCE(dl.LOCK_MODE, ''), COALESCE(CONCAT(dl.OBJECT_SCHEMA, '.', dl.OBJECT_NAME), ''),\n"
    "  COALESCE(TIMESTAMPDIFF(SECOND, r.trx_wait_started, NOW()), 0),\n"
    "  COALESCE(r.trx_query, ''), COALESCE(b.trx_query, bp.INFO, ''), COALESCE(bp.COMMAND, '')\n"
    "FROM performance_schema.data_lock_waits w\n"
    "JOIN information_schema.INNODB_TRX r ON r.trx_id = w.REQUESTING_ENGINE_TRANSACTION_ID\n"
    "JOIN information_schema.INNODB_TRX b ON b.trx_id = w.BLOCKING_ENGINE_TRANSACTION_ID\n"
    "LEFT JOIN performance_schema.data_locks dl ON dl.ENGINE_LOCK_ID = w.REQUESTING_ENGINE_LOCK_ID\n"
    "LEFT JOIN information_schema.PROCESSLIST rp ON rp.ID = r.trx_mysql_thread_id\n"
    "LEFT JOIN information_schema.PROCESSLIST bp ON bp.ID = b.trx_mysql_thread_id\n"
    "ORDER BY r.trx_wait_started";

// Replicas reading this server's binary log, seen as their dump threads.
constexpr std::string_view kBinlogDumpQuery =
    "SELECT ID, USER, HOST, TIME, COALESCE(STATE, '')\n"
    "FROM information_schema.PROCESSLIST\n"
    "WHERE COMMAND IN ('Binlog Dump', 'Binlog Dump GTID')";

// The status names kept as counters: what the live charts and an incident
// need, cumulative counters and levels alike.
constexpr std::string_view kCounterNames[] = {
    "Aborted_connects",
    "Bytes_received",
    "Bytes_sent",
    "Com_commit",
    "Com_delete",
    "Com_insert",
    "Com_rollback",
    "Com_select",
    "Com_update",
    "Connections",
    "Created_tmp_disk_tables",
    "Innodb_buffer_pool_read_requests",
    "Innodb_buffer_pool_reads",
    "Innodb_row_lock_current_waits",
    "Innodb_row_lock_waits",
    "Innodb_rows_deleted",
    "Innodb_rows_inserted",
    "Innodb_rows_read",
    "Innodb_rows_updated",
    "Questions",
    "Rows_read",  // MariaDB, which has no Innodb_rows_* since 10.6
    "Rows_sent",
    "Slow_queries",
    "Threads_connected",
    "Threads_running",
    "Uptime",
};

// Digests are ranked by total time, so a cheap statement run very often can outrank a slow one run
// once. The WHERE clause drops the catch-all row that the server keeps, without a text, for
// statements beyond its digest table's capacity. The table is keyed by schema and digest, so one
// text can appear once per schema.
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

// Covers every failure of the digest query that carries none of the privilege codes.
constexpr std::string_view kNoPerformanceSchema =
    "读取 performance_schema 失败，无法统计慢查询（需开启 performance_schema 与 statement 摘要）";
// Chosen by mysql_slow_queries when privilege_missing recognises the server's code.
constexpr std::string_view kNoDigestPrivilege =
    "当前账号没有读取 performance_schema.events_statements_summary_by_digest 的权限（需 SELECT 权限），"
    "无法统计慢查询";

// Whether the server's error code is one of `codes`.
bool has_server_code(const Error& err, std::initializer_list<std::string_view> codes) {
  // An error without a server part, such as one raised on the client side, yields a null pointer
  // here and therefore matches no code.
  const Error* server = err.find(ErrorKind::Server);
  const std::string* code = server ? server->field("code") : nullptr;
  // Codes are compared as text, which is why the callers list them as strings.
  return code && std::find(codes.begin(), codes.end(), *code) != codes.end();
}

// The server's refusals for want of a privilege: ER_TABLEACCESS_DENIED_ERROR,
// ER_DBACCESS_DENIED_ERROR, ER_SPECIFIC_ACCESS_DENIED_ERROR,
// ER_COLUMNACCESS_DENIED_ERROR.
bool privilege_missing(const Error& err) { return has_server_code(err, {"1142", "1044", "1227", "1143"}); }

// The server's timers count picoseconds.
constexpr double kPicosPerMs = 1e9;

// An absent name reads as empty text. This lets mysql_groups run on an empty map when a SHOW
// statement has failed, so the dashboard still gets its full set of items.
std::string text_of(const Pairs& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}
// A missing name reaches flexible_int as empty text, the same as a variable without a value.
std::int64_t int_of(const Pairs& m, const std::string& name) { return flexible_int(text_of(m, name)); }

// Sets the own flag on sessions that mysql_sessions has already collected. It reports nothing to
// the caller: if the attributes can't be read, the sessions keep the flag they came with.
void mark_own_sessions(const Context& ctx, sql::Pool& pool, std::vector<SessionInfo>& sessions) {
  auto rows = pool.query(ctx, std::string(kOwnSessionsQuery));
  if (!rows) return;
  // Ids are gathered completely before any session is touched, so an error halfway through the
  // rows can't leave some sessions marked and others not.
  std::vector<std::string> own;
  while (rows->next()) {
    std::int64_t id = 0;
    if (!rows->scan(id)) return;
    // SessionInfo keeps its id as decimal text, built with the same std::to_string in
    // mysql_sessions, so the two compare equal as strings.
    own.push_back(std::to_string(id));
  }
  // next() also ends the loop on a read error, so the end of the rows has to be told apart from a
  // failure here before the list is used.
  if (rows->err()) return;
  // The flag is assigned for every session, false included, not just raised for the matches.
  for (auto& s : sessions) s.own = std::find(own.begin(), own.end(), s.id) != own.end();
}

// Shared by the information_schema and the performance_schema variant of the query. Both must keep
// the same eleven columns in the same order, because the scan below goes by position.
Result<std::vector<LockWait>> read_mysql_lock_waits(const Context& ctx, sql::Pool& pool, std::string_view query) {
  const std::string stmt(query);
  auto rows = pool.query(ctx, stmt);
  // The wrapped error must still give up its server code through find, since mysql_lock_waits
  // inspects it to decide on the second query.
  if (!rows) return fail(wrap_error(stmt, rows.error()));
  std::vector<LockWait> out;
  while (rows->next()) {
    LockWait l;
    // Thread ids and the wait arrive as integers, while LockWait holds ids as text and the wait as
    // a double, hence the temporaries.
    std::int64_t waiting = 0, blocking = 0, seconds = 0;
    if (auto st = rows->scan(waiting, blocking, l.waiting_user, l.blocking_user, l.database, l.mode, l.object,
                             seconds, l.waiting_query, l.blocking_query, l.blocking_state);
        !st)
      return fail(wrap_error(stmt, st.error()));
    l.waiting_id = std::to_string(waiting);
    l.blocking_id = std::to_string(blocking);
    l.wait_seconds = static_cast<double>(seconds);
    out.push_back(std::move(l));
  }
  // Without this check, a connection lost midway would pass for a complete, shorter list of waits.
  if (rows->err()) return fail(wrap_error(stmt, *rows->err()));
  return out;
}

// ER_UNKNOWN_TABLE: the information_schema lock tables are gone (MySQL 8).
bool unknown_table(const Error& err) { return has_server_code(err, {"1109", "1146"}); }

// A SHOW statement's rows as column name → text.
Result<std::vector<Pairs>> show_rows(const Context& ctx, sql::Pool& pool, std::string_view statement) {
  // The statement is copied into a string once, which then serves both the query and the text in
  // each wrapped error.
  const std::string stmt(statement);
  auto rows = pool.query(ctx, stmt);
  if (!rows) return fail(wrap_error(stmt, rows.error()));
  std::vector<Pairs> out;
  while (rows->next()) {
    Pairs row;
    const auto& values = rows->values();
    // Values are paired with column names by position, and the loop stops at the shorter of the
    // two lists. If two columns share a name, the later one wins.
    for (std::size_t i = 0; i < values.size() && i < rows->columns().size(); ++i) {
      std::string text;
      // NULL becomes empty text. mysql_replication depends on this to recognise an unknown lag.
      // The result of the conversion is discarded, so a value that can't be converted doesn't fail
      // the row.
      if (!values[i].is_null()) (void)sql::convert(values[i], text);
      row[rows->columns()[i]] = std::move(text);
    }
    out.push_back(std::move(row));
  }
  if (rows->err()) return fail(wrap_error(stmt, *rows->err()));
  return out;
}

// The first of the names that the row has (MariaDB says Slave/Master, MySQL 8 Replica/Source).
std::string first_of(const Pairs& row, std::initializer_list<const char*> names) {
  // Presence decides, not content: a column that exists with an empty value ends the search, and
  // the later names aren't tried.
  for (const char* n : names)
    if (auto it = row.find(n); it != row.end()) return it->second;
  // A row with none of the names gives empty text, so callers can concatenate the result without a
  // check.
  return {};
}

}  // namespace

// Reads a two-column SHOW statement into a map. Unlike show_rows, which keys by column name, it
// takes the first column as the key and the second as the value, and fails as a whole on the first
// bad row.
Result<Pairs> show_pairs(const Context& ctx, sql::Pool& pool, std::string_view statement) {
  const std::string stmt(statement);
  auto rows = pool.query(ctx, stmt);
  if (!rows) return fail(wrap_error(stmt, rows.error()));
  Pairs out;
  while (rows->next()) {
    // A variable without a value reads as empty rather than failing the map.
    std::optional<std::string> name, value;
    if (auto st = rows->scan(name, value); !st) return fail(wrap_error(stmt, st.error()));
    // Assignment through the index means that a name returned twice keeps its last value.
    out[name.value_or("")] = value.value_or("");
  }
  if (rows->err()) return fail(wrap_error(stmt, *rows->err()));
  return out;
}

// Pure formatting without any query: it turns the two maps and the table statistics into display
// items, and takes missing input as it comes.
std::vector<MetricGroup> mysql_groups(const Pairs& variables, const Pairs& status, const MysqlTableStats& stats,
                                      const std::string& database) {
  const std::int64_t max_connections = int_of(variables, "max_connections");
  const std::int64_t uptime = int_of(status, "Uptime");
  const std::int64_t connected = int_of(status, "Threads_connected");
  const std::int64_t requests = int_of(status, "Innodb_buffer_pool_read_requests");
  // These are the logical reads the buffer pool couldn't answer and had to fetch from disk. With
  // 1000 requests and 50 reads, the hit rate below is computed from 950 of 1000.
  const std::int64_t reads = int_of(status, "Innodb_buffer_pool_reads");
  const std::int64_t questions = int_of(status, "Questions");
  // An average since the server started, not a current rate: 7200 questions over 3600 seconds give
  // 2. The floor of one second avoids dividing by zero when the status is empty or the server has
  // just started.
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

// Filters the full status down to the names in kCounterNames. A name the server doesn't report is
// left out rather than stored as zero, so absent and zero stay distinguishable.
Counters mysql_counters(const Pairs& status) {
  Counters out;
  for (const auto name : kCounterNames) {
    auto it = status.find(std::string(name));
    if (it != status.end()) out[it->first] = flexible_int(it->second);
  }
  return out;
}

// Every failed read becomes a warning and the function goes on, so a caller gets a result even
// when all three queries fail. Problems must be looked for in the warnings, not in the Result.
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
    // Scanned into a separate object and copied on success, so that a scan failing partway can't
    // leave half-filled figures in stats.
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
  // If SHOW GLOBAL STATUS failed, status is empty and so are the counters.
  out.counters = mysql_counters(status);
  return out;
}

// In contrast to mysql_metrics, a failed query here is an error for the caller, because there is
// nothing else to show.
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
    // Joins command and state, then trims the blank that an empty state leaves: "Sleep" with no
    // state stays "Sleep", while "Query" with "Sending data" becomes "Query Sending data".
    s.state = std::string(text::trim_space(command + " " + state));
    s.duration_seconds = static_cast<double>(time);
    out.push_back(std::move(s));
  }
  if (rows->err()) return fail(wrap_error(stmt, *rows->err()));
  // Runs last, as it needs the finished list, and its failure doesn't affect the sessions
  // returned.
  mark_own_sessions(ctx, service.handle(), out);
  return out;
}

// A query that can't start is a successful result with an empty list and a warning. An error while
// rows are being read, however, fails the call.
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
    // The timers are scanned as doubles because they are divided into fractional milliseconds
    // next.
    double sum = 0, avg = 0;
    if (auto st = rows->scan(q.query, q.calls, sum, avg, q.rows); !st) return fail(wrap_error(stmt, st.error()));
    // For example, a sum of 2500000000 picoseconds becomes 2.5 ms.
    q.total_ms = sum / kPicosPerMs;
    q.mean_ms = avg / kPicosPerMs;
    out.push_back(std::move(q));
  }
  if (rows->err()) return fail(wrap_error(stmt, *rows->err()));
  return SlowQueries{std::move(out), std::vector<std::string>{}};
}

}  // namespace lumio::db

namespace lumio::db {

// Tries the older tables first and picks the variant by the server's answer, not by its version
// number.
Result<LockWaits> mysql_lock_waits(const Context& ctx, const SQLService& service) {
  LockWaits out;
  auto waits = read_mysql_lock_waits(ctx, service.handle(), kInnodbLockWaitsQuery);
  // Only a missing table leads to the second query. Any other refusal, such as a lacking
  // privilege, is kept and becomes the warning below.
  if (!waits && unknown_table(waits.error()))
    waits = read_mysql_lock_waits(ctx, service.handle(), kDataLockWaitsQuery);
  if (waits)
    out.locks = std::move(*waits);
  else
    out.warnings.push_back("读取锁等待失败（需 PROCESS 权限）: " + waits.error().message());
  return out;
}

Result<Replication> mysql_replication(const Context& ctx, const SQLService& service) {
  sql::Pool& pool = service.handle();
  Replication out;
  // MariaDB lists every named source with SHOW ALL SLAVES STATUS; MySQL 8 says SHOW REPLICA STATUS.
  auto sources = show_rows(ctx, pool, "SHOW ALL SLAVES STATUS");
  // MySQL rejects the MariaDB syntax, so a failure here is expected there and triggers the second
  // statement. An empty but successful answer means no sources, and doesn't.
  if (!sources) {
    auto replica = show_rows(ctx, pool, "SHOW REPLICA STATUS");
    if (replica)
      sources = std::move(replica);
    else
      out.warnings.push_back("读取副本状态失败（需 REPLICATION CLIENT 或 SLAVE MONITOR 权限）: " +
                             sources.error().message());
  }
  if (sources) {
    for (const auto& row : *sources) {
      ReplicationLink l;
      l.name = first_of(row, {"Connection_name", "Channel_Name", "Channel_name"});
      // Host and port are joined as in "db1:3306".
      l.address = first_of(row, {"Master_Host", "Source_Host"}) + ":" + first_of(row, {"Master_Port", "Source_Port"});
      const std::string io = first_of(row, {"Slave_IO_Running", "Replica_IO_Running"});
      const std::string sql = first_of(row, {"Slave_SQL_Running", "Replica_SQL_Running"});
      l.state = "IO " + io + " / SQL " + sql;
      const std::string behind = first_of(row, {"Seconds_Behind_Master", "Seconds_Behind_Source"});
      // The server reports NULL when it can't tell the lag, for instance while the SQL thread is
      // stopped. That arrives as empty text, and lag_seconds is then left unset instead of showing
      // a misleading zero.
      if (!behind.empty()) l.lag_seconds = parse_flexible_float(behind);
      const std::string io_error = first_of(row, {"Last_IO_Error"});
      const std::string sql_error = first_of(row, {"Last_SQL_Error"});
      // The IO thread's error takes precedence, and the SQL thread's error is used when there is
      // none.
      l.last_error = !io_error.empty() ? io_error : sql_error;
      // Both positions are file and offset in the source's binary log: how far the IO thread has
      // fetched and how far the SQL thread has applied. The distance between them is what waits in
      // the relay log.
      l.details = {{"IO 线程状态", first_of(row, {"Slave_IO_State", "Replica_IO_State"})},
                   {"SQL 线程状态", first_of(row, {"Slave_SQL_Running_State", "Replica_SQL_Running_State"})},
                   {"读取位置", first_of(row, {"Master_Log_File", "Source_Log_File"}) + ":" +
                                    first_of(row, {"Read_Master_Log_Pos", "Read_Source_Log_Pos"})},
                   {"执行位置", first_of(row, {"Relay_Master_Log_File", "Relay_Source_Log_File"}) + ":" +
                                    first_of(row, {"Exec_Master_Log_Pos", "Exec_Source_Log_Pos"})}};
      out.sources.push_back(std::move(l));
    }
  }
  // Queried regardless of the outcome above, since a server can be a replica and feed replicas of
  // its own.
  const std::string dump(kBinlogDumpQuery);
  auto rows = pool.query(ctx, dump);
  if (!rows) {
    out.warnings.push_back("读取复制连接失败: " + wrap_error(dump, rows.error()).message());
  } else {
    while (rows->next()) {
      ReplicationLink l;
      std::int64_t id = 0, seconds = 0;
      std::string user;
      if (!rows->scan(id, user, l.address, seconds, l.state)) break;
      // The thread id keeps two replicas that log in as the same user apart, as in "repl (42)".
      l.name = user + " (" + std::to_string(id) + ")";
      l.details = {{"已连接", human_duration(static_cast<double>(seconds))}};
      out.replicas.push_back(std::move(l));
    }
  }
  // Called once both lists are filled, because it works on the finished object.
  settle_replication_role(out);
  return out;
}

}  // namespace lumio::db
