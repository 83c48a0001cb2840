// The keyspace analysis against both test Redis instances (RESP3 and the
// RESP2-only one): a keyspace of known shape in logical database 11, under a
// prefix of the test's own, analysed to exact figures; sampling, bad input,
// MEMORY USAGE refused by an ACL, a second analysis of the same server, Stop,
// and a client that goes away.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "integration/api/api_fixture.hpp"
#include "integration/api/event_stream.hpp"
#include "integration/api/running_lumio.hpp"
#include "integration/redis/server.hpp"
#include "redis/client.hpp"

namespace lumio::testing {
namespace {

using namespace std::chrono_literals;
// What keeps the tests apart from other keys is the prefix in the pattern, not an empty database,
// so keys left here by something else do not change the figures.
constexpr int kDb = 11;

// The event stream, written by the stream on one thread and read by the test
// on another.
struct SharedWriter : api::StreamWriter {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;  // guarded by mu
  bool write(std::string_view piece) override {
    std::lock_guard lock(mu);
    text.append(piece);
    // Woken on every piece, since a waiter's text may be completed by any of them.
    cv.notify_all();
    return true;
  }
  // ADD_FAILURE records the failure without returning, which suits a call that arrives on the
  // stream's thread rather than the test's.
  void abort() override { ADD_FAILURE() << "the event stream was cut"; }
  // Waits (bounded) until the stream holds `what`.
  bool wait_for(const std::string& what) {
    std::unique_lock lock(mu);
    // The whole text is searched on every wake-up, so an event that arrived before the wait, or
    // was split over two writes, is still found. After 30 s without it the result is false.
    return cv.wait_for(lock, 30s, [&] { return text.find(what) != std::string::npos; });
  }
};

using redis::testing::TestServer;

// Runs against the RESP3 instance for false and the RESP2 one for true. Two paths lead to the same
// server: `direct_` writes the keys and reads their sizes, while the saved connection `id_` runs
// the analysis over HTTP. Tests compare what the two report.
class RedisAnalysis : public ApiFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool resp2() const { return GetParam(); }

  void SetUp() override {
    ApiFixture::SetUp();
    auto server = redis::testing::test_server();
    ASSERT_TRUE(server);
    server_ = *server;
    auto options = redis::testing::options_for(server_, resp2());
    // Must match the `db` sent by `body()`, or the keys would be written where the analysis does
    // not look.
    options.db = kDb;
    direct_ = std::make_unique<redis::Client>(options);
    prefix_ = unique_name("lumio_an") + ":";
    input_ = server_input("redis", unique_name());
    if (resp2()) input_["port"] = std::atoi(server_.port2.c_str());
    id_ = create(input_);
    ASSERT_GT(id_, 0);
  }
  void TearDown() override {
    // The client is null when SetUp stopped before making it; otherwise the keys are removed even
    // after a failed test, as they live on a shared server.
    if (direct_) {
      redis::testing::delete_prefixed(*direct_, prefix_);
      (void)direct_->close();
    }
    ApiFixture::TearDown();
  }

  static Context bg() { return Context::background(); }
  std::string path(const std::string& rest) const { return "/connections/" + std::to_string(id_) + rest; }
  // A failed ASSERT here leaves this helper but not its caller: the test carries on, already
  // marked as failed, and later counts may be off as a result.
  void run(std::vector<std::string> args) {
    auto r = direct_->command(bg(), args);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::int64_t memory_usage(const std::string& key) {
    // SAMPLES sets how many nested elements Redis measures, which can change the estimate for a
    // collection. The sums are compared exactly with the report, so this number has to agree with
    // the one the analysis uses.
    auto r = direct_->command(bg(), {"MEMORY", "USAGE", key, "SAMPLES", "5"});
    EXPECT_TRUE(r) << key;
    return r ? r->integer() : -1;
  }

  json body(json extra = json::object()) const {
    // A count of 7 spreads the 34 keys over several batches. Fields in `extra` replace those of
    // the same name, so `{"count", 1}` overrides the 7.
    json b{{"db", kDb}, {"pattern", prefix_ + "*"}, {"count", 7}};
    b.update(extra);
    return b;
  }
  std::vector<Event> analyse(const json& b) {
    // `raw()` is given the full path with `/api/v1`, unlike `call()`. It returns once the stream
    // has ended, so this suits analyses that finish by themselves.
    auto res = raw("POST", "/api/v1" + path("/redis/analysis"), b.dump(), token_);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.headers.get("Content-Type"), "text/event-stream; charset=utf-8");
    return parse_events(res.body);
  }
  static json report_of(const std::vector<Event>& events) {
    EXPECT_FALSE(events.empty());
    // `front()` and `back()` are undefined on an empty vector. The null value returned instead is
    // caught by the `is_object()` checks in the callers.
    if (events.empty()) return json();
    EXPECT_EQ(events.front().name, "start");
    EXPECT_EQ(events.back().name, "report") << events.back().data.dump();
    return events.back().data;
  }

