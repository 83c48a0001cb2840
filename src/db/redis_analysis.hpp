// Keyspace analysis of one Redis logical database: where the memory goes, by
// type, by key-name prefix and by TTL, with the biggest keys. The keyspace is
// walked with SCAN (never KEYS) in batches of a chosen COUNT; the keys of a
// batch get TYPE, PTTL, MEMORY USAGE and their element count in two
// pipelined exchanges, so the server is never held by one long command, and a
// pace between batches keeps a busy server's latency where it was.
//
// Memory of lumio's own stays bounded whatever the key count: the figures go
// into fixed tables (types, TTL ranges), heaps of the 100 biggest keys and
// prefix tables of at most kPrefixCap names per level; nothing keeps a list of
// every key. A key that SCAN returns twice (the server rehashed during the
// walk) counts twice, as it would for redis-cli --bigkeys.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace lumio::redis {
class Client;
}

namespace lumio::db {

// What the analysis is asked to do. Limits are checked by check_analysis.
struct AnalysisOptions {
  std::string pattern = "*";         // SCAN MATCH; blank is "*"
  std::int64_t count = 1000;         // SCAN COUNT, 1 … 10000
  std::int64_t sample = 1;           // analyse every n-th batch, 1 … 1000 (1: every key)
  double batches_per_second = 0;     // at most this many batches a second; 0: no limit
  std::int64_t pause_ms = 0;         // a pause after every batch, 0 … 60000
  std::string delimiter = ":";       // one character (one UTF-8 code point)
  int depth = 2;                     // prefix levels, 1 … 5
  std::int64_t memory_samples = 5;   // MEMORY USAGE … SAMPLES n, 0 … 1000 (0: every element)
};

// Nothing, or the client error naming the first value out of range.
Status check_analysis(const AnalysisOptions& options);

// Rows of each top list, and of each prefix level in the report.
inline constexpr std::size_t kAnalysisTop = 100;
// Most prefix names kept per level while the keyspace is walked; names met
// once a level is full go to that level's "其他".
inline constexpr std::size_t kPrefixCap = 10000;
// Most prefix rows per level in the report; the rest fold into "其他".
inline constexpr std::size_t kPrefixRows = 100;
inline constexpr std::string_view kOtherPrefix = "其他";

// What is known of one key. ttl_ms -1: no expiry; memory or elements -1:
// unknown (MEMORY USAGE unavailable, a type without a count, a type changed
// under the scan).
struct KeyFacts {
  std::string_view key;
  std::string_view type;
  std::int64_t ttl_ms = -1;
  std::int64_t memory = -1;
  std::int64_t elements = -1;
};

// One key of a top list, owning its name.
struct TopKey {
  std::string key;
  std::string type;
  std::int64_t ttl_ms = -1;
  std::int64_t memory = -1;
  std::int64_t elements = -1;
};

// The n keys of highest score (ties: the smaller name first), whatever the
// order they come in; at most n names are held.
class TopKeys {
 public:
  using Score = std::int64_t (*)(const KeyFacts&);
  TopKeys(std::size_t n, Score score) : n_(n), score_(score) {}
  void offer(const KeyFacts& k);
  // Best first.
  std::vector<TopKey> sorted() const;

 private:
  struct Entry {
    std::int64_t score;
    TopKey key;
  };
  static bool better(const Entry& a, const Entry& b);
  std::size_t n_;
  Score score_;
  std::vector<Entry> heap_;  // a heap whose front is the worst kept entry
};

// The TTL ranges of the report: no expiry, < 1 h, < 1 d, < 7 d, longer.
enum class TtlBucket { NoExpiry, Under1h, Under1d, Under7d, Longer };
inline constexpr int kTtlBuckets = 5;
TtlBucket ttl_bucket(std::int64_t ttl_ms);
std::string_view ttl_bucket_name(TtlBucket b);

// The group of a key at a prefix level (1 = the first segment): its first
// min(level, delimiters in the name) segments, each with the delimiter after
// it ("user:" and "user:42:" for "user:42:name"); "" for a name without the
// delimiter. So every level splits the keyspace into whole groups.
std::string_view prefix_at(std::string_view key, std::string_view delimiter, int level);

struct PrefixStats {
  std::int64_t keys = 0;
  std::int64_t memory = 0;
  std::int64_t no_ttl_keys = 0;
  std::int64_t no_ttl_memory = 0;
  void add(const KeyFacts& k);
  void add(const PrefixStats& s);
};

// Figures per prefix for the levels 1 … depth, each level bounded by `cap`
// names; what comes after a level is full adds to that level's overflow.
class PrefixTable {
 public:
  PrefixTable(std::string delimiter, int depth, std::size_t cap = kPrefixCap);
  void add(const KeyFacts& k);

