// Server monitoring of a saved connection: the dashboard, the session list,
// the statement statistics and ending a session. Each request reads the
// server afresh under the query time-out; nothing is kept between requests.
#include <nlohmann/json.hpp>

#include "api/handlers.hpp"
#include "base/text.hpp"
#include "db/monitor.hpp"

namespace lumio::api {

namespace {

constexpr long kDefaultSlowLimit = 20;

// The common order of the reading endpoints: load the connection (answered
// by itself on failure), run the operation under the query time-out, answer
// its data; failures go through db_error_response. The time-out ends with the scope.
template <class Op>
Response on_monitor(const Handlers& h, Request& req, const Context& ctx, Op&& op) {
  auto conn = h.connection(req, ctx);
  if (!conn) return std::move(conn.error());
  DbContext dctx = h.db_context(ctx);
  Result<Json> data = op(dctx.get(), *conn);
  if (!data) return h.db_error_response(req, data.error());
  return ok(std::move(*data));
}

}  // namespace

Response Handlers::monitor_metrics(Request& req, const Context& ctx) const {
  return on_monitor(*this, req, ctx, [&](const Context& c, const model::Connection& conn) -> Result<Json> {
    auto m = db::metrics(c, *manager, conn);
    if (!m) return fail(m.error());
    return Json(*m);
  });
}

Response Handlers::monitor_sessions(Request& req, const Context& ctx) const {
  return on_monitor(*this, req, ctx, [&](const Context& c, const model::Connection& conn) -> Result<Json> {
    auto s = db::sessions(c, *manager, conn);
    if (!s) return fail(s.error());
    Json list = Json::array();
    for (const auto& session : *s) list.push_back(session);
    return list;
  });
}

Response Handlers::monitor_slow_queries(Request& req, const Context& ctx) const {
  const long limit = query_int(req, "limit", kDefaultSlowLimit);
  return on_monitor(*this, req, ctx, [&](const Context& c, const model::Connection& conn) -> Result<Json> {
    auto s = db::slow_queries(c, *manager, db::clamp_slow_limit(limit), conn);
    if (!s) return fail(s.error());
    Json queries = Json::array();
    for (const auto& q : s->queries) queries.push_back(q);
    Json data = Json::object();
    data["queries"] = std::move(queries);
    data["warnings"] = s->warnings ? Json(*s->warnings) : Json(nullptr);
    return data;
  });
}

Response Handlers::monitor_locks(Request& req, const Context& ctx) const {
  return on_monitor(*this, req, ctx, [&](const Context& c, const model::Connection& conn) -> Result<Json> {
    auto l = db::lock_waits(c, *manager, conn);
    if (!l) return fail(l.error());
    return Json(*l);
  });
}

Response Handlers::monitor_replication(Request& req, const Context& ctx) const {
  return on_monitor(*this, req, ctx, [&](const Context& c, const model::Connection& conn) -> Result<Json> {
    auto r = db::replication(c, *manager, conn);
    if (!r) return fail(r.error());
    return Json(*r);
  });
}

Response Handlers::monitor_kill(Request& req, const Context& ctx) const {
  auto body = decode_json_object(req);
  if (!body) return error_response(req, body.error());
  auto session_id = json_string(*body, "session_id");
  if (!session_id) return error_response(req, session_id.error());
  auto force = json_bool(*body, "force", false);
  if (!force) return error_response(req, force.error());
  // Refused before the connection is looked up: a blank id can never name a session.
  if (text::trim_space(*session_id).empty()) return error_response(req, client_error("会话 ID 不能为空"));

  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  DbContext dctx = db_context(ctx);
  if (auto st = db::kill_session(dctx, *manager, *session_id, *force, *conn); !st) return db_error_response(req, st.error());
  logger->info("终止会话", {{"connection_id", conn->id}, {"session_id", *session_id}, {"force", *force}});
  Json data = Json::object();
  data["session_id"] = *session_id;
  data["terminated"] = true;
  return ok(std::move(data));
}

}  // namespace lumio::api
