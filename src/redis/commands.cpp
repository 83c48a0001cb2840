// The typed commands: argument lists and the reading of their replies.
#include <fmt/format.h>

#include "redis/client.hpp"

namespace lumio::redis {

namespace {

using Args = std::vector<std::string>;

// Signed only. The scan cursors are unsigned and go through std::to_string directly, because a
// cursor of 2^63 or more would come out negative here.
std::string decimal(std::int64_t v) { return std::to_string(v); }

// Shortest text that reads back to the same score ("inf" and "-inf" too).
std::string score_text(double v) { return fmt::format("{}", v); }

}  // namespace

// The converter takes the whole Result rather than the Value, so a failed exchange reaches it the
// same way a reply does. The other typed commands follow this pattern.
Result<std::string> Client::ping(const Context& ctx) { return to_text(command(ctx, {"PING"})); }

Result<std::string> Client::type(const Context& ctx, const std::string& key) {
  return to_text(command(ctx, {"TYPE", key}));
}

// The server overwrites new_key when it already exists, and answers with an error when key is
// missing.
Result<std::string> Client::rename(const Context& ctx, const std::string& key, const std::string& new_key) {
  return to_text(command(ctx, {"RENAME", key, new_key}));
}

// A missing key draws a null reply, so it surfaces as NilReply and stays distinct from a key that
// holds an empty string.
Result<std::string> Client::get(const Context& ctx, const std::string& key) {
  return to_text(command(ctx, {"GET", key}));
}

// The section is sent even when empty, as an empty argument.
Result<std::string> Client::info(const Context& ctx, const std::string& section) {
  return to_text(command(ctx, {"INFO", section}));
}

// The two words must be separate arguments: sent as one string they would be an unknown command
// name.
Result<std::string> Client::client_list(const Context& ctx) { return to_text(command(ctx, {"CLIENT", "LIST"})); }

Result<std::int64_t> Client::del(const Context& ctx, std::span<const std::string> keys) {
  Args args{"DEL"};
  // All keys travel in one command and the reply counts those that existed. An empty span leaves a
  // bare DEL, which the server refuses as a wrong number of arguments.
  args.insert(args.end(), keys.begin(), keys.end());
  return to_integer(command(ctx, args));
}

Result<std::int64_t> Client::llen(const Context& ctx, const std::string& key) {
  return to_integer(command(ctx, {"LLEN", key}));
}

Result<std::int64_t> Client::zcard(const Context& ctx, const std::string& key) {
  return to_integer(command(ctx, {"ZCARD", key}));
}

Result<std::int64_t> Client::hlen(const Context& ctx, const std::string& key) {
  return to_integer(command(ctx, {"HLEN", key}));
}

Result<std::int64_t> Client::scard(const Context& ctx, const std::string& key) {
  return to_integer(command(ctx, {"SCARD", key}));
}

Result<std::int64_t> Client::xlen(const Context& ctx, const std::string& key) {
  return to_integer(command(ctx, {"XLEN", key}));
}

Result<std::int64_t> Client::dbsize(const Context& ctx) { return to_integer(command(ctx, {"DBSIZE"})); }

Result<std::int64_t> Client::client_kill_id(const Context& ctx, std::int64_t id) {
  // The ID filter form replies with the number of clients killed, 0 when none matches, where the
  // older address form replies OK; hence to_integer.
  return to_integer(command(ctx, {"CLIENT", "KILL", "ID", decimal(id)}));
}

Result<std::chrono::seconds> Client::ttl(const Context& ctx, const std::string& key) {
  return to_ttl(command(ctx, {"TTL", key}));
}

Result<std::vector<std::string>> Client::smembers(const Context& ctx, const std::string& key) {
  return to_text_list(command(ctx, {"SMEMBERS", key}));
}

Result<std::vector<std::string>> Client::lrange(const Context& ctx, const std::string& key, std::int64_t start,
                                                std::int64_t stop) {
  // Both ends are inclusive and negative positions count from the tail: 0 and 9 give up to ten
  // elements, 0 and -1 the whole list.
  return to_text_list(command(ctx, {"LRANGE", key, decimal(start), decimal(stop)}));
}

Result<std::map<std::string, std::string>> Client::hgetall(const Context& ctx, const std::string& key) {
  // The std::map sorts by field name, so the order in which the server sent the fields is lost.
  return to_text_map(command(ctx, {"HGETALL", key}));
}

Result<std::vector<ScoredMember>> Client::zrange_with_scores(const Context& ctx, const std::string& key,
                                                             std::int64_t start, std::int64_t stop) {
  // The range is by rank, lowest score first, both ends inclusive. RESP2 answers with a flat
  // member, score list and RESP3 with nested pairs.
  return to_scored_members(command(ctx, {"ZRANGE", key, decimal(start), decimal(stop), "WITHSCORES"}));
}

Result<std::vector<StreamEntry>> Client::xrange(const Context& ctx, const std::string& key, const std::string& start,
                                                const std::string& end, std::int64_t count) {
  // The bounds are passed on as text, so "-" and "+" work as the lowest and highest ID, and "("
  // before an ID excludes it, which helps to fetch the next page.
  return to_stream_entries(command(ctx, {"XRANGE", key, start, end, "COUNT", decimal(count)}));
}

Result<ScanPage> Client::scan(const Context& ctx, std::uint64_t cursor, const std::string& match, std::int64_t count) {
  // A walk starts at cursor 0 and ends when the server returns 0; a page may be empty before that,
  // since COUNT is only a hint. MATCH is sent on each call, so listing all keys takes "*".
  return to_scan_page(command(ctx, {"SCAN", std::to_string(cursor), "MATCH", match, "COUNT", decimal(count)}));
}

Result<ScanPage> Client::hscan(const Context& ctx, const std::string& key, std::uint64_t cursor, std::int64_t count) {
  // COUNT refers to fields, so a page of 10 fields carries 20 strings. Small hashes come back
  // whole whatever the count.
  return to_scan_page(command(ctx, {"HSCAN", key, std::to_string(cursor), "COUNT", decimal(count)}));
}

Result<ScanPage> Client::sscan(const Context& ctx, const std::string& key, std::uint64_t cursor, std::int64_t count) {
  return to_scan_page(command(ctx, {"SSCAN", key, std::to_string(cursor), "COUNT", decimal(count)}));
}

Result<std::string> Client::set(const Context& ctx, const std::string& key, const std::string& value) {
  // Without options, SET replaces a value of any type and drops the expiry the key had.
  return to_text(command(ctx, {"SET", key, value}));
}

Result<std::int64_t> Client::hset(const Context& ctx, const std::string& key,
                                  std::span<const std::pair<std::string, std::string>> fields) {
  Args args{"HSET", key};
  // Pairs are flattened in order: (a, 1), (b, 2) become HSET key a 1 b 2. The reply counts only
  // fields that were new, so overwriting both gives 0.
  for (const auto& [field, value] : fields) {
    args.push_back(field);
    args.push_back(value);
  }
  return to_integer(command(ctx, args));
}

Result<std::int64_t> Client::rpush(const Context& ctx, const std::string& key, std::span<const std::string> values) {
  Args args{"RPUSH", key};
  args.insert(args.end(), values.begin(), values.end());
  // The reply is the length of the list after the push, not the number of values added.
  return to_integer(command(ctx, args));
}

Result<std::int64_t> Client::sadd(const Context& ctx, const std::string& key, std::span<const std::string> members) {
  Args args{"SADD", key};
  args.insert(args.end(), members.begin(), members.end());
  // Members already in the set, or repeated in the span, are not counted in the reply.
  return to_integer(command(ctx, args));
}

Result<std::int64_t> Client::zadd(const Context& ctx, const std::string& key, std::span<const ScoredMember> members) {
  Args args{"ZADD", key};
  for (const auto& m : members) {
    // ZADD wants the score before its member, the reverse of the order in a WITHSCORES reply.
    args.push_back(score_text(m.score));
    args.push_back(m.member);
  }
  return to_integer(command(ctx, args));
}

Result<bool> Client::expire(const Context& ctx, const std::string& key, std::int64_t seconds) {
  // Zero or negative seconds delete an existing key at once, and the server still answers 1, hence
  // true.
  return to_bool(command(ctx, {"EXPIRE", key, decimal(seconds)}));
}

}  // namespace lumio::redis
