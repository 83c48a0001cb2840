// Health and the login endpoints: status, first set-up, login, session,
// logout and password change.
#include <chrono>
#include <fmt/format.h>
#include <mutex>

#include "api/handlers.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "buildinfo/buildinfo.hpp"
#include "config/config.hpp"

namespace lumio::api {

namespace {

constexpr std::size_t kMinPasswordRunes = 6;

// Set-up and change rewrite the configuration file and swap the key; one at
// a time, so two set-ups racing cannot both succeed.
std::mutex g_password_mu;

Json session_json(const auth::Session& s) {
  Json data = Json::object();
  data["token"] = s.token;
  data["expires_at"] = fmtx::rfc3339(s.expires_at);
  data["expires_in"] = s.expires_in;
  return data;
}

}  // namespace

Result<std::string> Handlers::check_password(const std::string& candidate) {
  if (candidate.empty()) return fail(client_error("密码不能为空"));
  if (text::count_runes(candidate) < kMinPasswordRunes)
    return fail(client_error(fmt::format("密码至少 {} 位", kMinPasswordRunes)));
  // bcrypt reads only the first 72 bytes; a longer password would silently
  // accept any text sharing that prefix.
  if (auth::password_too_long(candidate)) return fail(client_error(std::string(auth::kPasswordTooLongMessage)));
  return candidate;
}

Status Handlers::persist_password(const std::string& password) const {
  auto hash = auth::hash_password(password);
  if (!hash) return fail(hash.error());
  // The file first: if it cannot be written, the password in memory stays as it was.
  if (auto saved = config::save_password(config->path, *hash); !saved) return saved;
  return auth->set_password(*hash);
}

Response Handlers::health(Request&, const Context&) const {
  Json data = Json::object();
  data["status"] = "ok";
  data["time"] = fmtx::rfc3339(fmtx::now_local());
  data["version"] = buildinfo::stamp();
  return ok(std::move(data));
}

Response Handlers::auth_status(Request&, const Context&) const {
  return ok(Json{{"password_set", auth->password_set()}});
}

Response Handlers::setup_password(Request& req, const Context&) const {
  static constexpr std::string_view kAlreadySet = "登录密码已经设置过，请在登录后用「修改密码」更换";
  if (auth->password_set()) return envelope(400, kCodeBadRequest, kAlreadySet);

  auto body = decode_json_object(req);
  if (!body) return error_response(req, body.error());
  auto password = json_string(*body, "password");
  if (!password) return error_response(req, password.error());
  auto checked = check_password(*password);
  if (!checked) return error_response(req, checked.error());
  {
    std::lock_guard lock(g_password_mu);
    if (auth->password_set()) return envelope(400, kCodeBadRequest, kAlreadySet);
    if (auto st = persist_password(*checked); !st) return error_response(req, st.error());
  }
  auto session = auth->issue(std::chrono::system_clock::now());
  if (!session) return error_response(req, session.error());
  logger->info("已设置登录密码", {{"client", req.client_ip()}, {"config", config->path}});
  return ok(session_json(*session));
}

Response Handlers::login(Request& req, const Context&) const {
  auto body = decode_json_object(req);
  if (!body) return error_response(req, body.error());
  auto password = json_string(*body, "password");
  if (!password) return error_response(req, password.error());
  if (!auth->password_set()) return envelope(400, kCodeBadRequest, "尚未设置登录密码，请打开页面按提示设置");

  // Keyed by the socket's peer: behind a reverse proxy every client shares
  // the proxy's address (docs/http.md).
  auto attempt = login_throttle->admit(req.peer);
  if (!attempt) {
    const auto wait = static_cast<long long>(attempt.error().count());
    Response res = envelope(429, kCodeTooManyRequests, fmt::format("登录失败次数过多，请 {} 秒后再试", wait));
    res.headers.set("Retry-After", std::to_string(wait));
    return res;
  }
  if (auth->authenticate(*password)) {
    attempt->succeeded();
    auto session = auth->issue(std::chrono::system_clock::now());
    if (!session) return error_response(req, session.error());
    logger->info("登录成功", {{"client", req.client_ip()}});
    return ok(session_json(*session));
  }
  const auto lock = attempt->failed();
  logger->warn("登录失败", {{"client", req.client_ip()}});
  if (lock.count() > 0)
    logger->warn("登录失败次数过多，暂时拒绝该地址登录",
                 {{"client", req.client_ip()}, {"peer", req.peer}, {"lock_seconds", static_cast<std::int64_t>(lock.count())}});
  return unauthorized("密码错误");
}

Response Handlers::session(Request&, const Context&) const {
  Json data = Json::object();
  data["authenticated"] = true;
  data["ttl_seconds"] = static_cast<std::int64_t>(auth->ttl().count());
  return ok(std::move(data));
}

Response Handlers::logout(Request& req, const Context&) const {
  // The token check let this request in, so the token is valid: it ends now,
  // not at its expiry.
  if (auto st = auth->revoke(bearer_token(req)); !st) return error_response(req, st.error());
  return ok(Json{{"authenticated", false}});
}

Response Handlers::change_password(Request& req, const Context&) const {
  auto body = decode_json_object(req);
  if (!body) return error_response(req, body.error());
  auto current = json_string(*body, "current_password");
  if (!current) return error_response(req, current.error());
  auto next = json_string(*body, "new_password");
  if (!next) return error_response(req, next.error());
  if (!auth->authenticate(*current)) return envelope(400, kCodeBadRequest, "当前密码不正确");
  auto checked = check_password(*next);
  if (!checked) return error_response(req, checked.error());
  {
    std::lock_guard lock(g_password_mu);
    if (auto st = persist_password(*checked); !st) return error_response(req, st.error());
  }
  logger->info("登录密码已修改", {{"client", req.client_ip()}, {"config", config->path}});
  Json data = Json::object();
  data["authenticated"] = false;
  data["message"] = "密码已修改，请重新登录";
  return ok(std::move(data));
}

}  // namespace lumio::api
