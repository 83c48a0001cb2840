// The service's settings: one TOML file with [server], [auth] and [log],
// found, generated from the embedded template, read and normalised here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.hpp"

namespace lumio::config {

struct ServerConfig {
  std::string listen = "0.0.0.0:8888";
  std::int64_t max_body_mb = 8;
  std::int64_t max_upload_mb = 32;
  std::vector<std::string> cors_origins{"*"};
  bool allow_write_sql = true;
  std::int64_t query_timeout = 30;  // seconds
  std::int64_t max_rows = 5000;
  std::string data_dir = "data";
  std::string static_dir;
  // Connections open at once; per client address: connections, and requests
  // whose head or body is still arriving (see server::TransportOptions).
  std::int64_t max_connections = 512;
  std::int64_t max_client_connections = 128;
  std::int64_t max_client_pending = 32;
};

struct AuthConfig {
  std::string password;  // empty, a plain password, or a bcrypt hash
  std::int64_t token_ttl = 24;  // hours
  std::string secret;
};

struct LogConfig {
  std::string level = "info";
  std::string format = "text";
  std::string file;
};

struct Config {
  ServerConfig server;
  AuthConfig auth;
  LogConfig log;
  std::string path;  // absolute path of the loaded file
  std::string dir;   // directory of path

  std::chrono::hours token_ttl() const { return std::chrono::hours(auth.token_ttl); }
  std::chrono::seconds query_timeout() const { return std::chrono::seconds(server.query_timeout); }
  std::int64_t max_body_bytes() const { return server.max_body_mb * 1048576; }
  std::int64_t max_upload_bytes() const { return server.max_upload_mb * 1048576; }
  std::string meta_db_path() const;
  bool cors_allow_all() const;
  bool origin_allowed(std::string_view origin) const;
  bool password_unset() const;
};

struct Loaded {
  Config config;
  std::vector<std::string> warnings;  // unknown keys, in the reader's order
};

// Finds (empty path = search), decodes and normalises the file. A missing file
// (or a directory named by path) is an error of kind ConfigNotFound. Numbers
// that would overflow where they are used are refused: max_body_mb and
// max_upload_mb above 1048576, query_timeout above 31536000 (seconds), the
// three connection limits above 65536,
// token_ttl above 8760 (hours), a numeric listen port above 65535.
Result<Loaded> load(const std::string& path);

// Writes the embedded template to path (0600, parent dirs 0755). A regular
// file already there gives an error of kind FileExists and writes nothing.
Status generate(const std::string& path);

// Atomically rewrites the password line of the file at path (temporary file
// in the same directory, fsync, rename, fsync of the directory). The new
// content must load back with exactly this password, else nothing is
// written. A full disk reads "写入配置文件失败: 磁盘空间已满，请清理磁盘后重试".
Status save_password(const std::string& path, const std::string& value);

// The content with the [auth] password line replaced (or inserted after the
// header); without an [auth] table one is appended with the line.
Result<std::string> replace_password_line(std::string_view content, std::string_view new_line);

// The write(2) call of the configuration writers. Tests replace it to inject
// failures that a real disk does not show on demand (ENOSPC); returns the
// previous one. Not synchronised: swap it only while nothing writes.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);
WriteCall replace_write_call(WriteCall call);

}  // namespace lumio::config
