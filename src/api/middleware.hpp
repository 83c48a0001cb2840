// The global middleware of the API, in the order new_router installs them:
// recovery, access_log, cors, body_limit, require_password_set; then
// require_auth on the routes that need a login token. Each is stateless
// and safe to run on many threads at once.
#pragma once

#include <cstdio>
#include <memory>

#include "api/router.hpp"
#include "auth/authenticator.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"

namespace lumio::api {

// Catches every exception of the rest of the chain (and of a streaming body).
// ClientGone: nothing is written and the connection closes. Anything else:
// a report with the stack goes to `report` (standard error in the service),
// the error record "请求处理发生 panic" is logged, and the answer is 500 with
// code 50000 "服务内部错误" (or, once a stream has begun, the connection is cut).
Middleware recovery(std::shared_ptr<log::Logger> logger, std::FILE* report = stderr);
// The "http" record after the chain: info for "/api/" paths, debug otherwise.
// A stream is logged when it ends; a chain that throws is not logged.
Middleware access_log(std::shared_ptr<log::Logger> logger);
// Echoes an admitted Origin with the CORS headers; every OPTIONS request is
// answered 204 with no body.
Middleware cors(std::shared_ptr<const config::Config> config);
// Caps the body at max_upload_mb on the upload paths, max_body_mb elsewhere.
Middleware body_limit(std::shared_ptr<const config::Config> config);
// Until a password is set only health, status, setup and login of the API
// pass (401, 40101); the web client always passes.
Middleware require_password_set(std::shared_ptr<auth::Authenticator> auth);
// A valid bearer token or 401, 40100 "登录状态已失效，请重新登录".
Middleware require_auth(std::shared_ptr<auth::Authenticator> auth);

}  // namespace lumio::api
