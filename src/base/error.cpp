#include "base/error.hpp"

#include <cstring>

namespace lumio {

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

Error::Error(ErrorKind kind, std::string message, Error cause)
    : kind_(kind), message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::wrap(std::string context, Error cause) {
  return wrap(ErrorKind::Internal, std::move(context), std::move(cause));
}

Error Error::wrap(ErrorKind kind, std::string context, Error cause) {
  std::string msg = std::move(context);
  msg += ": ";
  msg += cause.message();
  return Error(kind, std::move(msg), std::move(cause));
}

bool Error::is(ErrorKind kind) const noexcept { return find(kind) != nullptr; }

const Error* Error::find(ErrorKind kind) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

Error& Error::with(std::string key, std::string value) & {
  fields_[std::move(key)] = std::move(value);
  return *this;
}

Error&& Error::with(std::string key, std::string value) && {
  fields_[std::move(key)] = std::move(value);
  return std::move(*this);
}

const std::string* Error::field(const std::string& key) const noexcept {
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : &it->second;
}

Error os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string msg(text);
  // The messages that quote these causes read as one sentence: the cause
  // starts in lower case unless it starts with an abbreviation.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  ErrorKind kind = errnum == EEXIST ? ErrorKind::FileExists : ErrorKind::Io;
  return Error(kind, std::move(msg)).with("errno", std::to_string(errnum));
}

Error os_error(int errnum, const std::string& op) {
  Error cause = os_error(errnum);
  ErrorKind kind = cause.kind();
  return Error::wrap(kind, op, std::move(cause));
}

}  // namespace lumio
