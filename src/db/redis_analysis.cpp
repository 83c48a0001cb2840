// Keyspace analysis: the bounded tallies (top heaps, prefix tables, TTL
// ranges) and the paced SCAN walk that feeds them.
#include "db/redis_analysis.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/random.hpp"
#include "base/text.hpp"
#include "db/redis_service.hpp"
#include "redis/client.hpp"
#include "redis/replies.hpp"

namespace lumio::db {

using Json = nlohmann::ordered_json;

Status check_analysis(const AnalysisOptions& o) {
  auto out_of_range = [](std::string_view name, std::int64_t lo, std::int64_t hi) {
    return fail(ErrorKind::Invalid, fmt::format("{} 应为 {} 到 {} 之间的整数", name, lo, hi));
  };
  if (o.count < 1 || o.count > 10000) return out_of_range("count", 1, 10000);
  if (o.sample < 1 || o.sample > 1000) return out_of_range("sample", 1, 1000);
  if (o.pause_ms < 0 || o.pause_ms > 60000) return out_of_range("pause_ms", 0, 60000);
  if (o.depth < 1 || o.depth > 5) return out_of_range("depth", 1, 5);
  if (o.memory_samples < 0 || o.memory_samples > 1000) return out_of_range("memory_samples", 0, 1000);
  if (!(o.batches_per_second >= 0 && o.batches_per_second <= 10000))
    return fail(ErrorKind::Invalid, "batches_per_second 应为 0 到 10000 之间的数（0 为不限）");
  if (!text::valid_utf8(o.delimiter) || text::count_runes(o.delimiter) != 1)
    return fail(ErrorKind::Invalid, "delimiter 应为一个字符");
  return {};
}

// --- top lists ---

bool TopKeys::better(const Entry& a, const Entry& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.key.key < b.key.key;
}

void TopKeys::offer(const KeyFacts& k) {
  if (n_ == 0) return;
  const std::int64_t score = score_(k);
  // Heap order: the worst entry at the front, so the comparator says "better".
  auto cmp = [](const Entry& a, const Entry& b) { return better(a, b); };
  if (heap_.size() == n_) {
    const Entry& worst = heap_.front();
    if (score < worst.score || (score == worst.score && k.key >= worst.key.key)) return;
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    heap_.pop_back();
  }
  heap_.push_back(Entry{score, TopKey{std::string(k.key), std::string(k.type), k.ttl_ms, k.memory, k.elements}});
  std::push_heap(heap_.begin(), heap_.end(), cmp);
}

std::vector<TopKey> TopKeys::sorted() const {
  std::vector<Entry> entries = heap_;
  std::sort(entries.begin(), entries.end(), better);
  std::vector<TopKey> out;
  out.reserve(entries.size());
  for (Entry& e : entries) out.push_back(std::move(e.key));
  return out;
}

// --- TTL ranges ---

TtlBucket ttl_bucket(std::int64_t ttl_ms) {
  constexpr std::int64_t hour = 3'600'000;
  if (ttl_ms < 0) return TtlBucket::NoExpiry;
  if (ttl_ms < hour) return TtlBucket::Under1h;
  if (ttl_ms < 24 * hour) return TtlBucket::Under1d;
  if (ttl_ms < 7 * 24 * hour) return TtlBucket::Under7d;
  return TtlBucket::Longer;
}

std::string_view ttl_bucket_name(TtlBucket b) {
  switch (b) {
    case TtlBucket::NoExpiry: return "no_expiry";
    case TtlBucket::Under1h: return "under_1h";
    case TtlBucket::Under1d: return "under_1d";
    case TtlBucket::Under7d: return "under_7d";
    case TtlBucket::Longer: return "longer";
  }
  return "longer";
}

// --- prefixes ---

std::string_view prefix_at(std::string_view key, std::string_view delimiter, int level) {
  std::size_t end = 0;
  for (int i = 0; i < level; ++i) {
    const std::size_t at = key.find(delimiter, end);
    if (at == std::string_view::npos) break;
    end = at + delimiter.size();
  }
  return key.substr(0, end);
}

void PrefixStats::add(const KeyFacts& k) {
  ++keys;
  const std::int64_t m = std::max<std::int64_t>(k.memory, 0);
  memory += m;
  if (k.ttl_ms < 0) {
    ++no_ttl_keys;
    no_ttl_memory += m;
  }
}

void PrefixStats::add(const PrefixStats& s) {
  keys += s.keys;
  memory += s.memory;
  no_ttl_keys += s.no_ttl_keys;
  no_ttl_memory += s.no_ttl_memory;
}

PrefixTable::PrefixTable(std::string delimiter, int depth, std::size_t cap)
    : delimiter_(std::move(delimiter)), cap_(cap), levels_(static_cast<std::size_t>(std::max(depth, 1))) {}

void PrefixTable::add(const KeyFacts& k) {
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    Level& level = levels_[i];
    const std::string_view prefix = prefix_at(k.key, delimiter_, static_cast<int>(i) + 1);
    // Looked up by the view: only a name the table does not hold yet is copied.
    auto it = level.groups.find(prefix);
    if (it != level.groups.end()) {
      it->second.add(k);
    } else if (level.groups.size() < cap_) {
      level.groups.emplace(std::string(prefix), PrefixStats{}).first->second.add(k);
    } else {
      level.overflow.add(k);
    }
  }
}

