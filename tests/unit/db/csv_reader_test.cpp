// The CSV dialect of imports: a table of files and the records they hold,
// each read whole and one byte per read (every boundary a stream may have);
// malformed files refused naming their line; GBK decoded; the first pass's
// counts and refusals; column matching; where a server's message points.
#include <gtest/gtest.h>

#include <iconv.h>

#include "db/csv_import.hpp"
#include "db/csv_reader.hpp"
#include "support/trickle_source.hpp"

namespace lumio::db {
namespace {

using lumio::testing::Trickle;

// Records as text: fields joined by "|", a quoted field in brackets, each
// record prefixed by its line: "1:a|[b]".
Result<std::vector<std::string>> records_of(CsvDialect dialect, std::unique_ptr<ScriptSource> src) {
  CsvReader reader(dialect, std::move(src));
  CsvRecord rec;
  std::vector<std::string> out;
  while (true) {
    auto more = reader.next(rec);
    if (!more) return fail(more.error());
    if (!*more) return out;
    std::string s = std::to_string(rec.line) + ":";
    for (std::size_t i = 0; i < rec.fields.size(); ++i) {
      if (i > 0) s += "|";
      s += rec.quoted[i] ? "[" + rec.fields[i] + "]" : rec.fields[i];
    }
    out.push_back(s);
  }
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> records;
  char delimiter = ',';
  char quote = '"';
};

TEST(CsvReader, DialectTable) {
  const std::vector<Case> cases = {
      {"plain", "a,b\n1,2\n", {"1:a|b", "2:1|2"}},
      {"no final line feed", "a,b\n1,2", {"1:a|b", "2:1|2"}},
      {"crlf", "a,b\r\n1,2\r\n", {"1:a|b", "2:1|2"}},
      {"lone cr", "a,b\r1,2\r", {"1:a|b", "2:1|2"}},
      {"quotes", "\"a\",b\n", {"1:[a]|b"}},
      {"doubled quote", "\"say \"\"hi\"\"\",x\n", {"1:[say \"hi\"]|x"}},
      {"delimiter in quotes", "\"a,b\",c\n", {"1:[a,b]|c"}},
      {"line break in quotes", "\"a\nb\",c\nd,e\n", {"1:[a\nb]|c", "3:d|e"}},
      {"crlf in quotes stays", "\"a\r\nb\",c\r\n", {"1:[a\r\nb]|c"}},
      {"empty fields", ",,\n", {"1:||"}},
      {"empty quoted", "\"\",x\n", {"1:[]|x"}},
      {"trailing delimiter", "a,\n", {"1:a|"}},
      {"blank lines skipped", "a\n\n\r\nb\n", {"1:a", "4:b"}},
      {"bom dropped", "\xEF\xBB\xBFid,name\n1,x\n", {"1:id|name", "2:1|x"}},
      {"quote inside unquoted", "ab\"c,d\n", {"1:ab\"c|d"}},
      {"chinese", "名字,备注\n张三,\"你好,世界\"\n", {"1:名字|备注", "2:张三|[你好,世界]"}},
      {"null marker text kept", "\\N,NULL\n", {"1:\\N|NULL"}},
      {"semicolon", "a;\"b;c\"\n", {"1:a|[b;c]"}, ';'},
      {"tab", "a\tb c\n", {"1:a|b c"}, '\t'},
      {"no quoting", "\"a,b\n", {"1:\"a|b"}, ',', '\0'},
      {"single quote", "'a,b',c\n", {"1:[a,b]|c"}, ',', '\''},
      {"empty file", "", {}},
      {"only line breaks", "\n\r\n", {}},
  };
  for (const auto& c : cases) {
    CsvDialect d{.delimiter = c.delimiter, .quote = c.quote};
    auto whole = records_of(d, string_source(c.input));
    ASSERT_TRUE(whole) << c.name << ": " << whole.error().message();
    EXPECT_EQ(*whole, c.records) << c.name;
    auto trickled = records_of(d, std::make_unique<Trickle>(c.input));
    ASSERT_TRUE(trickled) << c.name << ": " << trickled.error().message();
    EXPECT_EQ(*trickled, c.records) << c.name << " (one byte per read)";
  }
}

TEST(CsvReader, MalformedFilesNameTheirLine) {
  struct Bad {
    std::string input;
    std::string message;
    CsvEncoding encoding = CsvEncoding::Utf8;
  };
  const std::vector<Bad> cases = {
      {"a,b\n1,\"open\n2,3\n", "第 2 行: 第 2 列的引号没有闭合，一直到文件结尾（引号内的字段不能跨越文件结尾）"},
      {"a\n\"x\"y,1\n", "第 2 行: 第 1 列的右引号后面紧跟着 'y'，字段应在引号处结束（字段内的引号要写成两个）"},
      {"a\nok\n\xD5\xC5\xC8\xFD,1\n", "第 3 行: 第 1 列不是有效的 UTF-8 文本，文件可能是 GBK 编码（可在编码里选择 GBK）"},
      {"\xFF\xFE" "a,b", "文件是 UTF-16 编码，请另存为 UTF-8 或 GBK 后再导入"},
      {"a\n\x80\x80\n", "第 2 行: 有不是 GBK 编码的字节，文件可能是 UTF-8 编码（可在编码里选择 UTF-8）", CsvEncoding::Gbk},
  };
  for (const auto& c : cases) {
    for (bool trickle : {false, true}) {
      std::unique_ptr<ScriptSource> src = trickle ? std::make_unique<Trickle>(c.input) : string_source(c.input);
      auto r = records_of(CsvDialect{.encoding = c.encoding}, std::move(src));
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_TRUE(r.error().is(ErrorKind::Client));
    }
  }
}

std::string to_gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string in = utf8, out(utf8.size() * 2 + 8, '\0');
  char* ip = in.data();
  char* op = out.data();
  std::size_t il = in.size(), ol = out.size();
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

TEST(CsvReader, GbkDecodedAcrossEveryReadBoundary) {
  // 0x5C (backslash) and 0x7C ('|') occur as second bytes of GBK
  // characters: the file is decoded before it is cut, so they are no data.
  const std::string utf8 = "编号|名字\n1|\"表格,数据\"\n2|欢迎\n";
  const std::string gbk = to_gbk(utf8);
  ASSERT_NE(gbk, utf8);
  ASSERT_NE(gbk.find('\x7C', 2), std::string::npos);
  const std::vector<std::string> want = {"1:编号|名字", "2:1|[表格,数据]", "3:2|欢迎"};
  for (bool trickle : {false, true}) {
    std::unique_ptr<ScriptSource> src = trickle ? std::make_unique<Trickle>(gbk) : string_source(gbk);
    auto r = records_of(CsvDialect{.delimiter = '|', .encoding = CsvEncoding::Gbk}, std::move(src));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, want);
  }
}

TEST(CsvReader, DialectChoices) {
  auto d = csv_dialect_of("\\t", "", "GBK");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->delimiter, '\t');
  EXPECT_EQ(d->quote, '\0');
  EXPECT_EQ(d->encoding, CsvEncoding::Gbk);
  EXPECT_EQ(csv_dialect_of(",,", "\"", "").error().message(), "分隔符 ,, 无效：应为单个字符，例如 , ; | 或 \\t");
  EXPECT_EQ(csv_dialect_of(",", ",", "").error().message(), "分隔符和引号字符不能相同");
  EXPECT_EQ(csv_dialect_of(",", "\"", "latin1").error().message(), "不支持的编码 latin1：可选 UTF-8 或 GBK");
}

