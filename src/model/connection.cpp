/*
 * Turns a request body into a checked input, and a stored connection into the JSON shown to the
 * browser. On the way in, connection_input_from_json checks JSON types and copies texts untouched;
 * the two normalize methods then trim, fill defaults and check values, with TLS handled apart from
 * the rest. On the way out, view() replaces the secrets with presence flags and to_json writes
 * that view. Each step stops at the first error it meets and returns it.
 */
#include "model/connection.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/host.hpp"
#include "base/text.hpp"

namespace lumio::model {

namespace {

constexpr std::size_t kMaxNameRunes = 64;

template <class J>
J tls_view_json(const TlsView& t) {
  J j = J::object();
  j["mode"] = t.mode;
  j["ca_cert"] = t.ca_cert;
  j["client_cert"] = t.client_cert;
  j["has_client_key"] = t.has_client_key;
  return j;
}

// One template serves both JSON types so that their members cannot drift apart. ordered_json keeps
// the order of the assignments below, while plain json sorts its keys.
template <class J>
void view_to_json(J& j, const ConnectionView& v) {
  // Starting from an object makes a connection without params print {} and not null.
  J params = J::object();
  for (const auto& [k, val] : v.params) params[k] = val;
  j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["engine"] = v.engine;
  j["host"] = v.host;
  j["port"] = v.port;
  j["username"] = v.username;
  j["database"] = v.database;
  j["params"] = std::move(params);
  j["description"] = v.description;
  j["has_password"] = v.has_password;
  j["tls"] = tls_view_json<J>(v.tls);
  J ssh;
  to_json(ssh, v.ssh);
  j["ssh"] = std::move(ssh);
  j["created_at"] = format_time(v.created_at);
  j["updated_at"] = format_time(v.updated_at);
}

// A port sent as the text "3306" gives "json: cannot unmarshal string into field port of type
// int".
Error type_error(const nlohmann::json& got, const std::string& field, const char* want) {
  return Error(ErrorKind::Invalid, std::string("json: cannot unmarshal ") + got.type_name() +
                                       " into field " + field + " of type " + want);
}

// Leaves out untouched when the member is absent or null, so the caller's default survives.
// Numbers and booleans are refused, not converted to text.
Status read_string(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(type_error(*it, key, "string"));
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::string Connection::addr() const {
  // A port of 0 or less falls back to the engine's default; an engine that is not valid has none,
  // so the address then ends in port 0.
  return net::join_host_port(host, port > 0 ? port : engine.default_port());
}

std::string Connection::effective_database() const { return text::trimmed(database); }

ConnectionView Connection::view() const {
  ConnectionView v;
  v.id = id;
  v.name = name;
  v.engine = engine.value();
  v.host = host;
  // The view shows the port that addr() would use: a redis record stored with port 0 is shown with
  // 6379.
  v.port = port > 0 ? port : engine.default_port();
  v.username = username;
  v.database = database;
  v.params = params;
  v.description = description;
  v.has_password = !password.empty();
  v.tls.mode = std::string(tls::mode_name(tls.mode));
  v.tls.ca_cert = tls.ca_cert;
  v.tls.client_cert = tls.client_cert;
  v.tls.has_client_key = !tls.client_key.empty();
  v.ssh = view_of(ssh);
  v.created_at = created_at;
  v.updated_at = updated_at;
  return v;
}

Result<Engine> ConnectionInput::normalize() {
  name = text::trimmed(name);
  if (name.empty()) return fail(ErrorKind::Invalid, "连接名称不能为空");
  // The limit counts characters and not bytes, so 64 Chinese characters pass although they take
  // 192 bytes in UTF-8.
  if (text::count_runes(name) > kMaxNameRunes) {
    return fail(ErrorKind::Invalid, "连接名称不能超过 64 个字符");
  }

  auto parsed = parse_engine(engine);
  if (!parsed) return fail(parsed.error());
  // From here on engine holds the canonical name and no alias: "PG" becomes "postgres", and a port
  // of 0 below then becomes 5432.
  engine = parsed->value();

  host = text::trimmed(host);
  if (host.empty()) host = "127.0.0.1";

  // The check runs on the 64-bit value as received, so an oversized number is reported in full and
  // whatever passes fits the int port of Connection.
  if (port < 0 || port > 65535) {
    return fail(ErrorKind::Invalid, "端口 " + std::to_string(port) + " 超出有效范围 0-65535");
  }
  if (port == 0) port = parsed->default_port();

  username = text::trimmed(username);
  database = text::trimmed(database);
  description = text::trimmed(description);

  // Trimming changes keys, so the map is built anew. Blank keys are dropped, but blank values
  // stay. When two keys become equal the later one in map order wins: with " a" and "a", the space
  // sorts first and the value of "a" remains.
  Params rebuilt;
  for (const auto& [k, v] : params) {
    std::string key = text::trimmed(k);
    if (key.empty()) continue;
    rebuilt.insert_or_assign(std::move(key), text::trimmed(v));
  }
  params = std::move(rebuilt);
  // Fields changed before a failure keep their new values, so an input that failed here is already
  // partly normalized.
  if (auto st = ssh.normalize(); !st) return fail(st.error());
  return *parsed;
}

Result<tls::Settings> TlsInput::normalize() const {
  auto parsed = tls::parse_mode(mode);
  if (!parsed) {
    return fail(ErrorKind::Invalid,
                "TLS 模式 " + text::quote(text::trim_space(mode)) + " 无效，可选 off、required、verify-ca、verify-full");
  }
  // The result is a separate value and the input stays as sent. A failed check returns only the
  // error, never half-checked settings.
  tls::Settings out;
  out.mode = *parsed;
  // Surrounding blanks are no part of a PEM text; a pasted one often has them.
  out.ca_cert = text::trimmed(ca_cert);
  out.client_cert = text::trimmed(client_cert);
  out.client_key = text::trimmed(client_key);
  if (auto st = tls::check_ca_certificates(out.ca_cert); !st) return fail(st.error());
  if (auto st = tls::check_client_certificate(out.client_cert); !st) return fail(st.error());
  if (auto st = tls::check_client_key(out.client_key); !st) return fail(st.error());
  return out;
}

void to_json(nlohmann::ordered_json& j, const ConnectionView& v) { view_to_json(j, v); }
void to_json(nlohmann::json& j, const ConnectionView& v) { view_to_json(j, v); }

Result<ConnectionInput> connection_input_from_json(const nlohmann::json& j) {
  if (!j.is_object()) {
    return fail(ErrorKind::Invalid, std::string("json: cannot unmarshal ") + j.type_name() +
                                        " into value of type ConnectionInput");
  }
  ConnectionInput in;
  // The password is read like the other texts and kept byte for byte, blanks included.
  for (auto [key, field] : {std::pair{"name", &in.name}, {"engine", &in.engine}, {"host", &in.host},
                            {"username", &in.username}, {"password", &in.password},
                            {"database", &in.database}, {"description", &in.description}}) {
    if (auto st = read_string(j, key, *field); !st) return fail(st.error());
  }
  // The parser stores 3306 as unsigned and -1 as signed, so both forms are accepted. Range is left
  // to normalize, which has the user-facing message; here only values beyond int64 and fractions,
  // even 3306.0, are refused.
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      in.port = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      in.port = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else {
      return fail(type_error(*it, "port", "int"));
    }
  }
  if (auto it = j.find("tls"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(type_error(*it, "tls", "TlsInput"));
    for (auto [key, field] : {std::pair{"mode", &in.tls.mode}, {"ca_cert", &in.tls.ca_cert},
                              {"client_cert", &in.tls.client_cert}, {"client_key", &in.tls.client_key}}) {
      if (auto st = read_string(*it, key, *field); !st) return fail(st.error());
    }
  }
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail(type_error(*it, "params", "map[string]string"));
    for (const auto& [k, v] : it->items()) {
      // A null value keeps its key with an empty text, unlike a null member of the body, which
      // counts as absent.
      if (v.is_null()) {
        in.params[k] = "";
      } else if (v.is_string()) {
        in.params[k] = v.get<std::string>();
      } else {
        return fail(type_error(v, "params", "string"));
      }
    }
  }
  // Takes the whole body, because ssh_from_json looks up the "ssh" member itself.
  auto ssh = ssh_from_json(j);
  if (!ssh) return fail(ssh.error());
  in.ssh = std::move(*ssh);
  return in;
}

std::string format_time(const Time& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return fmtx::rfc3339_nano(*t);
}

}  // namespace lumio::model
