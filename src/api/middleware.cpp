/*
 * Wraps request handling in layers. Each function returns a lambda that receives the request, the
 * context and the rest of the chain as next, and either answers by itself or calls next and passes
 * on or adjusts the Response. A streaming response is not finished when next returns, so recovery
 * and access_log replace its stream with a wrapper that does their work when the body is written.
 * Those wrappers hold the request by reference, so it has to outlive the stream. body_limit only
 * stores a number in the request and therefore has to run before the body is read.
 */
#include "api/middleware.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <string_view>

#include <boost/stacktrace.hpp>

#include "api/response.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace lumio::api {

namespace {

// Rethrowing is the way to look inside an exception_ptr; ex must not be null. A thrown value not
// derived from std::exception has no text to offer and gets a fixed one.
std::string describe(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The report to standard error and the error record of an unexpected failure.
void report_uncaught(log::Logger& logger, std::FILE* report, const Request& req, std::exception_ptr ex) {
  std::string what = describe(ex);
  // Captured where the exception was caught: the frames below the handler.
  std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  // A null report skips only this text; the log record is still written. The flush pushes the
  // report out in case the process ends soon after.
  if (report) {
    std::string text = "[Recovery] " + fmtx::rfc3339(fmtx::now_local()) + " panic recovered:\n" + what + "\n" +
                       stack + "\n";
    std::fwrite(text.data(), 1, text.size(), report);
    std::fflush(report);
  }
  logger.error("请求处理发生 panic",
               {{"method", req.method}, {"path", req.path}, {"panic", what}, {"stack", stack}});
}

}  // namespace

Middleware recovery(std::shared_ptr<log::Logger> logger, std::FILE* report) {
  return [logger, report](Request& req, const Context& ctx, const Handler& next) -> Response {
    try {
      Response res = next(req, ctx);
      if (res.stream) {
        // The stream runs after the chain returned; guard it too. Its status
        // line is already out, so a failure can only cut the connection.
        auto inner = std::move(res.stream);
        res.stream = [logger, report, &req, inner = std::move(inner)](StreamWriter& w) {
          try {
            inner(w);
          } catch (const ClientGone&) {
            // A departed client is no failure of the service, so this passes through without a
            // report.
            throw;
          } catch (...) {
            report_uncaught(*logger, report, req, std::current_exception());
            // The failure has been reported by now; as ClientGone it tells the transport merely to
            // end the connection.
            throw ClientGone();
          }
        };
      }
      return res;
    } catch (const ClientGone&) {
      Response res;
      res.abort = true;
      return res;
    } catch (...) {
      report_uncaught(*logger, report, req, std::current_exception());
      // No stream has started on this path, so a complete 500 answer can still take the place of
      // whatever the chain was building.
      return envelope(500, kCodeInternal, "服务内部错误");
    }
  };
}

Middleware access_log(std::shared_ptr<log::Logger> logger) {
  return [logger](Request& req, const Context& ctx, const Handler& next) -> Response {
    auto start = std::chrono::steady_clock::now();
    Response res = next(req, ctx);
    // Holds the logger and start time by value because, for a stream, it runs after this function
    // has returned. The duration then covers the streaming too.
    auto write_record = [logger, &req, start](int status) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      log::Level level = req.path.starts_with("/api/") ? log::Level::Info : log::Level::Debug;
      // Checked first so that a disabled level costs no field building.
      if (!logger->enabled(level)) return;
      logger->log(level, "http",
                  {{"method", req.method},
                   {"path", req.path},
                   {"status", status},
                   {"duration_ms", static_cast<std::int64_t>(ms.count())},
                   {"client", req.client_ip()}});
    };
    // Nothing is sent for an aborted response, so there is no status to record.
    if (res.abort) return res;
    if (res.stream) {
      auto inner = std::move(res.stream);
      // The status is copied because res no longer exists here when the stream runs. If inner
      // throws, the record is skipped, in line with chains that throw.
      res.stream = [write_record, status = res.status, inner = std::move(inner)](StreamWriter& w) {
        inner(w);
        write_record(status);
      };
      return res;
    }
    write_record(res.status);
    return res;
  };
}

Middleware cors(std::shared_ptr<const config::Config> config) {
  return [config](Request& req, const Context& ctx, const Handler& next) -> Response {
    std::string header = req.headers.get("Origin");
    std::string origin(text::trim_space(header));
    bool admitted = !origin.empty() && config->origin_allowed(origin);
    auto decorate = [&](Response& res) {
      if (!admitted) return;
      res.headers.set("Access-Control-Allow-Origin", origin);
      // add, not set, keeps a Vary field that a handler has already placed.
      res.headers.add("Vary", "Origin");
      res.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      res.headers.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
      res.headers.set("Access-Control-Max-Age", "600");
    };
    // Answered without calling next: a browser's preflight carries no Authorization header and
    // would fail in require_auth. An origin that is not admitted also gets 204, but without the
    // CORS headers.
    if (req.method == "OPTIONS") {
      Response res;
      res.status = 204;
      decorate(res);
      return res;
    }
    Response res = next(req, ctx);
    decorate(res);
    return res;
  };
}

Middleware body_limit(std::shared_ptr<const config::Config> config) {
  return [config](Request& req, const Context& ctx, const Handler& next) -> Response {
    if (req.has_body()) {
      if (is_upload_path(req.path)) {
        // max_upload_mb limits the script file itself (checked by the upload
        // reader); the body may carry the multipart framing and the form's
        // small fields on top of it.
        const std::int64_t mb = config->server.max_upload_mb;
        // A setting of 1 gives 1048576 bytes plus the allowance; zero or less becomes 0, which
        // means uncapped.
        req.set_body_limit(mb > 0 ? mb * 1048576 + kUploadFormAllowance : 0);
      } else {
        const std::int64_t mb = config->server.max_body_mb;
        req.set_body_limit(mb > 0 ? mb * 1048576 : 0);
      }
    }
    return next(req, ctx);
  };
}

Middleware require_password_set(std::shared_ptr<auth::Authenticator> auth) {
  static constexpr std::array<std::string_view, 4> kOpen = {"/api/v1/health", "/api/v1/auth/status",
                                                            "/api/v1/auth/setup", "/api/v1/auth/login"};
  return [auth](Request& req, const Context& ctx, const Handler& next) -> Response {
    // Asked on every request, so the gate opens as soon as a password has been set, without a
    // restart.
    if (!auth->password_set() && req.path.starts_with("/api/")) {
      bool open = false;
      // Compares the whole decoded path, so "/api/v1/health/" with a trailing slash is not open.
      for (auto p : kOpen) open = open || req.path == p;
      if (!open) return envelope(401, kCodePasswordUnset, "尚未设置登录密码，请先设置密码");
    }
    return next(req, ctx);
  };
}

Middleware require_auth(std::shared_ptr<auth::Authenticator> auth) {
  return [auth](Request& req, const Context& ctx, const Handler& next) -> Response {
    std::string token = bearer_token(req);
    // A missing token gets the same answer as a rejected one, and verify is not called for it.
    if (token.empty() || !auth->verify(token)) return unauthorized("登录状态已失效，请重新登录");
    return next(req, ctx);
  };
}

}  // namespace lumio::api
