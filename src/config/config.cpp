// Finding, decoding and normalising the configuration file.
#include "config/config.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "base/text.hpp"
#include "config/paths.hpp"

namespace lumio::config {
namespace {

constexpr const char* kDefaultPath = "config/main.toml";
// The order is the precedence: the first name that is a regular file wins, and the working
// directory is tried in full before the executable's.
const char* const kCandidates[] = {"config/main.toml", "main.toml", "lumio.toml"};

Error not_found(std::string message) { return Error(ErrorKind::ConfigNotFound, std::move(message)); }

// An explicit path is final: it is returned or refused, without falling back to the search.
// Failures made here have the kind ConfigNotFound, which bootstrap tests, together with an empty
// path, to decide whether to generate a file.
Result<std::string> locate(const std::string& path) {
  if (!path.empty()) {
    if (paths::is_regular_file(path)) return path;
    // A directory is there, so "不存在" would send the operator looking for
    // the wrong thing.
    if (paths::is_directory(path))
      return fail(not_found("配置文件 " + path + " 是一个目录，请用 -c 指定配置文件本身的路径"));
    return fail(not_found("配置文件 " + path + " 不存在"));
  }
  for (const char* c : kCandidates) {
    if (paths::is_regular_file(c)) return std::string(c);
  }
  if (auto exe = paths::executable()) {
    std::string dir = paths::dir(*exe);
    for (const char* c : kCandidates) {
      std::string p = paths::join(dir, c);
      if (paths::is_regular_file(p)) return p;
    }
  }
  return fail(not_found(std::string("未找到配置文件，请将配置文件放在 ") + kDefaultPath + "，或使用 -c 参数指定路径"));
}

// A dotted key path as the TOML reader prints it: bare keys as they are,
// others quoted.
std::string key_text(std::string_view key) {
  // all_of is true for an empty range, so the empty key needs its own test to end up quoted.
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : text::quote(key);
}

// Quoting part by part keeps a dot inside a key apart from the separating dots: the key a.b under
// server gives server."a.b".
std::string join_key(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? key_text(key) : prefix + "." + key_text(key);
}

const char* type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "none";
  }
}

// One key of the file, with where it stands: decoding and warnings follow
// the file's order (toml++ iterates tables in sorted order).
struct Entry {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string path;
  // Borrowed from the parsed document, which must outlive the entries; load keeps it alive across
  // decode.
  const toml::node* node = nullptr;
  bool known = false;
};

// Adds the unknown key itself and then the keys nested in it, so that every level gets a warning.
// Tables directly inside an array add their keys under the array's path, without an index: an
// [[extra]] block holding a = 1 yields extra and extra.a. An array directly inside an array is not
// searched.
void collect_unknown(const std::string& path, const toml::node& node, std::vector<Entry>& out) {
  const auto& pos = node.source().begin;
  out.push_back({pos.line, pos.column, path, &node, false});
  if (const auto* t = node.as_table()) {
    for (const auto& [k, v] : *t) collect_unknown(join_key(path, k.str()), v, out);
  } else if (const auto* a = node.as_array()) {
    for (const auto& el : *a) {
      if (const auto* t2 = el.as_table())
        for (const auto& [k, v] : *t2) collect_unknown(join_key(path, k.str()), v, out);
    }
  }
}

Error type_error(const std::string& path, const toml::node& node, std::string_view want) {
  std::ostringstream os;
  os << "toml: line " << node.source().begin.line << " (last key " << text::quote(path)
     << "): incompatible types: TOML value has type " << type_name(node) << "; destination has type " << want;
  return Error(ErrorKind::Invalid, os.str());
}

using Setter = std::optional<Error> (*)(Config&, const std::string&, const toml::node&);

// Member and Field are compile-time member pointers, so each instantiation is a plain function for
// one setting and fits the Setter type. On a type mismatch the field keeps its default.
template <auto Member, auto Field>
std::optional<Error> set_text(Config& c, const std::string& path, const toml::node& n) {
  const auto* v = n.as_string();
  if (v == nullptr) return type_error(path, n, "string");
  (c.*Member).*Field = v->get();
  return std::nullopt;
}

