// The configuration loader on arbitrary file contents: every file loads or
// fails with an error, and so does the file that the password rewrite makes
// of it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace {

// One file per fuzzing process, rewritten for each input: load() reads a
// path. Plain arrays, so the clean-up at exit finds them still alive.
char g_dir[] = "/tmp/lumio-fuzz-config-XXXXXX";
char g_path[sizeof g_dir + 16];

void remove_scratch() {
  std::remove(g_path);
  ::rmdir(g_dir);
}

const std::string& scratch_path() {
  static const std::string path = [] {
    if (::mkdtemp(g_dir) == nullptr) std::abort();
    std::snprintf(g_path, sizeof g_path, "%s/main.toml", g_dir);
    std::atexit(remove_scratch);
    return std::string(g_path);
  }();
  return path;
}

void write_file(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::string& path = scratch_path();
  write_file(path, content);
  auto loaded = lumio::config::load(path);
  if (loaded) {
    (void)loaded->config.cors_allow_all();
    (void)loaded->config.origin_allowed("http://example.test");
  }
  auto rewritten = lumio::config::replace_password_line(content, "password = \"fuzz\"");
  if (rewritten) {
    write_file(path, *rewritten);
    (void)lumio::config::load(path);
  }
  return 0;
}
