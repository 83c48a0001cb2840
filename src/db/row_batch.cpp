/*
 * Turns the data grid's pending edits from JSON into typed changes, builds one bound statement for
 * each, and runs them in a single transaction. normalize_row_changes checks the request's shape
 * without a database, preview_row_batch checks the changes against the table's catalog and fills
 * the steps, and apply_row_batch calls that preview itself before executing the steps in order.
 * Statement text comes from the builders shared with the single-row edits. A failure tied to one
 * change is tagged with its index, and dropping the open transaction undoes what ran before it.
 */
#include "db/row_batch.hpp"

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "db/browse.hpp"

namespace lumio::db {

namespace {

// A key value as the failure names it; long texts are cut.
constexpr std::size_t kKeyTextRunes = 40;

// Text is shown without quotes, so the text NULL reads the same as a SQL NULL; types without a
// branch here go through their JSON form.
std::string key_value_text(const sql::Value& v) {
  if (v.is_null()) return "NULL";
  if (const bool* b = v.get_if<bool>()) return *b ? "true" : "false";
  if (const std::string* s = v.get_if<std::string>()) return text::truncate_runes(*s, kKeyTextRunes);
  return text::truncate_runes(value_json(v).dump(), kKeyTextRunes);
}

std::string keys_text(const RowValues& keys) {
  std::string out;
  for (const auto& [name, value] : keys) {
    if (!out.empty()) out += ", ";
    out += name + " = " + key_value_text(value);
  }
  return out;
}

std::string_view change_label(RowChangeKind kind) {
  switch (kind) {
    case RowChangeKind::Insert:
      return "插入";
    case RowChangeKind::Update:
      return "更新";
    case RowChangeKind::Delete:
      return "删除";
  }
  return "";
}

// Marks a failure with the change it belongs to (0-based), for the answer's details.
Error of_change(Error err, std::size_t index) { return std::move(err).with("change", std::to_string(index)); }

// The message counts from 1 while the "change" field stays 0-based: index 0 gives "第 1 项修改" and
// change "0".
Error change_refused(std::size_t index, std::string message) {
  return of_change(Error(ErrorKind::Client, fmt::format("第 {} 项修改：{}", index + 1, message)), index);
}

// One template serves both JSON types, so the two to_json overloads cannot drift apart.
template <class J>
void batch_json(J& j, const RowBatchResult& v) {
  j = J::object();
  j["applied"] = v.applied;
  j["affected"] = v.affected;
  j["duration_ms"] = v.duration_ms;
  J steps = J::array();
  for (const auto& step : v.steps) {
    J s = J::object();
    s["op"] = row_change_name(step.kind);
    s["statement"] = step.statement.sql;
    J args = J::array();
    for (const auto& arg : step.statement.args) args.push_back(J(value_json(arg)));
    s["args"] = std::move(args);
    s["affected"] = step.affected;
    steps.push_back(std::move(s));
  }
  j["steps"] = std::move(steps);
}

}  // namespace

// normalize_row_changes accepts these same words as "op", so the two lists have to change
// together.
std::string_view row_change_name(RowChangeKind kind) {
  switch (kind) {
    case RowChangeKind::Insert:
      return "insert";
    case RowChangeKind::Update:
      return "update";
    case RowChangeKind::Delete:
      return "delete";
  }
  return "";
}

void to_json(nlohmann::json& j, const RowBatchResult& v) { batch_json(j, v); }
void to_json(nlohmann::ordered_json& j, const RowBatchResult& v) { batch_json(j, v); }

// Stops at the first bad element, so the caller gets the full list in request order or one error.
// Only the shape is checked: an update without keys passes here and is refused in
// preview_row_batch when a primary-key column has no value.
Result<std::vector<RowChange>> normalize_row_changes(const nlohmann::ordered_json& changes) {
  if (!changes.is_array() || changes.empty()) return fail(ErrorKind::Client, "没有需要提交的修改");
  if (changes.size() > kMaxRowChanges)
    return fail(ErrorKind::Client, fmt::format("一次最多提交 {} 项修改，当前 {} 项", kMaxRowChanges, changes.size()));
  std::vector<RowChange> out;
  out.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& item = changes[i];
    if (!item.is_object()) return fail(change_refused(i, "必须是 JSON 对象"));
    RowChange change;
    const auto op = item.find("op");
    // A missing or non-text "op" becomes "", which matches no name below and ends in the same
    // refusal; calling get on a number would throw instead.
    const std::string name = op != item.end() && op->is_string() ? op->get<std::string>() : "";
    if (name == "insert") change.kind = RowChangeKind::Insert;
    else if (name == "update") change.kind = RowChangeKind::Update;
    else if (name == "delete") change.kind = RowChangeKind::Delete;
    else return fail(change_refused(i, "op 必须是 insert、update 或 delete"));
    // Both members are read for every kind, so a malformed "values" refuses even a delete. An
    // absent or null member leaves its map empty.
    for (auto [key, target] : {std::pair{"keys", &change.keys}, {"values", &change.values}}) {
      const auto member = item.find(key);
      if (member == item.end()) continue;
      auto values = normalize_row_values(*member);
      if (!values) return fail(change_refused(i, values.error().message()));
      *target = std::move(*values);
    }
    // Members a kind has no use for are dropped, so later stages can rely on a delete without
    // values and an insert without keys.
    if (change.kind == RowChangeKind::Delete) change.values.clear();
    if (change.kind == RowChangeKind::Insert) change.keys.clear();
    if (change.kind == RowChangeKind::Update && change.values.empty())
      return fail(change_refused(i, "没有需要更新的字段"));
    if (change.kind == RowChangeKind::Insert && change.values.empty())
      return fail(change_refused(i, "没有需要写入的字段"));
    out.push_back(std::move(change));
  }
  return out;
}

