#include "sql/drivers/mysql_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/format.hpp"
#include "sql/drivers/drivers.hpp"

namespace lumio::sql::drivers::mysql {

namespace {

constexpr unsigned kBinaryCharset = 63;

bool no_backslash_escapes(MYSQL* m) {
  unsigned int status = 0;
  mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
}

Status append_literal(MYSQL* m, std::string& out, const Value& v, std::size_t index, bool local_time) {
  switch (v.kind()) {
    case ValueKind::Null: out += "NULL"; return {};
    case ValueKind::Int: out += std::to_string(*v.get_if<std::int64_t>()); return {};
    case ValueKind::Uint: out += std::to_string(*v.get_if<std::uint64_t>()); return {};
    case ValueKind::Bool:
      // MySQL has no boolean type. A bare 1/0 would make the server compare
      // a text column numerically ('abc' = 0 holds); quoted, it takes the
      // other side's type: 1/0 against numbers, '1'/'0' against text.
      out += *v.get_if<bool>() ? "'1'" : "'0'";
      return {};
    case ValueKind::Double: {
      double d = *v.get_if<double>();
      if (!std::isfinite(d))
        return fail(ErrorKind::Invalid, fmt::format("mysql: argument {}: {} cannot be sent", index + 1, fmtx::float_g(d)));
      out += fmtx::float_g(d);
      return {};
    }
    case ValueKind::Text: out += quote_literal(m, *v.get_if<std::string>()); return {};
    case ValueKind::Bytes: {
      const std::string& b = v.get_if<Bytes>()->data;
      // Hex keeps bytes intact whatever the connection's character set.
      out += "X'";
      for (unsigned char c : b) out += fmt::format("{:02x}", c);
      out += "'";
      return {};
    }
    case ValueKind::Time: {
      Time t = *v.get_if<Time>();
      t = local_time ? t.to_local() : Time{t.unix_seconds, t.nanos, 0};
      out += "'" + format_datetime(t, false, 6) + "'";
      return {};
    }
  }
  return {};
}

}  // namespace

std::string quote_literal(MYSQL* m, std::string_view text) {
  std::string buf(text.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(m, buf.data(), text.data(), static_cast<unsigned long>(text.size()));
  buf.resize(n);
  return "'" + buf + "'";
}

Result<std::string> interpolate(MYSQL* m, std::string_view sql, const Args& args, bool local_time) {
  const bool backslash = !no_backslash_escapes(m);
  std::string out;
  out.reserve(sql.size() + args.size() * 8);
  std::size_t used = 0;
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted run; a doubled quote stays inside, a backslash escapes the
      // next character in string literals unless the SQL mode says otherwise.
      std::size_t j = i + 1;
      while (j < n) {
        if (sql[j] == '\\' && backslash && c != '`') {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = j < n ? j + 1 : n;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '#' || (c == '-' && i + 2 <= n && sql.substr(i, 2) == "--" &&
                            (i + 2 == n || sql[i + 2] == ' ' || sql[i + 2] == '\t' || sql[i + 2] == '\n' ||
                             sql[i + 2] == '\r'))) {
      std::size_t j = sql.find('\n', i);
      j = j == std::string_view::npos ? n : j;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t j = sql.find("*/", i + 2);
      j = j == std::string_view::npos ? n : j + 2;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '?') {
      if (used >= args.size()) {
        used++;
        ++i;
        continue;
      }
      if (auto st = append_literal(m, out, args[used], used, local_time); !st) return fail(st.error());
      ++used;
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  if (used != args.size())
    return fail(ErrorKind::Invalid, fmt::format("mysql: expected {} arguments, got {}", used, args.size()));
  return out;
}

std::string type_name(const MYSQL_FIELD& f) {
  const bool binary = f.charsetnr == kBinaryCharset;
  const bool unsigned_ = (f.flags & UNSIGNED_FLAG) != 0;
  auto num = [&](const char* name) { return unsigned_ ? std::string("UNSIGNED ") + name : std::string(name); };
  switch (f.type) {
    case MYSQL_TYPE_TINY: return num("TINYINT");
    case MYSQL_TYPE_SHORT: return num("SMALLINT");
    case MYSQL_TYPE_INT24: return num("MEDIUMINT");
    case MYSQL_TYPE_LONG: return num("INT");
    case MYSQL_TYPE_LONGLONG: return num("BIGINT");
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    default: return "UNKNOWN";
  }
}

TextForm text_form(const MYSQL_FIELD& f) {
  const bool binary = f.charsetnr == kBinaryCharset;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
      // ZEROFILL pads the digits; the value has none.
      return (f.flags & ZEROFILL_FLAG) != 0 ? TextForm::Convert : TextForm::Integer;
    case MYSQL_TYPE_LONGLONG:
      // An unsigned one may pass the Int range.
      return (f.flags & (ZEROFILL_FLAG | UNSIGNED_FLAG)) != 0 ? TextForm::Convert : TextForm::Integer;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      // A wall clock that a daylight-saving jump skips in the local zone has
      // no local Time; its text keeps what the server stored.
      return TextForm::WallClock;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET: return TextForm::Text;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING: return binary ? TextForm::Convert : TextForm::Text;
    default: return TextForm::Convert;
  }
}

Value convert(const MYSQL_FIELD& f, const char* data, unsigned long length, bool local_time) {
  std::string_view s(data, length);
  switch (f.type) {
    case MYSQL_TYPE_NULL: return Value();
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      if (f.flags & UNSIGNED_FLAG) {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
        if (ec == std::errc() && p == s.data() + s.size()) return Value(u);
      } else {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && p == s.data() + s.size()) return Value(v);
      }
      return Value(std::string(s));
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: {
      double d = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (ec == std::errc() && p == s.data() + s.size()) return Value(d);
      return Value(std::string(s));
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: {
      auto t = parse_datetime(s);
      if (!t) return Value(std::string(s));  // zero dates are no instants
      if (local_time)
        return Value(Time::from_local_civil(t->year, t->month, t->day, t->hour, t->minute, t->second, t->nanos));
      return Value(Time::from_civil(t->year, t->month, t->day, t->hour, t->minute, t->second, t->nanos, 0));
    }
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY: return Value(Bytes{std::string(s)});
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
      if (f.charsetnr == kBinaryCharset) return Value(Bytes{std::string(s)});
      return Value(std::string(s));
    default: return Value(std::string(s));  // DECIMAL (exact), TIME, JSON, ENUM, SET
  }
}

}  // namespace lumio::sql::drivers::mysql
