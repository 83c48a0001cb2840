// The client against real Redis 7 servers: one that speaks RESP3 and one
// with HELLO renamed away, so every case runs under both protocols.
#include "redis/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "base/random.hpp"
#include "redis/log.hpp"
#include "server.hpp"

using namespace lumio;
using namespace lumio::redis;
using namespace lumio::redis::testing;
using namespace std::chrono_literals;

namespace lumio::redis {
// GoogleTest finds this by argument-dependent lookup, which is why it sits in the namespace of
// Value rather than in the anonymous one below. Without it a failed comparison would print raw
// bytes.
void PrintTo(const Value& v, std::ostream* os) { *os << describe(v); }
}  // namespace lumio::redis

namespace {

Value T(std::string s) { return Value::text(std::move(s)); }

// Six random bytes become eight base64url characters, none of them special in a Redis glob, so
// TearDown can append "*" and match this test's keys literally. If no random bytes are available
// the prefix falls back to a fixed one, which separate runs would then share.
std::string unique_prefix() {
  auto r = rnd::bytes(6);
  return "lumio:redis-test:" + (r ? rnd::base64url(*r) : std::string("x")) + ":";
}

// The field of a CLIENT INFO / CLIENT LIST line, e.g. "db" or "id".
std::string client_field(const std::string& line, const std::string& name) {
  // The leading space lets the first field match like the others and stops "addr" from matching
  // inside "laddr". For "db" in "id=7 db=3\n" the match is at 5, the value starts at 5 + 4 = 9 and
  // ends before the newline, giving "3". With no terminator, substr simply runs to the end of the
  // line.
  const std::string padded = " " + line;
  auto at = padded.find(" " + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return padded.substr(at, padded.find_first_of(" \r\n", at) - at);
}

// Collects the client's log lines while it lives.
class LogCapture {
 public:
  // The hook holds a pointer to this object, so the destructor has to remove it. It sets null
  // instead of restoring an earlier hook, so captures must not be nested.
  LogCapture() {
    set_log_hook([this](std::string_view format, std::span<const std::string> args) {
      std::lock_guard lock(mu_);
      // The arguments arrive as a span that owns nothing, so the line is formatted here and stored
      // as a string of its own.
      lines_.push_back(format_log_line(format, args));
    });
  }
  ~LogCapture() { set_log_hook(nullptr); }
  // Counts matching lines, not occurrences: a line that contains the needle twice adds one. The
  // lock is needed because client threads may log while a test is counting.
  int count(std::string_view needle) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A reply equal to `want`, or a failure that shows the error.
void expect_reply(const Result<Value>& got, const Value& want) {
  // Guards the dereference below. A fatal assertion returns from this helper only; the calling
  // test carries on with its next statement.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
}

// Runs each case against a fresh key prefix and a fresh client. The bool parameter is true for the
// server without HELLO, where the client has to fall back to RESP2.
class RedisClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto s = test_server();
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, with
    // client_ left null.
    if (!s) GTEST_FAIL();
    server_ = *s;
    prefix_ = unique_prefix();
    client_ = std::make_unique<Client>(opts());
  }
  void TearDown() override {
    // Null when SetUp stopped before it had a server; there is nothing to clean up then.
    if (!client_) return;
    auto page = client_->scan(ctx_, 0, prefix_ + "*", 1000);
    while (page && !page->keys.empty()) {
      client_->del(ctx_, page->keys);
      // Checked after the delete, because the page that ends the scan can still carry keys.
      // Scanning again from cursor 0 would start a new pass.
      if (page->cursor == 0) break;
      page = client_->scan(ctx_, page->cursor, prefix_ + "*", 1000);
    }
  }
  bool resp2() const { return GetParam(); }
  Options opts() const { return options_for(server_, resp2()); }
  std::string key(const std::string& name) const { return prefix_ + name; }

  TestServer server_;
  std::string prefix_;
  // One 30 s budget shared by the calls that use it, cleanup included, so a hung server fails the
  // test instead of stalling the run.
  Context ctx_ = Context::background().with_timeout(30s);
  // Built in SetUp rather than in the constructor, since its options depend on the server found
  // there.
  std::unique_ptr<Client> client_;
};

// Names the two instances by protocol: false gives the suffix "Resp3", true gives "Resp2Only".
INSTANTIATE_TEST_SUITE_P(Protocols, RedisClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Resp2Only" : "Resp3"; });

TEST_P(RedisClientTest, ScalarReplies) {
  Client& c = *client_;
  // The value contains the protocol's own line ending, so it comes back intact only if the reply
  // is read by its length and not up to the next CRLF.
  ASSERT_TRUE(c.command(ctx_, {"SET", key("s"), "v\r\n1"}));
  expect_reply(c.command(ctx_, {"GET", key("s")}), T("v\r\n1"));
  // INCRBY treats a missing key as 0, so the first increment by -5 returns -5, which also covers
  // negative integers.
  expect_reply(c.command(ctx_, {"INCRBY", key("n"), "-5"}), Value::integer(-5));

  // Scalars only RESP3 can carry come from a script; RESP2 gets them degraded.
  auto mixed = c.command(ctx_, {"EVAL",
                                "redis.setresp(3); return {1, 'a', redis.error_reply('MYERR boom'), false, "
                                "{double=3.5}, {big_number='123456789012345678901234567890'}, true}",
                                "0"});
  // The script's reply holds an error as its third element, yet the command succeeds: a nested
  // error stays a value in the list, and only a top-level one fails the call.
  ASSERT_TRUE(mixed) << mixed.error().message();
  const Value want3 = Value::list(
      Kind::Array, {Value::integer(1), T("a"), Value::error("MYERR boom"), Value::boolean(false), Value::number(3.5),
                    Value::big_number("123456789012345678901234567890"), Value::boolean(true)});
  // The RESP2 form of the same seven elements: booleans become 0 and 1, while the double and the
  // big number arrive as text.
  const Value want2 =
      Value::list(Kind::Array, {Value::integer(1), T("a"), Value::error("MYERR boom"), Value::integer(0), T("3.5"),
                                T("123456789012345678901234567890"), Value::integer(1)});
  EXPECT_EQ(*mixed, resp2() ? want2 : want3);

  ASSERT_TRUE(c.command(ctx_, {"ZADD", key("z"), "1.5", "a", "+inf", "b"}));
  expect_reply(c.command(ctx_, {"ZSCORE", key("z"), "b"}), resp2() ? T("inf") : Value::number(INFINITY));
}

TEST_P(RedisClientTest, AggregateReplies) {
  Client& c = *client_;
  ASSERT_TRUE(c.command(ctx_, {"SET", key("s"), "v\r\n1"}));

  ASSERT_TRUE(c.command(ctx_, {"SADD", key("set"), "m"}));
  // One member only, so the comparison doesn't depend on the unspecified order of a set.
  expect_reply(c.command(ctx_, {"SMEMBERS", key("set")}), Value::list(resp2() ? Kind::Array : Kind::Set, {T("m")}));

  ASSERT_TRUE(c.command(ctx_, {"HSET", key("h"), "f", "1"}));
  // RESP2 has no map type, so HGETALL arrives as a flat list of alternating fields and values.
  const Value flat = Value::list(Kind::Array, {T("f"), T("1")});
  const Value map = Value::map({MapEntry{T("f"), T("1")}});
  expect_reply(c.command(ctx_, {"HGETALL", key("h")}), resp2() ? flat : map);

  auto info = c.command(ctx_, {"INFO", "server"});
  ASSERT_TRUE(info);
  // RESP3 sends INFO as a verbatim string. The text form records the difference, while str() gives
  // the text in both cases.
  EXPECT_EQ(info->text_form(), resp2() ? TextForm::Bulk : TextForm::Verbatim);
  EXPECT_NE(info->str().find("redis_version:"), std::string::npos);

  // A nil inside an array is an empty Value in its place and doesn't fail the command, unlike the
  // top-level nil in NilAndErrorReplies.
  expect_reply(c.command(ctx_, {"MGET", key("s"), key("missing")}), Value::list(Kind::Array, {T("v\r\n1"), Value()}));
}

TEST_P(RedisClientTest, NilAndErrorReplies) {
  Client& c = *client_;

  auto nil = c.command(ctx_, {"GET", key("missing")});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().kind(), ErrorKind::NilReply);
  EXPECT_EQ(nil.error().message(), "redis: nil");

  auto bad = c.command(ctx_, {"NOSUCHCOMMAND"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Server);
  // rfind with position 0 can match only at the start, so this is a prefix test; the server goes
  // on to quote the command it was sent.
  EXPECT_EQ(bad.error().message().rfind("ERR unknown command", 0), 0u) << bad.error().message();
}

TEST_P(RedisClientTest, SubscribeIsAnsweredWithAPushUnderResp3) {
  Client& c = *client_;

  // Under RESP3 the subscription is confirmed with a push; the connection is
  // then in subscriber mode and must not serve anyone else.
  auto sub = c.command(ctx_, {"SUBSCRIBE", key("chan")});
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->kind(), resp2() ? Kind::Array : Kind::Push);
  // A RESP2 connection in subscriber mode answers PING with an array, so a plain PONG shows that
  // this one ran outside that mode.
  EXPECT_EQ(c.ping(ctx_), "PONG");
}

TEST_P(RedisClientTest, TypedCommands) {
  Client& c = *client_;
  const std::string s = key("str"), l = key("list"), h = key("hash"), z = key("zset"), x = key("stream");
  EXPECT_EQ(c.set(ctx_, s, "值"), "OK");
  EXPECT_EQ(c.get(ctx_, s), "值");
  EXPECT_EQ(c.type(ctx_, s), "string");
  // TTL's special results pass through as durations: -1 s for a key without an expiry and, on the
  // next line, -2 s for a missing key.
  EXPECT_EQ(c.ttl(ctx_, s), std::chrono::seconds(-1));
  EXPECT_EQ(c.ttl(ctx_, key("missing")), std::chrono::seconds(-2));
  EXPECT_EQ(c.expire(ctx_, s, 90), true);
  auto ttl = c.ttl(ctx_, s);
  ASSERT_TRUE(ttl);
  // Well below the 90 s just set, so a slow run has almost ten seconds of slack.
  EXPECT_GT(ttl->count(), 80);
  EXPECT_EQ(c.expire(ctx_, key("missing"), 90), false);

  // The empty string is there to show that a zero-length element is kept and not taken for nil or
  // dropped.
  const std::vector<std::string> items{"a", "b", ""};
  EXPECT_EQ(c.rpush(ctx_, l, items), 3);
  EXPECT_EQ(c.llen(ctx_, l), 3);
  EXPECT_EQ(c.lrange(ctx_, l, 0, 999), items);

  EXPECT_EQ(c.sadd(ctx_, key("set"), items), 3);
  auto members = c.smembers(ctx_, key("set"));
  ASSERT_TRUE(members);
  // Compared as sets because SMEMBERS promises no order.
  EXPECT_EQ(std::set<std::string>(members->begin(), members->end()), std::set<std::string>(items.begin(), items.end()));

  const std::vector<std::pair<std::string, std::string>> fields{{"f1", "v1"}, {"f2", ""}};
  EXPECT_EQ(c.hset(ctx_, h, fields), 2);
  EXPECT_EQ(c.hgetall(ctx_, h), (std::map<std::string, std::string>{{"f1", "v1"}, {"f2", ""}}));
  // A missing hash is an empty map and not a NilReply error, so callers can't tell it from a hash
  // without fields.
  EXPECT_EQ(c.hgetall(ctx_, key("missing")), (std::map<std::string, std::string>{}));

  // Added out of order: by score the server returns "lo", "mid", "hi". The large and the infinite
  // score check that both survive the trip to the server and back under either protocol.
  const std::vector<ScoredMember> scored{{"lo", -2.5}, {"hi", INFINITY}, {"mid", 1e20}};
  EXPECT_EQ(c.zadd(ctx_, z, scored), 3);
  EXPECT_EQ(c.zcard(ctx_, z), 3);
  auto ranked = c.zrange_with_scores(ctx_, z, 0, 999);
  ASSERT_TRUE(ranked) << ranked.error().message();
  ASSERT_EQ(ranked->size(), 3u);
  EXPECT_EQ((*ranked)[0].member, "lo");
  EXPECT_EQ((*ranked)[0].score, -2.5);
  EXPECT_EQ((*ranked)[1].score, 1e20);
  EXPECT_EQ((*ranked)[2].member, "hi");
  EXPECT_TRUE(std::isinf((*ranked)[2].score));

  ASSERT_TRUE(c.command(ctx_, {"XADD", x, "1-1", "f", "v", "g", "w"}));
  ASSERT_TRUE(c.command(ctx_, {"XADD", x, "2-1", "f", "v2"}));
  EXPECT_EQ(c.xlen(ctx_, x), 2);
  // The count of 1 must cut the result to the older of the two entries, whose flat list f, v, g, w
  // is then paired up into a map.
  auto entries = c.xrange(ctx_, x, "-", "+", 1);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].id, "1-1");
  EXPECT_EQ((*entries)[0].values, (std::map<std::string, std::string>{{"f", "v"}, {"g", "w"}}));

  // SCAN may return a key more than once, so the pages are gathered in a set. The count of 2 is a
  // hint that keeps pages small, and cursor 0 marks the end of the pass.
  std::set<std::string> scanned;
  std::uint64_t cursor = 0;
  do {
    auto page = c.scan(ctx_, cursor, prefix_ + "*", 2);
    ASSERT_TRUE(page) << page.error().message();
    scanned.insert(page->keys.begin(), page->keys.end());
    cursor = page->cursor;
  } while (cursor != 0);
  // Exactly the six keys written so far; EXPIRE and HGETALL on the missing key must not have
  // created it.
  EXPECT_EQ(scanned, (std::set<std::string>{s, l, key("set"), h, z, x}));

  EXPECT_EQ(c.rename(ctx_, s, key("renamed")), "OK");
  auto gone = c.rename(ctx_, key("missing"), key("other"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "ERR no such key");
  auto wrong = c.llen(ctx_, h);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "WRONGTYPE Operation against a key holding the wrong kind of value");

  const std::vector<std::string> doomed{key("renamed"), l, key("missing")};
  // DEL counts only the keys that existed: "renamed" and the list, but not "missing".
  EXPECT_EQ(c.del(ctx_, doomed), 2);
  auto size = c.dbsize(ctx_);
  ASSERT_TRUE(size);
  // Four of this test's keys remain (set, hash, zset and stream). It is a lower bound because the
  // database may hold keys from elsewhere.
  EXPECT_GE(*size, 4);
  auto info = c.info(ctx_, "keyspace");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rfind("# Keyspace", 0), 0u) << *info;
  auto clients = c.client_list(ctx_);
  ASSERT_TRUE(clients);
  EXPECT_NE(clients->find("user=" + server_.user), std::string::npos);
  // Killing by an id that matches no client is a count of 0, not an error.
  EXPECT_EQ(c.client_kill_id(ctx_, 999999999), 0);
}

