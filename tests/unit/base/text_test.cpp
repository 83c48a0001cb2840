#include <gtest/gtest.h>

#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

using namespace lumio;
using namespace std::chrono_literals;

TEST(Text, RunesAndTruncation) {
  EXPECT_EQ(text::count_runes("数据库abc"), 6u);
  EXPECT_EQ(text::count_runes("\xff\xfe"), 2u);
  EXPECT_EQ(text::truncate_runes("数据库管理", 3), "数据库…");
  EXPECT_EQ(text::truncate_runes("数据库", 3), "数据库");
  EXPECT_EQ(text::truncate_runes("", 0), "");
  EXPECT_FALSE(text::valid_utf8("\xc0\x80"));  // overlong
  EXPECT_FALSE(text::valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_TRUE(text::valid_utf8("ok 好"));
  // A bad byte or a cut sequence at every place of the runs of ASCII that
  // are read eight bytes at a time.
  for (std::size_t at = 0; at <= 20; ++at) {
    std::string ascii(20, 'a');
    EXPECT_TRUE(text::valid_utf8(std::string(ascii).insert(at, "好"))) << at;
    EXPECT_FALSE(text::valid_utf8(std::string(ascii).insert(at, "\xff"))) << at;
    EXPECT_FALSE(text::valid_utf8(std::string(ascii).insert(at, "\xe5\xa5"))) << at;
  }
}

TEST(Text, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(text::trim_space("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim_space("\u3000值\u00a0"), "值");
  EXPECT_EQ(text::trim_space(" \r\n "), "");
  EXPECT_EQ(text::trim_space("x"), "x");
  EXPECT_EQ(text::trim_space("a\u2028\u3000\u0085"), "a");
  // Invalid bytes are not white space, also where they look like the tail of one.
  EXPECT_EQ(text::trim_space("a\x80 "), "a\x80");
  EXPECT_EQ(text::trim_space("a\xe3\x80 "), "a\xe3\x80");
  EXPECT_EQ(text::trim_space("\x80\x80\x80\x80"), "\x80\x80\x80\x80");
  EXPECT_EQ(text::trim_space(" \u3000\x80\u3000"), "\x80");
  EXPECT_EQ(text::trim_space("a\x80\x80\u3000"), "a\x80\x80");
}

TEST(Text, JsonDepthCountsOnlyTheFirstValuesBrackets) {
  auto nest = [](std::size_t levels, std::string_view open = "[", std::string_view close = "]") {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += open;
    for (std::size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  struct Case {
    std::string json;
    bool exceeds;  // over a limit of 3
  };
  const Case cases[] = {
      {nest(3), false},
      {nest(4), true},
      {nest(4, "{\"k\":", "}"), true},
      {"[{\"a\":[{}]}]", true},
      {"[{\"a\":[1]}]", false},
      {"  \n\t[[[[", true},                    // unclosed: still refused before parsing
      {"\xEF\xBB\xBF[[[[1]]]]", true},          // a byte order mark hides nothing
      {"[\"[[[[[[\"]", false},                 // brackets inside a string
      {"[\"\\\"[[[[\"]", false},             // an escaped quote does not end the string
      {"[\"\\\\\",[[[1]]]]", true},          // an escaped backslash does
      {"[1] [[[[[[", false},                   // after the first value: never parsed
      {"{}{{{{", false},
      {"\"text\" [[[[[", false},               // a string as the value
      {"7 [[[[[", false},
      {"]]]][[[[[[", false},                   // malformed: the parser's to report
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::json_depth_exceeds(c.json, 3), c.exceeds) << c.json;
  EXPECT_FALSE(text::json_depth_exceeds(nest(text::kMaxJsonDepth)));
  EXPECT_TRUE(text::json_depth_exceeds(nest(text::kMaxJsonDepth + 1)));
}

TEST(Text, QuoteMatchesGoForms) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"verbose", "\"verbose\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"中文", "\"中文\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\u2028", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.want) << c.want;
}

TEST(Error, WrapKeepsKindReachable) {
  Error base(ErrorKind::NotFound, "记录不存在");
  Error wrapped = Error::wrap("读取连接失败", base);
  EXPECT_EQ(wrapped.message(), "读取连接失败: 记录不存在");
  EXPECT_TRUE(wrapped.is(ErrorKind::NotFound));
  EXPECT_FALSE(wrapped.is(ErrorKind::DuplicateName));
  ASSERT_NE(wrapped.find(ErrorKind::NotFound), nullptr);
  EXPECT_EQ(wrapped.find(ErrorKind::NotFound)->message(), "记录不存在");
  Error with = Error(ErrorKind::Connect, "dial").with("engine", "MySQL");
  EXPECT_EQ(*with.field("engine"), "MySQL");
  EXPECT_EQ(os_error(EEXIST, "open x").kind(), ErrorKind::FileExists);
}

TEST(Context, DeadlineCancelAndInheritance) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  auto parent = bg.with_cancel();
  auto child = parent.with_timeout(10s);
  parent.cancel();
  ASSERT_TRUE(child.err().has_value());
  EXPECT_EQ(child.err()->kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(bg.done());

  auto short_ctx = bg.with_timeout(20ms);
  auto longer = short_ctx.with_timeout(1h);  // keeps the earlier deadline
  EXPECT_TRUE(longer.wait_for(5s));
  EXPECT_EQ(longer.err()->kind(), ErrorKind::DeadlineExceeded);

  std::atomic<bool> gone{false};
  auto probed = bg.with_probe([&] { return gone.load(); });
  EXPECT_FALSE(probed.done());
  gone = true;
  EXPECT_EQ(probed.err()->kind(), ErrorKind::Cancelled);

  auto waiter = bg.with_cancel();
  std::thread t([&] { std::this_thread::sleep_for(30ms); waiter.cancel(); });
  EXPECT_TRUE(waiter.wait_for(10s));
  t.join();
}

TEST(Random, Base64UrlRoundTrip) {
  EXPECT_EQ(rnd::base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(rnd::base64url("abc"), "YWJj");
  for (std::size_t n : {0u, 1u, 2u, 3u, 31u, 32u}) {
    auto b = rnd::bytes(n);
    ASSERT_TRUE(b);
    auto back = rnd::base64url_decode(rnd::base64url(*b));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *b);
  }
  EXPECT_FALSE(rnd::base64url_decode("a+b="));
}
