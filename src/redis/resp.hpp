// RESP2/RESP3 wire format: an incremental reply parser with size limits and
// the command encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "redis/value.hpp"

namespace lumio::redis {

// Bounds on what one reply may make us hold, so that a broken or hostile
// peer cannot exhaust memory or the stack. Exceeding one is a Protocol error
// and the connection is dropped.
struct Limits {
  // Longest bulk, verbatim or blob-error payload. Redis's own cap on a string
  // value is 512 MiB, so anything the server legitimately stores fits.
  std::size_t max_bulk = 512u << 20;
  // Longest header or simple-string/error line (without CRLF).
  std::size_t max_line = 1u << 20;
  // Most elements one array, set or push may announce (a map of n entries
  // counts 2n).
  std::size_t max_aggregate = 1u << 24;
  // Deepest nesting of aggregates.
  std::size_t max_depth = 64;
  // Total cost of one reply: every byte read plus sizeof(Value) per value,
  // an upper bound on the memory the finished reply occupies.
  std::size_t max_reply_bytes = std::size_t{1} << 30;
};

// Turns a byte stream into replies. Feed bytes as they arrive, then call
// next() until it yields nothing; a reply may be split anywhere.
//
// Top-level error replies are returned as Values of Kind::Error (the caller
// decides what a failed command means); attributes are skipped. After a
// Protocol error the parser stays failed: the stream has lost its framing.
// Not thread-safe; one parser per connection.
class Parser {
 public:
  explicit Parser(Limits limits = {});

  void feed(std::string_view bytes);

  // The next complete reply, std::nullopt when more bytes are needed, or a
  // Protocol error.
  Result<std::optional<Value>> next();

  // True when no partial reply and no unread byte is held.
  bool idle() const noexcept;

 private:
  struct Frame {
    Kind kind = Kind::Array;    // Array, Set, Push or Map
    bool attribute = false;     // an attribute map: parsed, then dropped
    std::size_t remaining = 0;  // elements still expected (map: keys + values)
    std::vector<Value> items;
    std::vector<MapEntry> entries;
    Value pending_key;
  };

  // What the parser is in the middle of between header lines.
  enum class Stage { Header, BulkBody };

  Result<std::optional<Value>> fail_with(std::string message);
  bool charge(std::size_t cost);
  // Files a finished value into the open aggregates; returns the finished
  // top-level reply when the value completes one.
  std::optional<Value> complete(Value v);
  void compact();

  Limits limits_;
  std::string buf_;
  std::size_t pos_ = 0;        // first unread byte of buf_
  std::size_t scan_from_ = 0;  // where the search for the next CRLF resumes
  Stage stage_ = Stage::Header;
  char bulk_type_ = 0;  // '$', '=' or '!'
  std::size_t bulk_len_ = 0;
  std::string bulk_;
  std::vector<Frame> stack_;
  std::size_t cost_ = 0;          // of the reply being parsed
  bool after_attribute_ = false;  // a top-level attribute arrived; its reply has not
  std::optional<Error> failed_;
};

// Appends one command as a RESP array of bulk strings.
void append_command(std::string& out, std::span<const std::string> args);

}  // namespace lumio::redis