TEST_P(RedisClientTest, PipelineReportsTheFirstFailedCommand) {
  Pipeline p = client_->pipeline();
  p.add({"SET", key("a"), "1"});
  p.add({"LPUSH", key("a"), "x"});
  p.add({"GET", key("a")});
  p.add({"GET", key("missing")});
  // Two commands fail here, LPUSH on a string at index 1 and the nil at index 3. The status
  // carries the earlier one, while each command's own outcome stays readable through reply().
  auto status = p.exec(ctx_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  ASSERT_EQ(p.replies().size(), 4u);
  EXPECT_EQ(to_text(p.reply(0)), "OK");
  EXPECT_EQ(p.reply(1).error().kind(), ErrorKind::Server);
  EXPECT_EQ(to_text(p.reply(2)), "1");  // commands after the failure still ran
  EXPECT_EQ(p.reply(3).error().kind(), ErrorKind::NilReply);

  // A nil alone also fails the pipeline, and callers can tell it apart.
  Pipeline q = client_->pipeline();
  q.add({"TYPE", key("a")});
  q.add({"TTL", key("a")});
  q.add({"GET", key("missing")});
  auto nil = q.exec(ctx_);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().kind(), ErrorKind::NilReply);
  EXPECT_EQ(to_text(q.reply(0)), "string");
  EXPECT_EQ(to_ttl(q.reply(1)), std::chrono::seconds(-1));
  // With no commands there is nothing that can fail, so exec on an empty pipeline succeeds.
  EXPECT_TRUE(client_->pipeline().exec(ctx_));
}

