// Typed readings of replies, shared by the Client's typed commands and by
// callers reading pipeline replies. Each accepts the RESP2 and the RESP3
// shape of its command's reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "redis/value.hpp"

namespace lumio::redis {

struct ScoredMember {
  std::string member;
  double score = 0;
};

struct StreamEntry {
  std::string id;
  std::map<std::string, std::string> values;  // a repeated field keeps its last value
};

struct ScanPage {
  std::vector<std::string> keys;
  std::uint64_t cursor = 0;  // 0: the scan is complete
};

// The nil-reply error: kind NilReply, message "redis: nil".
Error nil_error();
// A server's error reply: kind Server, the line as message, its first word
// in the field "prefix" (ERR, WRONGTYPE, ...).
Error server_error(const std::string& line);
// Turns a top-level reply into a command result: errors and nulls fail.
Result<Value> to_result(Value v);

// Every reading passes a failed reply through unchanged and fails with
// Protocol when the reply has an unexpected shape.
Result<std::string> to_text(const Result<Value>& r);  // text; integers as decimal
Result<std::int64_t> to_integer(const Result<Value>& r);
Result<bool> to_bool(const Result<Value>& r);  // boolean, or integer 0/1
Result<std::chrono::seconds> to_ttl(const Result<Value>& r);
Result<std::vector<std::string>> to_text_list(const Result<Value>& r);
Result<std::map<std::string, std::string>> to_text_map(const Result<Value>& r);
Result<std::vector<ScoredMember>> to_scored_members(const Result<Value>& r);
Result<std::vector<StreamEntry>> to_stream_entries(const Result<Value>& r);
Result<ScanPage> to_scan_page(const Result<Value>& r);

}  // namespace lumio::redis
