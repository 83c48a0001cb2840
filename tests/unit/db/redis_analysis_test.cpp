// The bounded tallies of the keyspace analysis: prefix groups and their
// folding, top-N heaps, TTL ranges, the extrapolation of sampled figures and
// the limits of the options.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "db/redis_analysis.hpp"

namespace lumio::db {
namespace {

// A prefix runs up to and including the delimiter that closes the wanted level. Keys with fewer
// levels give their deepest prefix, so "user:42" at level 2 is still "user:", and a key without a
// delimiter gives the empty prefix. Empty segments count as levels: "a::b" at level 2 is "a::".
TEST(RedisAnalysisPrefix, GroupOfAKeyAtEachLevel) {
  struct Case {
    std::string_view key, delimiter;
    int level;
    std::string_view want;
  };
  const Case cases[] = {
      {"user:42:name", ":", 1, "user:"},
      {"user:42:name", ":", 2, "user:42:"},
      {"user:42:name", ":", 3, "user:42:"},  // the last segment is the key's own name
      {"user:42", ":", 2, "user:"},
      {"plain", ":", 1, ""},
      {":lead", ":", 1, ":"},
      {"a::b", ":", 2, "a::"},
      {"", ":", 1, ""},
      {"订单：7：明细", "：", 1, "订单："},  // a delimiter of several bytes
      {"订单：7：明细", "：", 2, "订单：7："},
      {"a/b:c", "/", 2, "a/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prefix_at(c.key, c.delimiter, c.level), c.want) << c.key << " level " << c.level;
}

// The defaults describe a plain key, with -1 for no expiry and one element, so a test names just
// the figures it depends on.
KeyFacts facts(std::string_view key, std::int64_t memory, std::int64_t ttl_ms = -1, std::int64_t elements = 1) {
  return KeyFacts{key, "string", ttl_ms, memory, elements};
}

TEST(RedisAnalysisPrefix, LevelsSplitTheWholeKeyspaceAndTheTailFolds) {
  // With two levels each key is counted once at level 1 and once at level 2, so both levels have
  // to add up to the same 6 keys and 173 bytes.
  PrefixTable table(":", 2);
  const std::string names[] = {"a:1:x", "a:1:y", "a:2:x", "b:1", "c", "d:9:z"};
  const std::int64_t sizes[] = {100, 50, 10, 5, 7, 1};
  // Only the first key expires, which makes the figures without TTL differ from the totals in its
  // groups: 160 - 100 = 60 for "a:".
  for (std::size_t i = 0; i < 6; ++i) table.add(facts(names[i], sizes[i], i == 0 ? 1000 : -1));

  struct Want {
    std::string prefix;
    int level;
    bool other;
    std::int64_t keys, memory, no_ttl_keys, no_ttl_memory;
  };
  // Two rows a level: the rest folds into "其他" with its sums.
  const std::vector<Want> want = {
      {"a:", 1, false, 3, 160, 2, 60},   {"", 1, false, 1, 7, 1, 7},        {"其他", 1, true, 2, 6, 2, 6},
      {"a:1:", 2, false, 2, 150, 1, 50}, {"a:2:", 2, false, 1, 10, 1, 10}, {"其他", 2, true, 3, 13, 3, 13},
  };
  // Rows are ranked by memory inside their level, with the folded row last whatever its size. At
  // level 2 it takes in 5 + 7 + 1 = 13 bytes, more than the "a:2:" row before it.
  const auto rows = table.rows(2, true);
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].prefix, want[i].prefix);
    EXPECT_EQ(rows[i].level, want[i].level);
    EXPECT_EQ(rows[i].other, want[i].other);
    EXPECT_EQ(rows[i].stats.keys, want[i].keys);
    EXPECT_EQ(rows[i].stats.memory, want[i].memory);
    EXPECT_EQ(rows[i].stats.no_ttl_keys, want[i].no_ttl_keys);
    EXPECT_EQ(rows[i].stats.no_ttl_memory, want[i].no_ttl_memory);
  }
  // Without sizes the order is by key count.
  EXPECT_EQ(table.rows(1, false)[0].prefix, "a:");
}

TEST(RedisAnalysisPrefix, AFullTableSendsNewNamesToOtherAndKeepsTheSums) {
  // Ten prefixes compete for three places. The first three to arrive keep theirs, and keys of the
  // other seven are counted in the overflow, so memory stays bounded while the sums remain exact.
  PrefixTable table(":", 1, /*cap=*/3);
  std::int64_t total = 0;
  for (int i = 0; i < 50; ++i) {
    // The key string ends with each pass, so the table must not depend on it when the rows are
    // read later.
    const std::string key = fmt::format("p{}:k", i % 10);
    table.add(facts(key, i + 1));
    total += i + 1;
  }
  // The row limit is well above the table's size, so the folding seen here comes from the cap
  // alone.
  const auto rows = table.rows(100, true);
  ASSERT_EQ(rows.size(), 4u);  // three kept names and the overflow
  EXPECT_TRUE(rows.back().other);
  std::int64_t keys = 0, memory = 0;
  for (const auto& r : rows) {
    keys += r.stats.keys;
    memory += r.stats.memory;
  }
  EXPECT_EQ(keys, 50);
  EXPECT_EQ(memory, total);
}

TEST(RedisAnalysisPrefix, CacheSuspectsAreGroupsWhereMostKeysExpire) {
  // A suspect group has at least half of its keys expiring and at least one that does not: the
  // keys without a TTL are then probably the ones where it was forgotten.
  PrefixTable table(":", 1);
  // cache: three of four expire, one does not → suspect
  table.add(facts("cache:1", 10, 5000));
  table.add(facts("cache:2", 10, 5000));
  table.add(facts("cache:3", 10, 5000));
  table.add(facts("cache:4", 40));
  // user: none expires → not a suspect; sess: every key expires → nothing to report
  table.add(facts("user:1", 10));
  table.add(facts("user:2", 10));
  table.add(facts("sess:1", 10, 100));
  // half and half counts; names without the delimiter never do
  table.add(facts("tmp:1", 3, 100));
  table.add(facts("tmp:2", 3));
  table.add(facts("loose", 3));
  const auto s = table.cache_suspects(10, true);
  ASSERT_EQ(s.size(), 2u);
  // Ordered by the memory held without expiry, 40 bytes against 3.
  EXPECT_EQ(s[0].prefix, "cache:");
  EXPECT_EQ(s[0].stats.no_ttl_keys, 1);
  EXPECT_EQ(s[0].stats.no_ttl_memory, 40);
  EXPECT_EQ(s[1].prefix, "tmp:");
}

TEST(RedisAnalysisTop, KeepsTheBiggestWhateverTheOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(fmt::format("k{:04}", i));
  // Memory i % 250: four keys share each size, so ties decide by name.
  for (unsigned seed : {1u, 2u, 3u}) {
    // The keys are offered in three different shuffled orders. A bounded list that resolved ties
    // by arrival would give a different result for each seed.
    std::vector<int> order(names.size());
    for (int i = 0; i < 1000; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    TopKeys top(10, [](const KeyFacts& k) { return k.memory; });
    // The element count is set to the key's index, so checking it afterwards shows that a kept
    // entry still has its own facts and not those of another key of the same size.
    for (int i : order) top.offer(facts(names[i], i % 250, -1, i));
    const auto got = top.sorted();
    ASSERT_EQ(got.size(), 10u);
    // 249 × 4 (k0249 k0499 k0749 k0999), 248 × 4, then 247 × 2 by name.
    const char* want[] = {"k0249", "k0499", "k0749", "k0999", "k0248", "k0498", "k0748", "k0998", "k0247", "k0497"};
    // Sizes 249 and 248 fill eight places. Of the four keys with size 247 the two smallest names
    // take the rest, and k0747 and k0997 fall out.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i].key, want[i]) << "seed " << seed << " rank " << i;
    EXPECT_EQ(got[0].memory, 249);
    EXPECT_EQ(got[0].elements, 249);
  }
}

TEST(RedisAnalysisTop, FewerKeysThanRowsAndNoRows) {
  // The list keeps the highest scores, so negating the TTL puts the soonest expiry first: -20
  // beats -500.
  TopKeys top(5, [](const KeyFacts& k) { return -k.ttl_ms; });
  top.offer(facts("b", 1, 500));
  top.offer(facts("a", 1, 20));
  const auto got = top.sorted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, "a");  // the soonest expiry first
  // A list of size zero has no worst entry to compare with, so it has to drop what it is offered.
  TopKeys none(0, [](const KeyFacts& k) { return k.memory; });
  none.offer(facts("x", 1));
  EXPECT_TRUE(none.sorted().empty());
}

// Each range includes its lower bound and excludes its upper one: one millisecond less than an
// hour is under_1h, the full hour is under_1d. A TTL of 0 still counts as expiring, unlike -1.
TEST(RedisAnalysisTtl, Buckets) {
  constexpr std::int64_t h = 3'600'000;
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {-1, "no_expiry"},      {0, "under_1h"},         {h - 1, "under_1h"}, {h, "under_1d"},
      {24 * h - 1, "under_1d"}, {24 * h, "under_7d"}, {7 * 24 * h - 1, "under_7d"},
      {7 * 24 * h, "longer"},   {INT64_MAX, "longer"},
  };
  for (const auto& [ttl, name] : cases) EXPECT_EQ(ttl_bucket_name(ttl_bucket(ttl)), name) << ttl;
}

