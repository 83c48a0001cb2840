// CSV import against the real servers, per engine: a generated file of
// 100,000 rows with awkward values (quotes, delimiters and line breaks
// inside quotes, the NULL marker bare and quoted, Chinese, backslashes)
// imported by lumio must give the very table the official client makes of
// the same file (psql's \copy ... csv, mariadb's LOAD DATA LOCAL INFILE);
// the same file in GBK gives it too. A refused row rolls everything back in
// one transaction, or fails only its batch when committing per batch, and
// is reported with its line, column and value.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "db/csv_import.hpp"
#include "db/exec.hpp"
#include "sql_fixture.hpp"

namespace lumio::db::itest {
namespace {

int run_tool(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  return pclose(p);
}

// A file that is removed when the test ends.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    char p[] = "/tmp/lumio-csv-XXXXXX";
    const int fd = mkstemp(p);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path = p;
    std::ofstream(path, std::ios::binary) << text;
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

std::string awkward_csv(int rows) {
  std::string out = "id,txt,num,note\n";
  for (int i = 1; i <= rows; ++i) {
    std::string txt;
    switch (i % 7) {
      case 0: txt = "\"say \"\"hi\"\", ok\""; break;
      case 1: txt = fmt::format("\"line {}\nnext, line\"", i); break;
      case 2: txt = "NULL"; break;                        // the NULL marker: NULL
      case 3: txt = fmt::format("中文，测试 {}", i); break;
      case 4: txt = "\"NULL\""; break;                    // quoted: the text NULL
      case 5: txt = "\"\""; break;                        // an empty text
      default: txt = "C:\\path\\n\\t end"; break;        // backslashes are data
    }
    const std::string num = i % 11 == 0 ? "NULL" : fmt::format("{}.{:02}", i, i % 100);
    out += fmt::format("{},{},{},n{}\n", i, txt, num, i);
  }
  return out;
}

class CsvImportSql : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    mysql_ = GetParam() == "mysql";
    conn_ = server(GetParam(), mysql_ ? "" : "lumio_test");
    name_ = unique_name("lumio_csv");
    if (mysql_) {
      admin_ = open_pool(conn_, "");
      ASSERT_TRUE(admin_->exec(ctx(), "CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4"));
      pool_ = open_pool(conn_, name_);
    } else {
      pool_ = open_pool(conn_, "lumio_test");
      ASSERT_TRUE(pool_->exec(ctx(), "CREATE SCHEMA \"" + name_ + "\""));
    }
  }
  void TearDown() override {
    if (mysql_) {
      if (pool_) (void)pool_->close();
      if (admin_) {
        (void)admin_->exec(ctx(), "DROP DATABASE IF EXISTS `" + name_ + "`");
        (void)admin_->close();
      }
    } else if (pool_) {
      (void)pool_->exec(ctx(), "DROP SCHEMA IF EXISTS \"" + name_ + "\" CASCADE");
      (void)pool_->close();
    }
  }

  TableRef table(const std::string& t) const {
    return mysql_ ? TableRef{name_, "", t} : TableRef{"lumio_test", name_, t};
  }
  std::string q(const std::string& t) const { return qualified(dialect(), table(t)); }
  const Dialect& dialect() const { return **dialect_for(conn_.engine); }

  void make_table(const std::string& t) {
    const std::string num = mysql_ ? "DECIMAL(12,2)" : "numeric(12,2)";
    ASSERT_TRUE(pool_->exec(ctx(), "CREATE TABLE " + q(t) + " (id INT PRIMARY KEY, txt TEXT, num " + num +
                                       ", note VARCHAR(20))"));
  }

  std::pair<CsvImportSummary, std::optional<Error>> import(const std::string& file, const std::string& t,
                                                           CsvDialect d = {}, bool per_batch = false,
                                                           std::int64_t batch_rows = 5000,
                                                           std::vector<CsvTarget> targets = {}) {
    if (targets.empty()) targets = {{0, "id"}, {1, "txt"}, {2, "num"}, {3, "note"}};
    CsvReader reader(d, string_source(file));
    CsvImport im;
    im.table = table(t);
    im.targets = std::move(targets);
    im.null_marker = "NULL";
    im.per_batch = per_batch;
    im.batch_rows = batch_rows;
    return import_csv(ctx(), *pool_, dialect(), reader, im);
  }