  struct Row {
    std::string prefix;  // kOtherPrefix for the folded rest
    int level = 1;
    bool other = false;
    PrefixStats stats;
  };
  // Per level: the `rows` biggest groups (by memory when `by_memory`, else by
  // key count; ties by name), then one "其他" row for the rest and the
  // overflow when there is any.
  std::vector<Row> rows(std::size_t rows, bool by_memory) const;
  // Every kept group where at least half of the keys expire yet some do not:
  // keys that look like cache entries that lost their TTL. The most memory
  // (or keys) without TTL first, at most `rows`.
  std::vector<Row> cache_suspects(std::size_t rows, bool by_memory) const;

 private:
  // Hash and equality over views, so a lookup copies no name.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Level {
    std::unordered_map<std::string, PrefixStats, NameHash, std::equal_to<>> groups;
    PrefixStats overflow;
  };
  std::string delimiter_;
  std::size_t cap_;
  std::vector<Level> levels_;
};

// A figure of the analysed batches scaled to the whole walk: value ×
// scanned / sampled, rounded to the nearest integer; the value itself when
// nothing was skipped or nothing sampled.
std::int64_t extrapolate(std::int64_t value, std::int64_t scanned, std::int64_t sampled);

// The figures of a walk. add() per key; the report in JSON.
class AnalysisTally {
 public:
  explicit AnalysisTally(const AnalysisOptions& options);
  void add(const KeyFacts& k);

  struct Counts {
    std::int64_t keys = 0;
    std::int64_t memory = 0;
    std::int64_t elements = 0;
  };
  const Counts& totals() const noexcept { return totals_; }

  // Sampling facts the report needs to scale by.
  struct Walk {
    std::int64_t keys_scanned = 0;  // every key SCAN returned
    std::int64_t keys_sampled = 0;  // the keys of analysed batches
    bool memory_available = true;
  };
  // Every figure of the report; counts and sizes scaled when sampled
  // (the report then says "estimated": true), top lists as they are.
  nlohmann::ordered_json report(const Walk& walk) const;

 private:
  std::unordered_map<std::string, Counts> types_;  // a handful: the server's type names
  Counts totals_;
  Counts ttl_[kTtlBuckets];
  TopKeys top_memory_;
  TopKeys top_elements_;
  TopKeys expiring_;
  PrefixTable prefixes_;
};

// Progress of a walk; eta_ms -1 while unknown.
struct AnalysisProgress {
  std::int64_t keys_scanned = 0;
  std::int64_t keys_analysed = 0;
  std::int64_t dbsize = 0;
  std::int64_t batches = 0;
  double fraction = 0;  // of the keyspace walked, 0 … 1
  std::int64_t elapsed_ms = 0;
  std::int64_t eta_ms = -1;
};

// The part of the walk done after a SCAN answered `cursor`: the cursor's
// bits reversed over 2^64 (SCAN visits the table in reverse-binary order,
// whatever its size); 1 for the final cursor 0.
double cursor_fraction(std::uint64_t cursor);

// Callbacks of a run; a failing one (the client went away) ends the walk
// with that error.
struct AnalysisHooks {
  std::function<Status(const AnalysisProgress&)> progress;
  std::function<Status(std::string_view message)> warning;
  // Least time between two progress calls (the first and last always come).
  std::chrono::milliseconds progress_every{250};
};

// Walks the client's logical database and answers the report. `stop` (a
// child of ctx's kind, cancelled by a Stop) ends the walk early with a
// report of what was analysed ("stopped": true); ctx ending (the client
// went away) ends it with ctx's error at once. Redis failures other than a
// refused MEMORY USAGE (which only drops sizes, with a warning) fail.
Result<nlohmann::ordered_json> analyse_keyspace(const Context& ctx, const Context& stop, redis::Client& client,
                                                const AnalysisOptions& options, const AnalysisHooks& hooks);

}  // namespace lumio::db
