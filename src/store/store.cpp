#include "store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <span>
#include <nlohmann/json.hpp>

#include "sql/pool.hpp"

namespace lumio::store {

namespace {

// These run at every open. WAL mode is remembered in the database file, but the busy timeout (5000
// ms) and foreign key enforcement last only as long as the connection that set them.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA foreign_keys = ON",
};

// Both statements do nothing when their object exists, so a column added here would not reach an
// existing table; that is the work of kAddedColumns. AUTOINCREMENT keeps the id of a deleted row
// from being given out again. The index compares bytes, so "Prod" and "prod" can exist side by
// side.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS connections (\n"
    "    id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    name        TEXT    NOT NULL,\n"
    "    engine      TEXT    NOT NULL,\n"
    "    host        TEXT    NOT NULL DEFAULT '',\n"
    "    port        INTEGER NOT NULL DEFAULT 0,\n"
    "    username    TEXT    NOT NULL DEFAULT '',\n"
    "    password    TEXT    NOT NULL DEFAULT '',\n"
    "    database    TEXT    NOT NULL DEFAULT '',\n"
    "    params      TEXT    NOT NULL DEFAULT '{}',\n"
    "    description TEXT    NOT NULL DEFAULT '',\n"
    "    created_at  INTEGER NOT NULL,\n"
    "    updated_at  INTEGER NOT NULL\n"
    ")",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_connections_name ON connections (name)",
};

// Columns added after the first release, each with a default that keeps
// older rows meaning what they meant: TLS off, no tunnel.
struct AddedColumn {
  const char* name;
  // SQLite adds a NOT NULL column to an existing table only when the definition has a non-null
  // default.
  const char* definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"tls_mode", "TEXT NOT NULL DEFAULT 'off'"},
    {"tls_ca_cert", "TEXT NOT NULL DEFAULT ''"},
    {"tls_client_cert", "TEXT NOT NULL DEFAULT ''"},
    {"tls_client_key", "TEXT NOT NULL DEFAULT ''"},  // sealed like the password
    {"ssh", "TEXT NOT NULL DEFAULT ''"},             // JSON, secrets sealed; blank is no tunnel
};

// Callers append their own WHERE or ORDER BY. The column order is a contract with scan_fields(),
// which reads by position.
constexpr const char* kSelect =
    "SELECT id, name, engine, host, port, username, password, database, params, description, created_at, "
    "updated_at, tls_mode, tls_ca_cert, tls_client_cert, tls_client_key, ssh FROM connections";

// Mirrors one row of kSelect.
struct RowFields {
  std::int64_t id = 0;
  std::string name, engine, host;
  std::int64_t port = 0;
  std::string username, password, database, params, description;
  std::int64_t created_at = 0, updated_at = 0;
  std::string tls_mode, tls_ca_cert, tls_client_cert, tls_client_key;
  std::string ssh;
};

// A template because list_connections() passes a row set and get_connection() a single row. The
// arguments must follow kSelect exactly: swapping two text fields would still compile and scan,
// and put values in the wrong members.
template <class R>
Status scan_fields(const R& row, RowFields& f) {
  return row.scan(f.id, f.name, f.engine, f.host, f.port, f.username, f.password, f.database, f.params,
                  f.description, f.created_at, f.updated_at, f.tls_mode, f.tls_ca_cert, f.tls_client_cert,
                  f.tls_client_key, f.ssh);
}

// A blank text, anything but an object of text members, and null all give
// no parameters: a damaged row must still be listed and editable.
model::Params decode_params(const std::string& text) {
  model::Params out;
  // With exceptions off, unparsable text gives a discarded value, which is not an object and so
  // takes the early return.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else if (v.is_null()) {
      out[k] = "";
    } else {
      // One member of another type drops the whole set: {"a":"x","b":5} gives no parameters, not
      // just a. A null member is kept as empty text, so {"a":null} gives a = "".
      return {};
    }
  }
  return out;
}