namespace {

// Bigger first by the chosen figure, then by keys, then by name.
bool bigger_row(const PrefixTable::Row& a, const PrefixTable::Row& b, bool by_memory) {
  if (by_memory && a.stats.memory != b.stats.memory) return a.stats.memory > b.stats.memory;
  if (a.stats.keys != b.stats.keys) return a.stats.keys > b.stats.keys;
  return a.prefix < b.prefix;
}

}  // namespace

std::vector<PrefixTable::Row> PrefixTable::rows(std::size_t rows, bool by_memory) const {
  std::vector<Row> out;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    const Level& level = levels_[i];
    const int n = static_cast<int>(i) + 1;
    std::vector<Row> all;
    all.reserve(level.groups.size());
    for (const auto& [prefix, stats] : level.groups) all.push_back(Row{prefix, n, false, stats});
    const std::size_t keep = std::min(rows, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                      [by_memory](const Row& a, const Row& b) { return bigger_row(a, b, by_memory); });
    Row other{std::string(kOtherPrefix), n, true, level.overflow};
    for (std::size_t j = keep; j < all.size(); ++j) other.stats.add(all[j].stats);
    all.resize(keep);
    for (Row& r : all) out.push_back(std::move(r));
    if (other.stats.keys > 0) out.push_back(std::move(other));
  }
  return out;
}

std::vector<PrefixTable::Row> PrefixTable::cache_suspects(std::size_t rows, bool by_memory) const {
  std::vector<Row> out;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    for (const auto& [prefix, s] : levels_[i].groups) {
      // A name without the delimiter is no group of related keys.
      if (prefix.empty() || s.no_ttl_keys == 0 || 2 * (s.keys - s.no_ttl_keys) < s.keys) continue;
      out.push_back(Row{prefix, static_cast<int>(i) + 1, false, s});
    }
  }
  auto first = [by_memory](const Row& a, const Row& b) {
    if (by_memory && a.stats.no_ttl_memory != b.stats.no_ttl_memory)
      return a.stats.no_ttl_memory > b.stats.no_ttl_memory;
    if (a.stats.no_ttl_keys != b.stats.no_ttl_keys) return a.stats.no_ttl_keys > b.stats.no_ttl_keys;
    if (a.level != b.level) return a.level < b.level;
    return a.prefix < b.prefix;
  };
  const std::size_t keep = std::min(rows, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(), first);
  out.resize(keep);
  return out;
}

// --- extrapolation ---

std::int64_t extrapolate(std::int64_t value, std::int64_t scanned, std::int64_t sampled) {
  if (sampled <= 0 || scanned <= sampled) return value;
  return static_cast<std::int64_t>(
      std::llround(static_cast<long double>(value) * static_cast<long double>(scanned) / sampled));
}

// --- the tally ---

namespace {

std::int64_t score_memory(const KeyFacts& k) { return k.memory; }
std::int64_t score_elements(const KeyFacts& k) { return k.elements; }
// The soonest expiry scores highest; keys without expiry never get in.
std::int64_t score_expiry(const KeyFacts& k) { return -k.ttl_ms; }

Json key_json(const TopKey& k) {
  return Json{{"key", k.key},       {"key_b64", rnd::base64url(k.key)}, {"type", k.type},
              {"ttl_ms", k.ttl_ms}, {"memory", k.memory},              {"elements", k.elements}};
}

}  // namespace

