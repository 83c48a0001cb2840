// The export file formats: one 64 KiB buffer over the download, the three
// row writers (CSV, JSON, SQL INSERT lines) and the value texts they use.
// Also used by the Redis key list export. Pure formatting: no database I/O;
// the only waiting is the sink's, when the buffer passes data on.
//
// Threads: a buffer and its writers belong to the one export that made them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/dialect.hpp"
#include "sql/value.hpp"

namespace lumio::db {

// Where the export's bytes go (the download response). A failure ends the
// export with that error.
using ExportSink = std::function<Status(std::string_view)>;

// The export's one output buffer: pieces collect until 64 KiB are full, then
// go to the sink; a piece of at least the buffer's size goes straight on.
// Nothing reaches the sink before it is full unless flush() is called, so an
// export that fails leaves its last unflushed bytes out of the file. After a
// sink failure every later call returns that failure.
class ExportBuffer {
 public:
  static constexpr std::size_t kSize = 65536;
  explicit ExportBuffer(ExportSink sink);
  Status write(std::string_view piece);
  Status flush();

 private:
  ExportSink sink_;
  std::string buf_;
  std::optional<Error> failed_;
};

// How byte strings reach a writer. TextWhenUtf8: a byte string that is valid
// UTF-8 (the empty one included) becomes text, anything else stays binary
// (CSV, JSON). Binary: every byte string stays binary, so a bytea or BLOB is
// written as a binary literal whatever its bytes (SQL INSERT lines, which
// must replay into the same bytes).
enum class BinaryValues { TextWhenUtf8, Binary };
sql::Value normalize_export_value(const sql::Value& v, BinaryValues binary = BinaryValues::TextWhenUtf8);

// A row as the driver read it: each column's text, what that text already
// is (sql::TextForm), and the driver's conversion for the texts a writer
// cannot copy as they are.
struct RawRow {
  const std::vector<sql::RawValue>& values;
  const std::vector<sql::TextForm>& forms;
  const std::function<sql::Value(std::size_t, sql::RawValue)>& convert;
};

// begin(columns) once, row(values) or raw_row(row) per row, end(count) after
// the last row (only when begin ran). Any error ends the export. A raw row
// is written byte for byte as the row of its converted values would be.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  virtual Status begin(const std::vector<std::string>& columns) = 0;
  virtual Status row(const std::vector<sql::Value>& values) = 0;
  virtual Status raw_row(const RawRow& row) = 0;
  virtual Status end(std::int64_t rows) = 0;
  // How the rows' byte strings should be normalised for this writer.
  virtual BinaryValues binary_values() const { return BinaryValues::TextWhenUtf8; }
};

// The writer of a format: "csv", "json" or "sql" (INSERT lines into
// `target`, quoted by `dialect`, which "sql" requires). Any other format
// fails with "导出格式 <format> 无效" (the format double-quoted).
Result<std::unique_ptr<RowWriter>> new_row_writer(std::string_view format, const Dialect* dialect,
                                                  ExportBuffer& buf, TableRef target);

// One CSV field's text: null empty, binary "0x" + hex, times
// "2006-01-02 15:04:05.000000" in their own zone, integers decimal,
// true/false, floats shortest (1e+06, 1.5e-05, NaN, +Inf, -Inf), text as is.
std::string export_text_value(const sql::Value& v);
// The CSV record of the fields: "," between them, a line feed at the end;
// a field is quoted when it holds a double quote, a comma, CR or LF, starts
// with white space, or is exactly "\.".
void append_csv_record(std::string& out, const std::vector<std::string>& fields);
// A JSON string as the export writes it: <, >, & and U+2028/U+2029 escaped
// as \u003c..., invalid UTF-8 replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view s);
// One value as JSON; NaN and infinities fail (JSON has no form for them).
Status append_json_value(std::string& out, const sql::Value& v);

// One value as an SQL literal of the dialect's engine (NULL, numbers, TRUE /
// FALSE or 1 / 0, quoted strings and times, binary literals).
std::string export_sql_value(const Dialect& dialect, const sql::Value& v);
// PostgreSQL "2006-01-02 15:04:05.000000+08:00"; MySQL without the offset.
std::string format_export_time(const Dialect& dialect, const sql::Time& t);
// A string literal: MySQL with backslash escapes (\\ \0 \n \r \Z \' \"),
// every other engine with single quotes doubled.
std::string quote_sql_string(const Dialect& dialect, std::string_view s);
// The names quoted by the dialect, joined with ", ".
std::string quote_columns(const Dialect& dialect, const std::vector<std::string>& columns);

}  // namespace lumio::db
