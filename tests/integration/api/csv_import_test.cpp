// CSV import through the service's router on MariaDB and PostgreSQL, with
// max_upload_mb = 1: the preview (header, rows, count, suggested mapping),
// a run with an explicit mapping that skips a column (BOM and CR LF in the
// file), every kind of bad file answered with its own message and the table
// left as it was, and the write guard.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "event_stream.hpp"
#include "support/multipart_form.hpp"

namespace lumio::testing {
namespace {

// Uploads CSV files as multipart forms and checks both the answers and the table's contents
// afterwards. Each test works on a saved connection; with writes allowed it also gets its own
// database or schema holding an empty people table. A preview answers with plain JSON, while an
// accepted run answers with a stream of events that the fixture collects and parses. A run refused
// before streaming comes back as a JSON error, so the tests look at one or the other.
constexpr std::int64_t kOneMiB = 1048576;

class CsvImportApi : public ApiFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  // Called from ApiFixture::SetUp(), so allow_write_ must have its final value by then; a derived
  // suite sets it in its constructor.
  void configure(config::Config& c) override {
    c.server.max_upload_mb = 1;
    c.server.allow_write_sql = allow_write_;
  }
  void SetUp() override {
    ApiFixture::SetUp();
    // An ASSERT in the base SetUp() returns only from that function. Without this check the code
    // below would go on with a router or token that was never set.
    if (HasFatalFailure()) return;
    id_ = create(server_input(GetParam(), unique_name("conn")));
    ASSERT_GT(id_, 0);
    if (!allow_write_) return;  // the query endpoint refuses the fixture's DDL then
    if (mysql()) {
      database_ = unique_name("lumio_csv_db");
      ASSERT_EQ(query("CREATE DATABASE " + database_).status, 200);
    } else {
      schema_ = unique_name("lumio_csv");
      ASSERT_EQ(query("CREATE SCHEMA " + schema_).status, 200);
    }
    // Qualified with the database or schema, for example "lumio_csv_1a2b3c4d.people", because
    // query() sends an empty database name.
    table_ = (mysql() ? database_ : schema_) + ".people";
    ASSERT_EQ(query("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL, age INT)").status, 200);
  }
  void TearDown() override {
    // The drop goes through the router, so it has to run before the base class closes the manager
    // and the store. IF EXISTS covers a setup that stopped before creating anything, and CASCADE
    // takes the table along with the schema.
    if (allow_write_)
      (void)query(mysql() ? "DROP DATABASE IF EXISTS " + database_ : "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    ApiFixture::TearDown();
  }
  bool mysql() const { return GetParam() == "mysql"; }

  Answer query(const std::string& sql) {
    return call("POST", "/connections/" + std::to_string(id_) + "/query", json{{"database", ""}, {"sql", sql}});
  }
  std::vector<json> rows(const std::string& sql) {
    auto a = query(sql);
    EXPECT_EQ(a.status, 200) << sql << ": " << a.body.dump();
    return a.data().value("rows", std::vector<json>{});
  }
  // The form's fields naming the table, plus `more`.
  std::vector<std::pair<std::string, std::string>> fields(std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> f = {{"table", "people"}};
    // The same table is located by database on MySQL and by schema on PostgreSQL, so only the
    // matching field is sent.
    if (mysql()) f.emplace_back("database", database_);
    else f.emplace_back("schema", schema_);
    f.insert(f.end(), more.begin(), more.end());
    return f;
  }

  // Builds the request itself instead of using raw(), which passes no Content-Type header and
  // reads a stream in full before returning.
  api::Request request(const std::string& path, const std::string& body) {
    return make_request("POST", "/api/v1/connections/" + std::to_string(id_) + path, body,
                        {{"Authorization", "Bearer " + token_}, {"Content-Type", kType}});
  }
  Answer preview(const std::string& body) {
    api::Request req = request("/import/csv/preview", body);
    api::Response res = router_->handle(req, Context::background());
    return {res.status, json::parse(res.body, nullptr, false)};
  }
  // Holds either error or events, never both; status is set in both cases.
  struct Run {
    int status = 0;
    json error;
    std::vector<Event> events;
  };
  Run run(const std::string& body) {
    // The stream runs while its request lives, as on the transport.
    api::Request req = request("/import/csv", body);
    api::Response res = router_->handle(req, Context::background());
    Run r{res.status, {}, {}};
    // Without a stream the import was refused up front and the body is a JSON error. Once
    // streaming has begun the status is already 200, so a later failure shows up only in the
    // events.
    if (!res.stream) {
      r.error = json::parse(res.body, nullptr, false);
      return r;
    }
    CollectWriter w;
    res.stream(w);
    r.events = parse_events(w.text);
    return r;
  }

  bool allow_write_ = true;
  std::int64_t id_ = 0;
  std::string database_, schema_, table_;
};

// The header names the table's columns in another order and case, plus one it lacks.
const std::string kPeople = "\xEF\xBB\xBF" "Name,extra,ID,age\r\n\"张三, Jr.\",x,1,30\r\n李四,y,2,\r\n\"say \"\"hi\"\"\",z,3,NULL\r\n";

TEST_P(CsvImportApi, PreviewThenRunWithAMapping) {
  // The null field makes the text NULL read as a null value, which is why the last cell of the
  // third row is expected to be nullptr.
  auto p = preview(form("people.csv", kPeople, fields({{"null", "NULL"}})));
  ASSERT_EQ(p.status, 200) << p.body.dump();
  const json d = p.data();
  EXPECT_EQ(d["file_name"], "people.csv");
  EXPECT_EQ(d["columns"], 4);
  // The first name is plain "Name": the three BOM bytes at the start of the file must not become
  // part of it.
  EXPECT_EQ(d["header"], (json{"Name", "extra", "ID", "age"}));
  EXPECT_EQ(d["rows_total"], 3);
  EXPECT_TRUE(d["problem"].is_null());
  EXPECT_EQ(d["rows"][0], (json{"张三, Jr.", "x", "1", "30"}));
  EXPECT_EQ(d["rows"][2], (json{"say \"hi\"", "z", "3", nullptr}));
  // One entry per file column, matched without regard to case: "Name" gives name and "ID" gives
  // id. The empty string means that no table column was found for "extra".
  EXPECT_EQ(d["mapping"], (json{"name", "", "id", "age"}));
  ASSERT_EQ(d["table_columns"].size(), 3u);
  EXPECT_EQ(d["table_columns"][0]["name"], "id");

  // The user maps by hand and leaves out age.
  auto r = run(form("people.csv", kPeople, fields({{"null", "NULL"}, {"mapping", R"(["name", null, "id", ""])"}})));
  ASSERT_EQ(r.status, 200) << r.error.dump();
  ASSERT_EQ(names_of(r.events), (std::vector<std::string>{"start", "done"}));
  EXPECT_EQ(r.events[0].data["rows_total"], 3);
  // Only mapped columns are listed, and field is the zero-based position in the file: Name is 0
  // and ID is 2. Both null and "" in the mapping skip a column.
  EXPECT_EQ(r.events[0].data["columns"], (json{{{"field", 0}, {"column", "name"}}, {{"field", 2}, {"column", "id"}}}));
  const json done = r.events[1].data;
  EXPECT_EQ(done["rows_imported"], 3);
  EXPECT_EQ(done["rolled_back"], false);
  EXPECT_EQ(done["errors"], json::array());
  // Counts the whole file, including the BOM, the header and the line ends.
  EXPECT_EQ(done["bytes_done"], kPeople.size());
  // age is null even in the first row, whose file value is 30, because the mapping left that
  // column out.
  EXPECT_EQ(rows("SELECT id, name, age FROM " + table_ + " ORDER BY id"),
            (std::vector<json>{{1, "张三, Jr.", nullptr}, {2, "李四", nullptr}, {3, "say \"hi\"", nullptr}}));

  // Again in one transaction: the keys are taken, the first batch is
  // refused, reported and nothing changes.
  auto again = run(form("people.csv", kPeople, fields({{"null", "NULL"}, {"mapping", R"(["name", "", "id", "age"])"}})));
  ASSERT_EQ(again.status, 200) << again.error.dump();
  ASSERT_EQ(names_of(again.events), (std::vector<std::string>{"start", "done"}));
  const json fail = again.events[1].data;
  EXPECT_EQ(fail["rolled_back"], true);
  EXPECT_EQ(fail["rows_imported"], 0);
  ASSERT_EQ(fail["errors"].size(), 1u);
  EXPECT_EQ(fail["errors"][0]["first_line"], 2);
  EXPECT_FALSE(fail["errors"][0]["message"].get<std::string>().empty());
  // The first run left age null in every row and this one maps it, so a single kept row with 30
  // would make the count 1.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM " + table_ + " WHERE age IS NOT NULL")[0][0], 0);
}

TEST_P(CsvImportApi, BadFilesAreRefusedAndChangeNothing) {
  struct {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"wrong column count", form("a.csv", "id,name,age\n1,a,1\n2,b\n3,c,3\n", fields()),
       "第 3 行有 2 列，与第 1 行的 3 列不一致"},
      {"unterminated quote", form("a.csv", "id,name,age\n1,\"a,1\n2,b,2\n", fields()),
       "第 2 行: 第 2 列的引号没有闭合，一直到文件结尾（引号内的字段不能跨越文件结尾）"},
      {"empty file", form("a.csv", "", fields()), "文件是空的，没有可导入的行"},
      {"header only", form("a.csv", "id,name,age\r\n", fields()), "文件只有表头，没有数据行"},
      {"GBK read as UTF-8", form("a.csv", "id,name,age\n1,\xD5\xC5\xC8\xFD,1\n", fields()),
       "第 2 行: 第 2 列不是有效的 UTF-8 文本，文件可能是 GBK 编码（可在编码里选择 GBK）"},
      {"over the upload limit", form("a.csv", "id,name,age\n" + std::string(2 * kOneMiB, 'x'), fields()),
       "上传文件超过上限 1 MB，可在配置里调大 server.max_upload_mb"},
      {"no table", form("a.csv", "id\n1\n"), "请指定要导入的表"},
      {"unknown column", form("a.csv", "id,name,age\n1,a,1\n", fields({{"mapping", R"(["id","nope",""])"}})),
       "表里没有列 nope（文件第 2 列的映射）"},
      {"unknown encoding", form("a.csv", "id\n1\n", fields({{"encoding", "latin1"}})), "不支持的编码 latin1：可选 UTF-8 或 GBK"},
  };
  for (const auto& c : cases) {
    auto r = run(c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.error.value("message", ""), c.message) << c.name;
  }
  // The first case has a valid row ahead of its bad line, so a count of 0 shows that the whole
  // file was refused and not just that line.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM " + table_)[0][0], 0);