TEST(CsvScan, CountsAndRefusals) {
  struct Scan {
    std::string input;
    bool header;
    std::int64_t rows;
    std::string problem;
  };
  const std::vector<Scan> cases = {
      {"id,name\n1,a\n2,\"b\nc\"\n", true, 2, ""},
      {"1,a\n2,b\n", false, 2, ""},
      {"id,name\n1,a\n2\n3,c\n", true, 1, "第 3 行有 1 列，与第 1 行的 2 列不一致"},
      {"id,name\n1,a,x\n", true, 0, "第 2 行有 3 列，与第 1 行的 2 列不一致"},
      {"", true, 0, "文件是空的，没有可导入的行"},
      {"\xEF\xBB\xBF\r\n", false, 0, "文件是空的，没有可导入的行"},
      {"id,name\r\n", true, 0, "文件只有表头，没有数据行"},
  };
  for (const auto& c : cases) {
    CsvReader reader(CsvDialect{}, string_source(c.input));
    CsvScan scan = scan_csv(reader, c.header, 1);
    EXPECT_EQ(scan.rows, c.rows) << c.input;
    EXPECT_EQ(scan.problem ? scan.problem->message() : "", c.problem) << c.input;
  }
  CsvReader reader(CsvDialect{}, string_source("id,name\n1,a\n2,b\n"));
  CsvScan scan = scan_csv(reader, true, 1);
  EXPECT_EQ(scan.header, (std::vector<std::string>{"id", "name"}));
  ASSERT_EQ(scan.samples.size(), 1u);
  EXPECT_EQ(scan.samples[0].fields, (std::vector<std::string>{"1", "a"}));
}

