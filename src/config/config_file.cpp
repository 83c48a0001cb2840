// Writing the configuration file: first-start generation from the embedded
// template and the atomic rewrite of the [auth] password line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <toml++/toml.h>
#include <utility>

#include "assets/assets.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"

namespace lumio::config {
namespace {

WriteCall g_write = ::write;

// An operating-system failure of a write path. A full disk is said plainly
// in Chinese, since the operator must act on it rather than read strerror.
Error io_error(int err, const std::string& op) {
  if (err == ENOSPC)
    return Error(ErrorKind::Io, "磁盘空间已满，请清理磁盘后重试").with("errno", std::to_string(err));
  if (err == EDQUOT)
    return Error(ErrorKind::Io, "磁盘配额已用完，请清理磁盘后重试").with("errno", std::to_string(err));
  return os_error(err, op);
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = g_write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno, "write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno, "open " + path));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error(err, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The value as a TOML basic string.
std::string toml_basic_string(std::string_view v) {
  std::string out = "\"";
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// A temporary file beside the target: ".main-<random>.toml", created
// exclusively with 0600 so no other user can open it in between.
Result<std::pair<int, std::string>> create_temp(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto rnd = rnd::bytes(6);
    if (!rnd) return fail(rnd.error());
    std::string name = paths::join(dir, ".main-" + rnd::base64url(*rnd) + ".toml");
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, name);
    if (errno != EEXIST) return fail(io_error(errno, "open " + name));
  }
  return fail(os_error(EEXIST, "create temporary file in " + dir));
}

// The rewritten file must still load and hold exactly the new password.
// The line-based rewrite cannot see TOML that defines [auth] in another way
// (an inline table, dotted keys, a multi-line value); writing such a file
// would stop the next start.
Status check_rewrite(const std::string& content, const std::string& value) {
  static constexpr const char* kRefused = "配置文件的写法无法自动写入登录密码，请手工在 [auth] 段设置 password 后重启服务";
  toml::table doc;
  try {
    doc = toml::parse(content);
  } catch (const toml::parse_error& e) {
    return fail_wrap(kRefused, Error(ErrorKind::Invalid, std::string(e.description())));
  }
  const auto* stored = doc["auth"]["password"].as_string();
  if (stored == nullptr || stored->get() != value) return fail(ErrorKind::Invalid, kRefused);
  return {};
}

}  // namespace

WriteCall replace_write_call(WriteCall call) { return std::exchange(g_write, call); }

Status generate(const std::string& path) {
  if (paths::is_regular_file(path)) return fail(ErrorKind::FileExists, "file already exists");
  std::string_view tmpl = assets::config_template();
  if (tmpl.empty())
    return fail_wrap("读取内置配置模板失败", Error(ErrorKind::Internal, "template.toml is empty"));

  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    std::string dir = paths::dir(path);
    if (auto st = paths::mkdir_all(dir, 0755); !st) return fail_wrap("创建配置目录 " + dir + " 失败", st.error());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail_wrap("写入配置文件 " + path + " 失败", io_error(errno, "open " + path));
  auto st = write_all(fd, tmpl);
  if (::close(fd) != 0 && st) st = fail(io_error(errno, "close " + path));
  if (!st) return fail_wrap("写入配置文件 " + path + " 失败", st.error());
  return {};
}

Result<std::string> replace_password_line(std::string_view content, std::string_view new_line) {
  std::vector<std::string_view> lines;
  for (std::size_t i = 0;;) {
    std::size_t j = content.find('\n', i);
    if (j == std::string_view::npos) {
      lines.push_back(content.substr(i));
      break;
    }
    lines.push_back(content.substr(i, j - i));
    i = j + 1;
  }
  auto is_header = [](std::string_view line) {
    std::string_view t = text::trim_space(line);
    return !t.empty() && t.front() == '[' && t.back() == ']';
  };

  std::size_t start = lines.size();  // index of the [auth] header
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_header(lines[i]) && text::trim_space(lines[i]) == "[auth]") {
      start = i;
      break;
    }
  }
  if (start == lines.size()) {
    // No [auth] table (the settings all have defaults, so a hand-written
    // file may lack it): add one at the end, after a blank line.
    std::string out(content);
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!out.empty()) out += '\n';
    out += "[auth]\n";
    out += new_line;
    out += '\n';
    return out;
  }
  std::size_t end = lines.size();
  for (std::size_t i = start + 1; i < lines.size(); ++i) {
    if (is_header(lines[i])) {
      end = i;
      break;
    }
  }
  std::size_t target = lines.size();
  for (std::size_t i = start + 1; i < end; ++i) {
    std::string_view key = lines[i].substr(0, lines[i].find('='));
    if (text::trim_space(key) == "password") {
      target = i;
      break;
    }
  }
  if (target != lines.size()) lines[target] = new_line;
  else lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start) + 1, new_line);

  std::string out;
  out.reserve(content.size() + new_line.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Status save_password(const std::string& path, const std::string& value) {
  if (text::trim_space(path).empty()) return fail(ErrorKind::Invalid, "配置文件路径为空，无法写入登录密码");
  auto old = read_file(path);
  if (!old) return fail_wrap("读取配置文件 " + path + " 失败", old.error());
  auto updated = replace_password_line(*old, "password = " + toml_basic_string(value));
  if (!updated) return fail(updated.error());
  if (*updated == *old) return {};
  if (auto st = check_rewrite(*updated, value); !st) return st;

  auto temp = create_temp(paths::dir(path));
  if (!temp) return fail_wrap("写入配置文件失败", temp.error());
  auto [fd, temp_path] = *temp;
  auto discard = [&, tp = temp_path](Error e, const std::string& context) {
    ::unlink(tp.c_str());
    return fail_wrap(context, std::move(e));
  };

  // The content is flushed to disk before the rename (and the directory
  // after it): without that a crash shortly after the rename can leave an
  // empty configuration file on file systems that order metadata before data.
  Status st = write_all(fd, *updated);
  if (st && ::fsync(fd) != 0) st = fail(io_error(errno, "fsync " + temp_path));
  if (!st) {
    ::close(fd);
    return discard(st.error(), "写入配置文件失败");
  }
  if (::close(fd) != 0) return discard(io_error(errno, "close " + temp_path), "写入配置文件失败");
  if (::chmod(temp_path.c_str(), 0600) != 0)
    return discard(os_error(errno, "chmod " + temp_path), "设置配置文件权限失败");
  if (::rename(temp_path.c_str(), path.c_str()) != 0)
    return discard(os_error(errno, "rename " + temp_path + " " + path), "替换配置文件 " + path + " 失败");

  // Best effort: the new file is already in place, so a failure here must not
  // tell the caller the password was left unchanged.
  int dfd = ::open(paths::dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace lumio::config
