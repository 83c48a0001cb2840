#include <gtest/gtest.h>

#include "db/export_redis.hpp"

namespace lumio::db {
namespace {

using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

RedisValue value(std::string key, std::string type, Json v, std::int64_t ttl = -1, bool truncated = false) {
  return RedisValue{std::move(key), std::move(type), ttl, 0, std::move(v), truncated};
}

TEST(RedisExportCommands, PerType) {
  struct Case {
    const char* name;
    RedisValue v;
    Lines want;
  };
  const Case cases[] = {
      {"string with escapes", value("s", "string", "a\nb\"c\\d\te\r"), {R"(SET "s" "a\nb\"c\\d\te\r")"}},
      {"string not text", value("s", "string", nullptr), {R"(SET "s" "")"}},
      {"hash sorted, with ttl", value("user:1", "hash", Json{{"name", "Ann"}, {"age", "30"}}, 60),
       {R"(HSET "user:1" "age" "30" "name" "Ann")", R"(EXPIRE "user:1" 60)"}},
      {"empty hash", value("h", "hash", Json::object()), {}},
      {"list in order", value("l", "list", Json{"b", "a", "b"}), {R"(RPUSH "l" "b" "a" "b")"}},
      {"empty list", value("l", "list", Json::array()), {}},
      {"set", value("k s", "set", Json{"x"}), {R"(SADD "k s" "x")"}},
      {"zset scores", value("z", "zset", Json{{{"member", "a"}, {"score", 1.0}}, {{"member", "b"}, {"score", 2.5}},
                                              {{"member", "c"}, {"score", 1e6}}}),
       {R"(ZADD "z" 1 "a" 2.5 "b" 1e+06 "c")"}},
      {"stream entries", value("st", "stream", Json{{{"id", "1-0"}, {"values", Json{{"b", "2"}, {"a", "1"}}}},
                                                     {{"id", "2-0"}, {"values", Json{{"f", "v"}}}}}),
       {R"(XADD "st" "1-0" "a" "1" "b" "2")", R"(XADD "st" "2-0" "f" "v")"}},
      {"unsupported type with ttl", value("m", "ReJSON-RL", nullptr, 5),
       {R"(# 暂不支持导出类型 ReJSON-RL 的 key: "m")", R"(EXPIRE "m" 5)"}},
      {"truncated list", value("big", "list", Json{"1"}, -1, true),
       {R"(RPUSH "big" "1")", R"(# 注意: "big" 的内容超出单次读取上限，导出不完整)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(redis_commands_for(c.v), c.want) << c.name;
}

}  // namespace
}  // namespace lumio::db
