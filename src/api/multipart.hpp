// A streaming multipart/form-data reader for uploads: the body goes in piece
// by piece as it arrives (pieces of any size, split anywhere), so a request
// is never held whole. Text fields are kept; one named file field is kept up
// to a cap while its full size is still counted; other file parts are
// skipped. One reader per request, used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "base/error.hpp"

namespace lumio::api {

// The file field of a form.
struct FormFile {
  std::string filename;   // the part's filename parameter as sent ("" when it has none)
  std::int64_t size = 0;  // bytes the part held
  std::string data;       // its first bytes, at most the reader's keep cap
};

struct MultipartForm {
  // Text fields (parts without a filename parameter) in arrival order.
  std::vector<std::pair<std::string, std::string>> values;
  std::optional<FormFile> file;

  // The first value of the field, or "".
  std::string value(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> all(std::string_view name) const;
};

// The boundary of a multipart/form-data content type. Fails (kind Invalid)
// for another media type or without a boundary parameter.
Result<std::string> multipart_boundary(std::string_view content_type);

// Takes the file field's bytes as they arrive, in place of keeping them.
using FileSink = std::function<Status(std::string_view)>;

class MultipartReader {
 public:
  // The first part named `file_field` is the file (with or without a
  // filename); `keep` caps the bytes of it that are kept.
  MultipartReader(std::string_view boundary, std::string file_field, std::int64_t keep, FileSink sink = {});

  // Takes the next bytes of the body. Fails (kind Invalid) on a malformed
  // body; after a failure the reader takes nothing more.
  Status feed(std::string_view bytes);
  // The form once the body has ended; fails when the closing delimiter never
  // came or no file field was sent.
  Result<MultipartForm> finish();

  // Limits of a part's header block and of the number of parts.
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr std::size_t kMaxParts = 10000;

 private:
  enum class State { Preamble, DelimiterLine, Headers, Body, Epilogue, Failed };
  enum class Sink { File, Value, Skip };

  Status feed_slice(std::string_view bytes);
  Status fail_with(std::string message);
  Status start_part(std::string_view headers);
  void put(std::string_view bytes);

  std::string delimiter_;  // "\r\n--" + boundary
  std::string file_field_;
  std::int64_t keep_;
  State state_ = State::Preamble;
  std::string buf_;        // bytes not yet consumed
  Sink sink_ = Sink::Skip;
  std::size_t parts_ = 0;
  MultipartForm form_;
  FileSink file_sink_;
  std::optional<Error> sink_error_;
};

// Reads the request's body piece by piece under its cap into a form whose
// file is the field `file_field`, kept up to `keep` bytes. Errors: the body's
// own (kind BodyTooLarge past the cap, Io when the connection breaks), or
// kind Invalid for a request that is no well-formed multipart/form-data.
// With a sink, the file's bytes go there (none are kept) and its size is still counted.
Result<MultipartForm> read_multipart_form(Request& req, std::string file_field, std::int64_t keep, FileSink sink = {});

}  // namespace lumio::api