// Nothing is converted: 30 is accepted, while 30.0 and "30" are type errors. Zero and negative
// numbers pass here and are dealt with in normalise.
template <auto Member, auto Field>
std::optional<Error> set_int(Config& c, const std::string& path, const toml::node& n) {
  const auto* v = n.as_integer();
  if (v == nullptr) return type_error(path, n, "integer");
  (c.*Member).*Field = v->get();
  return std::nullopt;
}

template <auto Member, auto Field>
std::optional<Error> set_bool(Config& c, const std::string& path, const toml::node& n) {
  const auto* v = n.as_boolean();
  if (v == nullptr) return type_error(path, n, "boolean");
  (c.*Member).*Field = v->get();
  return std::nullopt;
}

std::optional<Error> set_origins(Config& c, const std::string& path, const toml::node& n) {
  const auto* a = n.as_array();
  if (a == nullptr) return type_error(path, n, "array of strings");
  // Collected aside and moved in at the end, so the list is replaced whole or not at all; an empty
  // array leaves no origins.
  std::vector<std::string> out;
  for (const auto& el : *a) {
    const auto* s = el.as_string();
    if (s == nullptr) return type_error(path, el, "string");
    out.push_back(s->get());
  }
  c.server.cors_origins = std::move(out);
  return std::nullopt;
}

struct Field {
  const char* table;
  const char* key;
  Setter set;
};

// One row per recognised setting: a key without a row is reported as unknown and ignored. A row
// for a new table also needs that table's name in the section test of decode.
const Field kFields[] = {
    {"server", "listen", &set_text<&Config::server, &ServerConfig::listen>},
    {"server", "max_body_mb", &set_int<&Config::server, &ServerConfig::max_body_mb>},
    {"server", "max_upload_mb", &set_int<&Config::server, &ServerConfig::max_upload_mb>},
    {"server", "cors_origins", &set_origins},
    {"server", "allow_write_sql", &set_bool<&Config::server, &ServerConfig::allow_write_sql>},
    {"server", "query_timeout", &set_int<&Config::server, &ServerConfig::query_timeout>},
    {"server", "max_rows", &set_int<&Config::server, &ServerConfig::max_rows>},
    {"server", "data_dir", &set_text<&Config::server, &ServerConfig::data_dir>},
    {"server", "static_dir", &set_text<&Config::server, &ServerConfig::static_dir>},
    {"server", "max_connections", &set_int<&Config::server, &ServerConfig::max_connections>},
    {"server", "max_client_connections", &set_int<&Config::server, &ServerConfig::max_client_connections>},
    {"server", "max_client_pending", &set_int<&Config::server, &ServerConfig::max_client_pending>},
    {"auth", "password", &set_text<&Config::auth, &AuthConfig::password>},
    {"auth", "token_ttl", &set_int<&Config::auth, &AuthConfig::token_ttl>},
    {"auth", "secret", &set_text<&Config::auth, &AuthConfig::secret>},
    {"log", "level", &set_text<&Config::log, &LogConfig::level>},
    {"log", "format", &set_text<&Config::log, &LogConfig::format>},
    {"log", "file", &set_text<&Config::log, &LogConfig::file>},
};

const Field* find_field(std::string_view table, std::string_view key) {
  for (const auto& f : kFields)
    if (table == f.table && key == f.key) return &f;
  return nullptr;
}

// Decodes the document over the defaults in c, in file order; unknown keys
// become warnings, a wrong type ends the decoding.
Status decode(const toml::table& doc, Config& c, std::vector<std::string>& warnings) {
  std::vector<Entry> entries;
  std::vector<const Field*> fields;  // parallel to entries for known keys
  for (const auto& [k, v] : doc) {
    std::string_view name = k.str();
    bool section = name == "server" || name == "auth" || name == "log";
    if (!section) {
      collect_unknown(key_text(name), v, entries);
      continue;
    }
    const auto* t = v.as_table();
    // Returned while still gathering, so it takes precedence over a wrong value type anywhere in
    // the file. An array of tables, [[server]], ends here too.
    if (t == nullptr) return fail(type_error(key_text(name), v, "table"));
    for (const auto& [k2, v2] : *t) {
      std::string path = join_key(std::string(name), k2.str());
      if (find_field(name, k2.str()) == nullptr) {
        collect_unknown(path, v2, entries);
        continue;
      }
      const auto& pos = v2.source().begin;
      entries.push_back({pos.line, pos.column, path, &v2, true});
    }
  }
  // The column decides between keys on one line, as in an inline table.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  // Repeated [[extra]] blocks produce the same paths again; the set lets each path warn once, at
  // its first place in the file.
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (!e.known) {
      if (seen.insert(e.path).second) warnings.push_back("配置项 " + e.path + " 无法识别，已忽略");
      continue;
    }
    // A known path is two bare keys and one dot, so the first dot splits it: "server.max_rows"
    // gives "server" and "max_rows". The same lookup succeeded during gathering, so f is not null.
    std::size_t dot = e.path.find('.');
    const Field* f = find_field(std::string_view(e.path).substr(0, dot), std::string_view(e.path).substr(dot + 1));
    if (auto err = f->set(c, e.path, *e.node)) return fail(std::move(*err));
  }
  return {};
}

