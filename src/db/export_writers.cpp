/*
 * Turns result rows into CSV, JSON or SQL INSERT text and hands it to a sink in large pieces.
 * new_row_writer picks the writer for a format; its caller then runs begin, row or raw_row for
 * each row, end, and a last flush of the shared ExportBuffer. row takes typed values, while
 * raw_row copies the driver's text where the column's form allows it and converts the rest, ending
 * in the same append functions. A writer builds each row in line_ and passes it on whole. The
 * first sink error sticks in the buffer and comes back from later writes.
 */
#include "db/export_writers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "base/format.hpp"
#include "base/text.hpp"
#include "sql/drivers/drivers.hpp"

namespace lumio::db {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    // The cast matters where char is signed: byte 0xAB would otherwise be negative and so would
    // its table index. Here it gives indexes 10 and 11, "ab".
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
}

void append_int(std::string& out, std::int64_t v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and ec needs no test.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Writes v as n decimal digits, zero-padded, at p.
void put_digits(char* p, int v, int n) {
  // Fills from the right, so 7 in two digits gives "07". v must not be negative, and digits beyond
  // n are lost: 12345 in four digits leaves "2345".
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// "2006-01-02 15:04:05.000000" in the value's own offset. Written by hand:
// every time value of an export goes through here.
void append_wall_clock(std::string& out, const sql::Time& t) {
  const auto c = t.civil();
  // put_digits handles neither a sign nor a fifth year digit, so such years take the slower fmt
  // path, where the width is only a minimum.
  if (c.year < 0 || c.year > 9999) {
    out += fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, t.nanos / 1000);
    return;
  }
  // The separators stay from the template and only the digits are overwritten. Nanoseconds are cut
  // to microseconds, not rounded: 123456789 becomes "123456". The final append leaves out the
  // terminating NUL.
  char b[] = "0000-00-00 00:00:00.000000";
  put_digits(b, c.year, 4);
  put_digits(b + 5, c.month, 2);
  put_digits(b + 8, c.day, 2);
  put_digits(b + 11, c.hour, 2);
  put_digits(b + 14, c.minute, 2);
  put_digits(b + 17, c.second, 2);
  put_digits(b + 20, t.nanos / 1000, 6);
  out.append(b, sizeof b - 1);
}

// A raw WallClock text as append_wall_clock writes its Time: false, and
// nothing written, when the text is no date-time the driver would have
// made a Time of (a zero date, infinity, a year past 9999).
bool append_wall_clock_text(std::string& out, std::string_view s) {
  const auto t = sql::drivers::parse_datetime(s);
  // A text with a non-zero offset is refused as well, since the output has no place for it. The
  // length test guards the 19-byte copy below.
  if (!t || t->offset_seconds || s.size() < 19) return false;
  char b[] = "0000-00-00 00:00:00.000000";
  // The date and time digits are taken as they stand, and the separator is set to a space because
  // the text may have another character there, such as 'T'. Only the fraction is rebuilt, so that
  // it has six digits however many the text had.
  std::memcpy(b, s.data(), 19);
  b[10] = ' ';
  put_digits(b + 20, t->nanos / 1000, 6);
  out.append(b, sizeof b - 1);
  return true;
}

// The value of a raw column that the writer cannot copy, normalised for it.
sql::Value converted(const RawRow& row, std::size_t i, BinaryValues binary) {
  return normalize_export_value(row.convert(i, row.values[i]), binary);
}

// The offset of a PostgreSQL time literal: "+08:00".
void append_offset(std::string& out, std::int32_t off) {
  // The sign is split off first so that the divisions work on a positive number. For -12600
  // seconds, a is 12600: 3 hours and 210 % 60 = 30 minutes, "-03:30".
  const std::int32_t a = off < 0 ? -off : off;
  char b[] = "+00:00";
  b[0] = off < 0 ? '-' : '+';
  put_digits(b + 1, a / 3600 % 100, 2);
  put_digits(b + 4, a / 60 % 60, 2);
  out.append(b, sizeof b - 1);
}

// What a MySQL string literal writes for each byte; empty: the byte itself.
constexpr std::array<std::string_view, 256> kMysqlEscapes = [] {
  // Built at compile time and indexed by the unsigned byte value. Bytes of multi-byte UTF-8
  // characters have no entry, so they pass through unchanged.
  std::array<std::string_view, 256> t{};
  t['\\'] = "\\\\";
  t['\0'] = "\\0";
  t['\n'] = "\\n";
  t['\r'] = "\\r";
  t['\x1A'] = "\\Z";
  t['\''] = "\\'";
  t['"'] = "\\\"";
  return t;
}();

// A string literal appended to out: MySQL with backslash escapes, every
// other engine with single quotes doubled. Runs without anything to escape
// are copied whole.
void append_sql_string(std::string& out, bool mysql, std::string_view s) {
  out += '\'';
  // run is the start of the text not yet copied. For "it's" the quote at index 2 copies "it", adds
  // the escape and moves run to 3; the last append adds "s", giving 'it''s' or, for MySQL,
  // 'it\'s'.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string_view esc =
        mysql ? kMysqlEscapes[static_cast<unsigned char>(s[i])] : s[i] == '\'' ? "''" : std::string_view();
    if (esc.empty()) continue;
    out.append(s.data() + run, i - run);
    out.append(esc);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out += '\'';
}

// One value as an SQL literal appended to out (see export_sql_value).
void append_sql_value(std::string& out, bool mysql, const sql::Value& v) {
  switch (v.kind()) {
    case sql::ValueKind::Null: out += "NULL"; return;
    case sql::ValueKind::Int: append_int(out, *v.get_if<std::int64_t>()); return;
    case sql::ValueKind::Uint:
      out += '\'';
      append_uint(out, *v.get_if<std::uint64_t>());
      out += '\'';
      return;
    case sql::ValueKind::Bool: {
      const bool b = *v.get_if<bool>();
      if (mysql) out += b ? "1" : "0";
      else out += b ? "TRUE" : "FALSE";
      return;
    }
    case sql::ValueKind::Double: {
      const double d = *v.get_if<double>();
      if (std::isfinite(d)) out += fmtx::float_g(d);
      // PostgreSQL floats hold NaN and the infinities: keep them, so the
      // file restores what it exported. MySQL has no such values.
      else if (mysql) out += "NULL";
      else if (std::isnan(d)) out += "'NaN'::float8";
      else out += d > 0 ? "'Infinity'::float8" : "'-Infinity'::float8";
      return;
    }
    case sql::ValueKind::Text: append_sql_string(out, mysql, *v.get_if<std::string>()); return;
    // The bytes 01 AB become 0x01ab for MySQL and '\x01ab'::bytea for PostgreSQL. The hex form is
    // plain ASCII, so it needs no escaping.
    case sql::ValueKind::Bytes: {
      const std::string& b = v.get_if<sql::Bytes>()->data;
      if (mysql) {
        // "0x" alone is no literal; X'' is the empty byte string.
        if (b.empty()) {
          out += "X''";
          return;
        }
        out += "0x";
        append_hex(out, b);
        return;
      }
      out += "'\\x";
      append_hex(out, b);
      out += "'::bytea";
      return;
    }
    case sql::ValueKind::Time: {
      // A time's text holds nothing to escape.
      const auto& t = *v.get_if<sql::Time>();
      out += '\'';
      append_wall_clock(out, t);
      // MySQL gets the wall clock alone. Elsewhere the offset is kept inside the quotes, so the
      // literal still names the same instant.
      if (!mysql) append_offset(out, t.offset_seconds);
      out += '\'';
      return;
    }
  }
  out += "NULL";
}

bool csv_needs_quotes(std::string_view field) {
  // An empty field stays bare and looks the same as a null. Returning here also ensures that
  // decode_utf8 below has a byte to read.
  if (field.empty()) return false;
  // A line holding only \. is the end-of-data marker of PostgreSQL's COPY, so the field is quoted
  // to keep it from being read as one.
  if (field == "\\.") return true;
  // A plain loop: find_first_of looks each byte up in the set with memchr.
  for (const char ch : field) {
    if (ch == ',' || ch == '"' || ch == '\r' || ch == '\n') return true;
  }
  // Only the first character is tested for white space, decoded as UTF-8 so that spaces outside
  // ASCII count too. Trailing blanks alone do not cause quoting.
  std::size_t i = 0;
  return text::is_space(text::decode_utf8(field, i));
}

void append_csv_field(std::string& out, std::string_view field) {
  if (!csv_needs_quotes(field)) {
    out.append(field);
    return;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '"') continue;
    // The copied run includes the quote itself and the next line adds its double: a"b copies a",
    // adds ", then copies b, giving "a""b".
    out.append(field.data() + run, i + 1 - run);
    out += '"';
    run = i + 1;
  }
  out.append(field.data() + run, field.size() - run);
  out += '"';
}

