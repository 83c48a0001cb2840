// Reading scripts as streams: the reader fed one byte at a time gives what
// split_script gives on the whole text (real dumps, unedited), COPY data
// comes out whole rows at a time, and what cannot run is refused naming its
// line; gzip streams inflated piecewise.
#include <gtest/gtest.h>

#include "db/script_reader.hpp"
#include "support/fixtures.hpp"
#include "support/gzip.hpp"
#include "support/trickle_source.hpp"

namespace lumio::db {
namespace {

using lumio::testing::read_fixture;

using lumio::testing::Trickle;

struct Seen {
  std::vector<std::pair<int, std::string>> statements;
  std::vector<std::string> copy_data;
  std::int64_t bytes = 0;
};

Result<Seen> read_all(std::string_view engine, std::unique_ptr<ScriptSource> src) {
  ScriptReader reader(engine, "t.sql", std::move(src));
  Seen seen;
  while (true) {
    auto next = reader.next();
    if (!next) return lumio::fail(next.error());
    if (!*next) break;
    seen.statements.emplace_back((*next)->line, (*next)->sql);
    if ((*next)->copy) {
      std::string data;
      while (true) {
        auto more = reader.copy_piece(data, 7);  // small pieces: whole rows still
        if (!more) return lumio::fail(more.error());
        if (!*more) break;
        EXPECT_TRUE(data.ends_with('\n'));
      }
      seen.copy_data.push_back(data);
    }
    // As a run does: the next statements are collected in this one's room.
    reader.recycle(std::move(**next));
  }
  seen.bytes = reader.bytes_done();
  return seen;
}

TEST(ScriptReader, SameAsTheWholeTextOnRealDumps) {
  const std::pair<const char*, const char*> dumps[] = {
      {"pg_dump_copy.sql", "postgres"}, {"pg_dump.sql", "postgres"}, {"mysqldump.sql", "mysql"}, {"mysql_source.sql", "mysql"}};
  for (const auto& [file, engine] : dumps) {
    const std::string text = read_fixture(file);
    std::vector<std::pair<int, std::string>> want;
    std::vector<std::string> want_data;
    for (const auto& st : split_script(engine, text)) {
      want.emplace_back(st.line, st.sql);
      if (st.copy) want_data.push_back(st.copy_data);
    }
    auto got = read_all(engine, std::make_unique<Trickle>(text));
    ASSERT_TRUE(got) << file << ": " << got.error().message();
    EXPECT_EQ(got->statements, want) << file;
    EXPECT_EQ(got->copy_data, want_data) << file;
    auto gz = read_all(engine, gzip_source(string_source(lumio::testing::gzip(text))));
    ASSERT_TRUE(gz) << file << ": " << gz.error().message();
    EXPECT_EQ(gz->statements, want) << file << " gzipped";
  }
  auto scan = scan_script("postgres", "d.sql", string_source(read_fixture("pg_dump_copy.sql")), 3, 240);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->copy_blocks, 2);
  EXPECT_EQ(scan->copy_rows, 6);
  EXPECT_EQ(scan->samples.size(), 3u);
}

// A line may hold any number of statements ("a;a;a;..." without a line
// feed): the scanner hands them out one at a time, so what waits for the
// caller never grows with the line, and the reader still gives each of them
// with its line and end offset.
TEST(ScriptReader, StatementsOfOneLineComeOutOneAtATime) {
  ScriptScanner scanner("postgres");
  const std::string line = "SELECT 1; SELECT 'x;y'; /* c */ SELECT 3";
  scanner.line(line, 0, true);
  std::vector<std::string> got;
  while (true) {
    EXPECT_LE(scanner.ready().size(), 1u);
    for (auto& st : scanner.ready()) got.push_back(st.sql);
    scanner.ready().clear();
    if (!scanner.line_pending()) break;
    scanner.resume();
  }
  scanner.finish(static_cast<std::int64_t>(line.size()));
  for (auto& st : scanner.ready()) got.push_back(st.sql);
  EXPECT_EQ(got, (std::vector<std::string>{"SELECT 1", "SELECT 'x;y'", "/* c */ SELECT 3"}));

  std::string many;
  for (int i = 0; i < 100000; ++i) many += "a;";
  many += "\nSELECT 2;\n";
  ScriptReader reader("mysql", "t.sql", std::make_unique<Trickle>(many));
  std::int64_t count = 0, last_end = 0;
  while (true) {
    auto next = reader.next();
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    ++count;
    EXPECT_GT((*next)->end, last_end);
    last_end = (*next)->end;
    if (count <= 100000) {
      ASSERT_EQ((*next)->sql, "a");
      ASSERT_EQ((*next)->line, 1);
      ASSERT_EQ((*next)->end, 2 * count);
    } else {
      EXPECT_EQ((*next)->sql, "SELECT 2");
      EXPECT_EQ((*next)->line, 2);
    }
  }
  EXPECT_EQ(count, 100001);
  EXPECT_EQ(last_end, static_cast<std::int64_t>(many.size()) - 1);  // just past "SELECT 2;"
}

TEST(ScriptReader, WhatCannotRunIsRefusedNamingItsLine) {
  struct C {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string gz = lumio::testing::gzip("SELECT 1;\n");
  const C cases[] = {
      {"pg_dump -C", read_fixture("pg_dump_create.sql"), "d.sql 第 31 行是 psql 元命令 \\connect lumio_test，"},
      {"only meta-commands", "\\set x 1\n", "d.sql 第 1 行是 psql 元命令 \\set x 1，"},
      {"cut COPY", "SELECT 1;\nCOPY t FROM stdin;\n1\t2\n", "d.sql 第 2 行的 COPY 数据缺少结束行 \\.，文件不完整（可能被截断）"},
      {"a \\. line between statements", "SELECT 1;\n\\.\n", "d.sql 第 2 行是 psql 元命令 \\.，"},
  };
  for (const C& c : cases) {
    auto scan = scan_script("postgres", "d.sql", string_source(c.text), 3, 240);
    ASSERT_FALSE(scan) << c.name;
    EXPECT_TRUE(scan.error().message().starts_with(c.message)) << c.name << ": " << scan.error().message();
    EXPECT_TRUE(scan.error().is(ErrorKind::Client)) << c.name;
  }
  // Broken gzip streams.
  const std::pair<std::string, std::string> gzips[] = {
      {gz.substr(0, gz.size() - 9), "gzip 文件不完整（被截断）"},
      {"SELECT 1;", "不是 gzip 文件"},
      {"", "不是 gzip 文件"},
      {gz.substr(0, 10) + std::string(20, '\xff'), "gzip 数据已损坏: "},
  };
  for (const auto& [bytes, message] : gzips) {
    auto scan = scan_script("postgres", "d.sql.gz", gzip_source(string_source(bytes)), 3, 240);
    ASSERT_FALSE(scan) << message;
    EXPECT_TRUE(scan.error().message().starts_with(message)) << scan.error().message();
  }
  // A statement over the cap.
  const std::string big = "SELECT '" + std::string(5000, 'x') + "';";  // read in place: it outlives the reader
  ScriptReader reader("mysql", "big.sql", string_source(big), 1024);
  auto next = reader.next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is(ErrorKind::Client));
}

}  // namespace
}  // namespace lumio::db
