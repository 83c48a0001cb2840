// SQLService: a request's view of one shared SQL pool, bound to one database
// through the engine's dialect. A small value made afresh for every request;
// only the pool inside is shared (and owned by the Manager). Safe to use from
// the request's thread; the pool itself is thread-safe. A service for
// long-running work (Manager::long_work) also holds one place of the
// bounded share it came from: copies share it, and it frees when the last
// copy goes.
#pragma once

#include <memory>
#include <string>

#include "db/dialect.hpp"

namespace lumio::sql {
class Pool;
}

namespace lumio::db {

class SQLService {
 public:
  SQLService(const Dialect* dialect, std::shared_ptr<sql::Pool> handle, std::string database, int max_rows,
             std::shared_ptr<const void> place = nullptr)
      : dialect_(dialect),
        handle_(std::move(handle)),
        database_(std::move(database)),
        max_rows_(max_rows),
        place_(std::move(place)) {}

  const Dialect& dialect() const noexcept { return *dialect_; }
  // The shared pool. Work started after the Manager closed it fails with the
  // pool's "closed" error.
  sql::Pool& handle() const noexcept { return *handle_; }
  const std::shared_ptr<sql::Pool>& shared_handle() const noexcept { return handle_; }
  // The database the pool was opened for.
  const std::string& database() const noexcept { return database_; }
  model::Engine engine() const { return dialect_->engine(); }
  // Default row limit for statements that name none.
  int max_rows() const noexcept { return max_rows_; }

 private:
  const Dialect* dialect_;
  std::shared_ptr<sql::Pool> handle_;
  std::string database_;
  int max_rows_;
  std::shared_ptr<const void> place_;  // a place of the long-work share, or null
};

}  // namespace lumio::db