  // 34 keys: 20 hashes of 3 fields; 10 strings of 100 bytes, 9 of them
  // expiring within the hour; a list, a set, a sorted set with TTLs of 2 d,
  // 10 d and 5 h; a stream of 4 entries.
  void make_keyspace() {
    for (int i = 1; i <= 20; ++i)
      run({"HSET", fmt::format("{}user:{}", prefix_, i), "a", "1", "b", "2", "c", "3"});
    for (int i = 1; i <= 10; ++i) {
      const std::string key = fmt::format("{}cache:{}", prefix_, i);
      run({"SET", key, std::string(100, 'x')});
      // Leaves `cache:10` without a TTL, so that the cache group has nine expiring keys and one
      // that stays.
      if (i < 10) run({"EXPIRE", key, "600"});
    }
    std::vector<std::string> rpush{"RPUSH", prefix_ + "queue"};
    for (int i = 0; i < 50; ++i) rpush.push_back(std::to_string(i));
    run(rpush);
    // The TTLs sit well inside their buckets, so the seconds a test takes cannot move a key to
    // another one: 2 days falls under 7 days, 10 days is longer, and 5 hours falls under a day.
    run({"EXPIRE", prefix_ + "queue", std::to_string(2 * 86400)});
    run({"SADD", prefix_ + "tags", "a", "b", "c", "d", "e"});
    run({"EXPIRE", prefix_ + "tags", std::to_string(10 * 86400)});
    std::vector<std::string> zadd{"ZADD", prefix_ + "rank"};
    for (int i = 0; i < 7; ++i) {
      // ZADD takes score and member in turn, so the loop adds two arguments for each of the seven
      // members.
      zadd.push_back(std::to_string(i));
      zadd.push_back("m" + std::to_string(i));
    }
    run(zadd);
    run({"EXPIRE", prefix_ + "rank", std::to_string(5 * 3600)});
    for (int i = 0; i < 4; ++i) run({"XADD", prefix_ + "events", "*", "f", std::to_string(i)});
  }