AnalysisTally::AnalysisTally(const AnalysisOptions& options)
    : top_memory_(kAnalysisTop, score_memory),
      top_elements_(kAnalysisTop, score_elements),
      expiring_(kAnalysisTop, score_expiry),
      prefixes_(options.delimiter, options.depth) {}

void AnalysisTally::add(const KeyFacts& k) {
  const std::int64_t memory = std::max<std::int64_t>(k.memory, 0);
  const std::int64_t elements = std::max<std::int64_t>(k.elements, 0);
  for (Counts* c : {&totals_, &types_[std::string(k.type)], &ttl_[static_cast<int>(ttl_bucket(k.ttl_ms))]}) {
    ++c->keys;
    c->memory += memory;
    c->elements += elements;
  }
  if (k.memory >= 0) top_memory_.offer(k);
  if (k.elements >= 0) top_elements_.offer(k);
  if (k.ttl_ms >= 0) expiring_.offer(k);
  prefixes_.add(k);
}

Json AnalysisTally::report(const Walk& walk) const {
  const bool estimated = walk.keys_sampled < walk.keys_scanned && walk.keys_sampled > 0;
  auto scale = [&](std::int64_t v) { return extrapolate(v, walk.keys_scanned, walk.keys_sampled); };
  auto counts = [&](const Counts& c) {
    return Json{{"keys", scale(c.keys)}, {"memory", scale(c.memory)}, {"elements", scale(c.elements)}};
  };
  auto stats = [&](const PrefixStats& s) {
    return Json{{"keys", scale(s.keys)},
                {"memory", scale(s.memory)},
                {"no_ttl_keys", scale(s.no_ttl_keys)},
                {"no_ttl_memory", scale(s.no_ttl_memory)}};
  };
  auto key_list = [](const TopKeys& top) {
    Json out = Json::array();
    for (const TopKey& k : top.sorted()) out.push_back(key_json(k));
    return out;
  };
  const bool sized = walk.memory_available;

  Json j = Json::object();
  j["estimated"] = estimated;
  j["memory_available"] = sized;
  j["keys_analysed"] = totals_.keys;
  j["totals"] = counts(totals_);

  std::vector<std::pair<std::string, Counts>> types(types_.begin(), types_.end());
  std::sort(types.begin(), types.end(), [sized](const auto& a, const auto& b) {
    if (sized && a.second.memory != b.second.memory) return a.second.memory > b.second.memory;
    if (a.second.keys != b.second.keys) return a.second.keys > b.second.keys;
    return a.first < b.first;
  });
  Json type_rows = Json::array();
  for (const auto& [name, c] : types) {
    Json row = counts(c);
    row["type"] = name;
    type_rows.push_back(std::move(row));
  }
  j["types"] = std::move(type_rows);

  Json ttl = Json::array();
  for (int b = 0; b < kTtlBuckets; ++b) {
    Json row = counts(ttl_[b]);
    row["bucket"] = ttl_bucket_name(static_cast<TtlBucket>(b));
    ttl.push_back(std::move(row));
  }
  j["ttl"] = std::move(ttl);

  j["top_memory"] = sized ? key_list(top_memory_) : Json::array();
  j["top_elements"] = key_list(top_elements_);
  j["expiring_soon"] = key_list(expiring_);

  auto prefix_json = [&](const PrefixTable::Row& r) {
    Json row = Json{{"prefix", r.prefix}, {"prefix_b64", rnd::base64url(r.prefix)}, {"level", r.level},
                    {"other", r.other}};
    row.update(stats(r.stats));
    return row;
  };
  Json prefixes = Json::array();
  for (const auto& r : prefixes_.rows(kPrefixRows, sized)) prefixes.push_back(prefix_json(r));
  j["prefixes"] = std::move(prefixes);
  Json suspects = Json::array();
  for (const auto& r : prefixes_.cache_suspects(kAnalysisTop, sized)) suspects.push_back(prefix_json(r));
  j["cache_suspects"] = std::move(suspects);
  return j;
}

// --- the walk ---