// The one test that splits the SQL dialects here: whatever is not MySQL gets PostgreSQL syntax.
bool is_mysql(const Dialect& d) { return d.engine() == model::Engine::mysql(); }

// export_text_value appended to out.
void append_text_value(std::string& out, const sql::Value& v) {
  switch (v.kind()) {
    // Null adds nothing, so in this form it cannot be told from an empty text.
    case sql::ValueKind::Null: break;
    case sql::ValueKind::Int: append_int(out, *v.get_if<std::int64_t>()); break;
    case sql::ValueKind::Uint: append_uint(out, *v.get_if<std::uint64_t>()); break;
    case sql::ValueKind::Double: out += fmtx::float_g(*v.get_if<double>()); break;
    case sql::ValueKind::Bool: out += *v.get_if<bool>() ? "true" : "false"; break;
    case sql::ValueKind::Text: out += *v.get_if<std::string>(); break;
    case sql::ValueKind::Bytes:
      out += "0x";
      append_hex(out, v.get_if<sql::Bytes>()->data);
      break;
    case sql::ValueKind::Time: append_wall_clock(out, *v.get_if<sql::Time>()); break;
  }
}

// Writes one comma-separated line per row. Values are written as row receives them; only raw_row
// normalises bytes itself, turning valid UTF-8 into text.
class CsvRowWriter final : public RowWriter {
 public:
  explicit CsvRowWriter(ExportBuffer& buf) : buf_(buf) {}
  Status begin(const std::vector<std::string>& columns) override {
    // Later calls do nothing, so the header appears once even if begin runs again for a further
    // batch of rows.
    if (started_) return {};
    started_ = true;
    // The UTF-8 byte order mark, which lets spreadsheet programs detect the encoding. It must be
    // the first bytes of the output, so begin has to run before any row.
    line_ = "\xEF\xBB\xBF";
    append_csv_record(line_, columns);
    return buf_.write(line_);
  }
  Status row(const std::vector<sql::Value>& values) override {
    line_.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) line_ += ',';
      append_value(values[i]);
    }
    line_ += '\n';
    return buf_.write(line_);
  }
  Status raw_row(const RawRow& row) override {
    line_.clear();
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      if (i > 0) line_ += ',';
      const sql::RawValue v = row.values[i];
      if (v.is_null()) continue;
      // continue moves on to the next column, while break falls through to the conversion below
      // the switch. A refused wall clock has written nothing, so line_ is still clean for the
      // converted value.
      switch (row.forms[i]) {
        case sql::TextForm::Integer: line_.append(v.text()); continue;
        case sql::TextForm::Text: append_csv_field(line_, v.text()); continue;
        case sql::TextForm::WallClock:
          if (append_wall_clock_text(line_, v.text())) continue;
          break;
        case sql::TextForm::Convert: break;
      }
      append_value(converted(row, i, BinaryValues::TextWhenUtf8));
    }
    line_ += '\n';
    return buf_.write(line_);
  }
  Status end(std::int64_t) override { return {}; }

 private:
  void append_value(const sql::Value& v) {
    // Only text can need quotes: numbers, booleans, times and 0x… bytes
    // hold no separator and never start with white space.
    if (const auto* t = v.get_if<std::string>())
      append_csv_field(line_, *t);
    else
      append_text_value(line_, v);
  }

  ExportBuffer& buf_;
  bool started_ = false;
  std::string line_;
};