std::string encode_params(const model::Params& params) {
  // The same text as the column's default, so a record without parameters looks alike however its
  // row was made.
  if (params.empty()) return "{}";
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : params) j[k] = v;
  // Invalid UTF-8 is replaced rather than refused, so a write never fails here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The "ssh" column: the tunnel group as a JSON object whose secrets are
// sealed one by one. Blank (a row from before the column existed) or damaged
// text reads as no tunnel; a secret that no longer opens reads as empty.
model::SshTunnel decode_ssh(const std::string& text, const Sealer& sealer) {
  model::SshTunnel ssh;
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return ssh;
  // A missing member and one that is not text both read as empty, so each field is judged on its
  // own and one bad member does not cost the others.
  auto str = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto it = j.find("enabled");
  // Only a JSON true switches the tunnel on; 1 or "true" reads as off.
  ssh.enabled = it != j.end() && it->is_boolean() && it->get<bool>();
  it = j.find("port");
  ssh.port = it != j.end() && it->is_number_integer() ? it->get<int>() : 22;
  ssh.host = str("host");
  ssh.user = str("user");
  ssh.auth = str("auth");
  ssh.host_key = str("host_key");
  // A missing secret passes through open() as empty text, and an untagged one is returned as it
  // stands. Only a tagged value that fails to open needs the fallback.
  ssh.password = sealer.open(str("password")).value_or(std::string());
  ssh.private_key = sealer.open(str("private_key")).value_or(std::string());
  ssh.passphrase = sealer.open(str("passphrase")).value_or(std::string());
  return ssh;
}