  TestServer server_;
  std::unique_ptr<redis::Client> direct_;
  std::string prefix_;
  json input_;
  std::int64_t id_ = 0;
};

TEST_P(RedisAnalysis, KnownKeyspaceToExactFigures) {
  make_keyspace();
  const std::string P = prefix_;
  // What the server itself says each key uses, by group.
  std::map<std::string, std::int64_t> memory;
  // Sizes are taken before the analysis and the keys are not touched in between, so both sides
  // measure the same values. Grouping by type also serves the prefix checks: all hashes are under
  // `user:` and all strings under `cache:`.
  auto group_memory = [&](const std::string& group, const std::vector<std::string>& keys) {
    for (const auto& k : keys) memory[group] += memory_usage(k);
  };
  std::vector<std::string> users, caches;
  for (int i = 1; i <= 20; ++i) users.push_back(fmt::format("{}user:{}", P, i));
  for (int i = 1; i <= 10; ++i) caches.push_back(fmt::format("{}cache:{}", P, i));
  group_memory("hash", users);
  group_memory("string", caches);
  group_memory("list", {P + "queue"});
  group_memory("set", {P + "tags"});
  group_memory("zset", {P + "rank"});
  group_memory("stream", {P + "events"});
  std::int64_t total = 0;
  for (const auto& [_, m] : memory) total += m;

  const auto events = analyse(body());
  const json r = report_of(events);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(events[0].data["db"], kDb);
  EXPECT_FALSE(events[0].data["run_id"].get<std::string>().empty());
  // Progress comes before the report, the last one complete.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2].name, "progress");
  EXPECT_EQ(events[events.size() - 2].data["fraction"], 1.0);
  EXPECT_EQ(events[events.size() - 2].data["keys_analysed"], 34);

  EXPECT_EQ(r["db"], kDb);
  EXPECT_EQ(r["estimated"], false);
  EXPECT_EQ(r["stopped"], false);
  EXPECT_EQ(r["memory_available"], true);
  EXPECT_EQ(r["keys_scanned"], 34);
  EXPECT_EQ(r["keys_analysed"], 34);
  EXPECT_EQ(r["vanished"], 0);
  // Elements are counted by type: 20 × 3 hash fields, 10 × 100 bytes of string, then 50 list
  // items, 5 set members, 7 sorted set members and 4 stream entries, 1126 together.
  EXPECT_EQ(r["totals"], (json{{"keys", 34}, {"memory", total}, {"elements", 60 + 1000 + 50 + 5 + 7 + 4}}));

  // Keyed by type because the order of the list is not part of the check; fields beyond these
  // three are left out of the comparison.
  std::map<std::string, json> types;
  for (const auto& t : r["types"]) types[t["type"]] = json{{"keys", t["keys"]}, {"memory", t["memory"]}, {"elements", t["elements"]}};
  const std::map<std::string, std::pair<int, int>> want_types = {
      {"hash", {20, 60}}, {"string", {10, 1000}}, {"list", {1, 50}}, {"set", {1, 5}}, {"zset", {1, 7}}, {"stream", {1, 4}}};
  ASSERT_EQ(types.size(), want_types.size());
  // The size check above rules out extra types. A missing one shows up here, as `types[type]` then
  // yields null and differs from the expected object.
  for (const auto& [type, counts] : want_types)
    EXPECT_EQ(types[type], (json{{"keys", counts.first}, {"memory", memory[type]}, {"elements", counts.second}})) << type;

  // Here the order is checked too. The 22 without expiry are the 20 hashes, `cache:10` and the
  // stream; with 9 + 1 + 1 + 1 the buckets add up to all 34 keys.
  const std::vector<std::pair<std::string, int>> want_ttl = {
      {"no_expiry", 22}, {"under_1h", 9}, {"under_1d", 1}, {"under_7d", 1}, {"longer", 1}};
  ASSERT_EQ(r["ttl"].size(), want_ttl.size());
  for (std::size_t i = 0; i < want_ttl.size(); ++i) {
    EXPECT_EQ(r["ttl"][i]["bucket"], want_ttl[i].first);
    EXPECT_EQ(r["ttl"][i]["keys"], want_ttl[i].second) << want_ttl[i].first;
  }
  // Bucket 1 holds `cache:1` to `cache:9`, so its memory is that of all strings less the one that
  // does not expire.
  EXPECT_EQ(r["ttl"][1]["memory"], memory["string"] - memory_usage(P + "cache:10"));

  // Prefixes: level 1 is the test's own prefix; at level 2 the four single
  // keys stay in it.
  std::map<std::pair<int, std::string>, json> prefixes;
  // The level is part of the key because the test's prefix appears twice, at level 1 for all 34
  // keys and at level 2 for those with no deeper prefix.
  for (const auto& p : r["prefixes"]) prefixes[{p["level"].get<int>(), p["prefix"].get<std::string>()}] = p;
  auto group = [&](int level, const std::string& name) { return prefixes[std::pair{level, name}]; };
  ASSERT_EQ(prefixes.size(), 4u) << r["prefixes"].dump();
  EXPECT_EQ(group(1, P)["keys"], 34);
  EXPECT_EQ(group(1, P)["memory"], total);
  EXPECT_EQ(group(2, P + "user:")["keys"], 20);
  EXPECT_EQ(group(2, P + "user:")["memory"], memory["hash"]);
  EXPECT_EQ(group(2, P + "cache:")["keys"], 10);
  EXPECT_EQ(group(2, P + "cache:")["no_ttl_keys"], 1);
  // These are `queue`, `tags`, `rank` and `events`, which have no further delimiter after the
  // prefix.
  EXPECT_EQ(group(2, P)["keys"], 4);

  // Groups where most keys expire but some do not.
  std::set<std::pair<int, std::string>> suspects;
  for (const auto& s : r["cache_suspects"]) suspects.insert({s["level"].get<int>(), s["prefix"].get<std::string>()});
  // In `cache:` 9 of 10 keys expire, and in the level 2 remainder 3 of 4. The level 1 group has 12
  // of 34, less than half, and `user:` has none, so neither is listed.
  EXPECT_EQ(suspects, (std::set<std::pair<int, std::string>>{{2, P + "cache:"}, {2, P}}));

  // The top lists: every key, the biggest first.
  ASSERT_EQ(r["top_memory"].size(), 34u);
  std::int64_t biggest = 0;
  for (const auto& k : r["top_memory"]) biggest = std::max(biggest, k["memory"].get<std::int64_t>());
  // Compares the size and not the key, since several keys may share the largest size.
  EXPECT_EQ(r["top_memory"][0]["memory"], biggest);
  ASSERT_EQ(r["top_elements"].size(), 34u);
  EXPECT_EQ(r["top_elements"][0]["key"], P + "cache:1");  // 100 bytes each: by name
  EXPECT_EQ(r["top_elements"][1]["key"], P + "cache:10");
  // The ten strings fill places 0 to 9 with 100 each, so the list of 50 comes next.
  EXPECT_EQ(r["top_elements"][10]["key"], P + "queue");
  EXPECT_EQ(r["top_elements"][10]["elements"], 50);
  EXPECT_EQ(r["top_elements"][10]["type"], "list");
  // The TTL was 48 hours and has been running since, so whole-number division gives 47: with half
  // a second gone, 172,799,500 / 3,600,000 is 47.99.
  EXPECT_EQ(r["top_elements"][10]["ttl_ms"].get<std::int64_t>() / 3'600'000, 47);
  // Nine strings plus the list, the set and the sorted set, soonest first: the 600 s strings lead
  // and the 10-day set closes the list.
  ASSERT_EQ(r["expiring_soon"].size(), 12u);
  EXPECT_EQ(r["expiring_soon"][0]["type"], "string");
  EXPECT_EQ(r["expiring_soon"][11]["key"], P + "tags");
}

TEST_P(RedisAnalysis, SampledAnalysisIsExtrapolatedAndLabelled) {
  make_keyspace();
  // COUNT 1 walks the table bucket by bucket; every third batch is analysed.
  const json r = report_of(analyse(body({{"count", 1}, {"sample", 3}})));
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["estimated"], true);
  EXPECT_EQ(r["keys_scanned"], 34);
  // Strictly fewer, because skipped batches are scanned but not analysed. The exact number depends
  // on how the keys fall into buckets, so it is not fixed here.
  EXPECT_LT(r["keys_sampled"].get<int>(), 34);
  EXPECT_EQ(r["keys_analysed"], r["keys_sampled"]);
  // Every analysed key is scaled by scanned / sampled: the key count comes
  // out whole.
  EXPECT_EQ(r["totals"]["keys"], 34);
}

