// A Redis reply as a dynamic value: every RESP2 and RESP3 reply form folded
// into the few kinds callers care about.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumio::redis {

enum class Kind : std::uint8_t {
  Null,     // RESP3 null, RESP2 null bulk string and null array
  Text,     // simple, bulk and verbatim strings (bytes, not necessarily UTF-8)
  Integer,  // 64-bit signed
  Double,   // including inf, -inf and nan
  Boolean,
  BigNumber,  // decimal digits with an optional "-", kept exact as text
  Array,      // lists: arrays, sets and pushes
  Set,
  Push,
  Map,    // ordered entries; keys may be of any kind
  Error,  // an error reply; only ever delivered as an element of a list or map
};

// Where a Text value came from; callers rarely need it.
enum class TextForm : std::uint8_t { Simple, Bulk, Verbatim };

struct MapEntry;

// An immutable-by-convention value tree. Copies are deep; move where it matters.
class Value {
 public:
  Value() = default;  // Null

  static Value null();
  static Value text(std::string s, TextForm form = TextForm::Bulk);
  // A verbatim string: `format` is its three-letter type ("txt", "mkd").
  static Value verbatim(std::string format, std::string s);
  static Value integer(std::int64_t v);
  static Value number(double v);
  static Value boolean(bool v);
  static Value big_number(std::string digits);
  static Value error(std::string line);
  // kind must be Array, Set or Push.
  static Value list(Kind kind, std::vector<Value> items);
  static Value map(std::vector<MapEntry> entries);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  // Array, Set or Push.
  bool is_list() const noexcept { return kind_ == Kind::Array || kind_ == Kind::Set || kind_ == Kind::Push; }

  // The bytes of a Text, the digits of a BigNumber, the line of an Error;
  // empty for other kinds.
  const std::string& str() const noexcept { return str_; }
  TextForm text_form() const noexcept { return form_; }
  // The three-letter type of a verbatim string, else empty.
  const std::string& verbatim_format() const noexcept { return format_; }
  std::int64_t integer() const noexcept { return int_; }
  double number() const noexcept { return double_; }
  bool boolean() const noexcept { return int_ != 0; }
  // Elements of a list kind; empty for other kinds.
  const std::vector<Value>& items() const noexcept { return items_; }
  // Entries of a Map; empty for other kinds.
  const std::vector<MapEntry>& entries() const noexcept { return entries_; }

  // Deep equality; doubles compare by bit pattern so that nan equals nan.
  bool operator==(const Value& other) const;

 private:
  Kind kind_ = Kind::Null;
  TextForm form_ = TextForm::Bulk;
  std::int64_t int_ = 0;  // Integer, Boolean (0/1)
  double double_ = 0;
  std::string str_;
  std::string format_;
  std::vector<Value> items_;
  std::vector<MapEntry> entries_;
};

struct MapEntry {
  Value key;
  Value value;
  bool operator==(const MapEntry& other) const { return key == other.key && value == other.value; }
};

// Defined once MapEntry is complete: making a Value touches the vector of
// entries, which the standard allows only for a complete element type.
inline Value Value::null() { return Value(); }

// The name of a kind as used in messages: "null", "text", "array", ...
std::string_view kind_name(Kind kind) noexcept;

// A compact one-line rendering for logs and test failures, e.g.
// [text "a", int 1, map{text "k": null}]. Not a user-facing format.
std::string describe(const Value& v);

}  // namespace lumio::redis
