/*
 * Dispatches a request by walking a tree of path segments, one tree per method, and runs the
 * handler found behind a chain of middleware. add grows the trees, match searches them, and handle
 * builds the chain that run steps through. A path that matches only with its trailing slash added
 * or removed is redirected; the rest goes to the not-found handler. Nothing here locks the trees
 * or the middleware list, so finish registration before requests are handled on several threads.
 */
#include "api/router.hpp"

#include <map>
#include <optional>

namespace lumio::api {

struct Router::Node {
  std::map<std::string, std::shared_ptr<Node>, std::less<>> literals;
  std::string param_name;  // non-empty when a ":param" child exists
  std::shared_ptr<Node> param;
  std::optional<Route> route;
};

namespace {

// "/a/b/" gives "a", "b" and "", so a path with a trailing slash is a different route; "/" gives
// one empty segment. The views point into path.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void Router::use(Middleware mw) { global_.push_back(std::move(mw)); }

void Router::set_not_found(Handler handler) { not_found_ = std::move(handler); }

void Router::add(std::string_view method, std::string_view pattern, Handler handler, std::vector<Middleware> mws) {
  Tree* tree = nullptr;
  for (auto& t : trees_)
    if (t.method == method) tree = &t;
  if (!tree) tree = &trees_.emplace_back(Tree{std::string(method), std::make_shared<Node>()});
  Node* node = tree->root.get();
  for (std::string_view seg : split_segments(pattern)) {
    if (seg.starts_with(':')) {
      // A node has one parameter child, named by the first pattern to need it: after "/a/:id", the
      // pattern "/a/:name/x" shares that child and its value is filed under id.
      if (!node->param) {
        node->param = std::make_shared<Node>();
        node->param_name = std::string(seg.substr(1));
      }
      node = node->param.get();
    } else {
      auto it = node->literals.find(seg);
      if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_shared<Node>()).first;
      node = it->second.get();
    }
  }
  // Adding the same method and pattern again replaces the earlier route.
  node->route = Route{std::move(handler), std::move(mws)};
}

namespace {

// With "/a/b" and "/:x/c" registered, "/a/c" first follows the literal a, finds no c there, and
// comes back to match x as "a".
struct Matcher {
  const std::vector<std::string_view>& segs;
  std::vector<std::pair<std::string, std::string>> params;

  template <class NodeT, class RouteT>
  const RouteT* walk(const NodeT* node, std::size_t i) {
    if (i == segs.size()) return node->route ? &*node->route : nullptr;
    // A literal segment is tried first; the parameter is the fallback when
    // the literal branch leads nowhere.
    if (auto it = node->literals.find(segs[i]); it != node->literals.end())
      if (const RouteT* r = walk<NodeT, RouteT>(it->second.get(), i + 1)) return r;
    // An empty segment never fills a parameter, so "/a/" does not match "/a/:id".
    if (node->param && !segs[i].empty()) {
      params.emplace_back(node->param_name, std::string(segs[i]));
      if (const RouteT* r = walk<NodeT, RouteT>(node->param.get(), i + 1)) return r;
      // Undone on the way back, so params ends up holding just the matched branch.
      params.pop_back();
    }
    return nullptr;
  }
};

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The raw path of the target with its trailing slash removed or added as
// `fixed` says, plus the query.
std::string redirect_target(const Request& req, const std::string& fixed) {
  std::string_view raw = req.target;
  raw = raw.substr(0, raw.find('?'));
  std::string path;
  if (!raw.starts_with('/')) {
    path = fixed;  // absolute-form target: fall back to the decoded path
  } else if (fixed.ends_with('/')) {
    // The target "/a%20b?x=1" with fixed "/a b/" becomes "/a%20b/", and the query is put back at
    // the end.
    path = std::string(raw) + "/";
  } else {
    path = std::string(raw.substr(0, raw.size() - (raw.ends_with('/') ? 1 : 0)));
  }
  for (char& c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  if (!req.raw_query.empty()) path += "?" + req.raw_query;
  return path;
}

}  // namespace

const Router::Route* Router::match(const std::string& method, std::string_view path, Request* fill) const {
  for (const auto& t : trees_) {
    if (t.method != method) continue;
    auto segs = split_segments(path);
    Matcher m{segs, {}};
    const Route* r = m.walk<Node, Route>(t.root.get(), 0);
    if (r && fill) fill->params = std::move(m.params);
    return r;
  }
  return nullptr;
}

Response Router::run(Request& req, const Context& ctx, const std::vector<const Middleware*>& chain, std::size_t i,
                     const Handler& last) const {
  if (i == chain.size()) return last(req, ctx);
  // i is copied and the rest captured by reference, so next is valid only during this call; a
  // middleware must not keep it for later. One that does not call next ends the chain with its own
  // answer.
  Handler next = [&, i](Request& r, const Context& c) { return run(r, c, chain, i + 1, last); };
  return (*chain[i])(req, ctx, next);
}

Response Router::handle(Request& req, const Context& ctx) const {
  const std::string& path = req.path.empty() ? std::string("/") : req.path;
  std::vector<const Middleware*> chain;
  chain.reserve(global_.size() + 2);
  for (const auto& mw : global_) chain.push_back(&mw);

  if (const Route* r = match(req.method, path, &req)) {
    for (const auto& mw : r->mws) chain.push_back(&mw);
    return run(req, ctx, chain, 0, r->handler);
  }

  if (path != "/") {
    std::optional<std::string> fixed;
    if (path.ends_with('/')) {
      std::string without = path.substr(0, path.size() - 1);
      if (match(req.method, without, nullptr)) fixed = std::move(without);
    } else if (match(req.method, path + "/", nullptr)) {
      fixed = path + "/";
    }
    if (fixed) {
      // The redirect is returned directly, without running any middleware.
      Response res;
      // 307 makes the client repeat the same method and body; after a 301 many clients switch to
      // GET.
      res.status = req.method == "GET" ? 301 : 307;
      // The location keeps the client's own escaping: a decoded path could
      // carry characters that mean something else in a header or in HTML.
      std::string location = redirect_target(req, *fixed);
      res.headers.set("Location", location);
      if (req.method == "GET") {
        res.headers.set("Content-Type", "text/html; charset=utf-8");
        res.body = "<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n";
      }
      return res;
    }
  }

  static const Handler kEmpty = [](Request&, const Context&) {
    Response res;
    res.status = 404;
    return res;
  };
  // The global middleware also runs for requests that match nothing.
  return run(req, ctx, chain, 0, not_found_ ? not_found_ : kEmpty);
}

}  // namespace lumio::api
