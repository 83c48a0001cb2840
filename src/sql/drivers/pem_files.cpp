#include "sql/drivers/pem_files.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"

namespace lumio::sql::drivers {

namespace {

// An owner-only in-memory file holding `content`; its descriptor.
Result<int> memory_file(const char* name, std::string_view content) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return fail(os_error(errno, "tls: memfd_create"));
  // libpq refuses a key file that group or others may read.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error(err, "tls: fchmod"));
  }
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(os_error(err, "tls: write"));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd;
}

}  // namespace

Result<std::shared_ptr<const PemFiles>> PemFiles::write(std::string_view ca, std::string_view cert,
                                                        std::string_view key) {
  std::shared_ptr<PemFiles> files(new PemFiles());
  const std::string_view texts[3] = {ca, cert, key};
  const char* names[3] = {"lumio-tls-ca", "lumio-tls-cert", "lumio-tls-key"};
  for (int i = 0; i < 3; ++i) {
    if (text::trim_space(texts[i]).empty()) continue;
    auto fd = memory_file(names[i], texts[i]);
    if (!fd) return fail(fd.error());
    files->fds_[i] = *fd;
    files->paths_[i] = "/proc/self/fd/" + std::to_string(*fd);
  }
  return std::shared_ptr<const PemFiles>(std::move(files));
}

PemFiles::~PemFiles() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace lumio::sql::drivers
