// RedisService: a request's view of one shared Redis client (owned by the
// Manager) on one logical database. A small value made afresh per request.
// Its operations browse keys (redis_keys.cpp) and write keys and run console
// commands (redis_edit.cpp); every Redis failure they report is a RedisError
// (kind Redis), which the API answers 400 with its message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dialect.hpp"
#include "db/exec.hpp"

namespace lumio::redis {
class Client;
class Value;
}  // namespace lumio::redis

namespace lumio::db {

// One row of a key listing; in JSON with key_b64 beside key (see RedisValue).
// type is "unknown" when its TYPE failed; ttl is
// -1 without expiry (or when TTL failed), -2 for a key gone since the scan.
struct RedisKey {
  std::string key;
  std::string type;
  std::int64_t ttl = -1;
};

struct RedisKeyPage {
  std::vector<RedisKey> keys;  // the scan's order, duplicates kept
  std::uint64_t cursor = 0;    // 0: the scan is complete
};

// The detail of one key. value is null for a type the browser does not read.
// In JSON the key also comes as key_b64 (URL-safe Base64 of its bytes), as
// in RedisKey: the binary-safe name every key route takes back.
struct RedisValue {
  std::string key;
  std::string type;
  std::int64_t ttl = -1;
  std::int64_t length = 0;
  nlohmann::ordered_json value;
  bool truncated = false;
};

struct RedisPair {
  std::string field;
  std::string value;
};

struct RedisScored {
  std::string member;
  double score = 0;
};

// One entry of a stream: its id and its fields and values in entry order
// (field, value, field, value …; a field may repeat).
struct RedisStreamEntry {
  std::string id;
  std::vector<std::string> fields;
};

// One bounded page of a key's value (RedisService::value_page).
struct RedisValuePage {
  // string: one run of bytes; list, set: elements; hash: field, value, …;
  // zset: member, score (the server's text), …
  std::vector<std::string> items;
  std::vector<RedisStreamEntry> entries;  // stream
  // Where the next page starts; "0": the value has been read to its end.
  std::string cursor = "0";
};

// A whole key as a write carries it; only the collection of its type counts.
struct RedisWrite {
  std::string key;
  std::string type;  // any letter case; "" is "string"
  std::string value;
  std::vector<RedisPair> fields;
  std::vector<std::string> items;
  std::vector<RedisScored> members;
  std::int64_t ttl = 0;  // 0 or less: no expiry
};

// One element of a collection key changed in place, without reading the
// rest of the key (RedisService::edit_element). Texts are bytes. What the
// element was when shown (`old`, the list element at `index`) is checked on
// the server in the same atomic step, so a key that changed since is refused
// rather than edited in the wrong place.
struct RedisElementEdit {
  std::string key;
  std::string type;    // the type the key was shown with: hash, list, set, zset, stream
  std::string action;  // add, set (replace the element shown), delete
  // hash: the field; set, zset: the member; list: unused.
  std::string name;
  // hash: the field's value; list: the element.
  std::string value;
  double score = 0;  // zset
  // set: the element as shown (hash field, set or zset member, list element).
  std::string old;
  std::int64_t index = 0;  // list: set, delete
  bool head = false;       // list add: LPUSH instead of RPUSH
  std::string id = "*";    // stream: the entry to add ("*": the server's next id) or delete
  std::vector<RedisPair> fields;  // stream add
};

// The key after an element edit: its element count (0: the last element
// went and the key with it) and, for a stream entry added, its id.
struct RedisElementResult {
  std::int64_t length = 0;
  std::string id;
};

// The value of a detail in a form that keeps its bytes, when some text in
// it (a string, element, field, value, member, entry id) is not valid UTF-8:
// the same shape with every text (object member names included) replaced by
// the URL-safe Base64 of its bytes; numbers stay. Nothing when every text is
// UTF-8, so that the plain `value` is already exact. The JSON of a
// RedisValue carries it as value_b64 beside "encoding": "base64" (else
// "encoding": "utf8").
std::optional<nlohmann::ordered_json> redis_value_b64(const RedisValue& v);

void to_json(nlohmann::ordered_json& j, const RedisKey& v);
void to_json(nlohmann::ordered_json& j, const RedisKeyPage& v);
void to_json(nlohmann::ordered_json& j, const RedisValue& v);
void to_json(nlohmann::ordered_json& j, const RedisScored& v);

// Most elements a key detail reads of a hash, list, set, sorted set or
// stream, and most bytes of a string; a value cut there has `truncated`.
inline constexpr std::int64_t kRedisDetailCap = 1000;
inline constexpr std::int64_t kRedisDetailStringCap = 1 << 20;

class RedisService {
 public:
  RedisService(std::shared_ptr<redis::Client> client, int db) : client_(std::move(client)), db_(db) {}