  // The official client loads the file into the table.
  void official_load(const std::string& path, const std::string& t) {
    std::string out;
    int rc = 0;
    if (mysql_) {
      // Plain names only: the statement travels inside a shell's double quotes.
      setenv("MYSQL_PWD", conn_.password.c_str(), 1);
      const std::string sql = "LOAD DATA LOCAL INFILE '" + path + "' INTO TABLE " + t +
                              " CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\\\"'"
                              " ESCAPED BY '' LINES TERMINATED BY '\\n' IGNORE 1 LINES";
      rc = run_tool("mariadb --local-infile=1 --default-character-set=utf8mb4 -h " + conn_.host + " -P " +
                   std::to_string(conn_.port) + " -u " + conn_.username + " " + name_ + " -e \"" + sql + "\"",
               &out);
    } else {
      setenv("PGPASSWORD", conn_.password.c_str(), 1);
      rc = run_tool("psql -X -q -v ON_ERROR_STOP=1 -h " + conn_.host + " -p " + std::to_string(conn_.port) + " -U " +
                   conn_.username + " -d lumio_test -c \"\\copy " + q(t) + " FROM '" + path +
                   "' WITH (FORMAT csv, HEADER true, NULL 'NULL')\"",
               &out);
    }
    ASSERT_EQ(rc, 0) << out;
  }

  std::int64_t count(const std::string& sql) {
    auto row = pool_->query_row(ctx(), sql);
    std::int64_t n = -1;
    EXPECT_TRUE(row.scan(n)) << sql;
    return n;
  }
  // Rows of one table missing from the other, both ways.
  std::int64_t differences(const std::string& a, const std::string& b) {
    return count("SELECT COUNT(*) FROM (SELECT * FROM " + q(a) + " EXCEPT SELECT * FROM " + q(b) + ") x") +
           count("SELECT COUNT(*) FROM (SELECT * FROM " + q(b) + " EXCEPT SELECT * FROM " + q(a) + ") y");
  }

  bool mysql_ = false;
  model::Connection conn_;
  std::string name_;
  std::shared_ptr<sql::Pool> admin_, pool_;
};

TEST_P(CsvImportSql, SameTableAsTheOfficialClient) {
  constexpr int kRows = 100000;
  const std::string csv = awkward_csv(kRows);
  TempFile file(csv);
  make_table("by_lumio");
  make_table("by_client");
  make_table("by_lumio_gbk");

  auto [summary, err] = import(csv, "by_lumio");
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(summary.rows_read, kRows);
  EXPECT_EQ(summary.rows_imported, kRows);
  EXPECT_EQ(summary.errors.size(), 0u);
  EXPECT_EQ(summary.bytes_done, static_cast<std::int64_t>(csv.size()));

  official_load(file.path, "by_client");
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("by_client")), kRows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("by_lumio")), kRows);
  EXPECT_EQ(differences("by_lumio", "by_client"), 0);
  // The awkward values themselves, not only their agreement.
  auto every_seventh_from = [&](int first) { return (kRows - first) / 7 + 1; };
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("by_lumio") + " WHERE txt IS NULL"), every_seventh_from(2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("by_lumio") + " WHERE txt = 'NULL'"), every_seventh_from(4));
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("by_lumio") + " WHERE id = 8 AND txt = 'line 8\nnext, line'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("by_lumio") + " WHERE id = 3 AND txt = '中文，测试 3'"), 1);

  // The same file in GBK, decoded by lumio.
  std::string gbk;
  ASSERT_EQ(run_tool("iconv -f UTF-8 -t GBK " + file.path, &gbk), 0);
  ASSERT_NE(gbk, csv);
  auto [gsummary, gerr] = import(gbk, "by_lumio_gbk", CsvDialect{.encoding = CsvEncoding::Gbk});
  ASSERT_FALSE(gerr) << gerr->message();
  EXPECT_EQ(gsummary.rows_imported, kRows);
  EXPECT_EQ(differences("by_lumio_gbk", "by_client"), 0);
}

