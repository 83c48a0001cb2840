// The keyspace analysis of a Redis connection's logical database as a
// server-sent event stream (start, progress, warning, then report or
// error), and its Stop. One analysis per Redis server at a time: a second
// one would double the load the pace setting is there to bound.
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "api/handlers.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "db/redis_analysis.hpp"
#include "db/script_split.hpp"
#include "redis/client.hpp"

namespace lumio::api {

namespace {

// The analyses under way, by server address ("host:port"). A run's place is
// held by a token that the stream owns; the place frees when it goes.
class AnalysisRuns {
 public:
  struct Run {
    std::string id;
    Context stop;  // cancelled by a Stop
  };

  // The place for the server, or nothing when an analysis holds it. The
  // place frees when the last copy of the token goes, or at end().
  std::shared_ptr<const void> begin(const std::string& server, Run run) {
    std::lock_guard lock(mu_);
    if (runs_.contains(server)) return nullptr;
    const std::string id = run.id;
    runs_.emplace(server, std::move(run));
    return std::shared_ptr<const void>(static_cast<const void*>(this),
                                       [this, server, id](const void*) { end(server, id); });
  }

  // Frees the server's place if that run still holds it.
  void end(const std::string& server, const std::string& id) {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(server); it != runs_.end() && it->second.id == id) runs_.erase(it);
  }

