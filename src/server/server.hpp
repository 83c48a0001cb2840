// The HTTP server's lifecycle: load the web client's files, build the handlers
// and the router, listen, and shut down gracefully on the first signal.
#pragma once

#include <memory>
#include <string_view>

#include "auth/authenticator.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "db/manager.hpp"
#include "log/logger.hpp"
#include "store/store.hpp"

namespace lumio::server {

struct Options {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<auth::Authenticator> auth;
  std::shared_ptr<store::Store> store;    // the metadata store
  std::shared_ptr<db::Manager> manager;   // the pool manager
};

// The field that marks an error raised while shutting down (value
// "shutdown"): everything before it is a failure to start.
inline constexpr std::string_view kStageField = "stage";

// Serves until ctx is cancelled, then stops accepting and waits up to 10 s for
// running requests. Errors: "加载前端静态资源失败: <cause>", "HTTP 服务启动失败: <cause>",
// "关闭 HTTP 服务失败: <cause>" (with the field kStageField = "shutdown").
Status run(const Context& ctx, Options opts);

}  // namespace lumio::server