// Writes an array with one object per line. begin opens the array and end closes it, so the output
// is valid JSON only after both.
class JsonRowWriter final : public RowWriter {
 public:
  explicit JsonRowWriter(ExportBuffer& buf) : buf_(buf) {}
  Status begin(const std::vector<std::string>& columns) override {
    // Keys in ascending byte order; a repeated name keeps its last column.
    std::vector<std::size_t> order(columns.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stability keeps equal names in column order, which the loop below relies on to keep the last
    // one. Columns b, a, b sort to indexes 1, 0, 2; index 0 is skipped because the next name is
    // equal, leaving a from column 1 and b from column 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
    keys_.clear();
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t i = order[k];
      if (k + 1 < order.size() && columns[order[k + 1]] == columns[i]) continue;
      std::string key;
      append_json_string(key, columns[i]);
      key += ':';
      keys_.push_back({i, std::move(key)});
    }
    started_ = true;
    return buf_.write("[\n");
  }
  Status row(const std::vector<sql::Value>& values) override {
    line_.clear();
    // The separator goes before each row but the first, because a writer does not know which row
    // is the last.
    if (!first_) line_ += ",\n";
    line_ += "  {";
    bool any = false;
    for (const auto& [index, key] : keys_) {
      // A row shorter than the header leaves the key out instead of writing null.
      if (index >= values.size()) continue;
      if (any) line_ += ',';
      any = true;
      line_ += key;
      // An error returns before line_ reaches the buffer and before first_ changes, so no
      // half-written object gets out.
      if (auto st = append_json_value(line_, values[index]); !st) return st;
    }
    line_ += '}';
    first_ = false;
    return buf_.write(line_);
  }
  Status raw_row(const RawRow& row) override {
    line_.clear();
    if (!first_) line_ += ",\n";
    line_ += "  {";
    bool any = false;
    for (const auto& [index, key] : keys_) {
      if (index >= row.values.size()) continue;
      if (any) line_ += ',';
      any = true;
      line_ += key;
      const sql::RawValue v = row.values[index];
      if (v.is_null()) {
        line_ += "null";
        continue;
      }
      // A wall clock becomes RFC 3339 with its offset, which only the
      // converted Time knows.
      if (row.forms[index] == sql::TextForm::Integer) {
        line_.append(v.text());
      } else if (row.forms[index] == sql::TextForm::Text) {
        append_json_string(line_, v.text());
      } else if (auto st = append_json_value(line_, converted(row, index, BinaryValues::TextWhenUtf8)); !st) {
        return st;
      }
    }
    line_ += '}';
    first_ = false;
    return buf_.write(line_);
  }
  // Starts with a line break because rows end without one. Without rows the result is an empty
  // array with a blank line in it.
  Status end(std::int64_t) override { return buf_.write("\n]\n"); }

