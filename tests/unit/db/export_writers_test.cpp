/*
 * Checks, byte for byte, what the CSV, JSON and INSERT writers produce. render() drives a writer
 * in the order it needs: begin() with the column names, row() per row, end() with the row count,
 * then a flush of the ExportBuffer, whose sink appends to a string. It stops at the first failure,
 * which leaves unflushed bytes out of the result. The raw-row test sends driver texts through
 * raw_row() and uses render() as its reference, and the last test covers the buffer alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "db/dialect.hpp"
#include "db/export_writers.hpp"

namespace lumio::db {
namespace {

using sql::Value;
using Row = std::vector<Value>;

// Returns a reference to the object behind the pointer, not to the temporary result, so the
// dialect has to outlive this call.
const Dialect& mysql() { return **dialect_for(model::Engine::mysql()); }
const Dialect& postgres() { return **dialect_for(model::Engine::postgres()); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The offset is in seconds east of UTC and the civil fields are local to it: 8:30 with 8 * 3600 is
// written as 08:30:00+08:00 in JSON.
sql::Time at(int y, int mo, int d, int h, int mi, int s, int nanos, int offset) {
  return sql::Time::from_civil(y, mo, d, h, mi, s, nanos, offset);
}

// The whole file a writer produces for the columns and rows (values
// normalised as the engine does).
std::string render(std::string_view format, const Dialect* d, TableRef target, const std::vector<std::string>& columns,
                   const std::vector<Row>& rows, Status* status = nullptr) {
  std::string out;
  ExportBuffer buf([&out](std::string_view p) -> Status {
    out.append(p);
    return {};
  });
  auto w = new_row_writer(format, d, buf, std::move(target));
  EXPECT_TRUE(w);
  Status st = (*w)->begin(columns);
  std::int64_t n = 0;
  for (const auto& r : rows) {
    if (!st) break;
    Row normalised;
    // The writer itself says how it wants binary values, so the same bytes may become readable
    // text in CSV and JSON but stay binary in SQL.
    for (const auto& v : r) normalised.push_back(normalize_export_value(v, (*w)->binary_values()));
    st = (*w)->row(normalised);
    ++n;
  }
  // After a failed row neither end() nor the flush runs, so rows still held in the buffer never
  // reach the output.
  if (st) st = (*w)->end(n);
  if (st) st = buf.flush();
  if (status) *status = st;
  return out;
}

TEST(ExportCsv, RecordsAndQuoting) {
  // The file starts with a UTF-8 byte order mark, and NULL is an empty field.
  EXPECT_EQ(render("csv", nullptr, {}, {"id", "name"}, {{1, "a,b"}, {2, nullptr}}),
            "\xEF\xBB\xBFid,name\n1,\"a,b\"\n2,\n");
  // The literal is split after the mark because a hex escape takes in all hex digits that follow,
  // and the "a" would become part of \xBF.
  EXPECT_EQ(render("csv", nullptr, {}, {"a b", "x\"y"}, {}), "\xEF\xBB\xBF" "a b,\"x\"\"y\"\n");

  struct Case {
    Value v;
    std::string field;
  };
  // Leading white space forces quotes, the wide U+3000 included, but trailing space does not. A
  // lone \. is quoted because PostgreSQL's COPY can take it for the end of the data; \.x is not.
  // Bytes that are valid UTF-8 are written as text, others as hex. Times drop their offset and cut
  // the fraction to microseconds: 123456789 ns gives .123456.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {nullptr, ""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xE3\x80\x80wide space", "\"\xE3\x80\x80wide space\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {true, "true"},
      {false, "false"},
      {1e6, "1e+06"},
      {1.5e-5, "1.5e-05"},
      {123456.0, "123456"},
      {0.0001, "0.0001"},
      {0.1, "0.1"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {sql::Bytes{std::string("\x00\xff", 2)}, "0x00ff"},
      {sql::Bytes{"caf\xC3\xA9"}, "caf\xC3\xA9"},
      {at(2024, 5, 1, 10, 0, 0, 0, 8 * 3600), "2024-05-01 10:00:00.000000"},
      {at(2024, 5, 1, 10, 0, 0, 123456789, -3600), "2024-05-01 10:00:00.123456"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render("csv", nullptr, {}, {"c"}, {{c.v}}), "\xEF\xBB\xBF" "c\n" + c.field + "\n") << debug_string(c.v);
  }
}

TEST(ExportJson, DocumentShape) {
  EXPECT_EQ(render("json", nullptr, {}, {"a"}, {}), "[\n\n]\n");
  // Keys are written in sorted order, not column order, so "a" comes before "b" although its value
  // is second in the row.
  EXPECT_EQ(render("json", nullptr, {}, {"b", "a"}, {{1, "x"}, {2, nullptr}}),
            "[\n  {\"a\":\"x\",\"b\":1},\n  {\"a\":null,\"b\":2}\n]\n");
  // A repeated column keeps the last value; values past the columns are dropped.
  EXPECT_EQ(render("json", nullptr, {}, {"a", "a"}, {{1, 2, 3}}), "[\n  {\"a\":2}\n]\n");
  // Keys sort by bytes: upper case before lower case, ASCII before other letters.
  EXPECT_EQ(render("json", nullptr, {}, {"\xC3\xA9", "b", "B"}, {{1, 2, 3}}),
            "[\n  {\"B\":3,\"b\":2,\"\xC3\xA9\":1}\n]\n");
}

TEST(ExportJson, Values) {
  struct Case {
    Value v;
    std::string json;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so integers must not pass through
  // one. Floats differ from CSV: 1e6 is written out in full and 1e-7 has no padded exponent. The
  // characters <, > and &, and U+2028 and U+2029, are escaped, an invalid byte becomes U+FFFD, and
  // trailing zeros of a time's fraction are dropped.
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {std::int64_t{9007199254740993}, "9007199254740993"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {1e6, "1000000"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {0.5, "0.5"},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"tab\there\nnl\\ \x01", "\"tab\\there\\nnl\\\\ \\u0001\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"bad\xFFutf8", "\"bad\xEF\xBF\xBDutf8\""},
      {"中文", "\"中文\""},
      {sql::Bytes{std::string("\x00\xff", 2)}, "\"0x00ff\""},
      {sql::Bytes{"ok"}, "\"ok\""},
      {at(2024, 5, 1, 0, 30, 0, 250000000, 0), "\"2024-05-01T00:30:00.25Z\""},
      {at(2024, 5, 1, 8, 30, 0, 0, 8 * 3600), "\"2024-05-01T08:30:00+08:00\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render("json", nullptr, {}, {"v"}, {{c.v}}), "[\n  {\"v\":" + c.json + "}\n]\n") << debug_string(c.v);
  }
}

TEST(ExportJson, NonFiniteFloatsEndTheExport) {
  // JSON has no literal for these values, so the writer fails instead of writing something else.
  for (double d : {kNaN, kInf, -kInf}) {
    Status st;
    // The finite first row puts bytes in the buffer, which would show up here if a failed export
    // were still flushed.
    const std::string out = render("json", nullptr, {}, {"v"}, {{1.0}, {d}}, &st);
    EXPECT_FALSE(st) << d;
    // Nothing past the failing row reaches the file, not even the buffered rows.
    EXPECT_EQ(out, "");
  }
}

TEST(ExportInsert, LinesPerDialect) {
  // The parts are database, schema and table. MySQL qualifies with the database; PostgreSQL uses
  // the schema and leaves the database out.
  TableRef mysql_target{"shop", "", "orders"};
  EXPECT_EQ(render("sql", &mysql(), mysql_target, {"id", "note"}, {{1, "it's"}, {2, nullptr}}),
            "INSERT INTO `shop`.`orders` (`id`, `note`) VALUES (1, 'it\\'s');\n"
            "INSERT INTO `shop`.`orders` (`id`, `note`) VALUES (2, NULL);\n");
  // With no database the table name stands alone, without an empty qualifier.
  EXPECT_EQ(render("sql", &mysql(), {"", "", "query_result"}, {"a"}, {{1}}),
            "INSERT INTO `query_result` (`a`) VALUES (1);\n");
  // An empty schema becomes "public", and a row shorter than the column list is filled up with
  // NULL.
  EXPECT_EQ(render("sql", &postgres(), {"lumio", "", "query_result"}, {"a", "b"}, {{1}}),
            "INSERT INTO \"public\".\"query_result\" (\"a\", \"b\") VALUES (1, NULL);\n");
  EXPECT_EQ(render("sql", &postgres(), {"lumio", "s\"x", "t"}, {"A"}, {{true}}),
            "INSERT INTO \"s\"\"x\".\"t\" (\"A\") VALUES (TRUE);\n");
}

TEST(ExportInsert, Values) {
  struct Case {
    Value v;
    std::string mysql, postgres;
  };
  // An unsigned value above the signed range is written as a quoted string in both dialects. MySQL
  // has no NaN or infinity, so they become NULL there. Empty bytes need X'' since 0x without
  // digits is no literal. PostgreSQL times keep their offset, MySQL ones don't. Strings with a
  // zero byte carry an explicit length, as the constructor would otherwise stop at it: nine bytes,
  // or eleven with the quotes.
  const Case cases[] = {
      {nullptr, "NULL", "NULL"},
      {std::int64_t{-7}, "-7", "-7"},
      {std::uint64_t{18446744073709551615ULL}, "'18446744073709551615'", "'18446744073709551615'"},
      {true, "1", "TRUE"},
      {false, "0", "FALSE"},
      {1e6, "1e+06", "1e+06"},
      {1.5e-5, "1.5e-05", "1.5e-05"},
      {kNaN, "NULL", "'NaN'::float8"},
      {kInf, "NULL", "'Infinity'::float8"},
      {-kInf, "NULL", "'-Infinity'::float8"},
      {sql::Bytes{std::string("\x00\xff", 2)}, "0x00ff", "'\\x00ff'::bytea"},
      // Binary stays binary even when its bytes read as text.
      {sql::Bytes{"a\\b"}, "0x615c62", "'\\x615c62'::bytea"},
      {sql::Bytes{""}, "X''", "'\\x'::bytea"},
      {"a\nb'c", "'a\\nb\\'c'", "'a\nb''c'"},
      {std::string("nul\0z\x1A\r\"\\", 9), "'nul\\0z\\Z\\r\\\"\\\\'", std::string("'nul\0z\x1A\r\"\\'", 11)},
      {at(2024, 5, 1, 10, 0, 0, 0, 8 * 3600), "'2024-05-01 10:00:00.000000'", "'2024-05-01 10:00:00.000000+08:00'"},
      {at(2024, 5, 1, 10, 0, 0, 5000, -(3 * 3600 + 30 * 60)), "'2024-05-01 10:00:00.000005'",
       "'2024-05-01 10:00:00.000005-03:30'"},
      {at(2024, 5, 1, 0, 0, 0, 0, 0), "'2024-05-01 00:00:00.000000'", "'2024-05-01 00:00:00.000000+00:00'"},
  };
  for (const auto& c : cases) {
    // No writer is involved to choose the form, so binary is requested directly; the bytes of a\b
    // then give 0x615c62 rather than a text literal.
    EXPECT_EQ(export_sql_value(mysql(), normalize_export_value(c.v, BinaryValues::Binary)), c.mysql)
        << debug_string(c.v);
    EXPECT_EQ(export_sql_value(postgres(), normalize_export_value(c.v, BinaryValues::Binary)), c.postgres)
        << debug_string(c.v);
  }
}

// A raw row must come out byte for byte as the row of its converted values
// would: the texts a writer copies (integers, text, wall clocks) and those
// it hands to the conversion (anything else, and wall clocks that are no
// time) alike, in every format and dialect.
TEST(ExportRawRows, WriteWhatTheirValuesWrite) {
  using sql::TextForm;
  // Pairs the text as the driver delivers it with the value its conversion would give, so both
  // paths can be compared.
  struct Column {
    TextForm form;
    std::optional<std::string> raw;  // nullopt: NULL
    Value converted;
  };
  const Column columns[] = {
      {TextForm::Integer, "-7", std::int64_t{-7}},
      {TextForm::Integer, std::nullopt, nullptr},
      {TextForm::Text, "a,b\"c\nd", "a,b\"c\nd"},
      {TextForm::Text, " lead", " lead"},
      {TextForm::Text, "\\.", "\\."},
      {TextForm::Text, "", ""},
      {TextForm::Text, "it's <é> \\ \x1A", "it's <é> \\ \x1A"},
      {TextForm::Text, "bad \xff utf-8", "bad \xff utf-8"},
      {TextForm::Text, std::nullopt, nullptr},
      {TextForm::WallClock, "2024-05-01 10:00:00", at(2024, 5, 1, 10, 0, 0, 0, 0)},
      {TextForm::WallClock, "2024-05-01 10:00:00.25", at(2024, 5, 1, 10, 0, 0, 250'000'000, 0)},
      {TextForm::WallClock, "9999-12-31 23:59:59.999999", at(9999, 12, 31, 23, 59, 59, 999'999'000, 0)},
      // Texts of a wall-clock column that the driver makes no time of.
      {TextForm::WallClock, "0000-00-00 00:00:00", "0000-00-00 00:00:00"},
      {TextForm::WallClock, "2024-02-30 00:00:00", "2024-02-30 00:00:00"},
      {TextForm::WallClock, "infinity", "infinity"},
      {TextForm::WallClock, std::nullopt, nullptr},
      {TextForm::Convert, "\\xff00", sql::Bytes{std::string("\xff\x00", 2)}},
      {TextForm::Convert, "abc", sql::Bytes{"abc"}},
      {TextForm::Convert, "t", true},
      {TextForm::Convert, "1.5e-05", 1.5e-5},
      {TextForm::Convert, std::nullopt, nullptr},
  };
  // Names must differ, as JSON would merge repeated keys. With 21 columns, "c10" sorts before
  // "c2", so the raw path has to reorder its fields as well.
  std::vector<std::string> names;
  std::vector<sql::TextForm> forms;
  std::vector<sql::RawValue> raw;
  Row values;
  for (const auto& c : columns) {
    names.push_back("c" + std::to_string(names.size()));
    forms.push_back(c.form);
    // The raw values are assumed to point into the strings of the columns array, which outlives
    // them. NULL is a default-made value and empty text a pointer with size 0; SQL has to write
    // NULL for one and '' for the other.
    raw.push_back(c.raw ? sql::RawValue{c.raw->data(), c.raw->size()} : sql::RawValue{});
    values.push_back(c.converted);
  }
  std::vector<std::size_t> asked;
  // Plays the driver's part: it notes which column was asked for and returns the prepared value.
  // Comparing pointers instead of contents shows that the writer passed on that column's own text.
  const std::function<Value(std::size_t, sql::RawValue)> convert = [&](std::size_t i, sql::RawValue v) {
    asked.push_back(i);
    EXPECT_EQ(v.data, raw[i].data);
    return columns[i].converted;
  };
  struct Format {
    std::string_view name;
    const Dialect* dialect;
  };
  for (const Format f : {Format{"csv", nullptr}, Format{"json", nullptr}, Format{"sql", &mysql()},
                         Format{"sql", &postgres()}}) {
    std::string out;
    ExportBuffer buf([&out](std::string_view p) -> Status {
      out.append(p);
      return {};
    });
    auto w = new_row_writer(f.name, f.dialect, buf, TableRef{"db", "", "t"});
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->begin(names));
    // Written twice so that separators between rows, and anything a writer keeps from the row
    // before, are compared too.
    ASSERT_TRUE((*w)->raw_row(RawRow{raw, forms, convert}));
    ASSERT_TRUE((*w)->raw_row(RawRow{raw, forms, convert}));
    ASSERT_TRUE((*w)->end(2));
    ASSERT_TRUE(buf.flush());
    EXPECT_EQ(out, render(f.name, f.dialect, TableRef{"db", "", "t"}, names, {values, values}))
        << f.name << (f.dialect != nullptr ? " " + std::string(f.dialect->engine().value()) : "");
  }
  // NULLs and the texts copied as they are never cost a conversion.
  for (const std::size_t i : asked) {
    EXPECT_TRUE(columns[i].raw.has_value()) << i;
    EXPECT_NE(columns[i].form, TextForm::Integer) << i;
    // Wall clocks are not ruled out here, because texts such as "2024-02-30 00:00:00" do go to the
    // conversion.
    EXPECT_NE(columns[i].form, TextForm::Text) << i;
  }
}

// The sink records the size of what it receives and fails on its fourth call, which shows when
// bytes leave the buffer and what happens after an error.
TEST(ExportBuffer, HoldsUpTo64KiBAndKeepsItsFirstFailure) {
  std::vector<std::size_t> pieces;
  int calls = 0;
  ExportBuffer buf([&](std::string_view p) -> Status {
    ++calls;
    pieces.push_back(p.size());
    if (calls == 4) return fail(ErrorKind::Cancelled, "gone");
    return {};
  });
  ASSERT_TRUE(buf.write(std::string(40000, 'a')));
  EXPECT_TRUE(pieces.empty());
  ASSERT_TRUE(buf.write(std::string(30000, 'b')));  // 70000 > 64 KiB: the first 40000 go
  ASSERT_TRUE(buf.write(std::string(70000, 'c')));  // flushes 30000, then goes straight on
  EXPECT_EQ(pieces, (std::vector<std::size_t>{40000, 30000, 70000}));
  // Succeeds because four bytes are simply held; the sink has not been called again.
  ASSERT_TRUE(buf.write("tail"));
  // Hands over "tail" in the fourth call, which fails.
  EXPECT_FALSE(buf.flush());
  // The failure sticks: a later write is refused without calling the sink, so the count stays at
  // 4.
  EXPECT_FALSE(buf.write("more"));
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace lumio::db