TEST_P(RedisClientTest, TransactionAppliesTogether) {
  Pipeline tx = client_->tx_pipeline();
  tx.add({"DEL", key("l")});
  tx.add({"RPUSH", key("l"), "a", "b"});
  tx.add({"EXPIRE", key("l"), "100"});
  ASSERT_TRUE(tx.exec(ctx_));
  // Indexes follow the commands as added: 0 is DEL, 1 is RPUSH, 2 is EXPIRE. The replies to MULTI
  // and EXEC and the QUEUED answers don't shift them.
  EXPECT_EQ(to_integer(tx.reply(1)), 2);
  EXPECT_EQ(to_bool(tx.reply(2)), true);
  EXPECT_EQ(client_->lrange(ctx_, key("l"), 0, -1), (std::vector<std::string>{"a", "b"}));

  // A command failing at run time fails alone; the others are applied.
  Pipeline runtime = client_->tx_pipeline();
  runtime.add({"SET", key("s"), "x"});
  runtime.add({"INCR", key("s")});
  runtime.add({"GET", key("s")});
  auto err = runtime.exec(ctx_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "ERR value is not an integer or out of range");
  EXPECT_EQ(to_text(runtime.reply(2)), "x");

  // A command refused while queueing aborts the whole transaction.
  Pipeline aborted = client_->tx_pipeline();
  aborted.add({"SET", key("never"), "v"});
  // SET without a value has the wrong number of arguments, which Redis detects while queueing,
  // before EXEC.
  aborted.add({"SET", key("never")});
  aborted.add({"GET", key("s")});
  auto abort = aborted.exec(ctx_);
  ASSERT_FALSE(abort);
  // The status is the EXECABORT although the command at index 1 has a more precise error of its
  // own. Commands that were queued correctly, such as index 2, report the EXECABORT too.
  EXPECT_EQ(abort.error().message(), "EXECABORT Transaction discarded because of previous errors.");
  EXPECT_EQ(aborted.reply(1).error().message(), "ERR wrong number of arguments for 'set' command");
  EXPECT_EQ(aborted.reply(2).error().message(), "EXECABORT Transaction discarded because of previous errors.");
  EXPECT_EQ(client_->get(ctx_, key("never")).error().kind(), ErrorKind::NilReply);
  // The discarded transaction must leave no trace on the connection, or this PING would not be
  // answered with a plain PONG.
  EXPECT_EQ(client_->ping(ctx_), "PONG");
}

