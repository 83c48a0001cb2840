// Construction, equality and debug rendering of reply values.
#include "redis/value.hpp"

#include <cstring>

#include "base/format.hpp"
#include "base/text.hpp"

namespace lumio::redis {

// Builds reply values, compares them and renders them as text. Each factory starts from a default
// Value, which is Null, and sets the kind plus the fields that kind uses, leaving the rest at
// their defaults. Equality and describe switch on the kind and read the matching fields, recursing
// through list items and map entries. Both depend on that pairing of kind and field, so a new kind
// needs its own case in each switch.
Value Value::text(std::string s, TextForm form) {
  Value v;
  v.kind_ = Kind::Text;
  v.form_ = form;
  v.str_ = std::move(s);
  return v;
}

Value Value::verbatim(std::string format, std::string s) {
  Value v = text(std::move(s), TextForm::Verbatim);
  v.format_ = std::move(format);
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Integer;
  v.int_ = i;
  return v;
}

Value Value::number(double d) {
  Value v;
  v.kind_ = Kind::Double;
  v.double_ = d;
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Boolean;
  // Booleans share int_ with integers; operator== compares kinds first, so true does not equal the
  // integer 1.
  v.int_ = b ? 1 : 0;
  return v;
}

Value Value::big_number(std::string digits) {
  Value v;
  v.kind_ = Kind::BigNumber;
  v.str_ = std::move(digits);
  return v;
}

Value Value::error(std::string line) {
  Value v;
  v.kind_ = Kind::Error;
  v.str_ = std::move(line);
  return v;
}

Value Value::list(Kind kind, std::vector<Value> items) {
  Value v;
  // Any other kind falls back to Array, so is_list holds for the result and its items stay
  // reachable.
  v.kind_ = (kind == Kind::Set || kind == Kind::Push) ? kind : Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::map(std::vector<MapEntry> entries) {
  Value v;
  v.kind_ = Kind::Map;
  v.entries_ = std::move(entries);
  return v;
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Text:
      // The form counts too: a simple "OK" and a bulk "OK" are unequal although str() is the same.
      return form_ == o.form_ && str_ == o.str_ && format_ == o.format_;
    case Kind::BigNumber:
    case Kind::Error:
      return str_ == o.str_;
    case Kind::Integer:
    case Kind::Boolean:
      return int_ == o.int_;
    case Kind::Double:
      // Comparing bits also makes 0.0 and -0.0 unequal, and nans with different payloads differ.
      return std::memcmp(&double_, &o.double_, sizeof double_) == 0;
    case Kind::Array:
    case Kind::Set:
    case Kind::Push:
      // Order matters even for sets: the same members received in another order compare unequal,
      // as do map entries.
      return items_ == o.items_;
    case Kind::Map:
      return entries_ == o.entries_;
  }
  return false;
}

std::string_view kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Text:
      return "text";
    case Kind::Integer:
      return "integer";
    case Kind::Double:
      return "double";
    case Kind::Boolean:
      return "boolean";
    case Kind::BigNumber:
      return "big number";
    case Kind::Array:
      return "array";
    case Kind::Set:
      return "set";
    case Kind::Push:
      return "push";
    case Kind::Map:
      return "map";
    case Kind::Error:
      return "error";
  }
  return "unknown";
}

namespace {

void describe_into(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Text:
      out += v.text_form() == TextForm::Simple     ? "status "
             : v.text_form() == TextForm::Verbatim ? "verbatim "
                                                   : "text ";
      out += text::quote(v.str());
      return;
    case Kind::Integer:
      out += "int " + std::to_string(v.integer());
      return;
    case Kind::Double:
      out += "double " + fmtx::float_g(v.number());
      return;
    case Kind::Boolean:
      out += v.boolean() ? "true" : "false";
      return;
    case Kind::BigNumber:
      out += "bignum " + v.str();
      return;
    case Kind::Error:
      out += "error " + text::quote(v.str());
      return;
    case Kind::Array:
    case Kind::Set:
    case Kind::Push: {
      out += v.kind() == Kind::Set ? "set[" : v.kind() == Kind::Push ? "push[" : "[";
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += ", ";
        first = false;
        // Recursion goes as deep as the value nests; for parsed replies, Limits::max_depth bounds
        // that.
        describe_into(out, item);
      }
      out += "]";
      return;
    }
    case Kind::Map: {
      out += "map{";
      bool first = true;
      for (const MapEntry& e : v.entries()) {
        if (!first) out += ", ";
        first = false;
        // Keys are rendered like any other value, since a RESP3 map key may itself be an
        // aggregate.
        describe_into(out, e.key);
        out += ": ";
        describe_into(out, e.value);
      }
      out += "}";
      return;
    }
  }
}

}  // namespace

std::string describe(const Value& v) {
  std::string out;
  describe_into(out, v);
  return out;
}

}  // namespace lumio::redis