TEST_P(CsvImportSql, RefusedRowRollsBackOrFailsItsBatch) {
  ASSERT_TRUE(pool_->exec(ctx(), "CREATE TABLE " + q("t") + " (id INT PRIMARY KEY, n INT, s VARCHAR(5))"));
  // Line 5 holds a value the column cannot take.
  const std::string csv = "id,n,s\n1,1,a\n2,2,b\n3,3,c\n4,abc,d\n5,5,e\n6,6,f\n";
  const std::vector<CsvTarget> targets = {{0, "id"}, {1, "n"}, {2, "s"}};

  auto [once, err] = import(csv, "t", {}, false, 2, targets);
  ASSERT_FALSE(err) << err->message();
  EXPECT_TRUE(once.rolled_back);
  EXPECT_EQ(once.rows_imported, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("t")), 0);
  ASSERT_EQ(once.errors.size(), 1u);
  EXPECT_EQ(once.errors[0].line, 5);
  EXPECT_EQ(once.errors[0].column, "n");
  EXPECT_EQ(once.errors[0].value, "abc");
  EXPECT_FALSE(once.errors[0].message.empty());

  auto [batched, berr] = import(csv, "t", {}, true, 2, targets);
  ASSERT_FALSE(berr) << berr->message();
  EXPECT_FALSE(batched.rolled_back);
  EXPECT_EQ(batched.batches, 3);
  EXPECT_EQ(batched.batches_failed, 1);
  EXPECT_EQ(batched.rows_imported, 4);
  EXPECT_EQ(batched.rows_failed, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("t")), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("t") + " WHERE id IN (3, 4)"), 0);
  ASSERT_EQ(batched.errors.size(), 1u);
  EXPECT_EQ(batched.errors[0].line, 5);
  EXPECT_EQ(batched.errors[0].first_line, 4);
  EXPECT_EQ(batched.errors[0].last_line, 5);

  // A value too long for its column, and a key taken twice: reported, and
  // in one transaction nothing stays.
  ASSERT_TRUE(pool_->exec(ctx(), "DELETE FROM " + q("t")));
  for (const std::string bad : {"id,n,s\n1,1,a\n2,2,toolong\n", "id,n,s\n1,1,a\n1,2,b\n"}) {
    auto [r, e] = import(bad, "t", {}, false, 5000, targets);
    ASSERT_FALSE(e) << e->message();
    EXPECT_TRUE(r.rolled_back) << bad;
    ASSERT_EQ(r.errors.size(), 1u) << bad;
    EXPECT_EQ(r.errors[0].first_line, 2) << bad;
    EXPECT_EQ(r.errors[0].last_line, 3) << bad;
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("t")), 0) << bad;
  }
}

