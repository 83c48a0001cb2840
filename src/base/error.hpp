// Errors as values: every fallible operation returns Result<T>, and an Error
// carries a kind, the message shown to users, optional fields and a wrapped cause.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace lumio {

// Kinds callers test for anywhere in a chain of wrapped errors. Sentinels
// (not found, duplicate, ...) are kinds, never compared by message text.
enum class ErrorKind {
  Internal,          // anything not classified below
  NotFound,          // a stored record does not exist
  DuplicateName,     // a unique name is already taken
  ConfigNotFound,    // no configuration file was found
  FileExists,        // a file that must not exist does
  Io,                // an operating-system call failed (field "errno")
  DeadlineExceeded,  // a context's deadline passed
  Cancelled,         // a context was cancelled
  BodyTooLarge,      // a request body passed its cap
  Closed,            // a pool or client was used after close()
  NoRows,            // a single-row query found nothing
  NilReply,          // a Redis nil reply
  Client,            // a refused request; the message is meant for the user
  Connect,           // dialling or pinging a database server failed
  Statement,         // a database statement failed
  Redis,             // a Redis command failed
  Server,            // a database server answered with an error (fields "code", "sqlstate")
  Protocol,          // a peer spoke something we cannot parse
  Invalid,           // bad input to an operation
};

class Error {
 public:
  Error(ErrorKind kind, std::string message);
  Error(ErrorKind kind, std::string message, Error cause);

  // "context: cause" — the new error is of kind Internal unless given, and
  // the cause stays reachable for is()/find().
  static Error wrap(std::string context, Error cause);
  static Error wrap(ErrorKind kind, std::string context, Error cause);

  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool is(ErrorKind kind) const noexcept;
  // The first error of the kind in the chain (this one included), or null.
  const Error* find(ErrorKind kind) const noexcept;

  // Small named facts of a kind (engine and address of a connect error, the
  // statement of a statement error, a server's code).
  Error& with(std::string key, std::string value) &;
  Error&& with(std::string key, std::string value) &&;
  const std::string* field(const std::string& key) const noexcept;
  const std::map<std::string, std::string>& fields() const noexcept { return fields_; }

  // An arbitrary typed payload for kinds that need more than text.
  template <class T>
  Error&& with_payload(T value) && {
    payload_ = std::make_shared<std::any>(std::move(value));
    return std::move(*this);
  }
  template <class T>
  const T* payload() const noexcept {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::map<std::string, std::string> fields_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<std::any> payload_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}
// Wraps a cause as "context: cause".
inline tl::unexpected<Error> fail_wrap(std::string context, Error cause) {
  return tl::unexpected<Error>(Error::wrap(std::move(context), std::move(cause)));
}
// An operating-system failure from errno, message as strerror gives it.
Error os_error(int errnum);
Error os_error(int errnum, const std::string& op);

inline bool is(const Error& e, ErrorKind kind) noexcept { return e.is(kind); }

}  // namespace lumio