std::string targets_text(const Result<std::vector<CsvTarget>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string s;
  for (const auto& t : *r) s += std::to_string(t.field) + ">" + t.column + " ";
  return s;
}

TEST(CsvMatch, ByNameByPositionAndExplicit) {
  const std::vector<std::string> table = {"id", "Name", "note"};
  using M = std::optional<std::vector<std::string>>;
  EXPECT_EQ(targets_text(match_csv_columns({"note", " name ", "extra"}, 3, table, CsvMatch::ByName, M{})),
            "0>note 1>Name ");
  EXPECT_EQ(targets_text(match_csv_columns({}, 2, table, CsvMatch::ByPosition, M{})), "0>id 1>Name ");
  EXPECT_EQ(targets_text(match_csv_columns({}, 3, table, CsvMatch::ByPosition, M{std::vector<std::string>{"note", "", "id"}})),
            "0>note 2>id ");
  EXPECT_EQ(targets_text(match_csv_columns({}, 4, table, CsvMatch::ByPosition, M{})),
            "error: 文件有 4 列，表只有 3 列，无法按位置映射，请跳过多余的列");
  EXPECT_EQ(targets_text(match_csv_columns({}, 2, table, CsvMatch::ByName, M{})),
            "error: 文件没有表头，无法按列名映射，请按位置映射或逐列指定");
  EXPECT_EQ(targets_text(match_csv_columns({"x", "y"}, 2, table, CsvMatch::ByName, M{})),
            "error: 没有任何文件列映射到表的列");
  EXPECT_EQ(targets_text(match_csv_columns({}, 2, table, CsvMatch::ByName, M{std::vector<std::string>{"id", "id"}})),
            "error: 表的列 id 被映射了两次（文件第 1 列和第 2 列）");
  EXPECT_EQ(targets_text(match_csv_columns({}, 2, table, CsvMatch::ByName, M{std::vector<std::string>{"id", "nope"}})),
            "error: 表里没有列 nope（文件第 2 列的映射）");
  EXPECT_EQ(targets_text(match_csv_columns({}, 2, table, CsvMatch::ByName, M{std::vector<std::string>{"id"}})),
            "error: 列映射有 1 项，而文件有 2 列");
}

TEST(CsvErrorPosition, ServerMessages) {
  struct Pos {
    std::string message;
    std::int64_t row;
    std::string column;
  };
  const std::vector<Pos> cases = {
      {"invalid input syntax for type integer: \"x\"\nCONTEXT: COPY t, line 3, column n: \"x\"", 3, "n"},
      {"value too long for type character varying(3)\nCONTEXT: COPY t, line 12, column name", 12, "name"},
      {"duplicate key value violates unique constraint \"t_pkey\"\nCONTEXT: COPY t, line 2", 2, ""},
      {"Incorrect integer value: 'x' for column `db`.`t`.`n` at row 7", 7, "n"},
      {"Data too long for column 'name' at row 2", 2, "name"},
      {"Duplicate entry '1' for key 'PRIMARY'", 0, ""},
  };
  for (const auto& c : cases) {
    auto [row, column] = csv_error_position(c.message);
    EXPECT_EQ(row, c.row) << c.message;
    EXPECT_EQ(column, c.column) << c.message;
  }
}

}  // namespace
}  // namespace lumio::db
