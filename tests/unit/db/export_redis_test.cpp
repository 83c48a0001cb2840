#include <gtest/gtest.h>

#include <fmt/format.h>
#include <set>

#include "db/export_redis.hpp"
#include "db/key_fingerprints.hpp"

namespace lumio::db {
namespace {

// What redis-cli's argument splitter makes of one double-quoted argument
// (sdssplitargs: \xHH, \n \r \t \b \a, any other escaped byte as itself).
std::string redis_cli_reads(std::string_view quoted) {
  EXPECT_TRUE(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') << quoted;
  std::string out;
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      out += quoted[i];
      continue;
    }
    const char e = quoted[++i];
    if (e == 'x' && std::isxdigit(static_cast<unsigned char>(quoted[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(quoted[i + 2]))) {
      out += static_cast<char>(hex(quoted[i + 1]) * 16 + hex(quoted[i + 2]));
      i += 2;
    } else {
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e == 'b' ? '\b' : e == 'a' ? '\a' : e;
    }
  }
  return out;
}

TEST(RedisExportQuoting, EveryByteValue) {
  // Each byte alone: printable ASCII stays, quote and backslash and the
  // three common controls get their short escape, every other byte \xHH.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::string q = quote_redis_arg(one);
    std::string want;
    if (b == '"' || b == '\\') want = std::string("\\") + static_cast<char>(b);
    else if (b == '\n') want = "\\n";
    else if (b == '\r') want = "\\r";
    else if (b == '\t') want = "\\t";
    else if (b >= 0x20 && b < 0x7f) want = one;
    else want = fmt::format("\\x{:02x}", b);
    EXPECT_EQ(q, "\"" + want + "\"") << b;
    EXPECT_EQ(redis_cli_reads(q), one) << b;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(redis_cli_reads(quote_redis_arg(all)), all);
}

TEST(RedisExportQuoting, Utf8) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"用户:1", "\"用户:1\""},                      // whole characters stay readable
      {"\xe7\x94", "\"\\xe7\\x94\""},                // a character cut short
      {"\xc2\x85", "\"\\xc2\\x85\""},                // C1 control (NEL)
      {"\xc2\xa0", "\"\xc2\xa0\""},                  // first character past the C1 block
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                // overlong form of '/'
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},       // a surrogate
      {"a\xff\xfe" "b", "\"a\\xff\\xfeb\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_redis_arg(c.in), c.want) << c.in;
    EXPECT_EQ(redis_cli_reads(quote_redis_arg(c.in)), c.in) << c.in;
  }
}

TEST(KeyFingerprints, EachNameOnce) {
  KeyFingerprints seen(42);
  std::size_t fresh = 0;
  // Names that differ in one byte, in length only, by trailing zero bytes,
  // and a lot of them (every partition grows several times); each offered
  // twice.
  std::vector<std::string> names = {"", std::string(1, '\0'), std::string(2, '\0'), "a", std::string("a\0", 2)};
  for (int i = 0; i < 200000; ++i) names.push_back(fmt::format("user:{}:profile", i));
  for (int i = 0; i < 64; ++i) names.push_back(std::string(static_cast<std::size_t>(i), 'k'));
  for (int round = 0; round < 2; ++round)
    for (const auto& n : names) fresh += seen.insert(n) ? 1 : 0;
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(fresh, distinct.size());
  EXPECT_EQ(seen.size(), distinct.size());
  // The seed keys the hash.
  EXPECT_NE(KeyFingerprints(1).fingerprint("k"), KeyFingerprints(2).fingerprint("k"));
}

}  // namespace
}  // namespace lumio::db