// Scales a sampled sum by scanned / sampled and rounds to the nearest whole number: 7 × 1000 / 300
// = 23.33 gives 23. The last case has an intermediate product of 1.2 × 10^16, far beyond 32 bits.
TEST(RedisAnalysisEstimate, Extrapolation) {
  struct Case {
    std::int64_t value, scanned, sampled, want;
  };
  const Case cases[] = {
      {100, 1000, 1000, 100},  // nothing skipped
      {100, 1000, 100, 1000},  // one batch in ten
      {7, 1000, 300, 23},      // 23.33 rounds down
      {5, 1000, 300, 17},      // 16.67 rounds up
      {0, 1000, 100, 0},
      {100, 1000, 0, 100},  // nothing sampled: nothing to scale by
      {INT64_C(4'000'000'000), 3'000'000, 1'000'000, INT64_C(12'000'000'000)},
  };
  for (const Case& c : cases) EXPECT_EQ(extrapolate(c.value, c.scanned, c.sampled), c.want) << c.value;
}

TEST(RedisAnalysisEstimate, SampledReportIsScaledAndSaysSo) {
  AnalysisOptions o;
  AnalysisTally tally(o);
  tally.add(KeyFacts{"a:1", "hash", -1, 100, 10});
  tally.add(KeyFacts{"a:2", "string", 90'000, 50, 5});
  // The braces give keys scanned, keys sampled and whether sizes were measured. Equal counts mean
  // a full walk, so nothing is scaled or marked as estimated.
  const auto full = tally.report({2, 2, true});
  EXPECT_FALSE(full["estimated"].get<bool>());
  EXPECT_EQ(full["totals"]["memory"], 150);

  // The same tally is reported again as a sample of 2 keys out of 20, so sums and counts grow by
  // 20 / 2 = 10. This also needs report to leave the tally as it was.
  const auto est = tally.report({20, 2, true});
  EXPECT_TRUE(est["estimated"].get<bool>());
  EXPECT_EQ(est["totals"]["keys"], 20);
  EXPECT_EQ(est["totals"]["memory"], 1500);
  EXPECT_EQ(est["types"][0]["type"], "hash");
  EXPECT_EQ(est["types"][0]["memory"], 1000);
  EXPECT_EQ(est["ttl"][0]["bucket"], "no_expiry");
  EXPECT_EQ(est["ttl"][0]["keys"], 10);
  // The key with 90 seconds left is the single one in the second range, scaled from 1 to 10.
  EXPECT_EQ(est["ttl"][1]["keys"], 10);
  EXPECT_EQ(est["prefixes"][0]["memory"], 1500);
  // The top lists hold real keys with their real sizes.
  EXPECT_EQ(est["top_memory"][0]["memory"], 100);
  EXPECT_EQ(est["expiring_soon"][0]["key"], "a:2");

  // Without measured sizes a ranking by memory would mean nothing, so that list is empty even
  // though the facts carry numbers. The ranking by elements does not depend on them.
  const auto unsized = tally.report({2, 2, false});
  EXPECT_TRUE(unsized["top_memory"].empty());
  EXPECT_EQ(unsized["top_elements"][0]["key"], "a:1");
}

TEST(RedisAnalysisWalk, CursorFraction) {
  // SCAN returns cursor 0 when it has finished, so 0 means complete and not just started.
  EXPECT_EQ(cursor_fraction(0), 1.0);
  // In a table of 8 buckets SCAN visits 0 4 2 6 1 5 3 7: cursor 4 is the
  // second bucket, 6 the fourth.
  EXPECT_DOUBLE_EQ(cursor_fraction(4), 1.0 / 8);
  // The cursor's bits are read in reverse as a binary fraction, lowest bit first as 1/2, then 1/4,
  // then 1/8. For 6 that is 1/4 + 1/8 = 3/8, and the table size is not needed.
  EXPECT_DOUBLE_EQ(cursor_fraction(6), 3.0 / 8);
  EXPECT_DOUBLE_EQ(cursor_fraction(1), 0.5);
  EXPECT_DOUBLE_EQ(cursor_fraction(7), 7.0 / 8);
}

TEST(RedisAnalysisOptions, Limits) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing. Each one changes a
    // single option, so the message can be traced to that option.
    void (*change)(AnalysisOptions&);
    std::string_view error;  // "" when valid
  };
  const Case cases[] = {
      {[](AnalysisOptions&) {}, ""},
      {[](AnalysisOptions& o) { o.count = 0; }, "count 应为 1 到 10000 之间的整数"},
      {[](AnalysisOptions& o) { o.count = 10001; }, "count 应为 1 到 10000 之间的整数"},
      {[](AnalysisOptions& o) { o.sample = 0; }, "sample 应为 1 到 1000 之间的整数"},
      {[](AnalysisOptions& o) { o.sample = 1001; }, "sample 应为 1 到 1000 之间的整数"},
      {[](AnalysisOptions& o) { o.sample = 1000; }, ""},
      {[](AnalysisOptions& o) { o.depth = 0; }, "depth 应为 1 到 5 之间的整数"},
      {[](AnalysisOptions& o) { o.depth = 6; }, "depth 应为 1 到 5 之间的整数"},
      {[](AnalysisOptions& o) { o.pause_ms = -1; }, "pause_ms 应为 0 到 60000 之间的整数"},
      {[](AnalysisOptions& o) { o.memory_samples = -1; }, "memory_samples 应为 0 到 1000 之间的整数"},
      {[](AnalysisOptions& o) { o.batches_per_second = -0.5; }, "batches_per_second 应为 0 到 10000 之间的数（0 为不限）"},
      {[](AnalysisOptions& o) { o.batches_per_second = 0.5; }, ""},
      {[](AnalysisOptions& o) { o.delimiter = ""; }, "delimiter 应为一个字符"},
      {[](AnalysisOptions& o) { o.delimiter = "::"; }, "delimiter 应为一个字符"},
      {[](AnalysisOptions& o) { o.delimiter = "\xff"; }, "delimiter 应为一个字符"},
      {[](AnalysisOptions& o) { o.delimiter = "："; }, ""},
      {[](AnalysisOptions& o) { o.delimiter = "/"; }, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Fresh defaults for each case, which the first case shows to be valid. The delimiter cases
    // count characters and not bytes: the full-width colon passes with its three bytes, while "::"
    // and the invalid UTF-8 byte do not.
    AnalysisOptions o;
    cases[i].change(o);
    const Status st = check_analysis(o);
    // The error may be read only when the status is a failure, so success is mapped to an empty
    // string for the comparison.
    EXPECT_EQ(st ? std::string() : st.error().message(), cases[i].error) << i;
  }
}

}  // namespace
}  // namespace lumio::db
