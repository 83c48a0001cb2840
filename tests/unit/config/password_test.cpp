#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "temp_dir.hpp"

using namespace lumio;
using lumio::testing::mode_of;
using lumio::testing::read_all;
using lumio::testing::TempDir;

TEST(ReplacePasswordLine, Table) {
  const std::string L = "password = \"NEW\"";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"replaces the line in [auth]", "[server]\nx = 1\n\n[auth]\npassword = \"\"\ntoken_ttl = 24\n",
       "[server]\nx = 1\n\n[auth]\n" + L + "\ntoken_ttl = 24\n"},
      {"inserts after the header when missing", "[auth]\ntoken_ttl = 24\n[log]\n",
       "[auth]\n" + L + "\ntoken_ttl = 24\n[log]\n"},
      {"a password under a later table is not touched", "[auth]\nsecret = \"\"\n[log]\npassword = \"x\"\n",
       "[auth]\n" + L + "\nsecret = \"\"\n[log]\npassword = \"x\"\n"},
      {"a password under an earlier table is not touched", "[server]\npassword = 1\n[auth]\npassword = \"old\"\n",
       "[server]\npassword = 1\n[auth]\n" + L + "\n"},
      {"a comment mentioning the key is not a match",
       "[auth]\n# password = \"\" 是登录密码\npassword=\"old\"\n",
       "[auth]\n# password = \"\" 是登录密码\n" + L + "\n"},
      {"similar key names are not a match", "[auth]\npasswords = 1\npassword_hint = \"x\"\n",
       "[auth]\n" + L + "\npasswords = 1\npassword_hint = \"x\"\n"},
      {"indented key and header with blanks", "  [auth]  \n   password   =  \"old\"  # note\n",
       "  [auth]  \n" + L + "\n"},
      {"only the first password line is replaced", "[auth]\npassword = \"a\"\npassword = \"b\"\n",
       "[auth]\n" + L + "\npassword = \"b\"\n"},
      {"a dotted table is not [auth]", "[auth.extra]\npassword = 1\n[auth]\n",
       "[auth.extra]\npassword = 1\n[auth]\n" + L + "\n"},
      {"a header with a trailing comment is not a header", "[auth]\n[log] # c\npassword = \"old\"\n",
       "[auth]\n[log] # c\n" + L + "\n"},
      {"CRLF kept on untouched lines", "[server]\r\nx = 1\r\n[auth]\r\npassword = \"\"\r\nsecret = \"\"\r\n",
       "[server]\r\nx = 1\r\n[auth]\r\n" + L + "\nsecret = \"\"\r\n"},
      {"CRLF with an inserted line", "[auth]\r\nsecret = \"\"\r\n", "[auth]\r\n" + L + "\nsecret = \"\"\r\n"},
      {"no final newline", "[auth]\npassword = \"old\"", "[auth]\n" + L},
      {"line without '=' named password matches", "[auth]\npassword\n", "[auth]\n" + L + "\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = config::replace_password_line(tc.in, L);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(ReplacePasswordLine, NoAuthTableAppendsOne) {
  const std::string L = "password = \"x\"";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "[auth]\n" + L + "\n"},
      {"[server]\npassword = 1\n", "[server]\npassword = 1\n\n[auth]\n" + L + "\n"},
      {"[server]\nlisten = \":1\"", "[server]\nlisten = \":1\"\n\n[auth]\n" + L + "\n"},
      {"[auth.x]\n", "[auth.x]\n\n[auth]\n" + L + "\n"},
      {"# [auth]\n", "# [auth]\n\n[auth]\n" + L + "\n"},
  };
  for (const auto& tc : cases) {
    auto got = config::replace_password_line(tc.in, L);
    ASSERT_TRUE(got) << tc.in;
    EXPECT_EQ(*got, tc.want) << tc.in;
  }
}

namespace {
const char* kFile = "[server]\nlisten = \"0.0.0.0:8888\"\n\n[auth]\n# 登录密码\npassword = \"\"\ntoken_ttl = 24\n";
const char* kHash = "$2b$10$abcdefghijklmnopqrstuu5SsZ1LrNvwt8tJ5ZFQ9y.ndh0Kq3aJ2";

std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}
}  // namespace

