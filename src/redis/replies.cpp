// Reply shapes of the typed commands under RESP2 and RESP3.
#include "redis/replies.hpp"

#include <charconv>
#include <optional>

#include "base/format.hpp"

namespace lumio::redis {

namespace {

// Converts generic reply values into the C++ types that typed commands return. A top-level reply
// goes through to_result, which turns error and null values into failed Results; the to_* readings
// take such a Result, hand an existing failure on, check the kind and build the target.
// scalar_text and score_of read single elements, and pairs_of serves both to_text_map and
// to_stream_entries. A shape that does not fit becomes a Protocol error naming the kind found and
// the shape wanted.
Error shape_error(const Value& v, std::string_view want) {
  return Error(ErrorKind::Protocol,
               "redis: unexpected " + std::string(kind_name(v.kind())) + " reply, want " + std::string(want));
}

// The text of a scalar element, as a typed reading wants it.
std::optional<std::string> scalar_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Text:
    case Kind::BigNumber:
      return v.str();
    case Kind::Integer:
      return std::to_string(v.integer());
    case Kind::Double:
      return fmtx::float_g(v.number());
    // Nulls, booleans, errors and aggregates have no text form here, so a nil element makes a
    // whole list reading fail instead of turning into an empty string.
    default:
      return std::nullopt;
  }
}

std::optional<double> score_of(const Value& v) {
  if (v.kind() == Kind::Double) return v.number();
  if (v.kind() == Kind::Integer) return static_cast<double>(v.integer());
  if (v.kind() != Kind::Text) return std::nullopt;
  std::string_view s = v.str();
  // from_chars refuses a leading plus, so "+inf" is cut to "inf" first; a lone "+" is kept and
  // fails to parse.
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// Field/value pairs given as a RESP3 map or a flat RESP2 list.
Result<std::map<std::string, std::string>> pairs_of(const Value& v) {
  std::map<std::string, std::string> out;
  // A null counts as no pairs, so a stream entry whose values are null gets an empty map.
  if (v.is_null()) return out;
  if (v.kind() == Kind::Map) {
    for (const MapEntry& e : v.entries()) {
      auto k = scalar_text(e.key);
      auto val = scalar_text(e.value);
      if (!k || !val) return fail(shape_error(v, "text pairs"));
      out[*k] = *val;
    }
    return out;
  }
  // The flat form needs an even length: [f1, v1, f2, v2] gives two pairs, three elements fail, and
  // an empty list gives an empty map.
  if (!v.is_list() || v.items().size() % 2 != 0) return fail(shape_error(v, "text pairs"));
  for (std::size_t i = 0; i + 1 < v.items().size(); i += 2) {
    auto k = scalar_text(v.items()[i]);
    auto val = scalar_text(v.items()[i + 1]);
    if (!k || !val) return fail(shape_error(v, "text pairs"));
    out[*k] = *val;
  }
  return out;
}

}  // namespace

Error nil_error() { return Error(ErrorKind::NilReply, "redis: nil"); }

Error server_error(const std::string& line) {
  auto space = line.find(' ');
  // Without a space, find returns npos and substr takes the whole line: "ERR bad" gives "ERR", a
  // lone "LOADING" gives "LOADING".
  return Error(ErrorKind::Server, line).with("prefix", line.substr(0, space));
}

// Only the top level is examined; an error or null nested in a list or map passes and is left to
// the reading that meets it.
Result<Value> to_result(Value v) {
  if (v.kind() == Kind::Error) return fail(server_error(v.str()));
  if (v.is_null()) return fail(nil_error());
  return v;
}

Result<std::string> to_text(const Result<Value>& r) {
  if (!r) return fail(r.error());
  auto s = scalar_text(*r);
  if (!s) return fail(shape_error(*r, "text"));
  return std::move(*s);
}

Result<std::int64_t> to_integer(const Result<Value>& r) {
  if (!r) return fail(r.error());
  if (r->kind() != Kind::Integer) return fail(shape_error(*r, "integer"));
  return r->integer();
}

