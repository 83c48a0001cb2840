// The metadata store: saved connections in the SQLite file "lumio.db" of
// the data directory, reached through the generic SQL pool ("sqlite").
//
// Threads: a Store is safe for concurrent use; its pool holds a single
// connection, so all store work is serialised on it. Every call blocks on
// the database file under the context it is given.
//
// Secrets: the file is owner-only (0600, its directory 0700 when created
// here); connection passwords and TLS client keys are additionally sealed with a key kept in
// "<file>.key" (see secret.hpp), so the database file alone does not reveal
// them. In memory, Connection::password is always the plain text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/connection.hpp"
#include "store/secret.hpp"

namespace lumio::sql {
class Pool;
}

namespace lumio::store {

// Sentinel messages; the errors carry the kinds ErrorKind::NotFound and
// ErrorKind::DuplicateName, which callers test for anywhere in a chain.
inline constexpr std::string_view kNotFoundMessage = "记录不存在";
inline constexpr std::string_view kDuplicateNameMessage = "连接名称已存在，请更换后重试";

Error not_found_error();
Error duplicate_name_error();

class Store {
 public:
  // Creates the file's directory when missing (0700), opens and pings the
  // file, makes it 0600 before any journal exists, sets WAL, a 5 s busy
  // time-out and foreign keys, and creates the schema when missing.
  static Result<std::unique_ptr<Store>> open(const Context& ctx, const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Ordered by name without regard to ASCII letter case; empty when none.
  Result<std::vector<model::Connection>> list_connections(const Context& ctx);
  // NotFound when no row has the id.
  Result<model::Connection> get_connection(const Context& ctx, std::int64_t id);
  // Sets id, created_at (when unset) and updated_at on success. Times are
  // kept in whole seconds in the file. DuplicateName when the name is taken
  // (case-sensitive comparison).
  Status create_connection(const Context& ctx, model::Connection& conn);
  // Writes every field but created_at; sets updated_at. NotFound when no row
  // has the id; DuplicateName as above.
  Status update_connection(const Context& ctx, model::Connection& conn);
  // NotFound when no row has the id.
  Status delete_connection(const Context& ctx, std::int64_t id);

  // Idempotent; later calls fail with the pool's "closed" error.
  Status close();

 private:
  Store(std::shared_ptr<sql::Pool> db, Sealer sealer);
  std::shared_ptr<sql::Pool> db_;
  Sealer sealer_;
};

}  // namespace lumio::store