 private:
  struct Key {
    std::size_t index;
    std::string json;  // "name":
  };
  ExportBuffer& buf_;
  std::vector<Key> keys_;
  bool started_ = false;
  bool first_ = true;
  std::string line_;
};

// Writes one complete INSERT statement per row. It keeps references to the dialect and the buffer,
// so both must outlive it.
class InsertRowWriter final : public RowWriter {
 public:
  InsertRowWriter(const Dialect& d, TableRef ref, ExportBuffer& buf)
      : d_(d), mysql_(is_mysql(d)), ref_(std::move(ref)), buf_(buf) {}
  Status begin(const std::vector<std::string>& columns) override {
    columns_ = columns.size();
    // The part common to all rows is quoted once here and copied into line_ for each row, so begin
    // must come first. It writes nothing itself.
    prefix_ = "INSERT INTO " + qualified(d_, ref_) + " (" + quote_columns(d_, columns) + ") VALUES (";
    return {};
  }
  Status row(const std::vector<sql::Value>& values) override {
    line_ = prefix_;
    // The column count from begin decides the length, not the row: missing values become NULL and
    // surplus ones are ignored, so the list matches the column names.
    for (std::size_t i = 0; i < columns_; ++i) {
      if (i > 0) line_ += ", ";
      if (i < values.size()) append_sql_value(line_, mysql_, values[i]);
      else line_ += "NULL";
    }
    line_ += ");\n";
    return buf_.write(line_);
  }
  Status raw_row(const RawRow& row) override {
    line_ = prefix_;
    for (std::size_t i = 0; i < columns_; ++i) {
      if (i > 0) line_ += ", ";
      const sql::RawValue v = i < row.values.size() ? row.values[i] : sql::RawValue{};
      if (v.is_null()) {
        line_ += "NULL";
        continue;
      }
      switch (row.forms[i]) {
        case sql::TextForm::Integer: line_.append(v.text()); continue;
        case sql::TextForm::Text: append_sql_string(line_, mysql_, v.text()); continue;
        case sql::TextForm::WallClock:
          // PostgreSQL's literal carries the offset, which only the
          // converted Time knows.
          if (mysql_) {
            line_ += '\'';
            if (append_wall_clock_text(line_, v.text())) {
              line_ += '\'';
              continue;
            }
            // Takes back the opening quote, which is the last character because the failed call
            // added nothing. append_sql_value writes its own quotes.
            line_.pop_back();
          }
          break;
        case sql::TextForm::Convert: break;
      }
      append_sql_value(line_, mysql_, converted(row, i, BinaryValues::Binary));
    }
    line_ += ");\n";
    return buf_.write(line_);
  }
  Status end(std::int64_t) override { return {}; }
  // Bytes stay bytes even when they are valid UTF-8, so they come out as binary literals and not
  // as text.
  BinaryValues binary_values() const override { return BinaryValues::Binary; }

 private:
  const Dialect& d_;
  bool mysql_;
  TableRef ref_;
  ExportBuffer& buf_;
  std::size_t columns_ = 0;
  std::string prefix_;
  std::string line_;
};

}  // namespace

ExportBuffer::ExportBuffer(ExportSink sink) : sink_(std::move(sink)) { buf_.reserve(kSize); }