// A disabled tunnel is written with all its fields too, so switching it off does not lose its
// settings. If any secret cannot be sealed the whole call fails, and the caller writes nothing.
Result<std::string> encode_ssh(const model::SshTunnel& ssh, const Sealer& sealer) {
  nlohmann::json j = nlohmann::json::object();
  j["enabled"] = ssh.enabled;
  j["host"] = ssh.host;
  j["port"] = ssh.port;
  j["user"] = ssh.user;
  j["auth"] = ssh.auth;
  j["host_key"] = ssh.host_key;
  // The pairs hold pointers, so the secrets are not copied just to be looped over. The names must
  // match those decode_ssh() looks up.
  for (auto [key, value] : {std::pair{"password", &ssh.password}, {"private_key", &ssh.private_key},
                            {"passphrase", &ssh.passphrase}}) {
    auto sealed = sealer.seal(*value);
    if (!sealed) return fail(sealed.error());
    j[key] = std::move(*sealed);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Consumes the row: most texts are moved out, so `f` must not be used afterwards. It has no
// failure path, which lets a list with one damaged row still load.
model::Connection to_connection(RowFields&& f, const Sealer& sealer) {
  model::Connection c;
  c.id = f.id;
  c.name = std::move(f.name);
  c.engine = model::Engine(std::move(f.engine));
  c.host = std::move(f.host);
  c.port = static_cast<int>(f.port);
  c.username = std::move(f.username);
  // A password that no longer opens (the key file was replaced) reads as
  // none: the operator can enter it again, and the other fields stay usable.
  c.password = sealer.open(f.password).value_or(std::string());
  c.database = std::move(f.database);
  c.params = decode_params(f.params);
  c.description = std::move(f.description);
  // An unknown mode (a file written by a newer release) reads as the
  // strictest one rather than as plain text.
  c.tls.mode = tls::parse_mode(f.tls_mode).value_or(tls::Mode::VerifyFull);
  c.tls.ca_cert = std::move(f.tls_ca_cert);
  c.tls.client_cert = std::move(f.tls_client_cert);
  c.tls.client_key = sealer.open(f.tls_client_key).value_or(std::string());
  c.ssh = decode_ssh(f.ssh, sealer);
  // The time columns hold whole Unix seconds, as the write methods store them from unix_seconds.
  c.created_at = fmtx::to_local(f.created_at, 0);
  c.updated_at = fmtx::to_local(f.updated_at, 0);
  return c;
}

// The clash is recognised by SQLite's message text, such as "UNIQUE constraint failed:
// connections.name". The name index is the only unique constraint a write here can break, because
// neither statement sets the id. The plain duplicate-name error is passed along as the cause;
// other failures are only wrapped.
tl::unexpected<Error> write_error(const Error& err) {
  if (err.message().find("UNIQUE constraint failed") != std::string::npos) {
    return fail(Error(ErrorKind::DuplicateName, std::string(kDuplicateNameMessage) + ": " + err.message(),
                      duplicate_name_error()));
  }
  return fail_wrap("写入连接配置失败", err);
}

// Creates the missing directories of `dir` owner-only; existing ones are
// left as they are.
Status make_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Parents come first, because mkdir makes one level only. For "a/b/c" with only "a" present, the
  // calls make "a/b" and then "a/b/c". The recursion ends at an existing directory, at a relative
  // name without a parent, or at the root, whose parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = make_data_dir(dir.parent_path()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Another process may have made the directory since the check above. That counts as success
    // and its mode is left alone; a plain file of that name is still an error.
    if (errno == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return fail(os_error(errno));
  }
  // The umask may have taken bits away, never added; make it exactly 0700.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return {};
}

// Adds the columns of `added` that the table lacks (a file made by an
// earlier release); existing rows take each column's default.
Status add_missing_columns(const Context& ctx, sql::Pool& db, std::span<const AddedColumn> added) {
  std::set<std::string> have;
  {
    // The block closes the result set before the ALTER statements run, since they use the same
    // pool, which open() limits to one connection.
    auto rows = db.query(ctx, "SELECT name FROM pragma_table_info('connections')");
    if (!rows) return fail(rows.error());
    while (rows->next()) {
      std::string name;
      if (auto st = rows->scan(name); !st) return st;
      have.insert(std::move(name));
    }
    // next() returns false at the end and on failure alike. Taking a broken-off list as complete
    // would lead to adding a column that already exists, which SQLite refuses.
    if (rows->err()) return fail(*rows->err());
  }
  for (const auto& column : added) {
    if (have.contains(column.name)) continue;
    // Names and definitions cannot be bound as parameters, so they are joined into the text; they
    // come from the constants above, not from input. Each column is added by its own statement: if
    // the third fails, the first two stay and the next open skips them.
    auto r = db.exec(ctx, std::string("ALTER TABLE connections ADD COLUMN ") + column.name + " " + column.definition);
    if (!r) return fail(r.error());
  }
  return {};
}

}  // namespace

Error not_found_error() { return Error(ErrorKind::NotFound, std::string(kNotFoundMessage)); }
Error duplicate_name_error() { return Error(ErrorKind::DuplicateName, std::string(kDuplicateNameMessage)); }

Store::Store(std::shared_ptr<sql::Pool> db, Sealer sealer) : db_(std::move(db)), sealer_(std::move(sealer)) {}

// A destructor has no way to report a failure, so the status is dropped here; a caller who needs
// it calls close() itself.
Store::~Store() { (void)close(); }

