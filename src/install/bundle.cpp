// The shared libraries that a release archive carries beside the executable:
// reading and checking their list before anything is installed, copying them
// into the installation and removing the ones a newer archive no longer has.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/text.hpp"
#include "config/paths.hpp"
#include "install/install.hpp"

namespace lumio::install {
namespace {

// 1 MiB, the most that read_list accepts; a list of exactly this size still passes.
constexpr std::size_t kMaxListBytes = 1 << 20;

// A relative path below lib/ made only of plain segments: the list comes
// with the archive, and a name such as "../../etc/x" must not decide where
// the installer (running as root) writes.
bool plain_relative(std::string_view rel) {
  // The loop below would also refuse these as empty segments; an empty path must fail because it
  // would name lib/ itself.
  if (rel.empty() || rel.front() == '/' || rel.back() == '/') return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    // Each pass cuts one segment: "a/../b" gives "a" and then "..", which is refused, while "a..b"
    // is one ordinary name. A doubled slash shows up as an empty segment.
    std::string_view seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      // Plain ASCII ranges, so the answer does not depend on the locale. Blanks, backslashes,
      // control characters and non-ASCII bytes are all refused, and so is the carriage return of a
      // CRLF line.
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-' || c == '+';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// True for an empty string too, so the caller checks the length first. Upper case is refused
// because read_bundle compares digests as text with the lower-case output of sha256_of.
bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Owns the descriptor, so each early return after a successful open still closes it.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's SHA-256 in lower-case hex. Symbolic links and anything but a
// regular file are refused: the archive holds plain files only.
Result<std::string> sha256_of(const std::string& path) {
  // O_NOFOLLOW makes the open itself fail when the last component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(os_error(errno, "open " + path));
  FdCloser closer{fd};
  struct stat st{};
  // Asked of the open descriptor rather than the path, so the type checked belongs to the very
  // file that is hashed. O_NOFOLLOW alone would still let a directory through.
  if (::fstat(fd, &st) != 0) return fail(os_error(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Invalid, path + " 不是普通文件");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(ErrorKind::Internal, "SHA-256 初始化失败");
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      return fail(os_error(errno, "read " + path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  // The padding to two digits matters: byte 0x0a must give "0a", not "a", for the 32 bytes to make
  // the 64 characters that the list holds.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Result<std::string> read_list(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno, "open " + path));
  FdCloser closer{fd};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after every chunk, so an oversized file is dropped at most 4096 bytes past the limit
    // instead of being loaded whole.
    if (out.size() > kMaxListBytes) return fail(ErrorKind::Invalid, "文件过大");
  }
  return out;
}

// Every regular file and symbolic link below root, as paths relative to it.
void list_files(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  // An empty rel stands for root itself. A directory that cannot be opened, such as a lib/ that
  // does not exist yet, adds nothing to out.
  std::string here = rel.empty() ? root : config::paths::join(root, rel);
  DIR* d = ::opendir(here.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Joined with "/" exactly as the paths in the list are, since install_bundle looks these
    // strings up among the listed ones.
    std::string sub = rel.empty() ? name : rel + "/" + name;
    struct stat st{};
    // lstat does not follow links, so a link to a directory is reported as an entry and never
    // descended into; removing it later leaves its target alone.
    if (::lstat(config::paths::join(root, sub).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list_files(root, sub, out);
    } else {
      out.push_back(sub);
    }
  }
  ::closedir(d);
}

}  // namespace

// Works in two passes, parsing the whole list and then hashing every file it names, and only
// reads. The result is what install_bundle takes as its files.
Result<std::vector<BundledFile>> read_bundle(const std::string& self_path, bool required) {
  std::string lib_dir = config::paths::join(config::paths::dir(self_path), std::string(kLibRel));
  std::string list_path = config::paths::join(lib_dir, std::string(kBundleListName));
  auto incomplete = [](const std::string& missing) {
    return fail(ErrorKind::Invalid, fmt::format("安装包不完整，缺少 {}；请重新完整解压安装包后再安装，未做任何改动", missing));
  };

  struct stat st{};
  if (::stat(list_path.c_str(), &st) != 0) {
    // Without a list the archive is taken to carry no libraries, unless the caller requires them.
    // Only ENOENT counts as absence; other errors are reported in both cases.
    if (errno == ENOENT && !required) return std::vector<BundledFile>{};
    if (errno == ENOENT) return incomplete(list_path);
    return fail_wrap(fmt::format("读取安装包清单 {} 失败", list_path), os_error(errno, "stat " + list_path));
  }
  auto text = read_list(list_path);
  if (!text) return fail_wrap(fmt::format("读取安装包清单 {} 失败", list_path), text.error());

  // The lines of sha256sum: 64 hex digits, a blank, a blank or "*" (binary
  // mode), the path.
  std::vector<BundledFile> files;
  std::set<std::string> seen;
  std::string_view rest = *text;
  // Blank lines are skipped but still counted, so the number in the error matches what an editor
  // shows.
  for (int line_no = 1; !rest.empty(); ++line_no) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack its newline; rest then becomes empty and the loop ends.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (text::trim_space(line).empty()) continue;
    // 64 digits plus two separators make 66, so a longer line has at least one character of path.
    // The size test comes first because the later tests index into the line.
    bool ok = line.size() > 66 && lower_hex(line.substr(0, 64)) && line[64] == ' ' && (line[65] == ' ' || line[65] == '*');
    std::string_view rel = ok ? line.substr(66) : std::string_view{};
    // The list may not name itself, as install_bundle copies it separately. A repeated path is
    // refused too, since its two lines could give different digests.
    if (!ok || !plain_relative(rel) || rel == kBundleListName || !seen.insert(std::string(rel)).second) {
      return fail(ErrorKind::Invalid, fmt::format("安装包清单 {} 第 {} 行无效，请重新下载安装包", list_path, line_no));
    }
    files.push_back(BundledFile{std::string(rel), std::string(line.substr(0, 64))});
  }

  // Every file is checked before the first one is copied.
  for (const BundledFile& f : files) {
    std::string path = config::paths::join(lib_dir, f.rel);
    // Tested before hashing so that a missing file gets the message about an incomplete archive
    // rather than a bare open error. A dangling link passes here and is refused by sha256_of.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return incomplete(path);
      return fail_wrap(fmt::format("读取安装包文件 {} 失败", path), os_error(errno, "stat " + path));
    }
    auto sum = sha256_of(path);
    if (!sum) return fail_wrap(fmt::format("读取安装包文件 {} 失败", path), sum.error());
    if (*sum != f.sha256) {
      return fail(ErrorKind::Invalid,
                  fmt::format("安装包文件 {} 与清单的 SHA-256 不符（文件已损坏或被改动）；请重新完整解压安装包后再安装，未做任何改动", path));
    }
  }
  return files;
}

// Expects the files that read_bundle returned, whose paths are already known to stay below lib/.
// Copies come first and removals last, so a failed copy returns before any old library is deleted.
Status install_bundle(const std::string& self_path, const std::vector<BundledFile>& files, const std::string& dir) {
  std::string from = config::paths::join(config::paths::dir(self_path), std::string(kLibRel));
  std::string to = config::paths::join(dir, std::string(kLibRel));
  std::set<std::string> keep;
  for (const BundledFile& f : files) {
    std::string dst = config::paths::join(to, f.rel);
    std::string parent = config::paths::dir(dst);
    // Done per file because a listed path may have directories of its own: "a/b.so" needs lib/a.
    if (auto ok = config::paths::mkdir_all(parent, 0755); !ok) {
      return fail_wrap(fmt::format("创建目录 {} 失败（请用 root 权限执行）", parent), ok.error());
    }
    if (auto ok = copy_file_replacing(config::paths::join(from, f.rel), dst, fmt::format("打开安装包文件 {} 失败", f.rel));
        !ok) {
      return ok;
    }
    keep.insert(f.rel);
  }
  // The list follows the libraries it describes. With no files it is not copied and keep stays
  // empty, so the step below also removes an earlier list and its libraries.
  if (!files.empty()) {
    std::string list_dst = config::paths::join(to, std::string(kBundleListName));
    if (auto ok = copy_file_replacing(config::paths::join(from, std::string(kBundleListName)), list_dst,
                                      fmt::format("打开安装包清单 {} 失败", kBundleListName));
        !ok) {
      return ok;
    }
    keep.insert(std::string(kBundleListName));
  }
  // Libraries of an earlier archive that this one no longer carries.
  std::vector<std::string> present;
  // The names are gathered completely before the first unlink, so no directory changes while it is
  // being read. Only files and links are listed; emptied directories stay.
  list_files(to, "", present);
  for (const std::string& rel : present) {
    if (keep.count(rel)) continue;
    std::string path = config::paths::join(to, rel);
    // A file that has already gone is the wanted result, so ENOENT is no failure.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail_wrap(fmt::format("删除旧的库文件 {} 失败", path), os_error(errno, "remove " + path));
    }
  }
  return {};
}

}  // namespace lumio::install
