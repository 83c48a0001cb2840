/*
 * Checks the pure half of server monitoring: turning recorded status maps, INFO text, client lists
 * and slow log replies into the groups, sessions, counters and replication states that are shown
 * or sent as JSON. The formatting helpers are tested first, since the group builders' expected
 * texts follow the same rounding and unit rules. The later tests feed literal server output
 * through a parser and then a builder, so no server is needed. Much of the attention goes to
 * absent figures, which show as zero, a dash, an empty text or no entry at all depending on the
 * field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "db/monitor.hpp"
#include "redis/value.hpp"

using namespace lumio::db;
using nlohmann::ordered_json;
namespace redis = lumio::redis;

namespace {

// Looks an item up by group and item name, because the same figure name could occur in two groups.
// The result refers into the caller's vector. Calling it on a temporary is fine as long as the
// item is read within the same expression, as the calls that pass mysql_groups directly do.
const MetricItem& find_item(const std::vector<MetricGroup>& groups, const std::string& group, const std::string& name) {
  for (const auto& g : groups) {
    if (g.name != group) continue;
    for (const auto& i : g.items)
      if (i.name == name) return i;
  }
  // Static, so that the reference stays valid after return. A failed lookup is recorded as a test
  // failure, yet the caller can still read a value and go on to its other checks.
  static MetricItem missing{"<missing>", "<missing>", "", std::nullopt};
  ADD_FAILURE() << group << "/" << name << " not found";
  return missing;
}

// Flattens the groups into one list with "#" before group names, so a single comparison covers the
// order of groups, the order of items and any that are missing or extra.
std::vector<std::string> labels(const std::vector<MetricGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    out.push_back("#" + g.name);
    for (const auto& i : g.items) out.push_back(i.name);
  }
  return out;
}

}  // namespace

// Units step by 1024 and carry two decimals, except plain bytes, which have none. Negative sizes
// read as 0 B. PB is the last unit, so 5 × 2^60 bytes becomes 5120.00 PB instead of moving to a
// larger one.
TEST(MonitorFormat, HumanBytes) {
  struct Case {
    std::int64_t in;
    const char* out;
  } cases[] = {
      {-5, "0 B"}, {0, "0 B"}, {1, "1 B"}, {1023, "1023 B"}, {1024, "1.00 KB"}, {1536, "1.50 KB"},
      {1048576, "1.00 MB"}, {1073741824, "1.00 GB"}, {5LL << 60, "5120.00 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_bytes(c.in), c.out) << c.in;
}

// Fractions of a second are cut off, not rounded, so 59.99 stays at 59 seconds. From one minute
// on, two neighbouring units are shown and the rest is dropped: 86400 + 3600 + 61 seconds gives 1
// day 1 hour, without the minute and second left over.
TEST(MonitorFormat, HumanDuration) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {-1, "0 秒"}, {0, "0 秒"}, {0.9, "0 秒"}, {59, "59 秒"}, {59.99, "59 秒"}, {60, "1 分 0 秒"},
      {125, "2 分 5 秒"}, {3600, "1 小时 0 分"}, {3725, "1 小时 2 分"}, {86400, "1 天 0 小时"},
      {86400 + 3600 + 61, "1 天 1 小时"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_duration(c.in), c.out) << c.in;
}

// A whole of zero or less has no meaningful share: the text is a dash and the ratio is absent,
// which keeps it apart from a real 0%. Otherwise both results are held between 0 and 1, so 5 of 4
// gives 100.0% and -2 of 4 gives 0.0%.
TEST(MonitorFormat, PercentAndRatio) {
  struct Case {
    std::int64_t part, whole;
    const char* text;
    std::optional<double> ratio;
  } cases[] = {
      {3, 0, "—", std::nullopt}, {3, -1, "—", std::nullopt}, {5, 4, "100.0%", 1.0},
      {-2, 4, "0.0%", 0.0},      {1, 8, "12.5%", 0.125},     {0, 10, "0.0%", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_of(c.part, c.whole), c.text) << c.part << "/" << c.whole;
    EXPECT_EQ(ratio_of(c.part, c.whole), c.ratio) << c.part << "/" << c.whole;
  }
}

// One decimal below 100, none from 100 up. The choice is made on the value before rounding, which
// is why 99.96 prints as 100.0 but 100 prints as 100. Negative and NaN input give a bare 0, unlike
// a true zero, which prints as 0.0.
TEST(MonitorFormat, Rate) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {-1, "0"}, {NAN, "0"}, {0, "0.0"}, {3.14, "3.1"}, {99.96, "100.0"}, {100, "100"}, {150.6, "151"}, {50, "50.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rate(c.in), c.out) << c.in;
}

// Reads a number with an optional size suffix in powers of 1024, in either case and with blanks
// allowed before it: 512k is 512 × 1024 = 524288. The whole text has to fit that form. A trailing
// letter, an unfinished exponent, hexadecimal and inf give 0, although the C library's strtod
// would accept some of these or at least their beginning.
TEST(MonitorFormat, ParseFlexibleFloat) {
  struct Case {
    const char* in;
    double out;
  } cases[] = {
      {"12", 12},
      {" -3.5e2 ", -350},
      {"1.5G", 1.5 * 1024 * 1024 * 1024},
      {"512k", 524288},
      {"2 M", 2 * 1024 * 1024},
      {"1T", 1024.0 * 1024 * 1024 * 1024},
      {"10x", 0},
      {"", 0},
      {"   ", 0},
      {"K", 0},
      {"abcK", 0},
      {"1e", 0},
      {"inf", 0},
      {"0x10", 0},
      {".5", 0.5},
  };
  // The quotes in the failure message make blank inputs visible.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_flexible_float(c.in), c.out) << "'" << c.in << "'";
}

TEST(MonitorFormat, FirstLineAndTimestamp) {
  // The carriage return before the newline must go as well, together with the outer blanks.
  EXPECT_EQ(first_line("  PostgreSQL 15.4 on x86_64\r\ncompiled"), "PostgreSQL 15.4 on x86_64");
  EXPECT_EQ(first_line("one\nline two"), "one");
  EXPECT_EQ(first_line(" single "), "single");
  EXPECT_EQ(format_timestamp(std::nullopt), "");
  // Shown in the time's own offset, without it.
  EXPECT_EQ(format_timestamp(lumio::sql::Time::from_civil(2026, 10, 29, 20, 58, 48, 5, 8 * 3600)),
            "2026-10-29 20:58:48");
}

// A limit outside 1 to 200 falls back to 20 and is not moved to the nearest bound: 201 gives 20,
// not 200.
TEST(MonitorFormat, SlowLimitClamp) {
  struct Case {
    std::int64_t in;
    int out;
  } cases[] = {{0, 20}, {-5, 20}, {201, 20}, {1, 1}, {200, 200}, {37, 37}, {1LL << 40, 20}};
  for (const auto& c : cases) EXPECT_EQ(clamp_slow_limit(c.in), c.out) << c.in;
}

TEST(MonitorJson, OptionalKeys) {
  // One item has a hint and no ratio, the other a ratio and no hint, so that both ways of writing
  // an absent value are covered. An empty hint is left out, whereas a missing ratio is written as
  // null.
  ServerMetrics m{"mysql", "2026-10-29T20:58:48+08:00", {{"连接", {{"当前连接", "15", "上限 151", std::nullopt},
                                                                  {"连接占用率", "9.9%", "", 0.5}}}},
                  {},
                  {},
                  {}};
  // The ordered variant keeps keys in insertion order, which makes comparing the dumped text
  // exact. The lists left empty here produce no key.
  const ordered_json j = m;
  EXPECT_EQ(j.dump(), R"({"engine":"mysql","collected_at":"2026-10-29T20:58:48+08:00","groups":[{"name":"连接",)"
                      R"("items":[{"name":"当前连接","value":"15","hint":"上限 151","ratio":null},)"
                      R"({"name":"连接占用率","value":"9.9%","ratio":0.5}]}]})");
  m.warnings = {"读取全局状态失败: x"};
  EXPECT_EQ(ordered_json(m)["warnings"], ordered_json({"读取全局状态失败: x"}));

  SessionInfo s{"7", "u", "d", "c", "st", "q", 1.5, ""};
  // An empty start time means unknown and leaves the key out, so a reader has to test for its
  // presence.
  EXPECT_FALSE(ordered_json(s).contains("started_at"));
  s.started_at = "2026-10-29 20:58:48";
  EXPECT_EQ(ordered_json(s)["started_at"], "2026-10-29 20:58:48");
}

TEST(MonitorMysql, GroupsFromRecordedMaps) {
  const Pairs variables{{"max_connections", "151"}, {"version", "10.11.6-MariaDB"},
                        {"character_set_server", "utf8mb4"}, {"innodb_buffer_pool_size", "134217728"}};
  // The numbers are picked to give round results further down: 360000 questions over 3600 seconds
  // make 100 per second, and 15 of 151 connections make 9.9%.
  const Pairs status{{"Uptime", "3600"},           {"Threads_connected", "15"}, {"Threads_running", "2"},
                     {"Connections", "900"},       {"Questions", "360000"},     {"Slow_queries", "4"},
                     {"Innodb_buffer_pool_reads", "10"}, {"Innodb_buffer_pool_read_requests", "1000"},
                     {"Bytes_sent", "1536"},       {"Bytes_received", "1023"}};
  // The first three figures in braces come out as data size, index size and estimated rows.
  const auto g = mysql_groups(variables, status, {2048, 1024, 77, 3}, "shop");

  // Names and order are both part of the expected result, since the groups are vectors and are
  // compared in sequence.
  EXPECT_EQ(labels(g), (std::vector<std::string>{"#服务器", "版本", "已运行", "当前库", "字符集",
                                                 "#连接", "当前连接", "连接占用率", "运行中", "累计连接",
                                                 "#当前库", "数据 / 索引", "表数量", "估算行数", "慢查询累计",
                                                 "#缓存与吞吐", "缓冲池命中率", "缓冲池大小", "平均 QPS", "发送 / 接收"}));
  EXPECT_EQ(find_item(g, "服务器", "已运行").value, "1 小时 0 分");
  EXPECT_EQ(find_item(g, "服务器", "当前库").value, "shop");
  const auto& conn = find_item(g, "连接", "当前连接");
  EXPECT_EQ(conn.value, "15");
  EXPECT_EQ(conn.hint, "上限 151");
  const auto& usage = find_item(g, "连接", "连接占用率");
  EXPECT_EQ(usage.value, "9.9%");
  ASSERT_TRUE(usage.ratio);
  // The text is rounded to one decimal but the ratio keeps its precision: 15 / 151 is about
  // 0.0993.
  EXPECT_NEAR(*usage.ratio, 15.0 / 151, 1e-12);
  EXPECT_EQ(find_item(g, "当前库", "数据 / 索引").value, "2.00 KB / 1.00 KB");
  EXPECT_EQ(find_item(g, "当前库", "估算行数").value, "77");
  EXPECT_EQ(find_item(g, "缓存与吞吐", "缓冲池命中率").value, "99.0%");
  EXPECT_EQ(find_item(g, "缓存与吞吐", "缓冲池大小").value, "128.00 MB");
  EXPECT_EQ(find_item(g, "缓存与吞吐", "平均 QPS").value, "100");
  EXPECT_EQ(find_item(g, "缓存与吞吐", "发送 / 接收").value, "1.50 KB / 1023 B");
  // Of this result only the connection share and the buffer pool hit rate carry a ratio. An item
  // that is no share of anything must leave it absent, or it would be taken for a percentage.
  for (const auto& group : g) {
    for (const auto& i : group.items) {
      if (i.name != "连接占用率" && i.name != "缓冲池命中率") {
        EXPECT_FALSE(i.ratio) << i.name;
      }
    }
  }

  // The same questions over twice the uptime halve the rate: 360000 / 7200 = 50, now below 100 and
  // so printed with a decimal.
  Pairs longer = status;
  longer["Uptime"] = "7200";
  EXPECT_EQ(find_item(mysql_groups(variables, longer, {}, "shop"), "缓存与吞吐", "平均 QPS").value, "50.0");
}

TEST(MonitorMysql, MissingStatusShowsZeros) {
  // What the dashboard shows when SHOW GLOBAL STATUS failed and there is no default database.
  const auto g = mysql_groups({{"max_connections", "151"}}, {}, {}, "");
  EXPECT_EQ(find_item(g, "服务器", "已运行").value, "0 秒");
  EXPECT_EQ(find_item(g, "服务器", "当前库").value, "");
  // A status name that is absent from the map reads as 0 and not as an empty text.
  EXPECT_EQ(find_item(g, "连接", "当前连接").value, "0");
  EXPECT_EQ(find_item(g, "当前库", "数据 / 索引").value, "0 B / 0 B");
  // With no uptime the division still has to yield a finite rate.
  EXPECT_EQ(find_item(g, "缓存与吞吐", "平均 QPS").value, "0.0");
  // Without any read requests there is nothing to take a share of, so the hit rate shows a dash
  // where 0.0% would suggest a cache that always misses.
  const auto& hit = find_item(g, "缓存与吞吐", "缓冲池命中率");
  EXPECT_EQ(hit.value, "—");
  EXPECT_FALSE(hit.ratio);
}

TEST(MonitorPostgres, GroupsFromRecordedFigures) {
  PostgresFigures f;
  f.version = "15.4";
  // The second line is there to be dropped: the hint of the version item keeps the first line
  // only.
  f.version_line = "PostgreSQL 15.4 on x86_64-pc-linux-gnu\nsecond";
  f.started = lumio::sql::Time::from_civil(2026, 10, 29, 20, 58, 48, 0, 0);
  f.uptime = 86400;
  // The total of 25 is the three states added up, 3 + 20 + 2, and against the limit of 100 it
  // gives the 25.0% below.
  f.total = 25, f.active = 3, f.idle = 20, f.idle_in_tx = 2, f.max_connections = 100;
  f.commits = 86400, f.rollbacks = 0, f.blks_read = 10, f.blks_hit = 990, f.deadlocks = 1, f.temp_bytes = 2048,
  f.conflicts = 0;
  f.size = 1073741824, f.tables = 12;
  const auto g = postgres_groups(f, "app");

  // Deadlocks and temporary bytes are set above, but only deadlocks have an item of their own.
  // Temporary bytes appear as the hint of the conflicts item.
  EXPECT_EQ(labels(g), (std::vector<std::string>{"#服务器", "版本", "启动时间", "已运行", "当前库",
                                                 "#连接", "当前连接", "连接占用率", "活跃", "空闲",
                                                 "#当前库", "库大小", "表数量", "提交 / 回滚", "平均 TPS",
                                                 "#缓存与事务", "缓存命中率", "块读取 / 命中", "死锁", "冲突"}));
  EXPECT_EQ(find_item(g, "服务器", "版本").hint, "PostgreSQL 15.4 on x86_64-pc-linux-gnu");
  EXPECT_FALSE(find_item(g, "服务器", "启动时间").value.empty());
  EXPECT_EQ(find_item(g, "服务器", "已运行").value, "1 天 0 小时");
  EXPECT_EQ(find_item(g, "连接", "当前连接").hint, "上限 100");
  EXPECT_EQ(find_item(g, "连接", "连接占用率").value, "25.0%");
  EXPECT_EQ(find_item(g, "连接", "连接占用率").ratio, 0.25);
  EXPECT_EQ(find_item(g, "连接", "空闲").hint, "事务中空闲 2");
  EXPECT_EQ(find_item(g, "当前库", "库大小").value, "1.00 GB");
  EXPECT_EQ(find_item(g, "当前库", "提交 / 回滚").value, "86400 / 0");
  // Commits and rollbacks over the uptime: 86400 / 86400 = 1.0 per second.
  EXPECT_EQ(find_item(g, "当前库", "平均 TPS").value, "1.0");
  EXPECT_EQ(find_item(g, "缓存与事务", "缓存命中率").value, "99.0%");
  // Hits over hits plus reads: 990 / (990 + 10) = 0.99.
  EXPECT_EQ(find_item(g, "缓存与事务", "缓存命中率").ratio, 0.99);
  EXPECT_EQ(find_item(g, "缓存与事务", "块读取 / 命中").value, "10 / 990");
  EXPECT_EQ(find_item(g, "缓存与事务", "冲突").hint, "临时文件 2.00 KB");

  f.uptime = 0.5;  // the divisor is at least one second
  // Dividing by the real 0.5 seconds would give 172800. With the divisor raised to 1 the result is
  // 86400.
  EXPECT_EQ(find_item(postgres_groups(f, "app"), "当前库", "平均 TPS").value, "86400");
}

TEST(MonitorPostgres, FailedQueriesShowZeros) {
  // Default figures stand for queries that brought nothing back. Sizes and times then show as
  // zero, the start time stays empty because it is unset, and both shares turn into a dash since
  // their whole is 0.
  const auto g = postgres_groups(PostgresFigures{}, "app");
  EXPECT_EQ(find_item(g, "服务器", "启动时间").value, "");
  EXPECT_EQ(find_item(g, "服务器", "已运行").value, "0 秒");
  EXPECT_EQ(find_item(g, "当前库", "库大小").value, "0 B");
  EXPECT_EQ(find_item(g, "缓存与事务", "缓存命中率").value, "—");
  EXPECT_FALSE(find_item(g, "缓存与事务", "缓存命中率").ratio);
  EXPECT_EQ(find_item(g, "连接", "连接占用率").value, "—");
}

TEST(MonitorRedis, ParseInfoFields) {
  // The sample mixes what INFO sends with lines that have to be passed over: section headers, a
  // blank line and one without a colon. Values are trimmed, so the blank after standalone
  // disappears. A repeated field keeps its last value, which is why role ends as master.
  const auto m = parse_info_fields(
      "# Server\r\nredis_version:7.2.4\r\nredis_mode: standalone \r\n\r\nno colon here\r\n"
      "# Keyspace\r\ndb0:keys=3,expires=0\r\nrole:replica\r\nrole:master\r\n");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"redis_version", "7.2.4"},
                                                   {"redis_mode", "standalone"},
                                                   {"db0", "keys=3,expires=0"},
                                                   {"role", "master"}}));
}

TEST(MonitorRedis, ParseClientLineAndCompactPairs) {
  // Fields are split at blanks, where two in a row make no extra field, and then at the first
  // equals sign only, so qbuf keeps "a=b". A word with no equals sign is dropped, while "name=" is
  // kept as a present but empty field.
  const auto f = parse_client_line("id=5  addr=127.0.0.1:5000 name= db=3 multi=-1 flag cmd=client|list lib-ver=0 "
                                   "qbuf=a=b");
  EXPECT_EQ(f.at("id"), "5");
  EXPECT_EQ(f.at("addr"), "127.0.0.1:5000");
  EXPECT_EQ(f.at("name"), "");
  EXPECT_EQ(f.at("qbuf"), "a=b");
  EXPECT_FALSE(f.contains("flag"));
  // Each of the four names is dropped for its own reason: name is empty, lib-name is absent,
  // lib-ver is 0 and multi is -1. The last two are how a client list says not set.
  EXPECT_TRUE(compact_pairs(f, {"name", "lib-name", "lib-ver", "multi"}).empty());
  // Output follows the order of the requested names, and values are trimmed on the way.
  EXPECT_EQ(compact_pairs({{"name", " worker "}, {"lib-name", "redis-py"}, {"lib-ver", "5.0.1"}, {"multi", "-1"}},
                          {"name", "lib-name", "lib-ver", "multi"}),
            (std::vector<std::string>{"name=worker", "lib-name=redis-py", "lib-ver=5.0.1"}));
}

TEST(MonitorRedis, ClientListSessions) {
  // The line of blanks between the two clients must not become a session.
  const auto s = redis_client_sessions(
      "id=5 addr=127.0.0.1:5000 db=3 age=12 cmd=get name=worker lib-name=redis-py lib-ver=5.0.1 multi=-1\n"
      "   \n"
      "id=6 addr=127.0.0.1:5001 user=app age=3 cmd=ping\n");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, "5");
  // A line that gives no user counts as the default user. A missing db, by contrast, stays empty
  // for the second client and is not assumed to be db0.
  EXPECT_EQ(s[0].user, "default");
  EXPECT_EQ(s[0].database, "db3");
  EXPECT_EQ(s[0].client, "127.0.0.1:5000");
  EXPECT_EQ(s[0].state, "get");
  // The query column has no statement to show for Redis, so it holds the client's name and
  // library. The multi=-1 field is dropped from it.
  EXPECT_EQ(s[0].query, "name=worker lib-name=redis-py lib-ver=5.0.1");
  // The duration is the connection's age, not the running time of its last command.
  EXPECT_EQ(s[0].duration_seconds, 12);
  EXPECT_EQ(s[1].user, "app");
  EXPECT_EQ(s[1].database, "");
  EXPECT_EQ(s[1].query, "");
  EXPECT_TRUE(s[1].started_at.empty());
}

TEST(MonitorRedis, GroupsFromInfo) {
  // The map is incomplete on purpose, and connected_clients is blank, to show how absent and blank
  // fields come out next to real ones.
  std::map<std::string, std::string> info{{"redis_version", "7.2.4"},   {"uptime_in_seconds", "400"},
                                          {"maxmemory", "1073741824"},  {"used_memory", "536870912"},
                                          {"total_commands_processed", "1000"},
                                          {"keyspace_hits", "75"},      {"keyspace_misses", "25"},
                                          {"expired_keys", "4"},        {"connected_clients", " "}};
  auto g = redis_groups(info, 42, 0);
  EXPECT_EQ(labels(g), (std::vector<std::string>{"#服务器", "版本", "模式", "角色", "已运行",
                                                 "#客户端", "已连接", "阻塞中", "累计连接", "被拒绝",
                                                 "#内存", "已用内存", "峰值", "内存上限", "淘汰策略",
                                                 "#命令与命中", "累计命令", "瞬时 OPS", "命中率", "过期 / 驱逐",
                                                 "#当前 db", "db 序号", "key 数量"}));
  // A blank count reads as 0, just as a missing one does in the expired and evicted pair below.
  EXPECT_EQ(find_item(g, "客户端", "已连接").value, "0");
  EXPECT_EQ(find_item(g, "内存", "内存上限").value, "1.00 GB");
  // Used memory over its limit: 536870912 / 1073741824 = 0.5.
  EXPECT_EQ(find_item(g, "内存", "内存上限").ratio, 0.5);
  // The raw used_memory feeds the ratio above but does not fill this text, which stays empty here.
  EXPECT_EQ(find_item(g, "内存", "已用内存").value, "");
  // The average is taken over the uptime: 1000 commands / 400 seconds = 2.5.
  EXPECT_EQ(find_item(g, "命令与命中", "累计命令").hint, "平均 2.5 OPS");
  EXPECT_EQ(find_item(g, "命令与命中", "命中率").value, "75.0%");
  // Hits over hits plus misses: 75 / (75 + 25).
  EXPECT_EQ(find_item(g, "命令与命中", "命中率").ratio, 0.75);
  EXPECT_EQ(find_item(g, "命令与命中", "过期 / 驱逐").value, "4 / 0");
  EXPECT_EQ(find_item(g, "当前 db", "key 数量").value, "42");

  // Zeroes that would each break or distort a division. The uptime divisor is raised to 1, which
  // gives 1000 / 1; a memory limit of 0 is Redis's way of saying unlimited, so it gets a word and
  // no ratio; and no lookups at all leave the hit rate at a dash.
  info["uptime_in_seconds"] = "0";
  info["maxmemory"] = "0";
  info["keyspace_hits"] = "0";
  info["keyspace_misses"] = "0";
  g = redis_groups(info, 0, 0);
  EXPECT_EQ(find_item(g, "命令与命中", "累计命令").hint, "平均 1000 OPS");
  EXPECT_EQ(find_item(g, "内存", "内存上限").value, "未限制");
  EXPECT_FALSE(find_item(g, "内存", "内存上限").ratio);
  EXPECT_EQ(find_item(g, "命令与命中", "命中率").value, "—");
  EXPECT_FALSE(find_item(g, "命令与命中", "命中率").ratio);
}

TEST(MonitorRedis, SlowlogEntries) {
  using redis::Kind;
  using redis::Value;
  // Takes the items by value and moves them on, so nested replies can be written as nested calls.
  const auto list = [](std::vector<Value> items) { return Value::list(Kind::Array, std::move(items)); };
  // An entry holds id, start time, duration in microseconds and the argument list, optionally
  // followed by client address and name. The four shapes here cover a full entry, one without
  // arguments, one that is no list, and one whose duration is text and whose arguments are not a
  // list.
  const Value reply = list({
      list({Value::integer(9), Value::integer(1700000000), Value::integer(12500),
            list({Value::text("SET"), Value::text("k"), Value::integer(7)}), Value::text("127.0.0.1:1"),
            Value::text("")}),
      list({Value::integer(8), Value::integer(1700000000), Value::integer(3)}),  // too short: skipped
      Value::text("not an entry"),
      list({Value::integer(7), Value::integer(1700000000), Value::text("2000"), Value::text("no args")}),
  });
  const auto rows = redis_slowlog_rows(reply);
  ASSERT_EQ(rows.size(), 2u);
  // Arguments are joined by blanks, and the integer argument is written out as text.
  EXPECT_EQ(rows[0].query, "SET k 7");
  EXPECT_EQ(rows[0].calls, 1);
  // 12500 microseconds are 12.5 ms. An entry describes a single call, so total, mean and maximum
  // agree.
  EXPECT_DOUBLE_EQ(rows[0].total_ms, 12.5);
  EXPECT_DOUBLE_EQ(rows[0].mean_ms, 12.5);
  EXPECT_DOUBLE_EQ(rows[0].max_ms, 12.5);
  EXPECT_EQ(rows[0].rows, 0);
  // Unusable arguments cost the entry its query text but not its place: the duration of 2000
  // microseconds is still reported.
  EXPECT_EQ(rows[1].query, "");
  EXPECT_DOUBLE_EQ(rows[1].total_ms, 2);
  // A null reply or one of the wrong type gives an empty list instead of an error.
  EXPECT_TRUE(redis_slowlog_rows(Value()).empty());
  EXPECT_TRUE(redis_slowlog_rows(Value::text("x")).empty());
}

// --- Raw counters, command statistics, blocked clients, replication ---------

TEST(MonitorCounters, MysqlKeepsTheNamedStatusFiguresItHas) {
  // Bytes_received is written with a suffix to show that values pass through the flexible number
  // parser: 1.5K is 1536. The text-valued Ssl_cipher must not turn into a counter of 0.
  const Pairs status{{"Questions", "360000"},       {"Com_select", "1200"},  {"Com_insert", "7"},
                     {"Bytes_received", "1.5K"},    {"Threads_connected", "15"},
                     {"Innodb_buffer_pool_reads", "10"}, {"Innodb_buffer_pool_read_requests", "990"},
                     {"Ssl_cipher", "TLS_AES_256"}, {"Uptime", "3600"}};
  EXPECT_EQ(mysql_counters(status), (Counters{{"Bytes_received", 1536},
                                              {"Com_insert", 7},
                                              {"Com_select", 1200},
                                              {"Innodb_buffer_pool_read_requests", 990},
                                              {"Innodb_buffer_pool_reads", 10},
                                              {"Questions", 360000},
                                              {"Threads_connected", 15},
                                              {"Uptime", 3600}}));
  // A failed SHOW GLOBAL STATUS gives no counters, not zeros that would read as a restart.
  EXPECT_TRUE(mysql_counters({}).empty());
}

TEST(MonitorCounters, RedisKeepsInfoFieldsAndEveryLogicalDatabase) {
  // Each logical database yields two counters named after it, keys and expires, while avg_ttl is
  // left behind. The name must be "db" followed by a number, so dbx is ignored, and role is
  // ignored as it is no figure.
  const auto info = parse_info_fields(
      "# Stats\r\ntotal_commands_processed:1000\r\nkeyspace_hits:75\r\nkeyspace_misses:25\r\n"
      "total_net_input_bytes:4096\r\nused_memory:1048576\r\nconnected_clients:3\r\nrole:master\r\n"
      "# Keyspace\r\ndb0:keys=12,expires=2,avg_ttl=0\r\ndb3:keys=5,expires=0,avg_ttl=0\r\n"
      "dbx:keys=9\r\n");
  EXPECT_EQ(redis_counters(info), (Counters{{"connected_clients", 3},
                                            {"db0.expires", 2},
                                            {"db0.keys", 12},
                                            {"db3.expires", 0},
                                            {"db3.keys", 5},
                                            {"keyspace_hits", 75},
                                            {"keyspace_misses", 25},
                                            {"total_commands_processed", 1000},
                                            {"total_net_input_bytes", 4096},
                                            {"used_memory", 1048576}}));
}

TEST(MonitorCounters, JsonLeavesOutEmptyCountersAndCommandStats) {
  ServerMetrics m;
  m.engine = "redis";
  // Empty collections leave their keys out, which lets a reader tell figures that were not
  // collected from figures that are zero.
  EXPECT_FALSE(ordered_json(m).contains("counters"));
  EXPECT_FALSE(ordered_json(m).contains("command_stats"));
  m.counters = {{"keyspace_hits", 75}};
  m.command_stats = {{"get", 3, 12, 4.0, 0}};
  EXPECT_EQ(ordered_json(m)["counters"].dump(), R"({"keyspace_hits":75})");
  EXPECT_EQ(ordered_json(m)["command_stats"].dump(),
            R"([{"command":"get","calls":3,"usec":12,"usec_per_call":4.0,"failed_calls":0}])");
}

TEST(MonitorRedis, CommandStatsMostCalledFirst) {
  // The commands arrive in no useful order and have to come out by calls: 40, 7, 3. The entry with
  // no name after its prefix is dropped in spite of its 9 calls, and set shows that a line without
  // the rejected and failed fields is accepted.
  const auto info = parse_info_fields(
      "# Commandstats\r\n"
      "cmdstat_get:calls=3,usec=12,usec_per_call=4.00,rejected_calls=0,failed_calls=0\r\n"
      "cmdstat_client|list:calls=40,usec=800,usec_per_call=20.00,rejected_calls=0,failed_calls=1\r\n"
      "cmdstat_:calls=9\r\n"
      "cmdstat_set:calls=7,usec=70,usec_per_call=10.00\r\n");
  const auto stats = redis_command_stats(info);
  ASSERT_EQ(stats.size(), 3u);
  // A subcommand keeps its full name with the bar, so it is counted apart from its parent command.
  EXPECT_EQ(stats[0].command, "client|list");
  EXPECT_EQ(stats[0].calls, 40);
  EXPECT_EQ(stats[0].usec, 800);
  EXPECT_EQ(stats[0].failed_calls, 1);
  EXPECT_EQ(stats[1].command, "set");
  EXPECT_EQ(stats[2].command, "get");
  EXPECT_DOUBLE_EQ(stats[2].usec_per_call, 4.0);
}

TEST(MonitorRedis, BlockedClientsFromClientList) {
  // The flag b marks a client waiting in a blocking command. The second client has the flag N and
  // is passed over, though it is otherwise a normal line.
  const std::string list =
      "id=5 addr=127.0.0.1:5000 name= age=30 idle=12 flags=b db=2 cmd=blpop user=app\n"
      "id=6 addr=127.0.0.1:5001 age=30 idle=0 flags=N db=0 cmd=client|list user=default\n"
      "id=7 addr=127.0.0.1:5002 age=9 idle=3 flags=b db=0 cmd=xread\n";
  const auto blocked = redis_blocked_clients(list);
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[0].waiting_id, "5");
  EXPECT_EQ(blocked[0].waiting_user, "app");
  EXPECT_EQ(blocked[0].database, "db2");
  EXPECT_EQ(blocked[0].mode, "blpop");
  // The client list does not say who a blocked client is waiting for, so this stays empty.
  EXPECT_EQ(blocked[0].blocking_id, "");
  // The wait is the idle time of 12 seconds, not the connection's age of 30.
  EXPECT_EQ(blocked[0].wait_seconds, 12);
  EXPECT_EQ(blocked[1].waiting_user, "default");
  EXPECT_EQ(blocked[1].mode, "xread");
}

TEST(MonitorReplication, RedisRoles) {
  // Redis calls a lone server a master too, so the role alone is not enough: with no connected
  // replicas it counts as having no replication.
  const auto none = redis_replication_of(parse_info_fields("role:master\r\nconnected_slaves:0\r\n"));
  EXPECT_EQ(none.role, "none");
  EXPECT_EQ(none.summary, "未配置复制：既不是带副本的主库，也不是副本");

  const auto primary = redis_replication_of(parse_info_fields(
      "role:master\r\nconnected_slaves:1\r\nmaster_repl_offset:1500\r\n"
      "slave0:ip=127.0.0.1,port=6380,state=online,offset=1000,lag=1\r\n"));
  EXPECT_EQ(primary.role, "primary");
  ASSERT_EQ(primary.replicas.size(), 1u);
  EXPECT_EQ(primary.replicas[0].address, "127.0.0.1:6380");
  EXPECT_EQ(primary.replicas[0].state, "online");
  EXPECT_EQ(primary.replicas[0].lag_seconds, 1.0);
  // The byte lag is the master's offset less the replica's, 1500 - 1000 = 500, and is expected as
  // the last detail.
  EXPECT_EQ(primary.replicas[0].details.back(), (std::pair<std::string, std::string>{"落后字节", "500"}));

  // Redis reports the role as "slave". The address is put together from the separate host and port
  // fields, and a broken link is reported as a state and does not hide the source.
  const auto replica = redis_replication_of(parse_info_fields(
      "role:slave\r\nmaster_host:10.0.0.1\r\nmaster_port:6379\r\nmaster_link_status:down\r\n"
      "master_last_io_seconds_ago:-1\r\n"));
  EXPECT_EQ(replica.role, "replica");
  ASSERT_EQ(replica.sources.size(), 1u);
  EXPECT_EQ(replica.sources[0].address, "10.0.0.1:6379");
  EXPECT_EQ(replica.sources[0].state, "down");
  // -1: no contact with the master yet, so no lag can be told.
  EXPECT_FALSE(replica.sources[0].lag_seconds.has_value());
  // An unknown lag is written as null, so the key is present even when there is no value.
  EXPECT_EQ(ordered_json(replica.sources[0])["lag_seconds"], nullptr);
}