Result<bool> to_bool(const Result<Value>& r) {
  if (!r) return fail(r.error());
  if (r->kind() == Kind::Boolean) return r->boolean();
  // Any non-zero integer reads as true, so 2 is accepted as well as 1.
  if (r->kind() == Kind::Integer) return r->integer() != 0;
  return fail(shape_error(*r, "boolean"));
}

// Negative replies are kept as negative durations, so -1 arrives as seconds(-1) and not as an
// error.
Result<std::chrono::seconds> to_ttl(const Result<Value>& r) {
  auto i = to_integer(r);
  if (!i) return fail(i.error());
  return std::chrono::seconds(*i);
}

Result<std::vector<std::string>> to_text_list(const Result<Value>& r) {
  if (!r) return fail(r.error());
  if (!r->is_list()) return fail(shape_error(*r, "list"));
  std::vector<std::string> out;
  out.reserve(r->items().size());
  for (const Value& item : r->items()) {
    auto s = scalar_text(item);
    if (!s) return fail(shape_error(item, "text element"));
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::map<std::string, std::string>> to_text_map(const Result<Value>& r) {
  if (!r) return fail(r.error());
  return pairs_of(*r);
}

Result<std::vector<ScoredMember>> to_scored_members(const Result<Value>& r) {
  if (!r) return fail(r.error());
  if (!r->is_list()) return fail(shape_error(*r, "list"));
  const auto& items = r->items();
  std::vector<ScoredMember> out;
  // RESP3 nests each pair; RESP2 (and RESP3 servers before 7) send them flat.
  const bool nested = !items.empty() && items[0].is_list();
  // The first element decides the layout: [[a, 1], [b, 2]] advances one item per pair, [a, 1, b,
  // 2] advances two. An empty list counts as flat and yields no members.
  const std::size_t step = nested ? 1 : 2;
  // The even count keeps items[i + 1] in range in the loop below.
  if (!nested && items.size() % 2 != 0) return fail(shape_error(*r, "member/score pairs"));
  for (std::size_t i = 0; i < items.size(); i += step) {
    const Value* member = nested ? nullptr : &items[i];
    const Value* score = nested ? nullptr : &items[i + 1];
    if (nested) {
      // Once the first item is a list, a later item that is not a two-element list fails the
      // reading, so layouts cannot be mixed.
      if (!items[i].is_list() || items[i].items().size() != 2) return fail(shape_error(items[i], "member/score pair"));
      member = &items[i].items()[0];
      score = &items[i].items()[1];
    }
    auto m = scalar_text(*member);
    auto s = score_of(*score);
    if (!m || !s) return fail(shape_error(*r, "member/score pairs"));
    out.push_back(ScoredMember{std::move(*m), *s});
  }
  return out;
}

Result<std::vector<StreamEntry>> to_stream_entries(const Result<Value>& r) {
  if (!r) return fail(r.error());
  if (!r->is_list()) return fail(shape_error(*r, "list"));
  std::vector<StreamEntry> out;
  out.reserve(r->items().size());
  for (const Value& entry : r->items()) {
    if (!entry.is_list() || entry.items().size() != 2) return fail(shape_error(entry, "stream entry"));
    auto id = scalar_text(entry.items()[0]);
    if (!id) return fail(shape_error(entry.items()[0], "entry id"));
    auto values = pairs_of(entry.items()[1]);
    if (!values) return fail(values.error());
    out.push_back(StreamEntry{std::move(*id), std::move(*values)});
  }
  return out;
}

Result<ScanPage> to_scan_page(const Result<Value>& r) {
  if (!r) return fail(r.error());
  if (!r->is_list() || r->items().size() != 2) return fail(shape_error(*r, "cursor and keys"));
  const Value& cursor = r->items()[0];
  ScanPage page;
  auto text = scalar_text(cursor);
  if (!text) return fail(shape_error(cursor, "cursor"));
  // The cursor is an unsigned 64-bit number sent as text. A sign, trailing characters or overflow
  // fail, since a truncated cursor would continue the scan from the wrong place.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), page.cursor);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size())
    return fail(ErrorKind::Protocol, "redis: bad scan cursor " + *text);
  auto keys = to_text_list(r->items()[1]);
  if (!keys) return fail(keys.error());
  page.keys = std::move(*keys);
  return page;
}

}  // namespace lumio::redis