double cursor_fraction(std::uint64_t cursor) {
  if (cursor == 0) return 1.0;
  std::uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r |= ((cursor >> i) & 1u) << (63 - i);
  return static_cast<double>(r) / 18446744073709551616.0;
}

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The element count command of a type; empty for types without one.
std::string_view count_command(std::string_view type) {
  if (type == "string") return "STRLEN";
  if (type == "hash") return "HLEN";
  if (type == "list") return "LLEN";
  if (type == "set") return "SCARD";
  if (type == "zset") return "ZCARD";
  if (type == "stream") return "XLEN";
  return {};
}

// Failures of a whole exchange (network, a context that ended); a server's
// error reply or nil to one command stays inside that command's reply.
bool exchange_failed(const Status& st) {
  return !st && !st.error().is(ErrorKind::Server) && !st.error().is(ErrorKind::NilReply);
}

class Walker {
 public:
  Walker(const Context& stop, redis::Client& client, const AnalysisOptions& o, const AnalysisHooks& hooks)
      : stop_(stop), client_(client), o_(o), hooks_(hooks), tally_(o) {}

  // One batch of keys: TYPE, PTTL and MEMORY USAGE in one exchange, then the
  // element counts, which depend on the type, in a second.
  Status analyse(const std::vector<std::string>& keys) {
    redis::Pipeline first = client_.pipeline();
    const std::size_t per_key = memory_ ? 3 : 2;
    const std::string samples = std::to_string(o_.memory_samples);
    for (const std::string& key : keys) {
      first.add({"TYPE", key});
      first.add({"PTTL", key});
      if (memory_) first.add({"MEMORY", "USAGE", key, "SAMPLES", samples});
    }
    if (auto st = first.exec(stop_); exchange_failed(st)) return fail(std::move(st.error()));

    bool sized = memory_;
    if (memory_ && !keys.empty()) {
      // MEMORY USAGE only fails for the command itself (renamed away, refused
      // by an ACL): a missing key answers nil. Go on without sizes.
      if (const auto& r = first.reply(2); !r && r.error().is(ErrorKind::Server)) {
        memory_ = false;
        sized = false;
        if (hooks_.warning) {
          if (auto st = hooks_.warning(fmt::format("MEMORY USAGE 不可用（{}），分析继续，报告里没有内存大小",
                                                   r.error().message()));
              !st)
            return st;
        }
      }
    }

    struct Pending {
      std::size_t index;
      std::string type;
      std::int64_t ttl_ms;
      std::int64_t memory;
    };
    std::vector<Pending> present;
    present.reserve(keys.size());
    redis::Pipeline second = client_.pipeline();
    std::vector<std::size_t> count_at;
    count_at.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto type = redis::to_text(first.reply(per_key * i));
      if (!type || *type == "none") {
        ++vanished_;
        continue;
      }
      auto ttl = redis::to_integer(first.reply(per_key * i + 1));
      std::int64_t ttl_ms = ttl ? *ttl : -1;
      if (ttl_ms == -2) {
        ++vanished_;
        continue;
      }
      std::int64_t memory = -1;
      if (sized) {
        auto m = redis::to_integer(first.reply(per_key * i + 2));
        if (!m) {
          ++vanished_;  // nil: deleted between TYPE and MEMORY USAGE
          continue;
        }
        memory = *m;
      }
      const std::string_view cmd = count_command(*type);
      count_at.push_back(cmd.empty() ? SIZE_MAX : second.add({std::string(cmd), keys[i]}));
      present.push_back(Pending{i, std::move(*type), ttl_ms < 0 ? -1 : ttl_ms, memory});
    }
    if (second.size() > 0) {
      if (auto st = second.exec(stop_); exchange_failed(st)) return fail(std::move(st.error()));
    }
    for (std::size_t p = 0; p < present.size(); ++p) {
      std::int64_t elements = -1;
      if (count_at[p] != SIZE_MAX) {
        auto n = redis::to_integer(second.reply(count_at[p]));
        if (n) {
          elements = *n;
        } else {
          ++changed_;  // WRONGTYPE: the key was replaced by one of another type
        }
      }
      tally_.add(KeyFacts{keys[present[p].index], present[p].type, present[p].ttl_ms, present[p].memory, elements});
    }
    return {};
  }

  Result<Json> run(const Context& ctx) {
    const auto started = Clock::now();
    auto size = client_.dbsize(stop_);
    if (!size) return fail(std::move(size.error()));
    progress_.dbsize = *size;
    const bool whole = o_.pattern == "*";
    std::uint64_t cursor = 0;
    auto last_progress = Clock::time_point{};
    bool stopped = false;
    while (true) {
      const auto batch_start = Clock::now();
      auto page = client_.scan(stop_, cursor, o_.pattern, o_.count);
      Status st;
      if (!page) {
        st = fail(std::move(page.error()));
      } else {
        const bool analysed = progress_.batches % o_.sample == 0;
        ++progress_.batches;
        progress_.keys_scanned += static_cast<std::int64_t>(page->keys.size());
        if (analysed) {
          sampled_ += static_cast<std::int64_t>(page->keys.size());
          st = analyse(page->keys);
        }
        cursor = page->cursor;
      }
      if (!st) {
        if (ctx.done()) return fail(ctx.error());
        if (stop_.done()) {
          // Stopped in the middle of a batch: the keys of that batch count
          // as scanned but not sampled, so the estimate stays fair.
          stopped = true;
          break;
        }
        return fail(wrap_redis_error(std::move(st.error())));
      }
      progress_.keys_analysed = tally_.totals().keys;
      progress_.elapsed_ms = ms_since(started);
      const double f = cursor == 0 ? 1.0
                       : whole && progress_.dbsize > 0
                           ? std::min(1.0, static_cast<double>(progress_.keys_scanned) / progress_.dbsize)
                           : cursor_fraction(cursor);
      progress_.fraction = f;
      progress_.eta_ms = f > 0 ? static_cast<std::int64_t>(progress_.elapsed_ms * (1 - f) / f) : -1;
      if (cursor == 0) break;
      if (hooks_.progress && (last_progress == Clock::time_point{} || Clock::now() - last_progress >= hooks_.progress_every)) {
        last_progress = Clock::now();
        if (auto p = hooks_.progress(progress_); !p) return fail(std::move(p.error()));
      }
      // The pace: the longer of the pause and what the batch rate leaves.
      auto wait = std::chrono::milliseconds(o_.pause_ms);
      if (o_.batches_per_second > 0) {
        const auto slot = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(1.0 / o_.batches_per_second));
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - batch_start);
        wait = std::max(wait, slot - spent);
      }
      if (wait.count() > 0 && stop_.wait_for(wait)) {
        if (ctx.done()) return fail(ctx.error());
        stopped = true;
        break;
      }
      if (stop_.done()) {
        if (ctx.done()) return fail(ctx.error());
        stopped = true;
        break;
      }
    }
    progress_.elapsed_ms = ms_since(started);
    if (!stopped) progress_.eta_ms = 0;
    if (hooks_.progress) {
      if (auto p = hooks_.progress(progress_); !p) return fail(std::move(p.error()));
    }

    Json report = tally_.report({progress_.keys_scanned, sampled_, memory_});
    Json head = Json::object();
    head["pattern"] = o_.pattern;
    head["count"] = o_.count;
    head["sample"] = o_.sample;
    head["delimiter"] = o_.delimiter;
    head["depth"] = o_.depth;
    head["memory_samples"] = o_.memory_samples;
    head["stopped"] = stopped;
    head["dbsize"] = progress_.dbsize;
    head["keys_scanned"] = progress_.keys_scanned;
    head["keys_sampled"] = sampled_;
    head["vanished"] = vanished_;
    head["changed"] = changed_;
    head["batches"] = progress_.batches;
    head["elapsed_ms"] = progress_.elapsed_ms;
    head.update(report);
    return head;
  }

 private:
  Context stop_;
  redis::Client& client_;
  const AnalysisOptions& o_;
  const AnalysisHooks& hooks_;
  AnalysisTally tally_;
  AnalysisProgress progress_;
  bool memory_ = true;
  std::int64_t sampled_ = 0;
  std::int64_t vanished_ = 0;
  std::int64_t changed_ = 0;
};

}  // namespace

Result<Json> analyse_keyspace(const Context& ctx, const Context& stop, redis::Client& client,
                              const AnalysisOptions& options, const AnalysisHooks& hooks) {
  if (auto st = check_analysis(options); !st) return fail(std::move(st.error()));
  AnalysisOptions o = options;
  o.pattern = text::trimmed(o.pattern);
  if (o.pattern.empty()) o.pattern = "*";
  Walker walker(stop, client, o, hooks);
  return walker.run(ctx);
}

}  // namespace lumio::db