Status ExportBuffer::write(std::string_view piece) {
  if (failed_) return fail(*failed_);
  // Flushing first keeps the output in order, also when the piece then bypasses the buffer. A
  // smaller piece fits after the flush, so buf_ does not grow past the kSize reserved for it.
  if (buf_.size() + piece.size() > kSize) {
    if (auto st = flush(); !st) return st;
    if (piece.size() >= kSize) {
      if (auto st = sink_(piece); !st) {
        failed_ = st.error();
        return st;
      }
      return {};
    }
  }
  buf_.append(piece);
  return {};
}

// The writers' end methods do not call this, so whoever owns the buffer must do so after end for
// the last bytes to reach the sink.
Status ExportBuffer::flush() {
  if (failed_) return fail(*failed_);
  if (buf_.empty()) return {};
  auto st = sink_(buf_);
  // Cleared even when the sink fails: the stored error stops further output, so the same bytes are
  // not sent twice.
  buf_.clear();
  if (!st) failed_ = st.error();
  return st;
}

sql::Value normalize_export_value(const sql::Value& v, BinaryValues binary) {
  // Bytes that are not valid UTF-8 keep their kind and are later written as 0x hex digits.
  if (const auto* b = v.get_if<sql::Bytes>(); b && binary == BinaryValues::TextWhenUtf8 && text::valid_utf8(b->data))
    return sql::Value(b->data);
  return v;
}

std::string export_text_value(const sql::Value& v) {
  std::string out;
  append_text_value(out, v);
  return out;
}

void append_csv_record(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    append_csv_field(out, fields[i]);
  }
  out += '\n';
}

void append_json_string(std::string& out, std::string_view s) {
  text::append_json_string(out, s, text::InvalidUtf8::Replace);
}

Status append_json_value(std::string& out, const sql::Value& v) {
  switch (v.kind()) {
    case sql::ValueKind::Null: out += "null"; break;
    case sql::ValueKind::Int: append_int(out, *v.get_if<std::int64_t>()); break;
    case sql::ValueKind::Uint: append_uint(out, *v.get_if<std::uint64_t>()); break;
    case sql::ValueKind::Double: {
      const double d = *v.get_if<double>();
      // JSON has no NaN or infinity. The whole export fails with a message pointing to CSV or SQL,
      // so no value is silently replaced.
      if (!std::isfinite(d))
        return fail(ErrorKind::Invalid, "JSON 无法表示数值 " + fmtx::float_g(d) + "，请改用 CSV 或 SQL 格式导出");
      out += fmtx::float_json(d);
      break;
    }
    case sql::ValueKind::Bool: out += *v.get_if<bool>() ? "true" : "false"; break;
    case sql::ValueKind::Text: append_json_string(out, *v.get_if<std::string>()); break;
    case sql::ValueKind::Bytes: {
      out += "\"0x";
      append_hex(out, v.get_if<sql::Bytes>()->data);
      out += '"';
      break;
    }
    // Unlike the CSV form, this keeps the offset and the nanoseconds.
    case sql::ValueKind::Time: append_json_string(out, fmtx::rfc3339_nano(v.get_if<sql::Time>()->timestamp())); break;
  }
  return {};
}

std::string export_sql_value(const Dialect& dialect, const sql::Value& v) {
  std::string out;
  append_sql_value(out, is_mysql(dialect), v);
  return out;
}

std::string format_export_time(const Dialect& dialect, const sql::Time& t) {
  std::string out;
  append_wall_clock(out, t);
  // Gives the text of an SQL time literal without its quotes, such as 2024-01-02
  // 03:04:05.123456+08:00; for MySQL it ends after the fraction.
  if (!is_mysql(dialect)) append_offset(out, t.offset_seconds);
  return out;
}

std::string quote_sql_string(const Dialect& dialect, std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  append_sql_string(out, is_mysql(dialect), s);
  return out;
}

std::string quote_columns(const Dialect& dialect, const std::vector<std::string>& columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += dialect.quote(columns[i]);
  }
  return out;
}

Result<std::unique_ptr<RowWriter>> new_row_writer(std::string_view format, const Dialect* dialect,
                                                  ExportBuffer& buf, TableRef target) {
  if (format == "csv") return std::make_unique<CsvRowWriter>(buf);
  if (format == "json") return std::make_unique<JsonRowWriter>(buf);
  // Only this format needs a dialect. Without one, "sql" ends in the same error as an unknown
  // name. Names match exactly, including case.
  if (format == "sql" && dialect != nullptr) return std::make_unique<InsertRowWriter>(*dialect, std::move(target), buf);
  return fail(ErrorKind::Invalid, fmt::format("导出格式 {} 无效", text::quote(format)));
}

}  // namespace lumio::db
