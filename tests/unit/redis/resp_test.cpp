/*
 * Tests the incremental RESP reply parser, the command writer and a small log formatter. One table
 * of transcripts pairs wire bytes with the expected value and feeds three tests: each reply alone,
 * the joined stream cut at every position, and the stream fed byte by byte. The parser is driven
 * by feed() followed by next(), which gives a value, an empty optional when more bytes are needed,
 * or an error. Malformed input is checked to fail for its own reason and to leave the parser
 * failed for good.
 */
#include "redis/resp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "redis/log.hpp"

using namespace lumio;
using namespace lumio::redis;

namespace lumio::redis {
// GoogleTest finds this printer by argument-dependent lookup, so it has to live in the namespace
// of Value. Failed comparisons then show described values instead of raw bytes.
void PrintTo(const Value& v, std::ostream* os) { *os << describe(v); }
}  // namespace lumio::redis

namespace {

Value T(std::string s) { return Value::text(std::move(s)); }
// Used for replies that arrive as + lines; T above is for $ payloads, and the form records the
// difference.
Value S(std::string s) { return Value::text(std::move(s), TextForm::Simple); }
Value I(std::int64_t i) { return Value::integer(i); }
// Sets and pushes share the list layout with arrays and differ only in the kind passed here.
Value L(std::vector<Value> items, Kind k = Kind::Array) { return Value::list(k, std::move(items)); }

struct Transcript {
  std::string bytes;
  Value want;
};

// Every reply form, including the awkward ones: CRLF inside a bulk payload,
// error replies as elements, non-text map keys, attributes at the top level
// and inside an aggregate.
std::vector<Transcript> transcripts() {
  const double inf = std::numeric_limits<double>::infinity();
  // Announced lengths count payload bytes: in the $5 case CR and LF are two of the five, and =15
  // covers "txt:" plus eleven characters. A map's count is in pairs, so %2 is followed by four
  // values. Attributes (|) are read and dropped, leaving only the reply they precede.
  return {
      {"+OK\r\n", S("OK")},
      {"-ERR unknown command 'FOO'\r\n", Value::error("ERR unknown command 'FOO'")},
      {":-42\r\n", I(-42)},
      {":+7\r\n", I(7)},
      {":9223372036854775807\r\n", I(std::numeric_limits<std::int64_t>::max())},
      {"$5\r\nhe\r\no\r\n", T("he\r\no")},
      {"$0\r\n\r\n", T("")},
      {"$-1\r\n", Value()},
      {"*-1\r\n", Value()},
      {"_\r\n", Value()},
      {",3.25\r\n", Value::number(3.25)},
      {",1e3\r\n", Value::number(1000)},
      {",inf\r\n", Value::number(inf)},
      {",-inf\r\n", Value::number(-inf)},
      {",nan\r\n", Value::number(std::nan(""))},
      {"#t\r\n", Value::boolean(true)},
      {"#f\r\n", Value::boolean(false)},
      {"(-3492890328409238509324850943850943825024385\r\n",
       Value::big_number("-3492890328409238509324850943850943825024385")},
      {"=15\r\ntxt:Some string\r\n", Value::verbatim("txt", "Some string")},
      {"!21\r\nSYNTAX invalid syntax\r\n", Value::error("SYNTAX invalid syntax")},
      {"*3\r\n:1\r\n$1\r\na\r\n-WRONGTYPE Operation\r\n", L({I(1), T("a"), Value::error("WRONGTYPE Operation")})},
      {"~2\r\n+a\r\n+b\r\n", L({S("a"), S("b")}, Kind::Set)},
      {">3\r\n$7\r\nmessage\r\n$4\r\nchan\r\n$2\r\nhi\r\n", L({T("message"), T("chan"), T("hi")}, Kind::Push)},
      {"%2\r\n+first\r\n:1\r\n:2\r\n#t\r\n", Value::map({{S("first"), I(1)}, {I(2), Value::boolean(true)}})},
      {"|1\r\n+key-popularity\r\n%1\r\n$1\r\na\r\n,0.1923\r\n*2\r\n:2039123\r\n:9543892\r\n",
       L({I(2039123), I(9543892)})},
      {"*2\r\n|1\r\n+ttl\r\n:3600\r\n$1\r\nk\r\n_\r\n", L({T("k"), Value()})},
      {"*3\r\n*0\r\n%0\r\n*1\r\n~1\r\n*-1\r\n", L({L({}), Value::map({}), L({L({Value()}, Kind::Set)})})},
  };
}

// Each transcript is one complete reply, so joining them gives a valid stream whose values come in
// the order wanted() lists.
std::string whole_stream() {
  std::string all;
  for (const auto& t : transcripts()) all += t.bytes;
  return all;
}

// Reads until the parser asks for more bytes. An error is recorded as a test failure and ends the
// loop, which would otherwise spin, since a failed parser keeps returning its error.
std::vector<Value> drain(Parser& p) {
  std::vector<Value> out;
  for (;;) {
    auto r = p.next();
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return out;
    }
    if (!*r) return out;
    // The first star opens the Result, the second the optional inside it.
    out.push_back(std::move(**r));
  }
}

