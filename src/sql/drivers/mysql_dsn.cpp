#include "sql/drivers/mysql_dsn.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/format.hpp"
#include "base/text.hpp"

namespace lumio::sql::drivers {

namespace {

// Percent-decoding; "+" stays "+" (this is not form encoding).
Result<std::string> unescape(std::string_view s, const char* what) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 2 < s.size() ? text::hex_digit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? text::hex_digit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail(ErrorKind::Invalid, fmt::format("mysql: invalid percent-encoding in the {}", what));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Durations with unit suffixes as the DSN writes them: "10s", "1.5s", "500ms", "1m30s".
Result<std::chrono::milliseconds> parse_duration(std::string_view s) {
  if (s.empty()) return fail(ErrorKind::Invalid, "mysql: empty timeout");
  double total_ms = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, v);
    if (ec != std::errc() || p != s.data() + i || i == start)
      return fail(ErrorKind::Invalid, fmt::format("mysql: invalid timeout {}", text::quote(s)));
    std::size_t u = i;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
    std::string_view unit = s.substr(u, i - u);
    double scale = 0;
    if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1000;
    else if (unit == "m") scale = 60000;
    else if (unit == "h") scale = 3600000;
    else if (unit == "us" || unit == "µs") scale = 0.001;
    else return fail(ErrorKind::Invalid, fmt::format("mysql: invalid timeout {}", text::quote(s)));
    total_ms += v * scale;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(total_ms));
}

}  // namespace

std::string format_mysql_dsn(const MysqlConfig& c) {
  std::string out = "mysql://" + text::percent_encode(c.user) + ":" + text::percent_encode(c.password) + "@" + c.address + "/" + text::percent_encode(c.database);
  out += "?timeout=" + fmtx::duration(c.dial_timeout);
  out += c.local_time ? "&loc=Local" : "&loc=UTC";
  if (!c.charset.empty()) out += "&charset=" + text::percent_encode(c.charset);
  if (!c.collation.empty()) out += "&collation=" + text::percent_encode(c.collation);
  if (c.tls.mode != tls::Mode::Off) {
    out += "&tls=" + std::string(tls::mode_name(c.tls.mode));
    for (const auto& [k, v] : {std::pair{"tls-ca", &c.tls.ca_cert}, {"tls-cert", &c.tls.client_cert},
                               {"tls-key", &c.tls.client_key}}) {
      if (!v->empty()) out += std::string("&") + k + "=" + text::percent_encode(*v);
    }
  }
  if (!c.unix_socket.empty()) out += "&unix_socket=" + text::percent_encode(c.unix_socket);
  for (const auto& [k, v] : c.variables) {
    if (k.empty()) continue;
    out += "&" + text::percent_encode(k) + "=" + text::percent_encode(v);
  }
  return out;
}

Result<std::pair<std::string, unsigned>> split_mysql_address(std::string_view a) {
  std::string_view host = a, port;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return fail(ErrorKind::Invalid, "mysql: missing ']' in the address");
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail(ErrorKind::Invalid, "mysql: invalid address");
      port = rest.substr(1);
    }
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  if (host.empty()) return fail(ErrorKind::Invalid, "mysql: the address has no host");
  unsigned p = 3306;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
      return fail(ErrorKind::Invalid, fmt::format("mysql: invalid port {}", text::quote(port)));
  }
  return std::make_pair(std::string(host), p);
}

Result<MysqlConfig> parse_mysql_dsn(std::string_view dsn) {
  constexpr std::string_view scheme = "mysql://";
  if (dsn.substr(0, scheme.size()) != scheme)
    return fail(ErrorKind::Invalid, "mysql: the data source name must start with mysql://");
  std::string_view rest = dsn.substr(scheme.size());
  MysqlConfig c;
  // The user part ends at the last "@" before the path: escaped passwords
  // hold no "@", but a raw one would still split right.
  auto slash = rest.find('/', rest.rfind('@') == std::string_view::npos ? 0 : rest.rfind('@'));
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    auto user = unescape(userinfo.substr(0, colon), "user name");
    if (!user) return fail(user.error());
    c.user = *user;
    if (colon != std::string_view::npos) {
      auto pw = unescape(userinfo.substr(colon + 1), "password");
      if (!pw) return fail(pw.error());
      c.password = *pw;
    }
  }
  if (auto addr = split_mysql_address(authority); !addr) return fail(addr.error());
  c.address = std::string(authority);
  std::string_view query;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  auto db = unescape(path, "database name");
  if (!db) return fail(db.error());
  c.database = *db;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), "parameter name");
    if (!key) return fail(key.error());
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), "parameter value");
    if (!value) return fail(value.error());
    const std::string& k = *key;
    if (k == "timeout") {
      auto d = parse_duration(*value);
      if (!d) return fail(d.error());
      c.dial_timeout = *d;
    } else if (k == "loc") {
      if (*value == "Local") c.local_time = true;
      else if (*value == "UTC") c.local_time = false;
      else return fail(ErrorKind::Invalid, fmt::format("mysql: unsupported loc {}", text::quote(*value)));
    } else if (k == "charset") {
      c.charset = *value;
    } else if (k == "collation") {
      c.collation = *value;
    } else if (k == "tls") {
      auto mode = tls::parse_mode(*value);
      if (!mode) return fail(ErrorKind::Invalid, fmt::format("mysql: invalid tls mode {}", text::quote(*value)));
      c.tls.mode = *mode;
    } else if (k == "tls-ca") {
      c.tls.ca_cert = *value;
    } else if (k == "tls-cert") {
      c.tls.client_cert = *value;
    } else if (k == "tls-key") {
      c.tls.client_key = *value;
    } else if (k == "unix_socket") {
      c.unix_socket = *value;
    } else if (k == "parseTime") {
      // Always on.
    } else {
      c.variables.emplace_back(k, *value);
    }
  }
  return c;
}

}  // namespace lumio::sql::drivers
