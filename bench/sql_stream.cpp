// Rows per second streamed through each SQL driver from a 1M-row table,
// beside the servers' own command-line clients reading the same rows in the
// same run (psql COPY ... TO STDOUT, mariadb --batch), and the ratio.
//
//   bash scripts/testdb.sh start && source .test-servers/env
//   build/bench/bench_sql_stream [rows]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "sql/drivers/mysql_dsn.hpp"
#include "sql/pool.hpp"

using namespace lumio;
using Clock = std::chrono::steady_clock;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    fmt::print(stderr, "{} is not set: run `bash scripts/testdb.sh start` and `source .test-servers/env`\n", name);
    std::exit(2);
  }
  return v;
}

std::string uri_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

void must(const Status& st, const char* what) {
  if (!st) {
    fmt::print(stderr, "{}: {}\n", what, st.error().message());
    std::exit(1);
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Streams every row through the pool, touching each value.
double stream(sql::Pool& pool, const std::string& sql, std::int64_t want) {
  auto ctx = Context::background();
  auto start = Clock::now();
  auto rows = pool.query(ctx, sql);
  if (!rows) must(lumio::fail(rows.error()), "query");
  std::int64_t n = 0;
  std::size_t bytes = 0;
  while (rows->next()) {
    ++n;
    for (const auto& v : rows->values())
      if (auto* s = v.get_if<std::string>()) bytes += s->size();
  }
  if (rows->err()) must(lumio::fail(*rows->err()), "stream");
  double secs = seconds_since(start);
  if (n != want) fmt::print(stderr, "warning: read {} rows, expected {}\n", n, want);
  (void)bytes;
  return static_cast<double>(n) / secs;
}

double command(const std::string& cmd, std::int64_t rows) {
  auto start = Clock::now();
  int rc = std::system(cmd.c_str());
  double secs = seconds_since(start);
  if (rc != 0) {
    fmt::print(stderr, "command failed ({}): {}\n", rc, cmd);
    return 0;
  }
  return static_cast<double>(rows) / secs;
}

void report(const char* name, double ours, const char* client, double theirs) {
  fmt::print("{:<10} lumio {:>12.0f} rows/s   {:<22} {:>12.0f} rows/s   ratio {:.2f}\n", name, ours, client, theirs,
             theirs > 0 ? ours / theirs : 0.0);
}

void bench_postgres(std::int64_t rows) {
  std::string pw = env("LUMIO_TEST_PG_PASSWORD");
  std::string dsn = "postgres://" + uri_escape(env("LUMIO_TEST_PG_USER")) + ":" + uri_escape(pw) + "@" +
                    env("LUMIO_TEST_PG_HOST") + ":" + env("LUMIO_TEST_PG_PORT") + "/lumio_test?sslmode=disable";
  auto pool = sql::Pool::open("postgres", dsn);
  if (!pool) must(lumio::fail(pool.error()), "open postgres");
  auto ctx = Context::background();
  sql::Row have = (*pool)->query_row(ctx, "SELECT count(*) FROM bench_rows");
  std::int64_t n = -1;
  if (!have.scan(n) || n != rows) {
    fmt::print("postgres: creating bench_rows with {} rows\n", rows);
    auto r = (*pool)->exec(ctx, "DROP TABLE IF EXISTS bench_rows");
    r = (*pool)->exec(ctx, "CREATE TABLE bench_rows (id bigint PRIMARY KEY, name text, amount numeric(12,2), "
                           "created timestamptz)");
    if (!r) must(lumio::fail(r.error()), "create");
    r = (*pool)->exec(ctx, "INSERT INTO bench_rows SELECT i, 'name-' || i, i * 1.25, now() - i * interval '1 second' "
                           "FROM generate_series(1, $1::bigint) i", {rows});
    if (!r) must(lumio::fail(r.error()), "fill");
  }
  const std::string select = "SELECT id, name, amount, created FROM bench_rows";
  double ours = stream(**pool, select, rows);
  setenv("PGPASSWORD", pw.c_str(), 1);
  std::string cmd = fmt::format("psql -X -q -h {} -p {} -U {} -d lumio_test -c \"COPY ({}) TO STDOUT\" > /dev/null",
                                env("LUMIO_TEST_PG_HOST"), env("LUMIO_TEST_PG_PORT"), env("LUMIO_TEST_PG_USER"), select);
  double theirs = command(cmd, rows);
  report("postgres", ours, "psql COPY TO STDOUT", theirs);
}

void bench_mysql(std::int64_t rows) {
  std::string pw = env("LUMIO_TEST_MYSQL_PASSWORD");
  sql::drivers::MysqlConfig c;
  c.address = env("LUMIO_TEST_MYSQL_HOST") + ":" + env("LUMIO_TEST_MYSQL_PORT");
  c.user = env("LUMIO_TEST_MYSQL_USER");
  c.password = pw;
  auto admin = sql::Pool::open("mysql", sql::drivers::format_mysql_dsn(c));
  if (!admin) must(lumio::fail(admin.error()), "open mysql");
  auto ctx = Context::background();
  auto r = (*admin)->exec(ctx, "CREATE DATABASE IF NOT EXISTS lumio_bench");
  if (!r) must(lumio::fail(r.error()), "create database");
  c.database = "lumio_bench";
  auto pool = sql::Pool::open("mysql", sql::drivers::format_mysql_dsn(c));
  if (!pool) must(lumio::fail(pool.error()), "open mysql");
  std::int64_t n = -1;
  if (!(*pool)->query_row(ctx, "SELECT COUNT(*) FROM bench_rows").scan(n) || n != rows) {
    fmt::print("mysql: creating bench_rows with {} rows\n", rows);
    r = (*pool)->exec(ctx, "DROP TABLE IF EXISTS bench_rows");
    r = (*pool)->exec(ctx, "CREATE TABLE bench_rows (id BIGINT PRIMARY KEY, name VARCHAR(64), amount DECIMAL(12,2), "
                           "created DATETIME)");
    if (!r) must(lumio::fail(r.error()), "create");
    r = (*pool)->exec(ctx, "INSERT INTO bench_rows SELECT seq, CONCAT('name-', seq), seq * 1.25, "
                           "NOW() - INTERVAL seq SECOND FROM seq_1_to_" + std::to_string(rows));
    if (!r) must(lumio::fail(r.error()), "fill");
  }
  const std::string select = "SELECT id, name, amount, created FROM bench_rows";
  double ours = stream(**pool, select, rows);
  setenv("MYSQL_PWD", pw.c_str(), 1);
  std::string cmd = fmt::format("mariadb --no-defaults --quick --batch -h {} -P {} -u {} lumio_bench -e \"{}\" > /dev/null",
                                env("LUMIO_TEST_MYSQL_HOST"), env("LUMIO_TEST_MYSQL_PORT"),
                                env("LUMIO_TEST_MYSQL_USER"), select);
  double theirs = command(cmd, rows);
  report("mysql", ours, "mariadb --batch", theirs);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  bench_postgres(rows);
  bench_mysql(rows);
  return 0;
}
