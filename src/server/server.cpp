/*
 * Runs the HTTP service on two threads: the calling thread builds the handlers, router and
 * transport, then waits, while a second one opens the listener and accepts connections. A failed
 * listen or serve reaches the waiting thread through a shared ErrorSlot. Either that error or a
 * cancelled context ends the wait, and the serving thread is joined on both paths.
 */
#include "server/server.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/handlers.hpp"
#include "api/router.hpp"
#include "api/website.hpp"
#include "server/transport.hpp"

namespace lumio::server {

namespace {

constexpr std::chrono::seconds kShutdownGrace{10};

// Room for one error, so the serving thread never blocks on reporting.
struct ErrorSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> error;

  // The first error wins and later ones are dropped; the notify ends the wait in run early.
  void offer(Error e) {
    std::lock_guard lock(mu);
    if (!error) error = std::move(e);
    cv.notify_all();
  }
};

}  // namespace

Status run(const Context& ctx, Options opts) {
  auto web = api::open_website(opts.config->server.static_dir);
  if (!web) return fail_wrap("加载前端静态资源失败", web.error());
  if (!web->has_index)
    opts.logger->warn(
        "未找到前端构建产物，服务将只提供 API；如需完整界面请在 website 目录执行 npm run build 后重新编译");

  auto handlers = std::make_shared<api::Handlers>();
  handlers->config = opts.config;
  handlers->logger = opts.logger;
  handlers->auth = opts.auth;
  handlers->store = opts.store;
  handlers->manager = opts.manager;
  handlers->web = web->tree;
  handlers->has_index = web->has_index;
  std::shared_ptr<const api::Router> router = api::new_router(handlers);

  // Zero turns off either per-client limit, but a max_connections of zero would refuse every
  // connection.
  TransportOptions transport;
  transport.max_connections = static_cast<std::size_t>(opts.config->server.max_connections);
  transport.max_client_connections = static_cast<std::size_t>(opts.config->server.max_client_connections);
  transport.max_client_pending = static_cast<std::size_t>(opts.config->server.max_client_pending);
  // The handler shares ownership of the router because detached connection threads may outlive the
  // shutdown grace.
  auto http = std::make_shared<HttpServer>(
      [router](api::Request& req, const Context& c) { return router->handle(req, c); }, transport);

  std::string frontend = "内置资源";
  if (!web->has_index) frontend = "未构建";
  else if (!opts.config->server.static_dir.empty()) frontend = opts.config->server.static_dir;

  auto slot = std::make_shared<ErrorSlot>();
  const std::string listen = opts.config->server.listen;
  auto logger = opts.logger;
  std::thread serving([http, slot, listen, logger, frontend] {
    // Written before the listener opens, so it also precedes a failure to open.
    logger->info("HTTP 服务已启动", {{"listen", listen}, {"frontend", frontend}});
    if (auto st = http->listen(listen); !st) return slot->offer(st.error());
    if (auto st = http->serve(); !st) slot->offer(st.error());
  });

  std::optional<Error> served;
  {
    // Cancelling ctx does not signal cv, hence the 50 ms slices; each wait releases the lock so
    // that offer can get in.
    std::unique_lock lock(slot->mu);
    while (!slot->error && !ctx.done()) slot->cv.wait_for(lock, std::chrono::milliseconds(50));
    served = slot->error;
  }
  if (served) {
    serving.join();
    return fail_wrap("HTTP 服务启动失败", *served);
  }

  opts.logger->info("收到退出信号，正在关闭服务");
  // Must precede the join, since it wakes the accept loop; if listen is still running, serve later
  // finds the stop flag set and returns at once.
  Status closed = http->shutdown(kShutdownGrace);
  serving.join();
  // Marked, so that the caller does not report it as a failure to start.
  if (!closed) return fail(Error::wrap("关闭 HTTP 服务失败", closed.error()).with(std::string(kStageField), "shutdown"));
  return {};
}

}  // namespace lumio::server