// Upper bounds of the numeric settings. Past them a value would overflow
// where it is converted (MiB to bytes, seconds or hours to the clock's
// nanoseconds) and silently lift the cap or turn negative; none is near a
// useful setting.
constexpr std::int64_t kMaxMegabytes = 1048576;       // 1 TiB
constexpr std::int64_t kMaxQueryTimeout = 31536000;   // 365 days, in seconds
constexpr std::int64_t kMaxTokenTTL = 8760;           // 365 days, in hours
constexpr std::int64_t kMaxConnections = 65536;       // one thread each

// The bound is inclusive: a token_ttl of 8760 passes and 8761 fails. There is no lower check
// because normalise has already replaced zero and negative values.
Status check_max(std::string_view table, std::string_view key, std::int64_t value, std::int64_t max,
                 std::string_view unit) {
  if (value <= max) return {};
  std::string message = "配置 [" + std::string(table) + "] " + std::string(key) + "=" + std::to_string(value) +
                        " 超出范围，最大 " + std::to_string(max);
  if (!unit.empty()) message += "（" + std::string(unit) + "）";
  return fail(ErrorKind::Invalid, std::move(message));
}

// The port of a "host:port" listen address, when it is written as a number,
// must fit 16 bits: the system's lookup would take 99999 modulo 65536 and
// listen on an unrelated port. A named service ("http") is left to the lookup.
Status check_listen_port(const std::string& listen) {
  auto is_digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  std::string_view port;
  // In a bracketed IPv6 address such as "[::1]:8080" the colons inside the brackets must not be
  // taken for the port's; the port starts two characters after the "]:" found.
  if (listen.starts_with('[')) {
    std::size_t close = listen.find("]:");
    if (close == std::string::npos) return {};  // the listener reports the malformed address
    port = std::string_view(listen).substr(close + 2);
  } else {
    std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return {};
    port = std::string_view(listen).substr(colon + 1);
  }
  // Only a number is judged here; anything else is left to the listener.
  bool negative = !port.empty() && port.front() == '-';
  if (!port.empty() && (port.front() == '-' || port.front() == '+')) port.remove_prefix(1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), is_digit)) return {};
  // Leading zeros are fine; more than five significant digits never are.
  std::string_view significant = port.substr(std::min(port.find_first_not_of('0'), port.size()));
  // Compared as text, which cannot overflow on long input and agrees with numeric order because
  // the lengths are equal. "00080" shrinks to "80" and fits; "99999" has five digits but sorts
  // after "65535"; "000" shrinks to nothing and counts as zero.
  bool fits = significant.size() < 5 || (significant.size() == 5 && significant <= "65535");
  // "-0" is still zero and passes; "-1" keeps a significant digit and is refused.
  if (fits && (!negative || significant.empty())) return {};
  return fail(ErrorKind::Invalid, "配置 [server] listen=" + text::quote(listen) + " 无效：端口须在 0 到 65535 之间");
}