TEST_P(RedisAnalysis, EmptyAndUnmatchedKeyspaces) {
  const json r = report_of(analyse(body({{"pattern", prefix_ + "nothing*"}})));
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["keys_scanned"], 0);
  EXPECT_EQ(r["estimated"], false);
  EXPECT_EQ(r["totals"], (json{{"keys", 0}, {"memory", 0}, {"elements", 0}}));
  EXPECT_TRUE(r["prefixes"].empty());
  EXPECT_TRUE(r["top_memory"].empty());
  // The buckets are listed even when no key falls into them, so a reader can rely on five entries.
  EXPECT_EQ(r["ttl"].size(), 5u);
}

TEST_P(RedisAnalysis, BadInputIsRefusedBeforeTheStream) {
  // Every case overrides one field of an otherwise valid body, so the message can only concern
  // that field.
  const std::pair<json, std::string> cases[] = {
      {{{"delimiter", ""}}, "delimiter 应为一个字符"},
      {{{"delimiter", "::"}}, "delimiter 应为一个字符"},
      {{{"sample", 0}}, "sample 应为 1 到 1000 之间的整数"},
      {{{"sample", 5000}}, "sample 应为 1 到 1000 之间的整数"},
      {{{"count", 0}}, "count 应为 1 到 10000 之间的整数"},
      {{{"depth", 9}}, "depth 应为 1 到 5 之间的整数"},
      {{{"db", -1}}, "db 参数无效，应为 0 到 2147483647 之间的十进制整数"},
      {{{"batches_per_second", "fast"}}, "batches_per_second 应为 0 到 10000 之间的数（0 为不限）"},
  };
  for (const auto& [extra, message] : cases) {
    // Sent with `call()`, which reads an ordinary JSON answer: the refusal has to arrive as a 400
    // status, which is no longer possible once an event stream has begun.
    auto a = call("POST", path("/redis/analysis"), body(extra));
    EXPECT_EQ(a.status, 400) << extra.dump();
    EXPECT_EQ(a.message(), message) << extra.dump();
  }
}