  // The shared client; after the Manager closed it, calls fail with Closed.
  redis::Client& client() const noexcept { return *client_; }
  const std::shared_ptr<redis::Client>& shared_client() const noexcept { return client_; }
  int db() const noexcept { return db_; }

  // db0 … db(n-1) with their key counts. Never fails: without CONFIG GET
  // the server counts as 16 databases, without INFO every count is 0.
  std::vector<Database> databases(const Context& ctx) const;
  // One SCAN page (blank pattern = "*", count outside 1..1000 = 200) with
  // the TYPE and TTL of its keys read in one pipeline.
  Result<RedisKeyPage> keys(const Context& ctx, std::string_view pattern, std::uint64_t cursor,
                            std::int64_t count) const;
  // The key (its bytes exactly as given) with its value; collections capped
  // at kRedisDetailCap elements, strings at kRedisDetailStringCap bytes.
  Result<RedisValue> key_value(const Context& ctx, std::string_view key) const;

  // One page of the value of `key`, whose TYPE is `type`, from `cursor`
  // ("0": the start) on, of about `count` elements (bytes for a string):
  // string GETRANGE, list LRANGE and stream XRANGE from an offset or an
  // entry id, hash/set/zset HSCAN/SSCAN/ZSCAN from their scan cursor. A
  // value of any size is walked with memory bounded by one page. A cursor
  // that does not suit the type is refused ("cursor 参数无效"); a type
  // without pages is refused too.
  Result<RedisValuePage> value_page(const Context& ctx, std::string_view key, std::string_view type,
                                    std::string_view cursor, std::int64_t count) const;

  // Key names below are bytes taken exactly as given; only an empty one is
  // refused ("key 不能为空").
  // Replaces the key as a whole in one MULTI/EXEC: DEL, build, EXPIRE.
  Status set_key(const Context& ctx, const RedisWrite& write) const;
  // Adds, replaces or deletes one element of a hash, list, set, sorted set
  // or stream in one server-side script (EVAL), which first checks that the
  // key still has the type shown and, for a replace or a list delete, that
  // the element shown is still there; nothing changes when a check fails.
  Result<RedisElementResult> edit_element(const Context& ctx, const RedisElementEdit& edit) const;
  // Fails with "key %s 不存在" when nothing was removed.
  Status delete_key(const Context& ctx, std::string_view key) const;
  // RENAME; the same name twice succeeds without a command.
  Status rename_key(const Context& ctx, std::string_view key, std::string_view new_key) const;
  // One console command, sent once (never again after a failure); its reply
  // as a one-column result ("result"). Arguments that are empty, or (unless
  // blank_ok) only white space, are refused.
  Result<QueryResult> command(const Context& ctx, std::span<const std::string> args, bool blank_ok = false) const;

 private:
  std::shared_ptr<redis::Client> client_;
  int db_;
};

// The RedisError of a failed operation: kind Redis, the cause's message (the
// server's line, "redis: nil", …) with the cause reachable; a passed deadline
// or a cancelled request becomes "执行超时或已取消".
Error wrap_redis_error(Error err);
Status wrap_redis_error(Status st);

// INFO keyspace text → logical database index → key count.
std::map<int, std::int64_t> parse_keyspace(std::string_view info);
// The integer of `name` in a CONFIG GET reply (flat RESP2 list or RESP3
// map); the fallback when absent or not a decimal integer.
std::int64_t parse_config_get_int(const redis::Value& reply, std::string_view name, std::int64_t fallback);

// Null → "", texts as they are, integers in decimal, else default_text.
std::string as_string(const redis::Value& v);
// The plain text form of any reply value: "<nil>", [a b 3], map[k:v], 1e+06 …
std::string default_text(const redis::Value& v);

// The error of a collection write that cannot be made (no elements, or a
// type that cannot be written), given the lowered type.
Status validate_collection(std::string_view type, const RedisWrite& write);

// A console cell: "(nil)", texts and integers as they are, maps through
// format_redis_map, anything else in its default text form.
std::string format_redis_reply(const redis::Value& v);
// {a: 1, b: x} with keys in byte order; "(empty)" for an empty map.
std::string format_redis_map(const redis::Value& v);

}  // namespace lumio::db