Result<std::unique_ptr<Store>> Store::open(const Context& ctx, const std::string& path) {
  const std::filesystem::path file(path);
  const std::filesystem::path dir = file.parent_path();
  if (!dir.empty() && dir != ".") {
    if (auto st = make_data_dir(dir); !st) return fail_wrap("创建数据目录 " + dir.string() + " 失败", st.error());
  }

  auto pool = sql::Pool::open("sqlite", path);
  if (!pool) return fail_wrap("打开元数据库 " + path + " 失败", pool.error());
  auto db = std::move(*pool);
  db->set_max_open_conns(1);
  db->set_max_idle_conns(1);
  db->set_conn_max_lifetime(sql::Pool::Duration::zero());

  // Every failure after the pool is open leaves through here, so the database is closed before the
  // error is returned. It refers to `db`, so it must not be called once `db` has been moved into
  // the Store.
  auto abort = [&db](Error e) {
    (void)db->close();
    return fail(std::move(e));
  };
  // Connecting comes before the chmod below, which needs the database file to exist.
  if (auto st = db->ping(ctx); !st) return abort(Error::wrap("连接元数据库 " + path + " 失败", st.error()));
  // Before WAL mode exists: SQLite gives its side files the main file's mode.
  if (::chmod(path.c_str(), 0600) != 0) {
    return abort(Error::wrap("设置元数据库 " + path + " 权限失败", os_error(errno)));
  }
  for (const char* pragma : kPragmas) {
    if (auto r = db->exec(ctx, pragma); !r) {
      return abort(Error::wrap("执行 " + std::string(pragma) + " 失败", r.error()));
    }
  }
  for (const char* stmt : kSchema) {
    if (auto r = db->exec(ctx, stmt); !r) return abort(Error::wrap("初始化元数据表失败", r.error()));
  }
  // This needs the table from kSchema and must finish before the first kSelect, which names the
  // added columns.
  if (auto st = add_missing_columns(ctx, *db, kAddedColumns); !st) {
    return abort(Error::wrap("升级元数据表失败", st.error()));
  }

  // The key sits beside the database: "data/app.db" uses "data/app.db.key". The directory exists
  // by now, so creating the file does not fail for want of one.
  auto sealer = Sealer::load_or_create(path + ".key");
  if (!sealer) return abort(sealer.error());
  return std::unique_ptr<Store>(new Store(std::move(db), std::move(*sealer)));
}

Result<std::vector<model::Connection>> Store::list_connections(const Context& ctx) {
  // NOCASE ignores case for ASCII letters only: "beta" sorts between "Alpha" and "Gamma", where a
  // byte comparison would put it last.
  auto rows = db_->query(ctx, std::string(kSelect) + " ORDER BY name COLLATE NOCASE");
  if (!rows) return fail_wrap("查询连接列表失败", rows.error());
  std::vector<model::Connection> out;
  while (rows->next()) {
    // A fresh object for each row, because to_connection() moves the texts out of it.
    RowFields f;
    if (auto st = scan_fields(*rows, f); !st) return fail_wrap("读取连接记录失败", st.error());
    out.push_back(to_connection(std::move(f), sealer_));
  }
  // A failure midway also ends the loop, so without this check a shortened list would pass for the
  // full one.
  if (rows->err()) return fail_wrap("读取连接列表失败", *rows->err());
  return out;
}

Result<model::Connection> Store::get_connection(const Context& ctx, std::int64_t id) {
  auto row = db_->query_row(ctx, std::string(kSelect) + " WHERE id = ?", {id});
  RowFields f;
  if (auto st = scan_fields(row, f); !st) {
    // A missing row shows up in the scan, as NoRows. It becomes the store's own not-found error so
    // that callers need not know the pool's kinds.
    if (st.error().kind() == ErrorKind::NoRows) return fail(not_found_error());
    return fail_wrap("读取连接记录失败", st.error());
  }
  return to_connection(std::move(f), sealer_);
}