TEST_P(RedisAnalysis, RefusedMemoryUsageGivesAWarningAndNoSizes) {
  make_keyspace();
  const std::string user = unique_name("lumio_an_nomem");
  const std::string password = unique_name("pw");
  // ACL rules apply from left to right, so `-memory` must follow `+@all` or it would be granted
  // again. The user keeps every other command, which leaves MEMORY as the sole thing refused.
  run({"ACL", "SETUSER", user, "on", ">" + password, "~*", "+@all", "-memory"});
  json input = input_;
  input["name"] = unique_name();
  input["username"] = user;
  input["password"] = password;
  const std::int64_t restricted = create(input);
  ASSERT_GT(restricted, 0);
  // `analyse()` is tied to `id_`, so the restricted connection needs its own request.
  auto res = raw("POST", "/api/v1/connections/" + std::to_string(restricted) + "/redis/analysis", body().dump(), token_);
  // Removed as soon as the answer is in, before assertions that could end the test and leave the
  // user on the shared server.
  run({"ACL", "DELUSER", user});
  const auto events = parse_events(res.body);
  const json r = report_of(events);
  ASSERT_TRUE(r.is_object());
  const auto warning = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.name == "warning"; });
  // Must stop the test, as the next line dereferences the iterator.
  ASSERT_NE(warning, events.end());
  EXPECT_TRUE(warning->data["message"].get<std::string>().starts_with("MEMORY USAGE 不可用（NOPERM"))
      << warning->data.dump();
  EXPECT_EQ(r["memory_available"], false);
  // Only the sizes are lost: keys and elements match the unrestricted run, with memory at 0
  // instead of a partial sum.
  EXPECT_EQ(r["totals"], (json{{"keys", 34}, {"memory", 0}, {"elements", 1126}}));
  EXPECT_TRUE(r["top_memory"].empty());
  EXPECT_EQ(r["top_elements"].size(), 34u);
}

TEST_P(RedisAnalysis, OneAnalysisPerServerAndStopGivesThePartialReport) {
  make_keyspace();
  // A slow pace: a pause of a minute after the first batch.
  api::Request req = make_request("POST", "/api/v1" + path("/redis/analysis"),
                                  body({{"count", 1}, {"pause_ms", 60000}}).dump(),
                                  {{"Authorization", "Bearer " + token_}});
  // Calling the router directly hands back the stream as a function that has not run yet. The test
  // can then drive it on a second thread and send other requests meanwhile.
  api::Response res = router_->handle(req, Context::background());
  ASSERT_TRUE(res.stream) << res.body;
  SharedWriter out;
  std::thread runner([&] { res.stream(out); });
  // Seeing progress means the walk has begun and holds the server, so the second request below
  // cannot get in first.
  ASSERT_TRUE(out.wait_for("event: progress"));
  std::string run_id;
  {
    std::lock_guard lock(out.mu);
    // The first event ends at the first blank line; the + 2 keeps that terminator for the parser.
    // The lock is needed because the runner may still be appending.
    run_id = parse_events(out.text.substr(0, out.text.find("\n\n") + 2))[0].data["run_id"];
  }

  // The same server, another logical database: refused while the first runs.
  auto second = call("POST", path("/redis/analysis"), json{{"db", kDb + 1}});
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.message(), "这台 Redis 服务器上已有一个键空间分析在进行，请等它结束或停止后再试");

  auto stop = call("POST", path("/redis/analysis/stop"), json{{"run_id", run_id}});
  EXPECT_EQ(stop.status, 200) << stop.body.dump();
  // The wait gives up after 30 s while the pause lasts 60 s, so a stop that took effect only after
  // the pause would fail here.
  ASSERT_TRUE(out.wait_for("event: report"));
  // After the join no other thread writes, so `out.text` can be read below without the lock.
  runner.join();
  const json r = report_of(parse_events(out.text));
  EXPECT_EQ(r["stopped"], true);
  EXPECT_LT(r["keys_scanned"].get<int>(), 34);

  // Once stopped, the place is free again and the run id is gone.
  auto again = call("POST", path("/redis/analysis/stop"), json{{"run_id", run_id}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.message(), "分析 " + run_id + " 不存在或已结束");
  // A full run of 34 keys shows both that the place was freed and that the stopped analysis left
  // the keys as they were.
  EXPECT_EQ(report_of(analyse(body()))["keys_scanned"], 34);
}

