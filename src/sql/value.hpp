// Dynamic values that cross the SQL layer: column values delivered by the
// drivers (typed by the column, never left as strings) and statement
// arguments. Plain data; no thread-safety concerns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"

namespace lumio::sql {

// A byte string that is not meant as text (BLOB, bytea, BIT, binary collations).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// An instant with nanosecond precision and the UTC offset it was read in.
// The wall clock is unix_seconds + offset_seconds.
struct Time {
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;           // 0..999'999'999
  std::int32_t offset_seconds = 0;  // east of UTC

  friend bool operator==(const Time&, const Time&) = default;

  // From a wall clock in a fixed offset. Fields are not range-checked beyond
  // what the calendar arithmetic tolerates; parsers validate before calling.
  static Time from_civil(int year, int month, int day, int hour, int minute, int second, std::int32_t nanos,
                         std::int32_t offset_seconds);
  // From a wall clock in the process's local time zone (DST resolved by the C
  // library; a wall clock skipped by a DST jump moves forward).
  static Time from_local_civil(int year, int month, int day, int hour, int minute, int second, std::int32_t nanos);

  struct Civil {
    int year, month, day, hour, minute, second;
  };
  // The wall clock in this value's own offset.
  Civil civil() const;
  // The same instant expressed in the process's local offset.
  Time to_local() const;
  fmtx::Timestamp timestamp() const { return {unix_seconds, nanos, offset_seconds}; }
};

enum class ValueKind { Null, Int, Uint, Double, Bool, Text, Bytes, Time };

// null, int64, uint64 (only above the int64 range), double, bool, text,
// bytes, time. Integers of every width convert to int64 (unsigned 64-bit to
// uint64 when they do not fit).
class Value {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool, std::string, Bytes, Time>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I v) {
    if constexpr (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)) {
      v_ = static_cast<std::int64_t>(v);
    } else if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
      v_ = static_cast<std::int64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(Time v) : v_(v) {}

  ValueKind kind() const noexcept { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  const Storage& storage() const noexcept { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

using Args = std::vector<Value>;

// A column value in the text form the server sent it, before any
// conversion; data is null for NULL. Valid until the next call on its rows.
struct RawValue {
  const char* data = nullptr;
  std::size_t size = 0;
  bool is_null() const noexcept { return data == nullptr; }
  std::string_view text() const noexcept { return {data, size}; }
};

// What a column's raw text already is, for readers that copy values out
// without converting them (exports). Each form promises that the converted
// value says exactly what the text says:
//   Integer:   canonical decimal digits (an optional '-') of an Int value;
//   Text:      the bytes of a Text value;
//   WallClock: "YYYY-MM-DD HH:MM:SS" with an optional fraction of up to nine
//              digits, the wall clock of a Time value in its own offset
//              (other texts of such a column, like PostgreSQL's infinity,
//              must be converted);
//   Convert:   anything else: ask convert().
enum class TextForm : unsigned char { Convert, Integer, Text, WallClock };

// A readable form for messages and test output: NULL, 42, 1.5, true,
// "text" (quoted), 0x00ff (bytes), RFC 3339 (time).
std::string debug_string(const Value& v);
// For test frameworks that print values (GoogleTest finds it by ADL).
inline void PrintTo(const Value& v, std::ostream* os) { *os << debug_string(v); }

// Scanning a column value into a typed destination. Conversions are lenient
// where the meaning is plain: numbers and booleans from text that parses,
// text from any non-null value (times as RFC 3339 with nanoseconds), NULL
// only into Value or std::optional. Failure: kind Invalid, message naming the
// source and destination types.
Status convert(const Value& from, Value& to);
Status convert(const Value& from, std::string& to);
Status convert(const Value& from, std::int64_t& to);
Status convert(const Value& from, int& to);
Status convert(const Value& from, bool& to);
Status convert(const Value& from, double& to);
Status convert(const Value& from, Time& to);
Status convert(const Value& from, Bytes& to);
template <class T>
Status convert(const Value& from, std::optional<T>& to) {
  if (from.is_null()) {
    to.reset();
    return {};
  }
  T inner{};
  auto st = convert(from, inner);
  if (st) to = std::move(inner);
  return st;
}

// Outcome of a statement that returns no rows. Either count may be unknown
// (the driver or the statement cannot tell).
struct ExecResult {
  std::optional<std::int64_t> rows_affected;
  std::optional<std::int64_t> last_insert_id;
};

// The bytes a LOAD DATA LOCAL INFILE statement reads from this host: lumio's
// own stream, whatever file name the server asks for. Fills `buf` with up to
// `size` bytes and returns how many; 0 at the end; an error stops the load.
// Called while the statement runs, possibly on the client library's own
// small stack: it must not recurse deeply or hold large locals.
using LoadSource = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

// What a LOAD DATA LOCAL statement did: the rows it wrote and the warnings
// it left (a local load turns refused rows into warnings).
struct LoadResult {
  std::int64_t rows = 0;
  std::int64_t warnings = 0;
};

}  // namespace lumio::sql
