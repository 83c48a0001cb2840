// SQL scripts of a saved connection: the preview of an uploaded script or
// ZIP of scripts (statement and write counts, the first statements of each
// file). The preview never contacts the database server.
#include "api/handlers.hpp"
#include "api/script_upload.hpp"

namespace lumio::api {

Response Handlers::preview_sql_file(Request& req, const Context& ctx) const {
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  if (auto st = check_script_engine(conn->engine); !st) return fail(req, st.error());
  const std::int64_t max_upload_mb = config->server.max_upload_mb;
  auto upload = read_script_upload(req, conn->engine.value(), max_upload_mb);
  if (!upload) return fail(req, upload.error());
  return ok(preview_of(*upload, max_upload_mb));
}

}  // namespace lumio::api
