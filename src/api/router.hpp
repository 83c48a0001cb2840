// Method and path routing with ":name" parameters, global middleware that
// also wraps the not-found handler, and trailing-slash redirects.
// Built once at start; handle() is then safe to call from many threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "base/context.hpp"

namespace lumio::api {

struct Handlers;

using Handler = std::function<Response(Request&, const Context&)>;
// Runs around the rest of the chain; calling next continues it, returning
// without calling next stops it.
using Middleware = std::function<Response(Request&, const Context&, const Handler& next)>;

class Router {
 public:
  // Global middleware, in the order they run; every request passes them,
  // routed or not found (redirects excepted).
  void use(Middleware mw);
  // A route; its own middleware run after the global ones. Literal segments
  // win over ":param" segments at the same place.
  void add(std::string_view method, std::string_view pattern, Handler handler, std::vector<Middleware> mws = {});
  // What answers every method and path combination without a route.
  void set_not_found(Handler handler);

  // Routes the request. A path that matches a route only up to a trailing
  // slash is redirected (301 for GET, 307 otherwise) without any middleware.
  // No 405: a known path with another method is not found.
  Response handle(Request& req, const Context& ctx) const;

 private:
  struct Node;
  struct Route {
    Handler handler;
    std::vector<Middleware> mws;
  };
  struct Tree {
    std::string method;
    std::shared_ptr<Node> root;
  };
  const Route* match(const std::string& method, std::string_view path, Request* fill) const;
  Response run(Request& req, const Context& ctx, const std::vector<const Middleware*>& chain, std::size_t i,
               const Handler& last) const;

  std::vector<Middleware> global_;
  std::vector<Tree> trees_;
  Handler not_found_;
};

// The service's router: the global middleware of the API and every route
// whose handler exists, over the shared Handlers record.
std::unique_ptr<Router> new_router(std::shared_ptr<Handlers> h);

}  // namespace lumio::api
