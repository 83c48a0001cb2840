/*
 * Reads the TLS version and cipher of one server session, with PostgreSQL asked through
 * pg_stat_ssl and every other engine through SHOW SESSION STATUS. Both branches fill the same
 * info, and an empty version then means no encryption.
 */
#include "db/tls_session.hpp"

namespace lumio::db {

Result<std::optional<tls::SessionInfo>> sql_tls_session(const Context& ctx, const model::Engine& engine,
                                                        sql::Pool& pool) {
  tls::SessionInfo info;
  if (engine == model::Engine::postgres()) {
    auto row = pool.query_row(ctx, "SELECT COALESCE(version, ''), COALESCE(cipher, '') FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    if (auto st = row.scan(info.version, info.cipher); !st) {
      // No row for this backend counts as an unencrypted session, not as a failure.
      if (st.error().is(ErrorKind::NoRows)) return std::optional<tls::SessionInfo>();
      return fail(st.error());
    }
  } else {
    // The session's own status: Ssl_version and Ssl_cipher, empty in the clear.
    auto rows = pool.query(ctx, "SHOW SESSION STATUS WHERE Variable_name IN ('Ssl_version', 'Ssl_cipher')");
    if (!rows) return fail(rows.error());
    while (rows->next()) {
      std::string name, value;
      if (auto st = rows->scan(name, value); !st) return fail(st.error());
      (name == "Ssl_version" ? info.version : info.cipher) = value;
    }
    // The loop also ends on a read error, which would otherwise pass for an unencrypted session.
    if (rows->err()) return fail(*rows->err());
  }
  if (info.version.empty()) return std::optional<tls::SessionInfo>();
  return std::optional<tls::SessionInfo>(std::move(info));
}

}  // namespace lumio::db