// Writes the result back into `conn`: both times before the insert, the id after it. An id already
// in `conn` is not used. When sealing fails, `conn` is unchanged; when the insert fails, the times
// have already been set.
Status Store::create_connection(const Context& ctx, model::Connection& conn) {
  const std::string params = encode_params(conn.params);
  auto password = sealer_.seal(conn.password);
  if (!password) return fail_wrap("写入连接配置失败", password.error());
  auto tls_key = sealer_.seal(conn.tls.client_key);
  if (!tls_key) return fail_wrap("写入连接配置失败", tls_key.error());
  auto ssh = encode_ssh(conn.ssh, sealer_);
  if (!ssh) return fail_wrap("写入连接配置失败", ssh.error());

  const auto now = fmtx::now_local();
  // A creation time the caller supplies is kept; the update time is always the present.
  if (!conn.created_at) conn.created_at = now;
  conn.updated_at = now;

  // The 16 columns, 16 placeholders and 16 values match by position alone, so a new column has to
  // be added at the same place in all three.
  auto res = db_->exec(ctx,
                       "INSERT INTO connections (name, engine, host, port, username, password, database, params, "
                       "description, created_at, updated_at, tls_mode, tls_ca_cert, tls_client_cert, tls_client_key, "
                       "ssh) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {conn.name, conn.engine.value(), conn.host, conn.port, conn.username, *password,
                        conn.database, params, conn.description, conn.created_at->unix_seconds,
                        conn.updated_at->unix_seconds, std::string(tls::mode_name(conn.tls.mode)), conn.tls.ca_cert,
                        conn.tls.client_cert, *tls_key, *ssh});
  if (!res) return write_error(res.error());
  if (!res->last_insert_id) {
    return fail_wrap("获取新增连接主键失败", Error(ErrorKind::Internal, "驱动未提供新行的主键"));
  }
  conn.id = *res->last_insert_id;
  return {};
}

// Replaces every column except id and created_at, so `conn` must be a complete record: an empty
// password or client key overwrites the stored one. A new name that belongs to another row gives
// the duplicate-name error.
Status Store::update_connection(const Context& ctx, model::Connection& conn) {
  const std::string params = encode_params(conn.params);
  auto password = sealer_.seal(conn.password);
  if (!password) return fail_wrap("写入连接配置失败", password.error());
  auto tls_key = sealer_.seal(conn.tls.client_key);
  if (!tls_key) return fail_wrap("写入连接配置失败", tls_key.error());
  auto ssh = encode_ssh(conn.ssh, sealer_);
  if (!ssh) return fail_wrap("写入连接配置失败", ssh.error());
  conn.updated_at = fmtx::now_local();

  // There are 15 assignments and then the id, which must stay the last value because its
  // placeholder is in the WHERE clause.
  auto res = db_->exec(ctx,
                       "UPDATE connections SET name = ?, engine = ?, host = ?, port = ?, username = ?, "
                       "password = ?, database = ?, params = ?, description = ?, updated_at = ?, tls_mode = ?, "
                       "tls_ca_cert = ?, tls_client_cert = ?, tls_client_key = ?, ssh = ? WHERE id = ?",
                       {conn.name, conn.engine.value(), conn.host, conn.port, conn.username, *password,
                        conn.database, params, conn.description, conn.updated_at->unix_seconds,
                        std::string(tls::mode_name(conn.tls.mode)), conn.tls.ca_cert, conn.tls.client_cert, *tls_key,
                        *ssh, conn.id});
  if (!res) return write_error(res.error());
  if (!res->rows_affected) return fail_wrap("更新连接失败", Error(ErrorKind::Internal, "驱动未提供受影响行数"));
  // SQLite counts matched rows even when the new values equal the old, so zero means that no row
  // has this id.
  if (*res->rows_affected == 0) return fail(not_found_error());
  return {};
}

Status Store::delete_connection(const Context& ctx, std::int64_t id) {
  auto res = db_->exec(ctx, "DELETE FROM connections WHERE id = ?", {id});
  if (!res) return fail_wrap("删除连接失败", res.error());
  if (!res->rows_affected) return fail_wrap("删除连接失败", Error(ErrorKind::Internal, "驱动未提供受影响行数"));
  // Deleting the same id a second time therefore gives the not-found error, not success.
  if (*res->rows_affected == 0) return fail(not_found_error());
  return {};
}

Status Store::close() { return db_->close(); }

}  // namespace lumio::store