TEST_P(RedisClientTest, WrongPasswordKeepsTheServerText) {
  Options o = opts();
  o.password += "-wrong";
  Client c(o);
  auto r = c.ping(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Server);
  EXPECT_EQ(r.error().message(), "WRONGPASS invalid username-password pair or user is disabled.");
  // A connection that failed to authenticate must not stay in the pool.
  EXPECT_EQ(c.stats().open, 0);
}

TEST_P(RedisClientTest, SpeaksTheProtocolTheServerAllows) {
  // Declared before the client so that it is destroyed after it, and lines logged while the client
  // shuts down still find the hook in place.
  LogCapture log;
  Client c(opts());
  auto info = c.command(ctx_, {"CLIENT", "INFO"});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(client_field(info->str(), "resp"), resp2() ? "2" : "3");
  EXPECT_EQ(client_field(info->str(), "user"), server_.user);
  EXPECT_EQ(log.count("refused HELLO"), resp2() ? 1 : 0);
  EXPECT_EQ(log.count(server_.password), 0) << "a log line leaks the password";
}

TEST_P(RedisClientTest, DeadlineEndsABlockingCommandAndThePoolRecovers) {
  Options o = opts();
  // Far beyond the deadline: only the Context can end the wait in time.
  o.io_timeout = 60s;
  Client c(o);
  // A BLPOP timeout of 0 blocks without limit on the server, so the end of the wait has to come
  // from the client.
  auto blocked = c.command(Context::background().with_timeout(300ms), {"BLPOP", key("empty"), "0"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::DeadlineExceeded) << blocked.error().message();
  EXPECT_EQ(c.stats().open, 0);  // the connection with a pending reply is gone

  auto cancel_me = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel_me.cancel();
  });
  auto cancelled = c.command(cancel_me, {"BLPOP", key("empty"), "0"});
  // Joined before the assertions: a fatal one returns from the test, and destroying a std::thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);

  EXPECT_EQ(c.ping(ctx_), "PONG");
  ASSERT_TRUE(c.rpush(ctx_, key("empty"), std::vector<std::string>{"x"}));
  // Had a dropped BLPOP stayed blocked on the server, it would have taken x.
  EXPECT_EQ(c.lrange(ctx_, key("empty"), 0, -1), std::vector<std::string>{"x"});
}