  // The preview shows the rows read before the problem, and the problem.
  auto p = preview(form("a.csv", "id,name,age\n1,a,1\n2,b\n", fields()));
  ASSERT_EQ(p.status, 200) << p.body.dump();
  EXPECT_EQ(p.data()["rows_total"], 1);
  EXPECT_EQ(p.data()["problem"], "第 3 行有 2 列，与第 1 行的 3 列不一致");
}

// With no name generator the cases are numbered: /0 is mysql and /1 is postgres.
INSTANTIATE_TEST_SUITE_P(Engines, CsvImportApi, ::testing::Values("mysql", "postgres"));

class CsvImportRefused : public CsvImportApi {
 protected:
  CsvImportRefused() { allow_write_ = false; }
};

// SetUp() created no table here, so a message about the setting, not about a missing table, shows
// that the write guard answers first.
TEST_P(CsvImportRefused, WritesOffRefusesTheRun) {
  auto r = run(form("people.csv", kPeople, fields()));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error.value("message", ""), "当前配置禁止执行写操作 SQL（server.allow_write_sql = false）");
}

// An instantiation covers only the suite it names, so the derived fixture needs its own; the tests
// of CsvImportApi are not repeated under it.
INSTANTIATE_TEST_SUITE_P(Engines, CsvImportRefused, ::testing::Values("mysql", "postgres"));

}  // namespace
}  // namespace lumio::testing
