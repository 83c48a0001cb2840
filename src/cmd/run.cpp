// The start-up sequence itself.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "api/script_upload.hpp"
#include "buildinfo/buildinfo.hpp"
#include "cmd/cleanup.hpp"
#include "cmd/signals.hpp"
#include "cmd/startup.hpp"
#include "db/manager.hpp"
#include "db/redis_logger.hpp"
#include "log/logger.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

namespace lumio::cmd {

Status run(const std::string& config_path) {
  // Declared first, so it runs after everything below is released; every
  // return from here on runs the clean-ups registered so far, newest first.
  CleanupStack cleanups;

  auto boot = bootstrap(config_path);
  if (!boot) return fail(boot.error());
  auto cfg = std::make_shared<const config::Config>(std::move(boot->config));
  if (!boot->generated.empty()) {
    std::fputs(generated_notice(boot->generated).c_str(), stdout);
    std::fflush(stdout);
  }

  auto logger_or = log::make(cfg->log.level, cfg->log.format, cfg->log.file);
  if (!logger_or) return fail(logger_or.error());
  std::shared_ptr<log::Logger> logger = *logger_or;
  if (logger->has_file()) cleanups.push([logger] { (void)logger->close_file(); });

  for (const auto& w : boot->warnings) logger->warn(w);

  auto auth_or = auth::Authenticator::create(cfg->auth.password, cfg->auth.secret, cfg->token_ttl());
  if (!auth_or) return fail(auth_or.error());
  std::shared_ptr<auth::Authenticator> authenticator = std::move(*auth_or);

  for (const auto& w : startup_warnings(*cfg, *authenticator)) logger->warn(w);

  // Connection threads write to sockets whose peers may be gone: such a
  // write must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  Context ctx = Context::background().with_cancel();
  auto watcher_or = SignalWatcher::start(ctx);
  if (!watcher_or) return fail(watcher_or.error());
  std::shared_ptr<SignalWatcher> watcher = std::move(*watcher_or);
  cleanups.push([watcher] { watcher->stop(); });

  auto store_or = store::Store::open(ctx, cfg->meta_db_path());
  if (!store_or) return fail(store_or.error());
  std::shared_ptr<store::Store> meta = std::move(*store_or);
  cleanups.push([meta, logger] {
    if (auto st = meta->close(); !st) logger->warn("关闭元数据库失败", {{"error", st.error().message()}});
  });

  // Uploads spooled by a process that ended abruptly: nothing reads them now.
  api::clear_upload_spool(api::upload_spool_dir(cfg->server.data_dir));

  db::install_redis_logger(logger);

  // The configuration has normalised max_rows to a positive value; the clamp
  // only keeps an absurd one from wrapping.
  const auto max_rows = static_cast<int>(std::min<std::int64_t>(cfg->server.max_rows, INT32_MAX));
  auto manager = std::make_shared<db::Manager>(logger, max_rows);
  cleanups.push([manager, logger] {
    if (auto st = manager->close_all(); !st) logger->warn("关闭数据库连接池失败", {{"error", st.error().message()}});
  });

  logger->info("lumio 启动", {
                                 {"version", buildinfo::stamp()},
                                 {"config", cfg->path},
                                 {"metadata_db", cfg->meta_db_path()},
                                 {"max_rows", cfg->server.max_rows},
                                 {"query_timeout", cfg->query_timeout()},
                                 {"allow_write_sql", cfg->server.allow_write_sql},
                                 {"token_ttl", cfg->token_ttl()},
                             });

  server::Options opts;
  opts.config = cfg;
  opts.logger = logger;
  opts.auth = authenticator;
  opts.store = meta;
  opts.manager = manager;
  return server::run(ctx, std::move(opts));
}

}  // namespace lumio::cmd
