// Where the integration suites find the test servers that scripts/testdb.sh
// starts: environment variables, which must be present (a missing server is a
// failure, never a skip).
#pragma once

#include <gtest/gtest.h>

#include "support/server_env.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// In the sanitizer runtime; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "base/text.hpp"
#include "sql/pool.hpp"

#include "sql/drivers/mysql_dsn.hpp"

namespace lumio::sql::testing {

// The named variable, or "" after recording a failure that says how to fix it.
inline std::string env(const char* name) { return lumio::testing::server_env(name); }

inline std::string pg_address() { return env("LUMIO_TEST_PG_HOST") + ":" + env("LUMIO_TEST_PG_PORT"); }
inline std::string mysql_address() { return env("LUMIO_TEST_MYSQL_HOST") + ":" + env("LUMIO_TEST_MYSQL_PORT"); }

// `address` ("host:port") reaches the server another way (a relay).
inline std::string pg_dsn(const std::string& database = "lumio_test", const std::string* password = nullptr,
                          const std::string& address = pg_address()) {
  std::string pw = password != nullptr ? *password : env("LUMIO_TEST_PG_PASSWORD");
  return "postgres://" + text::percent_encode(env("LUMIO_TEST_PG_USER")) + ":" + text::percent_encode(pw) + "@" +
         address + "/" + text::percent_encode(database) +
         "?application_name=lumio-test&connect_timeout=10&sslmode=disable";
}

inline std::string mysql_dsn(const std::string& database = "", const std::string* password = nullptr,
                             const std::string& address = mysql_address()) {
  drivers::MysqlConfig c;
  c.address = address;
  c.user = env("LUMIO_TEST_MYSQL_USER");
  c.password = password != nullptr ? *password : env("LUMIO_TEST_MYSQL_PASSWORD");
  c.database = database;
  return drivers::format_mysql_dsn(c);
}

// Resident set size of this process in bytes.
inline long rss_bytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The memory that streaming must keep flat: the resident size, or under
// AddressSanitizer the heap in use, since its quarantine of freed blocks
// grows the resident size by design.
inline long memory_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  return rss_bytes();
#endif
}

// Streams `sql`, 200000 rows whose first column counts from 1 and whose second
// holds 500 bytes, and checks that memory stays flat while it does: 100 MB go
// through, and a buffering driver would hold most of it.
inline void expect_flat_streaming(Pool& pool, const Context& ctx, std::string_view sql) {
  auto rows = pool.query(ctx, sql);
  ASSERT_TRUE(rows) << rows.error().message();
  long before = 0;
  std::int64_t n = 0, sum = 0;
  while (rows->next()) {
    if (++n == 1000) before = memory_in_use();
    sum += *rows->values()[0].get_if<std::int64_t>();
  }
  ASSERT_FALSE(rows->err()) << rows->err()->message();
  EXPECT_EQ(n, 200000);
  EXPECT_EQ(sum, std::int64_t{200000} * 200001 / 2);
  EXPECT_LT(memory_in_use() - before, 32L << 20);
}

// Eight threads run `sql` (the server's session id, then the echoed argument)
// 25 times each over a pool of four: every answer is their own and at most
// four sessions ever exist.
inline void expect_eight_threads_share_four(Pool& pool, const Context& ctx, std::string_view sql) {
  using namespace std::chrono_literals;
  pool.set_max_idle_conns(4);  // so that every connection is reused and its id counted once
  std::atomic<int> failures{0};
  std::mutex mu;
  std::set<std::int64_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::int64_t id = 0, echo = 0;
        auto st = pool.query_row(ctx.with_timeout(30s), sql, {t * 1000 + i}).scan(id, echo);
        if (!st || echo != t * 1000 + i) {
          ++failures;
          continue;
        }
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(ids.size(), 4u);
  EXPECT_LE(pool.stats().open, 4);
}

// Reads `select` both ways: typed rows from query(), and raw rows from
// query_all() with their values converted by the driver. Both must give the
// same columns, types and values, and every text the driver marks as already
// being what its value says (Integer, Text, WallClock) must say exactly that.
// Returns the typed rows.
inline std::vector<std::vector<Value>> expect_raw_rows_agree(Pool& pool, const Context& ctx, std::string_view select) {
  std::vector<std::vector<Value>> typed;
  auto rows = pool.query(ctx, select);
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return typed;
  const std::vector<std::string> columns = rows->columns();
  const std::vector<std::string> types = rows->column_types();
  while (rows->next()) typed.push_back(rows->values());
  EXPECT_FALSE(rows->err()) << rows->err()->message();

  auto raw = pool.query_all(ctx, select);
  EXPECT_TRUE(raw) << raw.error().message();
  if (!raw) return typed;
  EXPECT_EQ(raw->columns(), columns);
  EXPECT_EQ(raw->column_types(), types);
  const std::vector<TextForm> forms = raw->text_forms();
  EXPECT_EQ(forms.size(), columns.size()) << "the driver offers raw rows";
  std::size_t n = 0;
  while (raw->next_raw()) {
    EXPECT_LT(n, typed.size());
    if (n >= typed.size()) break;
    const auto& values = raw->raw_values();
    EXPECT_EQ(values.size(), columns.size());
    for (std::size_t i = 0; i < values.size() && i < forms.size(); ++i) {
      const Value& want = typed[n][i];
      const RawValue v = values[i];
      const std::string where = "row " + std::to_string(n) + ", column " + columns[i] + " (" + types[i] + ")";
      EXPECT_EQ(raw->convert_raw(i, v), want) << where;
      EXPECT_EQ(v.is_null(), want.is_null()) << where;
      if (v.is_null()) continue;
      switch (forms[i]) {
        case TextForm::Integer:
          EXPECT_EQ(want.kind(), ValueKind::Int) << where;
          if (const auto* x = want.get_if<std::int64_t>()) {
            EXPECT_EQ(v.text(), std::to_string(*x)) << where;
          }
          break;
        case TextForm::Text:
          EXPECT_EQ(want.kind(), ValueKind::Text) << where;
          if (const auto* x = want.get_if<std::string>()) {
            EXPECT_EQ(v.text(), *x) << where;
          }
          break;
        case TextForm::WallClock:
          if (const auto* t = want.get_if<Time>()) {
            // The converted wall clock, to the digits the text has.
            const auto c = t->civil();
            char wall[40];
            std::snprintf(wall, sizeof wall, "%04d-%02d-%02d %02d:%02d:%02d.%09d", c.year, c.month, c.day, c.hour,
                          c.minute, c.second, t->nanos);
            std::string text(v.text());
            if (text.size() == 19) text += '.';
            EXPECT_EQ(std::string(wall).substr(0, text.size()), text) << where;
            EXPECT_EQ(std::string(wall).find_first_not_of('0', text.size()), std::string::npos) << where;
          }
          break;
        case TextForm::Convert: break;
      }
    }
    ++n;
  }
  EXPECT_FALSE(raw->err()) << raw->err()->message();
  EXPECT_EQ(n, typed.size());
  return typed;
}

}  // namespace lumio::sql::testing