TEST(SavePassword, RewritesTheLineOwnerOnly) {
  TempDir dir;
  std::string path = dir.write("main.toml", kFile);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(config::save_password(path, kHash));
  std::string want = kFile;
  want.replace(want.find("password = \"\""), 13, std::string("password = \"") + kHash + "\"");
  EXPECT_EQ(read_all(path), want);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left

  auto loaded = config::load(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.auth.password, kHash);
}

TEST(SavePassword, SameValueWritesNothing) {
  TempDir dir;
  std::string path = dir.write("main.toml", std::string("[auth]\npassword = \"") + kHash + "\"\n");
  ::chmod(path.c_str(), 0644);
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_TRUE(config::save_password(path, kHash));
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  EXPECT_EQ(mode_of(path), 0644u);
}

TEST(SavePassword, EscapesTheValueAsATomlBasicString) {
  TempDir dir;
  std::string path = dir.write("main.toml", kFile);
  const std::string value = "a\"b\\c\td\x01";
  ASSERT_TRUE(config::save_password(path, value));
  EXPECT_NE(read_all(path).find("password = \"a\\\"b\\\\c\\td\\u0001\"\n"), std::string::npos) << read_all(path);
  auto loaded = config::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config.auth.password, value);
}

TEST(SavePassword, Failures) {
  TempDir dir;
  auto empty = config::save_password("  ", kHash);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "配置文件路径为空，无法写入登录密码");

  std::string missing = dir.file("missing.toml");
  auto unreadable = config::save_password(missing, kHash);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("读取配置文件 " + missing + " 失败: "))
      << unreadable.error().message();

  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(SavePassword, FileWithoutAuthTableGetsOne) {
  TempDir dir;
  std::string path = dir.write("main.toml", "[server]\nlisten = \"127.0.0.1:0\"\n");
  ASSERT_TRUE(config::save_password(path, kHash));
  auto loaded = config::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->config.auth.password, kHash);
  EXPECT_EQ(loaded->config.server.listen, "127.0.0.1:0");
  EXPECT_TRUE(loaded->warnings.empty());
}

// [auth] written in a form the line rewrite cannot see: writing anyway would
// leave a file that no longer loads, so nothing is written.
TEST(SavePassword, RefusesARewriteThatWouldNotLoadBack) {
  const char* files[] = {
      "auth = { token_ttl = 24 }\n",
      "auth.token_ttl = 24\n",
      "[auth]\npassword = \"\"\"\nold\n\"\"\"\n",
  };
  for (const char* content : files) {
    TempDir dir;
    std::string path = dir.write("main.toml", content);
    auto got = config::save_password(path, kHash);
    ASSERT_FALSE(got) << content;
    EXPECT_TRUE(got.error().message().starts_with(
        "配置文件的写法无法自动写入登录密码，请手工在 [auth] 段设置 password 后重启服务"))
        << got.error().message();
    EXPECT_EQ(read_all(path), content);
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

namespace {
// A write call that finds the disk full, as a tiny file system would.
ssize_t disk_full(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}

struct WriteCallSwap {
  config::WriteCall previous;
  explicit WriteCallSwap(config::WriteCall call) : previous(config::replace_write_call(call)) {}
  ~WriteCallSwap() { config::replace_write_call(previous); }
};
}  // namespace

TEST(SavePassword, FullDiskSaysSoAndLeavesTheFile) {
  TempDir dir;
  std::string path = dir.write("main.toml", kFile);
  WriteCallSwap full(disk_full);
  auto got = config::save_password(path, kHash);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "写入配置文件失败: 磁盘空间已满，请清理磁盘后重试");
  EXPECT_TRUE(got.error().is(ErrorKind::Io));
  EXPECT_EQ(read_all(path), kFile);
  EXPECT_EQ(entries(dir.path()), 1u);  // the temporary file is gone

  // The first start's generation says the same.
  std::string generated = dir.file("new/main.toml");
  auto gen = config::generate(generated);
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().message(), "写入配置文件 " + generated + " 失败: 磁盘空间已满，请清理磁盘后重试");
}
