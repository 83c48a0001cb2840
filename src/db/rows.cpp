/*
 * Reads pages of a table's rows and inserts, updates or deletes single rows. Request values become
 * bindable SQL values in normalize_row_values; the build_ functions turn them into statement text
 * plus arguments without touching a database, and the row functions at the end look up the
 * catalog, call a builder and execute the result. Column names are checked against the catalog and
 * quoted, values are bound, and only a page's filter enters the SQL as written. Updates and
 * deletes need every primary-key column and go through exec_row_edit, which rolls back when more
 * than one row is hit.
 */
#include "db/rows.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/text.hpp"
#include "db/browse.hpp"

namespace lumio::db {

namespace {

constexpr std::size_t kListedColumns = 30;

// "total" is left out, not written as null, when the page has none.
template <class J>
void page_json(J& j, const RowPage& v) {
  j = J::object();
  to_json(j["result"], v.result);
  j["page"] = v.page;
  j["page_size"] = v.page_size;
  if (v.total) j["total"] = *v.total;
}

// The text of a number, or nothing for other kinds. A binary value's bytes are taken verbatim as
// that text. Unsigned is tested before integer because is_number_integer also holds for unsigned
// values, and reading 18446744073709551615 as int64 would give -1.
std::optional<std::string> number_text(const nlohmann::ordered_json& v) {
  if (v.is_binary()) {
    const auto& bytes = v.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return fmtx::float_json(v.get<double>());
  return std::nullopt;
}

// Writes JSON without white space, calling itself for nested values. {"b": 1, "a": [true, null]}
// comes out as {"a":[true,null],"b":1}, so equal objects give equal text whatever order the
// request used.
void append_compact_json(std::string& out, const nlohmann::ordered_json& v) {
  if (auto number = number_text(v)) {
    out += *number;
  } else if (v.is_null()) {
    out += "null";
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_string()) {
    text::append_json_string(out, v.get_ref<const std::string&>(), text::InvalidUtf8::Escape);
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      append_compact_json(out, item);
    }
    out += ']';
  } else if (v.is_object()) {
    // ordered_json keeps the request's order; the bound text sorts by key.
    std::map<std::string, const nlohmann::ordered_json*> members;
    // The map holds pointers into v, which stays unchanged while they are in use.
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace(it.key(), &it.value());
    out += '{';
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out += ',';
      first = false;
      text::append_json_string(out, key, text::InvalidUtf8::Escape);
      out += ':';
      append_compact_json(out, *value);
    }
    out += '}';
  }
}

// Numbers are bound as text, which keeps their digits as number_text wrote them. What is left
// after the scalar checks is an array or object, bound as its compact JSON text.
sql::Value bound_value(const nlohmann::ordered_json& v) {
  if (v.is_null()) return sql::Value(nullptr);
  if (v.is_boolean()) return sql::Value(v.get<bool>());
  if (v.is_string()) return sql::Value(v.get_ref<const std::string&>());
  if (auto number = number_text(v)) return sql::Value(*number);
  std::string out;
  append_compact_json(out, v);
  return sql::Value(std::move(out));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The filter goes into the statement as SQL, not as a bound value. A blank one gives no WHERE at
// all, so the statement then covers the whole table.
std::string where_clause(std::string_view filter) {
  const std::string_view f = text::trim_space(filter);
  return f.empty() ? std::string() : " WHERE " + std::string(f);
}

// The key values for the primary-key columns, in column order; the first
// key column without a value fails with `missing` filled with its name.
Result<RowValues> primary_key_values(const ColumnMeta& meta, const RowValues& keys, std::string_view missing_prefix,
                                     std::string_view missing_suffix) {
  // Entries of keys that are not primary-key columns are left behind, so they never reach the
  // WHERE clause.
  RowValues out;
  for (const auto& name : meta.primary_keys) {
    auto it = keys.find(name);
    if (it == keys.end())
      return fail(ErrorKind::Client, std::string(missing_prefix) + name + std::string(missing_suffix));
    out.emplace(name, it->second);
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const RowPage& v) { page_json(j, v); }
void to_json(nlohmann::ordered_json& j, const RowPage& v) { page_json(j, v); }

// Lists at most 30 names: a table of 31 columns shows 30 and "...", one of exactly 30 shows them
// all.
Error unknown_column(std::string_view name, const ColumnMap& columns) {
  std::vector<std::string> names;
  for (const auto& [column, _] : columns) {
    if (names.size() == kListedColumns) {
      names.emplace_back("...");
      break;
    }
    names.push_back(column);
  }
  return Error(ErrorKind::Client, "列 " + std::string(name) + " 不存在。可用列: " + join(names, ", "));
}

// Ordering by name descending on a table keyed by id gives ORDER BY name DESC, id ASC, with both
// names quoted. Without a sort column and without a primary key there is no ORDER BY.
BuiltStatement build_select(const Dialect& dialect, std::string_view source, std::string_view filter,
                            std::string_view order_by, bool descending,
                            const std::vector<std::string>& primary_keys, std::int64_t page_size,
                            std::int64_t offset) {
  // Without a total order LIMIT/OFFSET pages are not stable: PostgreSQL
  // returns an updated row from wherever its new version lies, so rows move
  // between pages, repeat or go missing. The key completes any order.
  std::vector<std::string> terms;
  if (!order_by.empty()) terms.push_back(dialect.quote(order_by) + (descending ? " DESC" : " ASC"));
  for (const auto& key : primary_keys) {
    // A key column that is already the sort column is not repeated, so it keeps the direction
    // asked for.
    if (key != order_by) terms.push_back(dialect.quote(key) + " ASC");
  }
  std::string sql = "SELECT * FROM " + std::string(source) + where_clause(filter);
  if (!terms.empty()) sql += " ORDER BY " + join(terms, ", ");
  // Numbers 1 and 2 are free because the filter brings no arguments; the argument list below must
  // keep the order page size, then offset.
  sql += " LIMIT " + dialect.placeholder(1) + " OFFSET " + dialect.placeholder(2);
  return {std::move(sql), {page_size, offset}};
}

// Shares where_clause with build_select, so the total counts the same rows the pages walk through.
std::string build_count(std::string_view source, std::string_view filter) {
  return "SELECT COUNT(*) FROM " + std::string(source) + where_clause(filter);
}

// Terms and arguments are added in one pass, so the nth placeholder always meets the nth value;
// first_number lets the clause follow placeholders already used. A null key value matches no row,
// since SQL's = is not true for NULL. Empty keys give empty text, which where_clause would turn
// into no condition, so callers must rule that out first.
Result<BuiltStatement> build_where(const Dialect& dialect, const ColumnMap& columns, const RowValues& keys,
                                   int first_number) {
  BuiltStatement out;
  std::vector<std::string> terms;
  int n = first_number;
  for (const auto& [name, value] : keys) {
    if (!columns.contains(name)) return fail(unknown_column(name, columns));
    terms.push_back(dialect.quote(name) + " = " + dialect.placeholder(n++));
    out.args.push_back(value);
  }
  out.sql = join(terms, " AND ");
  return out;
}

// Columns left out of values are not named in the statement, so the server fills in their
// defaults. Names, placeholders and arguments grow together in one loop and stay aligned.
Result<BuiltStatement> build_insert(const Dialect& dialect, const TableRef& ref, const ColumnMap& columns,
                                    const RowValues& values) {
  if (values.empty()) return fail(ErrorKind::Client, "没有需要写入的字段");
  std::vector<std::string> names, placeholders;
  BuiltStatement out;
  int n = 1;
  for (const auto& [name, value] : values) {
    if (!columns.contains(name)) return fail(unknown_column(name, columns));
    names.push_back(dialect.quote(name));
    placeholders.push_back(dialect.placeholder(n++));
    out.args.push_back(value);
  }
  out.sql = "INSERT INTO " + qualified(dialect, ref) + " (" + join(names, ", ") + ") VALUES (" +
            join(placeholders, ", ") + ")";
  return out;
}

// SET takes the first placeholders and WHERE continues from n: with two values and one key, SET
// uses 1 and 2 and the key is 3. The arguments are joined in that same order.
Result<BuiltStatement> build_update(const Dialect& dialect, std::string_view source, const ColumnMap& columns,
                                    const RowValues& values, const RowValues& keys) {
  if (values.empty()) return fail(ErrorKind::Client, "没有需要更新的字段");
  // Without keys the text would end in a bare WHERE, so this is refused before anything is built.
  if (keys.empty()) return fail(ErrorKind::Client, "缺少定位记录的主键条件，无法更新");
  std::vector<std::string> assignments;
  BuiltStatement out;
  int n = 1;
  for (const auto& [name, value] : values) {
    if (!columns.contains(name)) return fail(unknown_column(name, columns));
    assignments.push_back(dialect.quote(name) + " = " + dialect.placeholder(n++));
    out.args.push_back(value);
  }
  auto where = build_where(dialect, columns, keys, n);
  if (!where) return fail(where.error());
  out.sql = "UPDATE " + std::string(source) + " SET " + join(assignments, ", ") + " WHERE " + where->sql;
  out.args.insert(out.args.end(), where->args.begin(), where->args.end());
  return out;
}

Result<BuiltStatement> build_delete(const Dialect& dialect, std::string_view source, const ColumnMap& columns,
                                    const RowValues& keys) {
  if (keys.empty()) return fail(ErrorKind::Client, "缺少定位记录的主键条件，无法删除");
  auto where = build_where(dialect, columns, keys, 1);
  if (!where) return fail(where.error());
  return BuiltStatement{"DELETE FROM " + std::string(source) + " WHERE " + where->sql, std::move(where->args)};
}

// The transaction lets the row count be checked before the edit becomes permanent. An edit that
// matched nothing is committed and returned with affected 0, so the caller has to look at the
// count; apply_row_batch treats that case as a conflict.
Result<QueryResult> exec_row_edit(const Context& ctx, sql::Pool& pool, const BuiltStatement& statement) {
  auto tx = pool.begin(ctx);
  if (!tx) return fail(wrap_error(statement.sql, tx.error()));
  // A failed statement leaves the transaction to the destructor's rollback.
  auto result = exec_on(ctx, **tx, statement.sql, statement.args);
  if (!result) return result;
  if (result->affected > 1) {
    // Rolled back explicitly, so the message below claims unchanged data only once the rollback
    // has succeeded.
    if (auto st = (*tx)->rollback(ctx); !st) return fail(wrap_error(statement.sql, st.error()));
    return fail(ErrorKind::Client, "该操作会影响 " + std::to_string(result->affected) +
                                       " 行（按主键应只有 1 行），已回滚，数据未作修改");
  }
  if (auto st = (*tx)->commit(ctx); !st) return fail(wrap_error(statement.sql, st.error()));
  return result;
}

// Null counts as no values, so an absent body part and an empty object come out alike; the
// builders decide whether empty is acceptable.
Result<RowValues> normalize_row_values(const nlohmann::ordered_json& object) {
  RowValues out;
  if (object.is_null()) return out;
  if (!object.is_object()) return fail(ErrorKind::Client, "请求体解析失败: 字段值必须是 JSON 对象");
  for (auto it = object.begin(); it != object.end(); ++it) out.insert_or_assign(it.key(), bound_value(it.value()));
  return out;
}

Result<ColumnMeta> column_meta(const Context& ctx, const SQLService& service, const TableRef& ref) {
  auto columns = list_columns(ctx, service, ref.database, ref.schema, ref.table);
  if (!columns) return fail(columns.error());
  ColumnMeta meta;
  for (auto& column : *columns) {
    // The name is copied here before the column is moved into the map on the next line; swapping
    // the two would read a moved-from name.
    if (column.primary_key) meta.primary_keys.push_back(column.name);
    meta.columns.emplace(column.name, std::move(column));
  }
  return meta;
}

// The sort column is checked against the catalog first, so an unknown one gets a clear refusal and
// not a server error. The rows and the total come from two statements, and a failure of either one
// fails the whole page.
Result<RowPage> select_rows(const Context& ctx, const SQLService& service, const RowQuery& query) {
  const TableRef ref = normalize_ref(service, query.database, query.schema, query.table);
  if (ref.table.empty()) return fail(ErrorKind::Client, "表名不能为空");
  // Comes before the catalog queries, so a refused filter costs no round trip.
  if (auto st = refuse_server_file(query.filter, query.filter_writes); !st) return fail(st.error());
  const Dialect& dialect = service.dialect();

  const std::string order_by(text::trim_space(query.order_by));
  if (!order_by.empty()) {
    auto columns = dialect.list_columns(ctx, service.handle(), ref);
    if (!columns) return fail(columns.error());
    bool found = false;
    for (const auto& c : *columns) found = found || c.name == order_by;
    if (!found) return fail(ErrorKind::Client, "排序列 " + order_by + " 不存在");
  }
  auto primary_keys = dialect.list_primary_keys(ctx, service.handle(), ref);
  if (!primary_keys) return fail(primary_keys.error());
  auto source = dialect.row_source(ctx, service.handle(), ref);
  if (!source) return fail(source.error());

  RowPage page;
  // A size of 0 or less becomes 20 and 5000 becomes 1000; page 0 becomes 1. Page 3 of size 20 then
  // starts at offset 40.
  page.page_size = query.page_size <= 0 ? 20 : std::min<std::int64_t>(query.page_size, 1000);
  page.page = query.page <= 0 ? 1 : query.page;
  // A page far beyond any table would overflow the offset; the largest
  // offset reads nothing just the same.
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page.page - 1, page.page_size, &offset)) offset = std::numeric_limits<std::int64_t>::max();

  const auto select =
      build_select(dialect, *source, query.filter, order_by, query.descending, *primary_keys, page.page_size, offset);
  const std::string count = build_count(*source, query.filter);
  // Both statements run on whichever connection source is passed in, so the filtered and
  // unfiltered paths share this code. Results are written to page by reference.
  auto run = [&](sql::Execer& on) -> Status {
    auto result = query_on(ctx, on, select.sql, select.args, page.page_size);
    if (!result) return fail(result.error());
    page.result = std::move(*result);
    auto total = count_query(ctx, on, count, {});
    if (!total) return fail(total.error());
    page.total = *total;
    return {};
  };
  // Only a filter makes these statements carry the user's SQL text.
  const Status st = text::trim_space(query.filter).empty()
                        ? run(service.handle())
                        : run_user_sql(ctx, service.handle(), query.filter_writes, run);
  if (!st) return fail(st.error());
  return page;
}

// Runs without exec_row_edit: the statement carries a single VALUES row, so the check for several
// affected rows is not needed.
Result<QueryResult> insert_row(const Context& ctx, const SQLService& service, std::string_view database,
                               std::string_view schema, std::string_view table, const RowValues& values) {
  const TableRef ref = normalize_ref(service, database, schema, table);
  if (ref.table.empty()) return fail(ErrorKind::Client, "表名不能为空");
  auto meta = column_meta(ctx, service, ref);
  if (!meta) return fail(meta.error());
  auto built = build_insert(service.dialect(), ref, meta->columns, values);
  if (!built) return fail(built.error());
  return exec_on(ctx, service.handle(), built->sql, built->args);
}

Result<QueryResult> update_row(const Context& ctx, const SQLService& service, std::string_view database,
                               std::string_view schema, std::string_view table, const RowValues& keys,
                               const RowValues& values) {
  const TableRef ref = normalize_ref(service, database, schema, table);
  if (ref.table.empty()) return fail(ErrorKind::Client, "表名不能为空");
  auto meta = column_meta(ctx, service, ref);
  if (!meta) return fail(meta.error());
  if (meta->primary_keys.empty())
    return fail(ErrorKind::Client, "表 " + ref.qualified_name() + " 没有主键，无法在界面上更新数据");
  // A composite key must be complete: with key (a, b), giving only a is refused here, before any
  // statement is built. The builder receives these filtered values, not the caller's keys.
  auto key_values = primary_key_values(*meta, keys, "缺少主键列 ", " 的值，无法定位要更新的记录");
  if (!key_values) return fail(key_values.error());
  auto source = service.dialect().row_source(ctx, service.handle(), ref);
  if (!source) return fail(source.error());
  auto built = build_update(service.dialect(), *source, meta->columns, values, *key_values);
  if (!built) return fail(built.error());
  return exec_row_edit(ctx, service.handle(), *built);
}

Result<QueryResult> delete_row(const Context& ctx, const SQLService& service, std::string_view database,
                               std::string_view schema, std::string_view table, const RowValues& keys) {
  const TableRef ref = normalize_ref(service, database, schema, table);
  if (ref.table.empty()) return fail(ErrorKind::Client, "表名不能为空");
  auto meta = column_meta(ctx, service, ref);
  if (!meta) return fail(meta.error());
  if (meta->primary_keys.empty())
    return fail(ErrorKind::Client, "表 " + ref.qualified_name() + " 没有主键，无法在界面上删除数据");
  // Same rule as in update_row: the WHERE clause is built from the full primary key and nothing
  // else.
  auto key_values = primary_key_values(*meta, keys, "缺少主键列 ", " 的值，无法定位要删除的记录");
  if (!key_values) return fail(key_values.error());
  auto source = service.dialect().row_source(ctx, service.handle(), ref);
  if (!source) return fail(source.error());
  auto built = build_delete(service.dialect(), *source, meta->columns, *key_values);
  if (!built) return fail(built.error());
  return exec_row_edit(ctx, service.handle(), *built);
}

}  // namespace lumio::db
