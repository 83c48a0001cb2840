// PEM texts handed to client libraries that only read certificates and keys
// from files (libpq, libmariadb). Each text lives in an anonymous in-memory
// file (memfd) made owner-only, reached through /proc/self/fd: nothing is
// written to a disk, and the kernel frees it when the last holder closes it
// (at the latest, when the process ends, however it ends).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumio::sql::drivers {

class PemFiles {
 public:
  // One file per non-blank text; kind Io when the kernel refuses one.
  static Result<std::shared_ptr<const PemFiles>> write(std::string_view ca, std::string_view cert,
                                                       std::string_view key);
  ~PemFiles();
  PemFiles(const PemFiles&) = delete;
  PemFiles& operator=(const PemFiles&) = delete;

  // A path the libraries can open while this object lives; empty for a
  // text that was blank.
  const std::string& ca() const noexcept { return paths_[0]; }
  const std::string& cert() const noexcept { return paths_[1]; }
  const std::string& key() const noexcept { return paths_[2]; }

 private:
  PemFiles() = default;
  int fds_[3] = {-1, -1, -1};
  std::string paths_[3];
};

}  // namespace lumio::sql::drivers