// Fills in defaults first and validates afterwards, so the checks see the values that will be
// used. For the numeric settings zero and negative mean the default, not "no limit". max_rows gets
// no upper bound here; run() clamps it.
Status normalise(Config& c) {
  auto& s = c.server;
  if (text::trim_space(s.listen).empty()) s.listen = "0.0.0.0:8888";
  if (s.max_body_mb <= 0) s.max_body_mb = 8;
  if (s.max_upload_mb <= 0) s.max_upload_mb = 32;
  if (s.query_timeout <= 0) s.query_timeout = 30;
  if (s.max_rows <= 0) s.max_rows = 5000;
  if (text::trim_space(s.data_dir).empty()) s.data_dir = "data";
  if (s.max_connections <= 0) s.max_connections = 512;
  if (s.max_client_connections <= 0) s.max_client_connections = 128;
  if (s.max_client_pending <= 0) s.max_client_pending = 32;
  if (c.auth.token_ttl <= 0) c.auth.token_ttl = 24;

  auto& l = c.log;
  // Only an empty string takes the default: a level made of blanks is trimmed to nothing and
  // refused below, while " WARN " becomes "warn".
  if (l.level.empty()) l.level = "info";
  l.level = text::to_lower_ascii(text::trim_space(l.level));
  if (l.format.empty()) l.format = "text";
  l.format = text::to_lower_ascii(text::trim_space(l.format));
  if (l.level != "debug" && l.level != "info" && l.level != "warn" && l.level != "error")
    return fail(ErrorKind::Invalid, "配置 [log] level=" + text::quote(l.level) + " 无效，可选 debug | info | warn | error");
  if (l.format != "text" && l.format != "json")
    return fail(ErrorKind::Invalid, "配置 [log] format=" + text::quote(l.format) + " 无效，可选 text | json");

  if (auto st = check_listen_port(s.listen); !st) return st;
  // All the checks run when the list is built; the first failure in the listed order is the one
  // returned.
  for (auto st : {check_max("server", "max_body_mb", s.max_body_mb, kMaxMegabytes, "MB"),
                  check_max("server", "max_upload_mb", s.max_upload_mb, kMaxMegabytes, "MB"),
                  check_max("server", "query_timeout", s.query_timeout, kMaxQueryTimeout, "秒"),
                  check_max("server", "max_connections", s.max_connections, kMaxConnections, ""),
                  check_max("server", "max_client_connections", s.max_client_connections, kMaxConnections, ""),
                  check_max("server", "max_client_pending", s.max_client_pending, kMaxConnections, ""),
                  check_max("auth", "token_ttl", c.auth.token_ttl, kMaxTokenTTL, "小时")})
    if (!st) return st;
  return {};
}

}  // namespace

Result<Loaded> load(const std::string& path) {
  auto located = locate(path);
  if (!located) return fail(located.error());

  Loaded out;
  toml::table doc;
  try {
    doc = toml::parse_file(*located);
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << "toml: line " << e.source().begin.line << ": " << e.description();
    return fail_wrap("解析配置文件 " + *located + " 失败", Error(ErrorKind::Invalid, os.str()));
  }
  if (auto st = decode(doc, out.config, out.warnings); !st)
    return fail_wrap("解析配置文件 " + *located + " 失败", st.error());

  // Made absolute where possible, so that it still names the same file if the working directory
  // changes; dir is derived from it and has to be set second.
  out.config.path = paths::absolute_or_same(*located);
  out.config.dir = paths::dir(out.config.path);
  if (auto st = normalise(out.config); !st) return fail(st.error());
  return out;
}

// Built from data_dir as configured; the directory of the configuration file plays no part.
std::string Config::meta_db_path() const { return paths::join(server.data_dir, "lumio.db"); }

// A "*" anywhere in the list is enough, even beside named origins.
bool Config::cors_allow_all() const {
  return std::any_of(server.cors_origins.begin(), server.cors_origins.end(),
                     [](const std::string& o) { return text::trim_space(o) == "*"; });
}

bool Config::origin_allowed(std::string_view origin) const {
  // Tested before the wildcard, so even "*" does not admit an empty origin.
  if (origin.empty()) return false;
  if (cors_allow_all()) return true;
  // Only the configured side is trimmed. Apart from ASCII case the whole string has to match;
  // there are no patterns.
  return std::any_of(server.cors_origins.begin(), server.cors_origins.end(),
                     [&](const std::string& o) { return text::iequals_ascii(text::trim_space(o), origin); });
}

// A password made only of blanks counts as unset.
bool Config::password_unset() const { return text::trim_space(auth.password).empty(); }

}  // namespace lumio::config
