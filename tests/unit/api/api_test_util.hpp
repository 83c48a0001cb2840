// Small helpers for driving handlers without sockets.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "api/website.hpp"
#include "log/logger.hpp"

namespace lumio::testing {

// A logger whose records can be read back.
struct LogCapture {
  std::FILE* out = std::tmpfile();
  std::shared_ptr<log::Logger> logger;

  explicit LogCapture(log::Level level = log::Level::Debug)
      : logger(std::make_shared<log::Logger>(level, log::Format::Text, out)) {}
  ~LogCapture() { std::fclose(out); }

  std::string text() const {
    std::fflush(out);
    std::string s;
    std::rewind(out);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }
  int count(const std::string& needle) const {
    std::string t = text();
    int n = 0;
    for (std::size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
};

inline api::Request make_request(std::string method, std::string target, std::string body = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  api::Request req;
  req.method = std::move(method);
  req.set_target(std::move(target));
  for (auto& [k, v] : headers) req.headers.add(k, v);
  req.peer = "127.0.0.1";
  if (!body.empty()) req.set_body(std::move(body));
  return req;
}

inline nlohmann::json json_of(const api::Response& res) { return nlohmann::json::parse(res.body); }

// Takes everything a streamed response writes, and whether it was cut.
struct StreamCollector : api::StreamWriter {
  std::string text;
  bool aborted = false;
  bool write(std::string_view piece) override {
    if (aborted) return false;
    text += piece;
    return true;
  }
  void abort() override { aborted = true; }
};

// Runs a streamed response's body into res.body, as the transport would send
// it; true unless the stream was cut. A response that is not streamed is
// left as it is.
inline bool collect_stream(api::Response& res) {
  if (!res.stream) return true;
  StreamCollector out;
  res.stream(out);
  res.stream = nullptr;
  res.body = std::move(out.text);
  return !out.aborted;
}

// An in-memory file tree.
class MemoryTree final : public api::FileTree {
 public:
  explicit MemoryTree(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<api::FileInfo> stat(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return api::FileInfo{static_cast<std::int64_t>(it->second.size()), 1700000000, "\"v1-" + it->first + "\""};
  }
  Result<std::string> read(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return lumio::fail(ErrorKind::NotFound, "open " + std::string(path) + ": file does not exist");
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

}  // namespace lumio::testing
