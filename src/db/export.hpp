// The export engine: writes one export file (a table, a query result, the
// objects of a database or schema, a Redis key list or key contents) into a
// sink, streaming rows from the server's cursor through one 64 KiB buffer.
//
// Blocking: runs on the caller's thread for as long as the export takes,
// under ctx alone (no statement time-out, no row limit); a done ctx (the
// client went away) stops the statement on the server. Thread-safety: each
// call is independent; the Manager is shared and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/export_request.hpp"
#include "db/export_writers.hpp"
#include "db/manager.hpp"
#include "db/user_sql.hpp"
#include "model/connection.hpp"

namespace lumio::db {

// Normalises the request for the connection's engine and writes the file
// into `sink`, flushed once at the successful end. On failure the bytes that
// already reached the sink stay there and the error is returned: a
// normalisation message, a connect, statement or Redis error, "没有可导出的对象",
// or the sink's own error. `writes` governs the user's SQL (the query and the
// filter) as it does in the SQL editor.
// The SQL work runs on a long-work service (Manager::long_work), taken here.
// `warn` hears of each object the file leaves out because the server did not
// show it (a stored program whose text the user may not read); the file says
// so in a comment as well.
using ExportWarn = std::function<void(const std::string&)>;
Status export_to(const Context& ctx, Manager& manager, const ExportSink& sink, const model::Connection& conn,
                 ExportRequest request, Writes writes = Writes::Allowed, const ExportWarn& warn = {});
// The same for an SQL connection on a service the caller already holds (a
// download takes its long-work place before its answer starts, so that a
// full share is an answer of its own).
Status export_to(const Context& ctx, const SQLService& service, const ExportSink& sink,
                 const model::Connection& conn, ExportRequest request, Writes writes = Writes::Allowed,
                 const ExportWarn& warn = {});

// How many objects of each kind (export_object_kinds, in that order) an
// objects export of the database (MySQL; "" = the service's) or schema
// (PostgreSQL, required) holds: what the export dialog shows beside each
// kind's checkbox. PostgreSQL counts come from the same catalog reading as
// the script; MySQL's from information_schema as the user sees it.
struct ExportObjectCount {
  std::string kind;
  std::int64_t count = 0;
};
Result<std::vector<ExportObjectCount>> export_object_counts(const Context& ctx, const SQLService& service,
                                                            const std::string& database, const std::string& schema);

// With Writes::Refused, the client error kServerFileRefused when the
// request's statement or filter would write a file on the database host
// (SELECT ... INTO OUTFILE / DUMPFILE). Asked before normalize, whose
// "only statements with a result set" would hide that the guard refuses;
// export_to asks it too, and the ticket's creation first, so that the
// refusal is an answer, not a line in the file.
Status refuse_export_server_file(const ExportRequest& request, Writes writes);

// "SELECT * FROM " + the qualified table + (" WHERE " + filter when the
// trimmed filter is not empty).
std::string build_export_select(const Dialect& dialect, const TableRef& ref, std::string_view filter);

// Runs the statement on a session of its own (reset afterwards) and writes
// its result set: writer.begin(columns), a row per row (the driver's raw
// texts where it offers them, else values), writer.end(count). `whole`
// says the statement is a SELECT whose rows are all read (the table and
// objects scopes), which the driver may move more cheaply. On MySQL the
// session's net_write_timeout is raised first, so that a slow reader does
// not make the server abandon the cursor. With RowSecurity::Off (a
// PostgreSQL schema's backup) the session runs with row_security off: a
// table whose row-level security policies would hide rows from the user
// fails with the server's error instead of giving some of its rows. Returns
// the number of rows. Statement failures are statement errors; a writer's
// error is returned as it is.
enum class Whole : bool { No, Yes };
enum class RowSecurity : bool { On, Off };
Result<std::int64_t> write_result_set(const Context& ctx, const SQLService& service, std::string_view statement,
                                      Writes writes, Whole whole, RowWriter& writer,
                                      RowSecurity row_security = RowSecurity::On);

// The comment lines at the top of a table or objects SQL script.
std::vector<std::string> export_header(const SQLService& service, const std::vector<TableRef>& refs,
                                       const model::Connection& conn, const ExportRequest& request);

// The MySQL session's net_write_timeout during an export, in seconds.
inline constexpr int kExportNetWriteTimeout = 3600;

}  // namespace lumio::db
