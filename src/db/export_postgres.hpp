// What a PostgreSQL table's rebuilt CREATE TABLE leaves out and a script
// needs to replay into an empty database: the sequences behind serial and
// identity columns (created before the table, set to their current value
// after the data) and the foreign keys (added after every table exists, so
// that name order does not matter). Reads the catalog; writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dialect.hpp"
#include "db/sql_service.hpp"

namespace lumio::db {

struct PgSequence {
  std::string name;    // quoted and schema-qualified
  std::string column;  // the column it numbers
  bool identity = false;
  bool always = false;  // GENERATED ALWAYS (identity only)
  std::string type;
  std::int64_t start = 1, min = 1, max = 0, increment = 1, cache = 1;
  bool cycle = false;
  std::optional<std::int64_t> last_value;  // nothing when never used
};

struct PgForeignKey {
  std::string name;
  std::string definition;  // pg_get_constraintdef
};

struct PgTableExtras {
  std::vector<PgSequence> sequences;
  std::vector<PgForeignKey> foreign_keys;
};

Result<PgTableExtras> postgres_table_extras(const Context& ctx, const SQLService& service, const TableRef& ref);

// CREATE SEQUENCE IF NOT EXISTS for a serial column's sequence.
std::string create_sequence_statement(const PgSequence& s);
// After CREATE TABLE: the sequence owned by its column (serial), or the
// column made an identity BY DEFAULT on that sequence.
std::string attach_sequence_statement(const Dialect& d, const TableRef& table, const PgSequence& s);
// After the data: setval to the exported value (empty when never used),
// and ALWAYS restored for an identity that had it.
std::vector<std::string> after_data_statements(const Dialect& d, const TableRef& table, const PgSequence& s);
// The CREATE TABLE text without its foreign key constraint lines.
std::string without_foreign_keys(const Dialect& d, std::string ddl, const std::vector<PgForeignKey>& fks);
std::string add_foreign_key_statement(const Dialect& d, const TableRef& table, const PgForeignKey& fk);

}  // namespace lumio::db