INSTANTIATE_TEST_SUITE_P(Protocols, RedisAnalysis, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RESP2" : "RESP3"; });

// A client that closes its socket while the walk pauses between batches: the
// walk ends at once, so the server's analysis place is free again within
// seconds (a second analysis is accepted).
TEST(RedisAnalysisDisconnect, TheWalkEndsWhenTheClientLeaves) {
  auto server = redis::testing::test_server();
  ASSERT_TRUE(server);
  auto options = redis::testing::options_for(*server, false);
  options.db = kDb;
  redis::Client direct(options);
  const std::string prefix = unique_name("lumio_an_gone") + ":";
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(direct.command(Context::background(), {"SET", prefix + std::to_string(i), "v"}));

  // Starts Lumio as a process of its own, because a client that leaves can only be shown with a
  // real socket.
  auto lumio = start_lumio("lumio-analysis");
  ASSERT_FALSE(lumio.token.empty());
  // The first connection saved in this new instance; the paths below count on it having id 1.
  ASSERT_EQ(http(lumio.port, "POST", "/api/v1/connections", server_input("redis", "conn").dump(), lumio.token).status, 201);
  const std::string body = json{{"db", kDb}, {"pattern", prefix + "*"}, {"count", 1}, {"pause_ms", 60000}}.dump();

  const int fd = post_on_socket(lumio.port, "/api/v1/connections/1/redis/analysis", lumio.token, "application/json", body);
  ASSERT_GE(fd, 0);
  std::string seen;
  ASSERT_TRUE(read_until(fd, "event: progress", seen)) << seen;
  // Busy while the walk pauses.
  const std::string probe = json{{"db", kDb}, {"pattern", prefix + "*"}}.dump();
  EXPECT_EQ(http(lumio.port, "POST", "/api/v1/connections/1/redis/analysis", probe, lumio.token).status, 400);
  ::close(fd);

  bool free_again = false;
  // Up to 50 tries, 100 ms apart, make about 5 s. The pause lasts 60 s, so a place freed within
  // that time comes from the disconnect and not from the walk finishing.
  for (int i = 0; i < 50 && !free_again; ++i) {
    std::this_thread::sleep_for(100ms);
    free_again = http(lumio.port, "POST", "/api/v1/connections/1/redis/analysis", probe, lumio.token).status == 200;
  }
  EXPECT_TRUE(free_again) << "the walk still holds the server 5 s after the client left";

  // The check above is an EXPECT, so the keys are deleted and the process is stopped even if it
  // failed.
  std::vector<std::string> del{"DEL"};
  for (int i = 0; i < 20; ++i) del.push_back(prefix + std::to_string(i));
  (void)direct.command(Context::background(), del);
  (void)direct.close();
  lumio.child->signal(SIGTERM);
  // Exit code 0 within 15 s shows that the abandoned analysis does not hold up an orderly shutdown
  // either. The directory is removed only afterwards, when the process no longer uses it.
  EXPECT_EQ(lumio.child->wait(15s), 0) << lumio.child->err();
  std::error_code ec;
  std::filesystem::remove_all(lumio.root, ec);
}

}  // namespace
}  // namespace lumio::testing