std::vector<Value> wanted() {
  std::vector<Value> want;
  for (const auto& t : transcripts()) want.push_back(t.want);
  return want;
}

TEST(RespParser, EachTranscriptAlone) {
  for (const auto& t : transcripts()) {
    Parser p;
    p.feed(t.bytes);
    auto got = drain(p);
    ASSERT_EQ(got.size(), 1u) << t.bytes;
    // One transcript is NaN, so this also relies on Value's equality treating two NaNs as equal.
    EXPECT_EQ(got[0], t.want) << t.bytes;
    EXPECT_TRUE(p.idle()) << t.bytes;
  }
}

// The whole conversation cut in two at every byte: no reply may appear
// early, be lost or change, wherever a read boundary falls.
TEST(RespParser, StreamSplitAtEveryByte) {
  const std::string all = whole_stream();
  const auto want = wanted();
  // The bound includes the full length, so the first and last rounds feed an empty half.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    Parser p;
    p.feed(std::string_view(all).substr(0, cut));
    auto got = drain(p);
    p.feed(std::string_view(all).substr(cut));
    auto rest = drain(p);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got, want) << "cut at byte " << cut;
    EXPECT_TRUE(p.idle());
  }
}

TEST(RespParser, StreamFedOneByteAtATime) {
  const std::string all = whole_stream();
  Parser p;
  std::vector<Value> got;
  for (char c : all) {
    // The view points at the loop variable, whose value changes with the next byte, so the parser
    // has to keep its own copy of what it is fed.
    p.feed(std::string_view(&c, 1));
    auto some = drain(p);
    got.insert(got.end(), some.begin(), some.end());
  }
  EXPECT_EQ(got, wanted());
  EXPECT_TRUE(p.idle());
}

// Each input stops inside a reply, which must give "nothing yet" rather than an error. The last
// one holds a complete attribute but not the reply it belongs to. Not being idle shows that the
// parser still holds a partial reply.
TEST(RespParser, IncompleteInputWaitsForMore) {
  for (std::string partial : {"$5\r\nhel", "*2\r\n:1\r\n", "+OK\r", "%1\r\n+k\r\n", "|1\r\n+a\r\n+b\r\n"}) {
    Parser p;
    p.feed(partial);
    auto r = p.next();
    ASSERT_TRUE(r.has_value()) << partial;
    EXPECT_FALSE(r->has_value()) << partial;
    EXPECT_FALSE(p.idle()) << partial;
  }
}

struct Malformed {
  const char* name;
  std::string bytes;
  Limits limits;
  const char* want;  // part of the message, so each case fails for its own reason
};

// Limits low enough for short inputs to cross them: 17 characters exceed the line limit, and five
// nested arrays exceed the depth. A map of 6 entries is refused under an aggregate limit of 10
// because its keys and values add up to 12.
Limits small() {
  Limits l;
  l.max_bulk = 10;
  l.max_line = 16;
  l.max_aggregate = 10;
  l.max_depth = 4;
  l.max_reply_bytes = 4096;
  return l;
}

