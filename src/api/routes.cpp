// The route table under /api/v1. A feature's routes join here, one line each,
// when its handlers land; until then their paths fall through to not-found.
#include "api/handlers.hpp"
#include "api/middleware.hpp"
#include "api/router.hpp"

namespace lumio::api {

namespace {

using Method = Response (Handlers::*)(Request&, const Context&) const;

enum class Access { Open, Token };

struct RouteSpec {
  const char* method;
  const char* path;  // below "/api/v1"
  Method handler;
  Access access;
};

constexpr RouteSpec kRoutes[] = {
    {"GET", "/health", &Handlers::health, Access::Open},
    {"GET", "/auth/status", &Handlers::auth_status, Access::Open},
    {"POST", "/auth/setup", &Handlers::setup_password, Access::Open},
    {"POST", "/auth/login", &Handlers::login, Access::Open},
    {"GET", "/auth/session", &Handlers::session, Access::Token},
    {"POST", "/auth/logout", &Handlers::logout, Access::Token},
    {"POST", "/auth/password", &Handlers::change_password, Access::Token},
};

}  // namespace

std::unique_ptr<Router> new_router(std::shared_ptr<Handlers> h) {
  auto r = std::make_unique<Router>();
  r->use(recovery(h->logger));
  r->use(access_log(h->logger));
  r->use(cors(h->config));
  r->use(body_limit(h->config));
  r->use(require_password_set(h->auth));

  Middleware auth = require_auth(h->auth);
  for (const RouteSpec& spec : kRoutes) {
    Handler fn = [h, m = spec.handler](Request& req, const Context& ctx) { return ((*h).*m)(req, ctx); };
    std::vector<Middleware> mws;
    if (spec.access == Access::Token) mws.push_back(auth);
    r->add(spec.method, std::string("/api/v1") + spec.path, std::move(fn), std::move(mws));
  }
  r->set_not_found([h](Request& req, const Context& ctx) { return h->serve_static(req, ctx); });
  return r;
}

}  // namespace lumio::api
