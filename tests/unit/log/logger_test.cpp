/*
 * Tests the record formatter and the logger built on it. The format tests call log::format_record
 * with a fixed timestamp and compare the returned line, so they need no stream. The logger tests
 * write into in-memory stdio streams and search what arrived, covering level filtering, the
 * optional second sink and concurrent writers. The last tests build loggers from textual settings,
 * with a real file in a temporary directory, and parse level names.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace lumio;
using namespace std::chrono_literals;

namespace {

// 2026-10-29T20:58:48.123456789 at +08:00.
const fmtx::Timestamp kTime{1793278728, 123456789, 8 * 3600};

// An in-memory stream the logger writes to; text() reads what it holds.
class MemStream {
 public:
  // open_memstream keeps the addresses of buf_ and size_ and updates both at each flush or close,
  // so the object has to stay at one address while the stream is open.
  MemStream() : f_(open_memstream(&buf_, &size_)) {}
  // The stream is closed before the buffer is freed, because fclose flushes into that buffer and
  // may still move it. After that the memory belongs to the caller, who releases it with free.
  ~MemStream() {
    if (f_) std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string text() {
    // buf_ and size_ are only guaranteed current after a flush; without it the string could miss
    // the latest records.
    std::fflush(f_);
    return std::string(buf_, size_);
  }

 private:
  // buf_ and size_ are declared before f_ so that their initialisers have run by the time
  // open_memstream receives their addresses.
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* f_;
};

// Mixes value types whose two output forms differ. Only the config path holds a space, so it is
// the one value the text form quotes. Durations print as 30s and 24h0m0s in text but as nanosecond
// counts in JSON: 30 s becomes 30 * 10^9.
std::vector<log::Attr> startup_attrs() {
  return {
      {"version", "20261029-205848"},
      {"config", "/srv/lumio dir/main.toml"},
      {"max_rows", std::int64_t{5000}},
      {"query_timeout", std::chrono::seconds(30)},
      {"allow_write_sql", true},
      {"token_ttl", std::chrono::hours(24)},
  };
}

}  // namespace

// Text keeps three fractional digits, so 123456789 ns shows as .123, while JSON below keeps all
// nine. The message is quoted for its space, not for its Chinese characters.
TEST(LogFormat, TextLine) {
  EXPECT_EQ(log::format_record(log::Format::Text, kTime, log::Level::Info, "lumio 启动", startup_attrs(), nullptr),
            "time=2026-10-29T20:58:48.123+08:00 level=INFO msg=\"lumio 启动\" version=20261029-205848 "
            "config=\"/srv/lumio dir/main.toml\" max_rows=5000 query_timeout=30s allow_write_sql=true "
            "token_ttl=24h0m0s\n");
}

TEST(LogFormat, JsonLine) {
  EXPECT_EQ(log::format_record(log::Format::Json, kTime, log::Level::Info, "lumio 启动", startup_attrs(), nullptr),
            "{\"time\":\"2026-10-29T20:58:48.123456789+08:00\",\"level\":\"INFO\",\"msg\":\"lumio 启动\","
            "\"version\":\"20261029-205848\",\"config\":\"/srv/lumio dir/main.toml\",\"max_rows\":5000,"
            "\"query_timeout\":30000000000,\"allow_write_sql\":true,\"token_ttl\":86400000000000}\n");
}

TEST(LogFormat, LevelNamesAndUtcOffset) {
  // A zero offset must print as Z rather than +00:00, and a zero fraction still prints its three
  // digits.
  const fmtx::Timestamp utc{0, 0, 0};
  struct Case {
    log::Level level;
    const char* want;
  } cases[] = {
      {log::Level::Debug, "time=1970-01-01T00:00:00.000Z level=DEBUG msg=m\n"},
      {log::Level::Info, "time=1970-01-01T00:00:00.000Z level=INFO msg=m\n"},
      {log::Level::Warn, "time=1970-01-01T00:00:00.000Z level=WARN msg=m\n"},
      {log::Level::Error, "time=1970-01-01T00:00:00.000Z level=ERROR msg=m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::format_record(log::Format::Text, utc, c.level, "m", {}, nullptr), c.want);
}

// Quotes appear for an empty value, a space, an equals sign, a double quote, a line break or a
// byte that is not valid UTF-8. A backslash alone does not trigger them, so C:\dir stays bare.
TEST(LogFormat, TextQuotingTable) {
  struct Case {
    log::Value value;
    const char* want;
  } cases[] = {
      {std::string("plain"), "k=plain"},
      {std::string(""), "k=\"\""},
      {std::string("a b"), "k=\"a b\""},
      {std::string("a=b"), "k=\"a=b\""},
      {std::string("say \"hi\""), "k=\"say \\\"hi\\\"\""},
      {std::string("中文"), "k=中文"},
      {std::string("中 文"), "k=\"中 文\""},
      {std::string("line\nbreak"), "k=\"line\\nbreak\""},
      {std::string("\xff"), "k=\"\\xff\""},
      {std::string("C:\\dir"), "k=C:\\dir"},
      {std::int64_t{-3}, "k=-3"},
      {std::uint64_t{18446744073709551615ULL}, "k=18446744073709551615"},
      {2.5, "k=2.5"},
      {1e21, "k=1e+21"},
      {false, "k=false"},
      {std::chrono::nanoseconds(1500000), "k=1.5ms"},
  };
  for (const auto& c : cases) {
    // The attribute starts with an empty string that the next line replaces, so the table's
    // log::Value goes in with its own type.
    std::vector<log::Attr> attrs{log::Attr("k", "")};
    attrs[0].value = c.value;
    std::string line = log::format_record(log::Format::Text, kTime, log::Level::Info, "m", attrs, nullptr);
    // The +1 skips the separating space. Comparing through to the newline also proves that nothing
    // follows the value.
    EXPECT_EQ(line.substr(line.find(" k=") + 1), std::string(c.want) + "\n");
  }
}

// Angle brackets and ampersands stay as they are, control characters become escapes, and an
// invalid byte turns into the escaped replacement character. U+2028 is escaped although JSON would
// allow it raw.
TEST(LogFormat, JsonEscapingTable) {
  struct Case {
    log::Value value;
    const char* want;
  } cases[] = {
      {std::string("a\"b\\c"), "\"a\\\"b\\\\c\""},
      {std::string("<&>"), "\"<&>\""},
      {std::string("tab\t\x01"), "\"tab\\t\\u0001\""},
      {std::string("\xff"), "\"\\ufffd\""},
      {std::string("\u2028"), "\"\\u2028\""},
      {std::string("数据库"), "\"数据库\""},
      {1e-7, "1e-7"},
      {0.5, "0.5"},
      {std::uint64_t{7}, "7"},
  };
  for (const auto& c : cases) {
    std::vector<log::Attr> attrs{log::Attr("k", "")};
    attrs[0].value = c.value;
    std::string line = log::format_record(log::Format::Json, kTime, log::Level::Info, "m", attrs, nullptr);
    // The +4 steps over the four characters of "k": and leaves the value; the added brace and
    // newline check that it is the last member.
    EXPECT_EQ(line.substr(line.find("\"k\":") + 4), std::string(c.want) + "}\n");
  }
}

TEST(LogFormat, SourcePosition) {
  // The expected line number is read from the captured location, so edits that move this test do
  // not break it.
  auto loc = log::SourceLocation::current();
  std::string text = log::format_record(log::Format::Text, kTime, log::Level::Debug, "m", {}, &loc);
  std::string want = " source=tests/unit/log/logger_test.cpp:" + std::to_string(loc.line()) + " msg=m\n";
  EXPECT_TRUE(text.ends_with(want)) << text;
  std::string json = log::format_record(log::Format::Json, kTime, log::Level::Debug, "m", {}, &loc);
  EXPECT_NE(json.find(",\"source\":{\"file\":\"tests/unit/log/logger_test.cpp\",\"line\":" +
                      std::to_string(loc.line()) + "},\"msg\":\"m\"}"),
            std::string::npos)
      << json;
}

// The source position depends on the logger's threshold, not on the record's level: the Info
// record has none at threshold Info but carries one at threshold Debug.
TEST(Logger, LevelFilterAndSourceOnlyAtDebug) {
  {
    MemStream out;
    log::Logger logger(log::Level::Warn, log::Format::Text, out.file());
    logger.info("http", {{"status", 200}});
    logger.debug("hidden");
    logger.warn("登录失败", {{"client", "127.0.0.1"}});
    logger.error("boom");
    std::string got = out.text();
    EXPECT_EQ(got.find("msg=http"), std::string::npos);
    EXPECT_EQ(got.find("hidden"), std::string::npos);
    EXPECT_NE(got.find("level=WARN msg=登录失败 client=127.0.0.1\n"), std::string::npos) << got;
    EXPECT_NE(got.find("level=ERROR msg=boom\n"), std::string::npos);
    EXPECT_EQ(got.find("source="), std::string::npos);
  }
  {
    MemStream out;
    log::Logger logger(log::Level::Info, log::Format::Text, out.file());
    logger.debug("hidden");
    logger.info("shown");
    EXPECT_EQ(out.text().find("hidden"), std::string::npos);
    EXPECT_EQ(out.text().find("source="), std::string::npos);
  }
  {
    MemStream out;
    log::Logger logger(log::Level::Debug, log::Format::Text, out.file());
    logger.debug("d");
    logger.info("i");
    std::string got = out.text();
    EXPECT_NE(got.find("level=DEBUG source=tests/unit/log/logger_test.cpp:"), std::string::npos) << got;
    EXPECT_NE(got.find("level=INFO source=tests/unit/log/logger_test.cpp:"), std::string::npos) << got;
  }
}

TEST(Logger, FileAfterStdoutAndCloseFile) {
  MemStream out;
  // The logger owns the file it is given: hand it a duplicate stream.
  char* buf = nullptr;
  std::size_t size = 0;
  // Plain variables replace MemStream here because its destructor would close a stream that the
  // logger already closes.
  std::FILE* owned = open_memstream(&buf, &size);
  {
    log::Logger logger(log::Level::Info, log::Format::Json, out.file(), owned);
    EXPECT_TRUE(logger.has_file());
    logger.info("one");
    // Brings buf and size up to date before they are compared with the first stream, which text()
    // flushes itself.
    std::fflush(owned);
    EXPECT_EQ(std::string(buf, size), out.text());
    EXPECT_TRUE(logger.close_file());
    EXPECT_FALSE(logger.has_file());
    logger.info("two");  // standard output only now
    EXPECT_NE(out.text().find("\"msg\":\"two\""), std::string::npos);
  }
  // The logger closed the stream, but the buffer stays with the caller and is freed once the
  // logger is gone.
  std::free(buf);
}

TEST(Logger, RecordsNeverInterleave) {
  MemStream out;
  log::Logger logger(log::Level::Info, log::Format::Text, out.file());
  // No character here needs quoting, so each line must end in the payload verbatim. Its length
  // makes a record of over 2000 bytes, which gives unsynchronised writers room to mix.
  const std::string payload(2000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.info("rec", {{"thread", t}, {"payload", payload}});
    });
  // Joined before reading, because text() looks at the buffer without any lock shared with the
  // writers.
  for (auto& th : threads) th.join();
  std::istringstream lines(out.text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("time=")) << line.substr(0, 80);
    ASSERT_TRUE(line.ends_with(" payload=" + payload));
  }
  // 8 threads times 200 records give 1600 lines; a lost or split record would change the count.
  EXPECT_EQ(count, 8 * 200);
}

TEST(LoggerMake, FileSinkAppendsAndFailsClearly) {
  std::string dir = (std::filesystem::temp_directory_path() / "lumio-log-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, so it needs the string's writable data,
  // and dir then holds the real name.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/lumio.log";
  // The second run must append: had it truncated the file, the first line read back would hold n 1
  // instead of n 0.
  for (int run = 0; run < 2; ++run) {
    auto logger = log::make("info", "json", path);
    ASSERT_TRUE(logger) << logger.error().message();
    EXPECT_TRUE((*logger)->has_file());
    (*logger)->info("run", {{"n", run}});
    EXPECT_TRUE((*logger)->close_file());
  }
  std::ifstream in(path);
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_NE(a.find("\"n\":0"), std::string::npos);
  EXPECT_NE(b.find("\"n\":1"), std::string::npos);
  EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u, 0644u);

  // The parent directory does not exist and is not created, so opening fails. Only the message up
  // to the colon is compared, leaving the reason text open.
  std::string bad = dir + "/missing/lumio.log";
  auto failed = log::make("info", "text", bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("打开日志文件 " + bad + " 失败: ")) << failed.error().message();
  std::filesystem::remove_all(dir);

  // An empty path means no file sink, not an error.
  auto console = log::make("warn", "text", "");
  ASSERT_TRUE(console);
  EXPECT_FALSE((*console)->has_file());
  EXPECT_FALSE((*console)->enabled(log::Level::Info));
  EXPECT_TRUE((*console)->enabled(log::Level::Warn));
}

TEST(LoggerMake, LevelTexts) {
  EXPECT_EQ(log::parse_level("debug"), log::Level::Debug);
  EXPECT_EQ(log::parse_level("info"), log::Level::Info);
  EXPECT_EQ(log::parse_level("warn"), log::Level::Warn);
  EXPECT_EQ(log::parse_level("error"), log::Level::Error);
  // An unknown level text falls back to Info instead of being refused.
  EXPECT_EQ(log::parse_level("loud"), log::Level::Info);
}
