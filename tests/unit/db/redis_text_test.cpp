// The readings of INFO keyspace and CONFIG GET, and the text forms of reply
// values that the browser and the console show.
#include <gtest/gtest.h>

#include "db/redis_service.hpp"
#include "redis/value.hpp"

namespace lumio::db {
namespace {

using redis::Kind;
using redis::MapEntry;
using redis::Value;

Value t(std::string s) { return Value::text(std::move(s)); }
Value list(std::vector<Value> items) { return Value::list(Kind::Array, std::move(items)); }

TEST(ParseKeyspace, ReadsKeyCountsPerIndex) {
  struct Case {
    std::string info;
    std::map<int, std::int64_t> want;
  };
  const Case cases[] = {
      {"# Keyspace\r\ndb0:keys=5,expires=1,avg_ttl=0\r\ndb2:keys=7,expires=0,avg_ttl=0\r\n", {{0, 5}, {2, 7}}},
      {"", {}},
      // "db:" has no index; a non-numeric index is skipped.
      {"db:keys=1\ndbx:keys=2\ndb1:keys=3", {{1, 3}}},
      // No keys= part still records the database; a later keys= part wins.
      {"db3:expires=1\ndb4:keys=1,keys=9", {{3, 0}, {4, 9}}},
      // Spaces around the index and around a part are trimmed; an unparsable
      // count leaves 0.
      {"db 6 : keys= 12 ,expires=0\ndb7:keys=abc", {{6, 12}, {7, 0}}},
      // A later line for the same index replaces the earlier one.
      {"db8:keys=1\ndb8:keys=2", {{8, 2}}},
      {"  db9:keys=4  \n# other\nused_memory:100", {{9, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_keyspace(c.info), c.want) << c.info;
}

TEST(ParseConfigGetInt, ReadsFlatListsAndMaps) {
  struct Case {
    const char* name;
    Value reply;
    std::int64_t want;
  };
  const Case cases[] = {
      {"flat list", list({t("databases"), t("32")}), 32},
      {"flat list, other names first", list({t("maxmemory"), t("0"), t("databases"), t("32")}), 32},
      {"flat list, bad value skipped", list({t("databases"), t("x"), t("databases"), t("8")}), 8},
      {"flat list, name without value", list({t("databases")}), 16},
      {"flat list, name absent", list({t("maxmemory"), t("0")}), 16},
      {"map of texts", Value::map({MapEntry{t("databases"), t("32")}}), 32},
      {"map with integer value", Value::map({MapEntry{t("databases"), Value::integer(64)}}), 64},
      {"map, bad value", Value::map({MapEntry{t("databases"), t("many")}}), 16},
      {"map, name absent", Value::map({MapEntry{t("maxmemory"), t("0")}}), 16},
      {"null", Value::null(), 16},
      {"text", t("32"), 16},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_config_get_int(c.reply, "databases", 16), c.want) << c.name;
}

TEST(DefaultText, RendersEveryKind) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {Value::null(), "<nil>"},
      {t("abc"), "abc"},
      {Value::integer(-42), "-42"},
      {Value::big_number("-1234567890123456789012"), "-1234567890123456789012"},
      {Value::number(3.5), "3.5"},
      {Value::number(100000), "100000"},
      {Value::number(1e6), "1e+06"},
      {Value::number(123456789), "1.23456789e+08"},
      {Value::number(0.00001), "1e-05"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {list({t("a"), t("b"), Value::integer(3)}), "[a b 3]"},
      {list({Value::null(), Value::error("ERR x"), list({t("n")})}), "[<nil> ERR x [n]]"},
      {Value::list(Kind::Set, {}), "[]"},
      {Value::map({MapEntry{t("b"), t("x")}, MapEntry{t("a"), Value::integer(1)}}), "map[a:1 b:x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_text(c.v), c.want) << redis::describe(c.v);
}

TEST(AsString, EmptyForNullElseTextForm) {
  EXPECT_EQ(as_string(Value::null()), "");
  EXPECT_EQ(as_string(t("m")), "m");
  EXPECT_EQ(as_string(Value::integer(7)), "7");
  EXPECT_EQ(as_string(Value::number(2.5)), "2.5");
  EXPECT_EQ(as_string(list({t("a")})), "[a]");
}

TEST(FormatRedisReply, ConsoleCells) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {Value::null(), "(nil)"},
      {t("OK"), "OK"},
      {t(""), ""},
      {Value::integer(12), "12"},
      {Value::number(1.5), "1.5"},
      {Value::boolean(true), "true"},
      {Value::big_number("99999999999999999999"), "99999999999999999999"},
      {list({t("a"), t("b")}), "[a b]"},
      {Value::error("WRONGTYPE x"), "WRONGTYPE x"},
      {Value::map({MapEntry{t("size"), t("big")}, MapEntry{t("colour"), t("red")}}), "{colour: red, size: big}"},
      {Value::map({}), "(empty)"},
      // Values of a map go through the console form, keys through as_string.
      {Value::map({MapEntry{Value::integer(2), Value::null()}, MapEntry{Value::integer(10), list({t("x")})}}),
       "{10: [x], 2: (nil)}"},
      {Value::map({MapEntry{t("m"), Value::map({MapEntry{t("k"), Value::integer(1)}})}}), "{m: {k: 1}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_redis_reply(c.v), c.want) << redis::describe(c.v);
}

TEST(ValidateCollection, NamesWhatIsMissing) {
  RedisWrite empty;
  struct Case {
    std::string type;
    std::string want;
  };
  const Case cases[] = {
      {"set", "set 至少需要一个元素"},
      {"list", "list 至少需要一个元素"},
      {"hash", "hash 至少需要一个 field/value"},
      {"zset", "zset 至少需要一个 member/score"},
      {"stream", "暂不支持写入类型 stream 的 key"},
      {"json", "暂不支持写入类型 json 的 key"},
  };
  for (const auto& c : cases) {
    auto st = validate_collection(c.type, empty);
    ASSERT_FALSE(st) << c.type;
    EXPECT_EQ(st.error().message(), c.want);
  }
  RedisWrite full;
  full.items = {""};
  full.fields = {{"f", ""}};
  full.members = {{"m", -1}};
  for (const char* type : {"set", "list", "hash", "zset"}) EXPECT_TRUE(validate_collection(type, full)) << type;
}

TEST(WrapRedisError, KeepsTheCauseAndNamesTimeouts) {
  Error server(ErrorKind::Server, "WRONGTYPE Operation against a key holding the wrong kind of value");
  Error wrapped = wrap_redis_error(server);
  EXPECT_EQ(wrapped.kind(), ErrorKind::Redis);
  EXPECT_EQ(wrapped.message(), server.message());
  EXPECT_TRUE(wrapped.is(ErrorKind::Server));

  for (ErrorKind kind : {ErrorKind::DeadlineExceeded, ErrorKind::Cancelled}) {
    Error e = wrap_redis_error(Error::wrap("read", Error(kind, "context deadline exceeded")));
    EXPECT_EQ(e.kind(), ErrorKind::Redis);
    EXPECT_EQ(e.message(), "执行超时或已取消");
  }
  EXPECT_TRUE(wrap_redis_error(Status{}));
}

}  // namespace
}  // namespace lumio::db