TEST(RespParser, MalformedInputIsAProtocolErrorAndSticks) {
  const Limits def;
  // Over-long lines, bulks and aggregates are refused as soon as the length is known, even before
  // their data or line end arrives, so the buffer need not grow first.
  const std::vector<Malformed> cases = {
      {"unknown type byte", "?x\r\n", def, "unknown reply type"},
      {"empty line", "\r\n", def, "empty line"},
      {"non-numeric length", "$abc\r\n", def, "bad length"},
      {"negative bulk length", "$-2\r\n", def, "bad length"},
      {"signed length", "$+3\r\nabc\r\n", def, "bad length"},
      {"negative aggregate length", "*-5\r\n", def, "bad length"},
      {"null map", "%-1\r\n", def, "bad length"},
      {"streamed aggregate", "*?\r\n", def, "bad length"},
      {"empty length", "*\r\n", def, "bad length"},
      {"length overflow", "$99999999999999999999999\r\n", def, "bad length"},
      {"bulk over the limit", "$11\r\n", small(), "exceeds the limit"},
      {"aggregate over the limit", "*11\r\n", small(), "exceeds the limit"},
      {"map over the limit", "%6\r\n", small(), "map of 6 entries"},
      {"nested too deep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n", small(), "nested too deep"},
      {"line over the limit without CRLF", "+" + std::string(40, 'x'), small(), "line too long"},
      {"line over the limit", "-" + std::string(17, 'x') + "\r\n", small(), "line too long"},
      {"reply over the byte budget", "*10\r\n" + std::string(":1\r\n") + ":2\r\n:3\r\n:4\r\n",
       [] {
         Limits l = small();
         // The budget leaves room for three values. The reply announces ten and delivers four, so
         // the refusal has to come before it is complete. Using sizeof keeps the case independent
         // of the value's layout.
         l.max_reply_bytes = 3 * sizeof(Value);
         return l;
       }(),
       "reply too large"},
      {"bad integer", ":12a\r\n", def, "bad integer"},
      {"empty integer", ":\r\n", def, "bad integer"},
      {"integer overflow", ":9223372036854775808\r\n", def, "bad integer"},
      {"bad double", ",1.2.3\r\n", def, "bad double"},
      {"empty double", ",\r\n", def, "bad double"},
      {"word for a double", ",abc\r\n", def, "bad double"},
      {"double out of range", ",1e999\r\n", def, "bad double"},
      {"bad boolean", "#x\r\n", def, "bad boolean"},
      {"bad null", "_x\r\n", def, "bad null"},
      {"bad big number", "(12a\r\n", def, "bad big number"},
      {"payload longer than announced", "$3\r\nabcd\r\n", def, "not followed by CRLF"},
      {"payload without CRLF", "$3\r\nabc\n\r\n", def, "not followed by CRLF"},
      {"bare line feed inside a line", "+OK\n+PONG\r\n", def, "stray line break"},
      {"verbatim without format", "=3\r\ntxt\r\n", def, "malformed verbatim"},
      {"verbatim format without colon", "=6\r\ntxtabc\r\n", def, "malformed verbatim"},
  };
  for (const auto& c : cases) {
    Parser p(c.limits);
    p.feed(c.bytes);
    // Starts as a success holding nothing, so that the first loop's condition lets it run.
    Result<std::optional<Value>> r = std::optional<Value>();
    // Some cases need a few complete values before the bad byte.
    for (int i = 0; i < 8 && r && !*r; ++i) r = p.next();
    // Steps past complete values until the error shows. The bound of eight keeps a parser that
    // fails to refuse the input from hanging the test.
    for (int i = 0; i < 8 && r && *r; ++i) r = p.next();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
    // The framing is lost: later bytes must not revive the parser.
    p.feed("+OK\r\n");
    auto again = p.next();
    ASSERT_FALSE(again.has_value()) << c.name;
    // Even after being offered a well-formed reply, a failed parser does not count as idle.
    EXPECT_FALSE(p.idle()) << c.name;
  }
}

// The leading minus is framing and is removed; the code word stays part of the text.
TEST(RespParser, ErrorLineKeepsItsText) {
  Parser p;
  p.feed("-WRONGPASS invalid username-password pair or user is disabled.\r\n");
  auto r = p.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->kind(), Kind::Error);
  EXPECT_EQ((*r)->str(), "WRONGPASS invalid username-password pair or user is disabled.");
}

TEST(RespWriter, CommandIsAnArrayOfBulkStrings) {
  std::string out;
  // The explicit length keeps the NUL and the byte after it, which a plain C string would cut off.
  // Spaces, line breaks and empty arguments need no quoting, since each argument carries its
  // length.
  std::vector<std::string> args{"SET", "k y", std::string("a\r\n\0b", 5), ""};
  append_command(out, args);
  // The length is spelled out for the same NUL: 4 bytes of header, then 9, 9, 11 and 6 for the
  // arguments, 39 in total.
  EXPECT_EQ(out, std::string("*4\r\n$3\r\nSET\r\n$3\r\nk y\r\n$5\r\na\r\n\0b\r\n$0\r\n\r\n", 39));
  // What we write, the reader reads back unchanged.
  Parser p;
  p.feed(out);
  auto r = p.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, L({T("SET"), T("k y"), T(args[2]), T("")}));
}

TEST(RedisLog, FormatFillsPlaceholdersInOrder) {
  std::vector<std::string> args{"127.0.0.1:6379", "eof"};
  EXPECT_EQ(format_log_line("redis: %s: closing: %s (100%%)", args), "redis: 127.0.0.1:6379: closing: eof (100%)");
  // When the arguments run out, the remaining placeholder stays in the line as text.
  EXPECT_EQ(format_log_line("a %s b %s c %s", args), "a 127.0.0.1:6379 b eof c %s");
}

}  // namespace