// Step i is built from change i; apply_row_batch depends on that match to name the change that
// failed.
Result<RowBatchResult> preview_row_batch(const Context& ctx, const SQLService& service, std::string_view database,
                                         std::string_view schema, std::string_view table,
                                         const std::vector<RowChange>& changes) {
  const TableRef ref = normalize_ref(service, database, schema, table);
  if (ref.table.empty()) return fail(ErrorKind::Client, "表名不能为空");
  auto meta = column_meta(ctx, service, ref);
  if (!meta) return fail(meta.error());
  const Dialect& dialect = service.dialect();
  // Filled at the first update or delete and reused for later ones, so a batch of inserts never
  // asks for it.
  std::string source;
  RowBatchResult out;
  out.steps.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const RowChange& change = changes[i];
    Result<BuiltStatement> built = BuiltStatement{};
    BuiltStatement locate;
    RowValues keys;
    if (change.kind == RowChangeKind::Insert) {
      built = build_insert(dialect, ref, meta->columns, change.values);
    } else {
      // The single-row endpoints' own reasons, so the grid and the row editor agree.
      const bool update = change.kind == RowChangeKind::Update;
      if (meta->primary_keys.empty())
        return fail(of_change(Error(ErrorKind::Client, "表 " + ref.qualified_name() + " 没有主键，无法在界面上" +
                                                           (update ? "更新" : "删除") + "数据"),
                              i));
      // Copies just the primary-key columns; other entries in change.keys are ignored. With key
      // (a, b) and only a given, the change is refused, since a alone could match several rows.
      for (const auto& name : meta->primary_keys) {
        auto it = change.keys.find(name);
        if (it == change.keys.end())
          return fail(change_refused(i, "缺少主键列 " + name + " 的值，无法定位要" + (update ? "更新" : "删除") + "的记录"));
        keys.emplace(name, it->second);
      }
      if (source.empty()) {
        auto s = dialect.row_source(ctx, service.handle(), ref);
        if (!s) return fail(s.error());
        source = std::move(*s);
      }
      built = update ? build_update(dialect, source, meta->columns, change.values, keys)
                     : build_delete(dialect, source, meta->columns, keys);
      // The count is a statement of its own, so its placeholders restart at 1. When two columns
      // are updated by a one-column key, the UPDATE numbers that key 3 and this query numbers it
      // 1.
      if (built && update) {
        auto where = build_where(dialect, meta->columns, keys, 1);
        if (!where) return fail(change_refused(i, where.error().message()));
        locate = BuiltStatement{build_count(source, where->sql), std::move(where->args)};
      }
    }
    if (!built) return fail(change_refused(i, built.error().message()));
    out.steps.push_back(RowBatchStep{change.kind, std::move(*built), 0, std::move(locate), std::move(keys)});
  }
  return out;
}

Result<RowBatchResult> apply_row_batch(const Context& ctx, const SQLService& service, std::string_view database,
                                       std::string_view schema, std::string_view table,
                                       const std::vector<RowChange>& changes) {
  auto planned = preview_row_batch(ctx, service, database, schema, table, changes);
  if (!planned) return planned;
  RowBatchResult out = std::move(*planned);
  const auto started = std::chrono::steady_clock::now();

  auto tx = service.handle().begin(ctx);
  if (!tx) return fail(wrap_error("BEGIN", tx.error()));
  // Every early return below leaves the transaction to the destructor's
  // rollback; nothing of the batch stays.
  for (std::size_t i = 0; i < out.steps.size(); ++i) {
    RowBatchStep& step = out.steps[i];
    auto result = exec_on(ctx, **tx, step.statement.sql, step.statement.args);
    if (!result) return fail(of_change(std::move(result.error()), i));
    step.affected = result->affected;
    // The count is known only after the statement ran, so it is this return, dropping the open
    // transaction, that undoes the extra rows.
    if (step.affected > 1)
      return fail(change_refused(i, fmt::format("该操作会影响 {} 行（按主键应只有 1 行），全部修改已回滚，数据未作修改",
                                                step.affected)));
    if (step.affected == 1) continue;
    if (step.kind == RowChangeKind::Insert)
      return fail(change_refused(i, "插入没有写入任何行，全部修改已回滚，数据未作修改"));
    if (step.kind == RowChangeKind::Update) {
      // MySQL reports changed rows: the key may still find a row that
      // already held the new values, which is no conflict.
      auto found = count_query(ctx, **tx, step.locate.sql, step.locate.args);
      if (!found) return fail(of_change(std::move(found.error()), i));
      // The count runs in the same transaction, so it sees the batch's earlier changes. A step
      // accepted here keeps affected 0, so the batch total can be lower than its number of steps.
      if (*found == 1) continue;
    }
    return fail(change_refused(i, fmt::format("没有找到要{}的行（{}）：这一行已被他人修改或删除。全部修改已回滚，数据未作修改",
                                              change_label(step.kind), keys_text(step.keys))));
  }
  // applied is set only past this point; a failed commit returns its error and no steps.
  if (auto st = (*tx)->commit(ctx); !st) return fail(wrap_error("COMMIT", st.error()));
  out.applied = true;
  for (const auto& step : out.steps) out.affected += step.affected;
  out.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return out;
}

}  // namespace lumio::db