// File columns mapped past and skipped, every byte the fixed stream must
// escape (tab, line breaks, a trailing backslash, a literal \N), the NULL
// marker bare and quoted; the table's column left out keeps its default.
TEST_P(CsvImportSql, MappingSkipsColumnsAndKeepsEveryByte) {
  ASSERT_TRUE(pool_->exec(ctx(), "CREATE TABLE " + q("m") +
                                     " (id INT PRIMARY KEY, txt TEXT, note VARCHAR(20) DEFAULT 'kept')"));
  const std::vector<std::pair<int, std::string>> values = {
      {1, "tab\there"}, {2, "crlf\r\nand lf\nend"}, {3, "ends in \\"}, {4, "\\N"},
      {5, "\\\\two"}, {6, "NULL"}, {7, ""}, {8, "中文 \\t"}, {10, "say \"hi\""}};
  std::string csv = "skip me,id,txt,also skipped\n";
  for (const auto& [id, v] : values) {
    std::string quoted = "\"";
    for (char c : v) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    csv += fmt::format("x{},{},{}\",y\n", id, id, quoted);
  }
  csv += "x9,9,NULL,y\n";
  auto [summary, err] = import(csv, "m", {}, false, 3, {{1, "id"}, {2, "txt"}});
  ASSERT_FALSE(err) << err->message();
  ASSERT_EQ(summary.errors.size(), 0u) << summary.errors[0].message;
  EXPECT_EQ(summary.rows_imported, 10);
  EXPECT_EQ(summary.method, mysql_ ? "load_data" : "copy");
  for (const auto& [id, v] : values) {
    std::string got;
    ASSERT_TRUE(pool_->query_row(ctx(), "SELECT txt FROM " + q("m") + " WHERE id = " + std::to_string(id)).scan(got));
    EXPECT_EQ(got, v) << "id " << id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("m") + " WHERE id = 9 AND txt IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("m") + " WHERE note = 'kept'"), 10);
}

// Per batch, a key taken twice and a NULL in a NOT NULL column each fail
// their own batch only (a local load on MySQL would skip or change such rows
// with a warning and go on); the other batches stay.
TEST_P(CsvImportSql, KeyAndNotNullRefusalsFailOnlyTheirBatch) {
  ASSERT_TRUE(pool_->exec(ctx(), "CREATE TABLE " + q("k") + " (id INT PRIMARY KEY, n INT NOT NULL, s VARCHAR(5))"));
  const std::string csv = "id,n,s\n1,1,a\n2,2,b\n3,3,c\n3,4,d\n5,5,e\n6,NULL,f\n7,7,g\n8,8,h\n";
  auto [r, err] = import(csv, "k", {}, true, 2, {{0, "id"}, {1, "n"}, {2, "s"}});
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(r.batches, 4);
  EXPECT_EQ(r.batches_failed, 2);
  EXPECT_EQ(r.rows_imported, 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("k")), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("k") + " WHERE id IN (1, 2, 7, 8)"), 4);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].first_line, 4);
  EXPECT_EQ(r.errors[0].last_line, 5);
  EXPECT_NE(r.errors[0].message.find("3"), std::string::npos) << r.errors[0].message;
  EXPECT_EQ(r.errors[1].first_line, 6);
  EXPECT_EQ(r.errors[1].last_line, 7);
}

INSTANTIATE_TEST_SUITE_P(Engines, CsvImportSql, ::testing::Values("mysql", "postgres"));

// A MySQL server with local_infile off still imports, through INSERTs, and
// says so in a progress notice. The server-wide switch is off only for the
// few rows of this import.
class CsvImportMysql : public CsvImportSql {};

TEST_P(CsvImportMysql, ServerWithoutLocalInfileImportsThroughInserts) {
  make_table("off");
  const std::string csv = awkward_csv(50);
  std::int64_t before = -1;
  ASSERT_TRUE(admin_->query_row(ctx(), "SELECT @@GLOBAL.local_infile").scan(before));
  ASSERT_TRUE(admin_->exec(ctx(), "SET GLOBAL local_infile = 0"));
  std::vector<std::string> notices;
  CsvReader reader({}, string_source(csv));
  CsvImport im;
  im.table = table("off");
  im.targets = {{0, "id"}, {1, "txt"}, {2, "num"}, {3, "note"}};
  im.null_marker = "NULL";
  im.progress = [&](const CsvProgress& p) -> Status {
    if (!p.notice.empty()) notices.push_back(p.notice);
    return {};
  };
  auto [summary, err] = import_csv(ctx(), *pool_, dialect(), reader, im);
  ASSERT_TRUE(admin_->exec(ctx(), "SET GLOBAL local_infile = " + std::to_string(before)));
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(summary.rows_imported, 50);
  EXPECT_EQ(summary.method, "insert");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], kCsvLoadRefusedNotice);
  EXPECT_EQ(count("SELECT COUNT(*) FROM " + q("off") + " WHERE txt IS NULL"), 7);
}

INSTANTIATE_TEST_SUITE_P(Mysql, CsvImportMysql, ::testing::Values("mysql"));

}  // namespace
}  // namespace lumio::db::itest