  // Cancels the run of that id; false when none is under way.
  bool stop(std::string_view id) {
    std::lock_guard lock(mu_);
    for (const auto& [server, run] : runs_) {
      if (run.id != id) continue;
      run.stop.cancel();
      return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Run> runs_;  // guarded by mu_
};

AnalysisRuns& analysis_runs() {
  static AnalysisRuns runs;
  return runs;
}

// One event, framed "event: name / data: json". False when the client is gone.
bool send_analysis_event(StreamWriter& out, std::string_view name, const Json& data) {
  const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out.write(fmt::format("event: {}\ndata: {}\n\n", name, text));
}

// The request body: every member optional, each checked by check_analysis
// after it is read.
struct AnalysisRequest {
  int db = 0;
  db::AnalysisOptions options;
};

Result<AnalysisRequest> analysis_request(Request& req) {
  auto body = decode_json_object(req);
  if (!body) return fail(body.error());
  AnalysisRequest r;
  auto db = json_int64(*body, "db", 0);
  if (!db) return fail(db.error());
  if (*db < 0 || *db > INT32_MAX) return fail(client_error("db 参数无效，应为 0 到 2147483647 之间的十进制整数"));
  r.db = static_cast<int>(*db);
  db::AnalysisOptions& o = r.options;
  auto pattern = json_string(*body, "pattern");
  if (!pattern) return fail(pattern.error());
  o.pattern = text::trimmed(*pattern);
  if (o.pattern.empty()) o.pattern = "*";
  if (body->contains("delimiter") && !(*body)["delimiter"].is_null()) {
    auto d = json_string(*body, "delimiter");
    if (!d) return fail(d.error());
    o.delimiter = std::move(*d);
  }
  for (auto [name, field] : {std::pair{"count", &o.count}, {"sample", &o.sample}, {"pause_ms", &o.pause_ms},
                             {"memory_samples", &o.memory_samples}}) {
    auto v = json_int64(*body, name, *field);
    if (!v) return fail(v.error());
    *field = *v;
  }
  auto depth = json_int64(*body, "depth", o.depth);
  if (!depth) return fail(depth.error());
  o.depth = static_cast<int>(std::clamp<std::int64_t>(*depth, -1, 1000));
  if (auto it = body->find("batches_per_second"); it != body->end() && !it->is_null()) {
    if (!it->is_number()) return fail(client_error("batches_per_second 应为 0 到 10000 之间的数（0 为不限）"));
    o.batches_per_second = it->get<double>();
  }
  if (auto st = db::check_analysis(o); !st) return fail(client_error(st.error().message()));
  return r;
}

Json progress_json(const db::AnalysisProgress& p) {
  return Json{{"keys_scanned", p.keys_scanned}, {"keys_analysed", p.keys_analysed},
              {"dbsize", p.dbsize},             {"batches", p.batches},
              {"fraction", p.fraction},         {"elapsed_ms", p.elapsed_ms},
              {"eta_ms", p.eta_ms}};
}

}  // namespace

Response Handlers::redis_analysis(Request& req, const Context& ctx) const {
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  auto input = analysis_request(req);
  if (!input) return db_error_response(req, input.error());
  auto scope = redis_service(ctx, input->db, *conn);
  if (!scope) return db_error_response(req, scope.error());

  // The walk has no deadline of its own: it ends when done, on a Stop, or
  // when the client goes away (the request's context), between two commands.
  const Context stop = ctx.with_cancel();
  const std::string run_id = rnd::base64url(rnd::bytes(12).value_or(std::string(12, '\0')));
  const std::string server = text::to_lower_ascii(conn->addr());
  auto place = analysis_runs().begin(server, {run_id, stop});
  if (!place)
    return error_response(
        req, client_error("这台 Redis 服务器上已有一个键空间分析在进行，请等它结束或停止后再试"));

  Response res;
  res.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  res.headers.set("Cache-Control", "no-store");
  res.headers.set("X-Accel-Buffering", "no");
  res.stream = [this, ctx, stop, place, server, run_id, client = scope->service.shared_client(),
                in = std::move(*input), id = req.param("id")](StreamWriter& out) {
    // The place frees as soon as the walk is over, whoever still holds the
    // stream function.
    struct Free {
      const std::string& server;
      const std::string& run_id;
      ~Free() { analysis_runs().end(server, run_id); }
    } free_place{server, run_id};
    const db::AnalysisOptions& o = in.options;
    Json start = Json{{"run_id", run_id},       {"db", in.db},         {"pattern", o.pattern},
                      {"count", o.count},       {"sample", o.sample},  {"batches_per_second", o.batches_per_second},
                      {"pause_ms", o.pause_ms}, {"delimiter", o.delimiter}, {"depth", o.depth},
                      {"memory_samples", o.memory_samples}};
    if (!send_analysis_event(out, "start", start)) return;
    auto gone = [] { return fail(ErrorKind::Cancelled, "client connection closed"); };
    db::AnalysisHooks hooks;
    hooks.progress = [&](const db::AnalysisProgress& p) -> Status {
      if (!send_analysis_event(out, "progress", progress_json(p))) return gone();
      return {};
    };
    hooks.warning = [&](std::string_view message) -> Status {
      if (!send_analysis_event(out, "warning", Json{{"message", db::displayable_text(message)}})) return gone();
      return {};
    };
    auto report = db::analyse_keyspace(ctx, stop, *client, o, hooks);
    if (!report) {
      const bool client_gone = ctx.done() || report.error().message() == "client connection closed";
      if (!client_gone) (void)send_analysis_event(out, "error", Json{{"message", db::displayable_text(report.error().message())}});
      logger->info("Redis 键空间分析", {{"connection_id", id}, {"db", in.db}, {"error", report.error().message()}});
      return;
    }
    (*report)["db"] = in.db;
    (void)send_analysis_event(out, "report", *report);
    logger->info("Redis 键空间分析", {{"connection_id", id},
                                      {"db", in.db},
                                      {"pattern", o.pattern},
                                      {"keys_scanned", (*report)["keys_scanned"].get<std::int64_t>()},
                                      {"stopped", (*report)["stopped"].get<bool>()},
                                      {"elapsed_ms", (*report)["elapsed_ms"].get<std::int64_t>()}});
  };
  return res;
}

Response Handlers::redis_analysis_stop(Request& req, const Context& ctx) const {
  auto conn = connection(req, ctx);
  if (!conn) return std::move(conn.error());
  auto body = decode_json_object(req);
  if (!body) return error_response(req, body.error());
  auto run_id = json_string(*body, "run_id");
  if (!run_id) return error_response(req, run_id.error());
  if (!analysis_runs().stop(*run_id))
    return error_response(req, client_error(fmt::format("分析 {} 不存在或已结束", *run_id)));
  return ok(Json{{"run_id", *run_id}, {"stopping", true}});
}

}  // namespace lumio::api