TEST_P(RedisClientTest, ConnectionsKilledByTheServerAreReplaced) {
  Client c(opts());
  auto id = c.command(ctx_, {"CLIENT", "ID"});
  ASSERT_TRUE(id);
  // Sent through the fixture's client, which has its own connections. The result 1 confirms that
  // the connection of `c` was really killed, so the PING that follows has to cope with a dead one.
  ASSERT_EQ(client_->client_kill_id(ctx_, id->integer()), 1);
  EXPECT_EQ(c.ping(ctx_), "PONG");
  auto closed = c.close();
  EXPECT_TRUE(closed);
  EXPECT_EQ(c.ping(ctx_).error().kind(), ErrorKind::Closed);
}

// Every pooled connection works on the configured database, even after a
// caller switched one with SELECT or left one inside MULTI.
TEST_P(RedisClientTest, ConcurrentUseOfDatabaseThreeOverAPoolOfFour) {
  Options o = opts();
  o.db = 3;
  o.pool_size = 4;
  Client c(o);
  // These two calls leave a connection on database 5 and then one inside MULTI. If that state
  // leaked to the threads, INCR would count in the wrong database or merely be queued.
  ASSERT_EQ(to_text(c.command(ctx_, {"SELECT", "5"})), "OK");
  ASSERT_EQ(to_text(c.command(ctx_, {"MULTI"})), "OK");

  std::mutex mu;
  std::set<std::string> ids, dbs;
  // Atomic because eight threads update it; the tests on it run after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!c.command(ctx_, {"INCR", key("counter")})) ++failures;
        // Holds a connection a moment, so the threads really share four.
        auto waited = c.command(ctx_, {"BLPOP", key("nothing"), "0.02"});
        // Nothing is pushed to this key, so the 20 ms wait must end in a nil. A value or any other
        // error counts as a failure.
        if (waited || !waited.error().is(ErrorKind::NilReply)) ++failures;
        auto info = c.command(ctx_, {"CLIENT", "INFO"});
        if (!info) {
          ++failures;
          continue;
        }
        std::lock_guard lock(mu);
        ids.insert(client_field(info->str(), "id"));
        dbs.insert(client_field(info->str(), "db"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(dbs, std::set<std::string>{"3"});
  // Two or more ids show that connections were used in parallel. The server gives each new
  // connection a new id, so more than four would mean that some were dropped and dialled again.
  EXPECT_GE(ids.size(), 2u);
  EXPECT_LE(ids.size(), 4u);
  EXPECT_LE(c.stats().open, 4);
  // 8 threads times 10 increments: exactly 80 means that none was lost or applied twice.
  EXPECT_EQ(c.get(ctx_, key("counter")), "80");
  EXPECT_EQ(client_->get(ctx_, key("counter")).error().kind(), ErrorKind::NilReply);  // db 0 untouched
  // TearDown scans through the fixture's client, which works on another database, so this key has
  // to be deleted here.
  EXPECT_TRUE(c.del(ctx_, std::vector<std::string>{key("counter")}));
}

TEST_P(RedisClientTest, IoLimitEndsACommandAndIsNotRetried) {
  LogCapture log;
  Options o = opts();
  // Much shorter than the 30 s of ctx_, so the I/O limit ends the wait first and the error is Io
  // rather than DeadlineExceeded.
  o.io_timeout = 200ms;
  Client c(o);
  auto r = c.command(ctx_, {"BLPOP", key("empty"), "0"});
  ASSERT_FALSE(r);
  const Error* io = r.error().find(ErrorKind::Io);
  ASSERT_NE(io, nullptr) << r.error().message();
  // The "timeout" field sets an expired limit apart from other I/O failures.
  EXPECT_NE(io->field("timeout"), nullptr);
  // The server may still run a timed-out command; sending it again could
  // apply it twice.
  EXPECT_EQ(log.count("retrying"), 0);
  EXPECT_EQ(c.ping(ctx_), "PONG");
}

// Kills, from another connection, the pooled connection `id` once the server
// shows it blocked in BLPOP, i.e. after everything before it in the same
// exchange has run. Waits (without a time assertion) for that moment.
std::thread kill_when_blocked(Client& killer, const Context& ctx, std::int64_t id) {
  // The client is captured by reference, so it must outlive the thread; callers join before
  // leaving the test. The context and the id are copied.
  return std::thread([&killer, ctx, id] {
    // 2000 rounds with 5 ms pauses give up after at least 10 s, without reporting it; the caller
    // notices because its command then ends without an I/O error. A failed listing just costs a
    // round.
    for (int i = 0; i < 2000; ++i) {
      auto list = killer.client_list(ctx);
      if (list) {
        std::size_t at = 0;
        while (at < list->size()) {
          std::size_t end = list->find('\n', at);
          // Handles a last line without a newline: `at` then becomes size + 1, which ends the
          // loop.
          if (end == std::string::npos) end = list->size();
          const std::string line = list->substr(at, end - at);
          at = end + 1;
          // Whole fields are compared, so id 12 doesn't match 123. Redis reports the command name
          // in lower case.
          if (client_field(line, "id") == std::to_string(id) && client_field(line, "cmd") == "blpop") {
            (void)killer.client_kill_id(ctx, id);
            return;
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
}

// The server ran INCR, then closed the connection (killed while the next
// command of the exchange waited): the exchange fails and is not sent
// again, so INCR ran once. The same for a single console command.
TEST_P(RedisClientTest, ACommandThatReachedTheServerIsNeverSentAgain) {
  LogCapture log;
  Options o = opts();
  // With a single connection, the id read next belongs to the connection the pipeline will use,
  // which is the one to be killed.
  o.pool_size = 1;
  Client c(o);
  auto id = to_integer(c.command(ctx_, {"CLIENT", "ID"}));
  ASSERT_TRUE(id) << id.error().message();

  // Started before exec, which blocks this thread, and given the fixture's client because the only
  // connection of `c` is busy with the pipeline.
  std::thread killer = kill_when_blocked(*client_, ctx_, *id);
  Pipeline p = c.pipeline();
  p.add({"INCR", key("runs")});
  // The 4 s limit keeps the test from hanging if the kill never lands; BLPOP would then end in a
  // nil and the Io check below would fail.
  p.add({"BLPOP", key("never"), "4"});
  auto st = p.exec(ctx_);
  killer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Io)) << st.error().message();
  // Sending the exchange a second time would have made this "2".
  EXPECT_EQ(client_->get(ctx_, key("runs")), "1");
  EXPECT_EQ(log.count("retrying"), 0);

  // A console command: killed while it runs, it fails rather than blocking
  // a second time on a fresh connection.
  id = to_integer(c.command(ctx_, {"CLIENT", "ID"}));
  ASSERT_TRUE(id) << id.error().message();
  killer = kill_when_blocked(*client_, ctx_, *id);
  const std::vector<std::string> blpop{"BLPOP", key("never"), "4"};
  auto r = c.command_once(ctx_, blpop);
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Io)) << r.error().message();
  EXPECT_EQ(log.count("retrying"), 0);
  EXPECT_EQ(c.ping(ctx_), "PONG");
}

TEST_P(RedisClientTest, OversizeReplyDropsTheConnection) {
  Options o = opts();
  // The value below is 1025 bytes, one over this limit. Writing it succeeds because the limit
  // applies to replies, so only the GET fails.
  o.limits.max_bulk = 1024;
  Client c(o);
  ASSERT_TRUE(c.set(ctx_, key("big"), std::string(1025, 'x')));
  auto r = c.get(ctx_, key("big"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol) << r.error().message();
  // The rest of the oversize reply was not consumed and would be taken for the answer to the next
  // command, so the connection can't be reused.
  EXPECT_EQ(c.stats().open, 0);
  EXPECT_EQ(c.get(ctx_, key("missing")).error().kind(), ErrorKind::NilReply);
}

// A plain TEST without the fixture, since it needs no server: it relies on nothing listening on
// port 1 of the loopback address.
TEST(RedisClient, UnreachableServerIsRetriedOnceThenANetworkError) {
  LogCapture log;
  Options o;
  o.address = "127.0.0.1:1";
  Client c(o);
  auto r = c.ping(Context::background().with_timeout(5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().message();
  // No connection was made, so nothing can have run on a server and a second attempt can't apply a
  // command twice. One retry means two dials, hence the 2 on the next line.
  EXPECT_EQ(log.count("retrying"), 1);
  EXPECT_EQ(log.count("dial failed"), 2);
  EXPECT_EQ(c.stats().open, 0);

  // A console command is sent at most once, even when it never left.
  const std::vector<std::string> ping{"PING"};
  auto once = c.command_once(Context::background().with_timeout(5s), ping);
  ASSERT_FALSE(once);
  // The log counts accumulate over both calls: still the one retry from before, and 2 + 1 = 3
  // failed dials.
  EXPECT_EQ(log.count("retrying"), 1);
  EXPECT_EQ(log.count("dial failed"), 3);
}

}  // namespace
