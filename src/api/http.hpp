// The request and response values that handlers work on. The transport
// (src/server) fills a Request from the wire and writes a Response back;
// tests build both by hand, so no handler needs a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace lumio::api {

// Header fields in arrival order; names compare without letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or null.
  const std::string* find(std::string_view name) const;
  // The first value of the field, or "".
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Where a request's body comes from: the socket in the service, a string in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body. limit <= 0 leaves it uncapped; a body longer than a
  // positive limit fails with an error of kind BodyTooLarge and nothing more
  // is read. Blocks on the network without a time limit.
  virtual Result<std::string> read_all(std::int64_t limit) = 0;
  // Reads the next piece of the body into `piece`, replacing its content; an
  // empty piece marks the end. The cap counts all pieces together, with the
  // errors of read_all. After pieces were read, read_all returns what is left.
  virtual Status read_some(std::string& piece, std::int64_t limit) = 0;
};

// The message of the body-too-large error that every body source reports
// (readers that know which setting set the cap say more; see decode_json).
inline constexpr std::string_view kBodyTooLarge = "请求体超过大小上限";

class Request {
 public:
  std::string method;      // upper case as received ("GET")
  std::string target;      // the request target as received ("/a%20b?x=1")
  std::string path;        // the percent-decoded URL path ("/a b")
  std::string raw_query;   // the text after "?", undecoded
  Headers headers;
  std::string peer;        // the peer's IP address, without port
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, set by the router

  // Splits target into path and raw_query; false when the path has a
  // malformed percent escape (the transport answers 400 then).
  bool set_target(std::string target_text);

  // The path parameter, or "".
  std::string param(std::string_view name) const;
  // The first value of the query parameter, decoded, or "" when absent.
  std::string query(std::string_view name) const;
  bool has_query(std::string_view name) const;

  // The first address of X-Forwarded-For, else X-Real-IP, else the peer.
  std::string client_ip() const;

  // An in-memory body (tests, or a transport that already holds it).
  void set_body(std::string body);
  // A body read on demand; has_body tells whether the request carries one.
  void set_body_source(std::unique_ptr<BodySource> source, bool has_body);
  bool has_body() const { return has_body_; }
  // The cap applied when the body is read (bytes; <= 0 uncapped).
  void set_body_limit(std::int64_t limit) { body_limit_ = limit; }
  std::int64_t body_limit() const { return body_limit_; }
  // Reads the body once under the cap; later calls return the same result.
  // A request without a body reads as "".
  const Result<std::string>& body();
  // Reads the body piece by piece under the cap, so that a large upload is
  // never held twice: each call replaces `piece` with the next bytes, and an
  // empty piece after success means the body has ended. Not to be mixed with
  // body(), which afterwards yields only what was left unread.
  Status read_body_piece(std::string& piece);
  // Whether the body was read to its end (the transport drains the rest of
  // an unread or partly read body).
  bool body_read() const { return body_.has_value() || pieces_ended_; }

 private:
  bool has_body_ = false;
  bool pieces_ended_ = false;
  std::int64_t body_limit_ = 0;
  std::unique_ptr<BodySource> source_;
  std::optional<Result<std::string>> body_;
};

// Thrown by code that learns mid-request that its client has gone away (a
// failed stream write, a done request context): the recovery middleware then
// writes nothing and the connection is closed.
struct ClientGone : std::runtime_error {
  ClientGone() : std::runtime_error("client connection closed") {}
};

// The streaming side of a response: every write goes to the client at once.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends one piece. False when the client has gone away; the caller stops.
  virtual bool write(std::string_view piece) = 0;
  // Marks the body as broken when it cannot be completed (the work behind
  // it failed after bytes went out): the transport then closes the
  // connection without the body's end (a chunked body lacks its last
  // chunk), so that every client sees an incomplete answer rather than a
  // complete one. Later writes fail.
  virtual void abort() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the status and headers are sent first (chunked, no length),
  // then this runs on the request's thread and writes the body in pieces.
  // Failures after that point belong inside the body.
  std::function<void(StreamWriter&)> stream;
  // Write nothing at all and close the connection (the client is gone).
  bool abort = false;
};

// Percent-decodes a URL path; nothing when an escape is malformed.
std::optional<std::string> unescape_path(std::string_view s);
// Query component decoding ('+' is a blank); nothing when an escape is malformed
// (such a pair is skipped, as form decoders do).
std::optional<std::string> unescape_query(std::string_view s);

}  // namespace lumio::api
