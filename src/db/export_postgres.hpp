// What a PostgreSQL table's rebuilt CREATE TABLE leaves out and a script
// needs to replay into an empty database: the sequences behind serial and
// identity columns (created before the table, set to their current value
// after the data) and the foreign keys (added after every table exists, so
// that name order does not matter). Reads the catalog; writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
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

// ---------------------------------------------------------------------------
// A whole schema as a script that replays into an empty database: every
// object the catalog holds for it (ownership and grants left out), read once
// before the rows stream. Only definitions are held in memory, never rows.

struct PgColumn {
  std::string name;
  std::string type;       // format_type
  std::string collation;  // " COLLATE …" when it differs from the type's, else ""
  bool not_null = false;
  std::string default_expr;  // pg_get_expr of the default or the generation expression
  bool generated = false;    // GENERATED ALWAYS AS (…) STORED
  char identity = 0;         // 'a' (ALWAYS), 'd' (BY DEFAULT) or 0
  std::string comment;
  bool local = true;  // false: only inherited from a parent table
};

struct PgRelation {
  std::string name;
  std::string qualified;  // quoted schema "." quoted name
  char kind = 'r';        // 'r' table, 'p' partitioned table, 'v' view, 'm' materialized view
  bool unlogged = false;
  std::string parent;        // a partition's parent, quoted and qualified; else ""
  std::string parent_name;   // its bare name when in the same schema
  std::string bound;         // FOR VALUES … of a partition
  std::string partition_key; // PARTITION BY … of a partitioned table
  std::string options;       // reloptions joined by ", "
  std::string comment;
  std::string view_body;     // pg_get_viewdef
  bool populated = true;     // a materialized view holds rows
  std::string inherits;                     // INHERITS parents, quoted and qualified, ", "-joined; else ""
  std::vector<std::string> inherits_names;  // those of them in the same schema, bare
  bool row_security = false;                // ENABLE ROW LEVEL SECURITY
  bool force_row_security = false;          // FORCE ROW LEVEL SECURITY
  std::vector<PgColumn> columns;
  std::vector<std::string> reads_other_schemas;  // views: relations of other schemas they read
};

// A constraint, index, trigger, rule or row-level security policy: one
// statement tied to a relation.
struct PgRelationObject {
  std::string relation;    // bare relation name
  std::string name;        // bare object name
  char kind = 0;           // constraint type, 'i' index, 't' trigger, 'r' rule, 'P' policy
  std::string definition;  // the constraint's or the whole statement's text
  char enabled = 'O';      // triggers: tgenabled
  std::string comment;
  char relation_kind = 'r';
};

struct PgRoutine {
  std::string signature;  // quoted qualified name (identity arguments)
  std::string name;
  char kind = 'f';  // 'f' function, 'p' procedure, 'a' aggregate, 'w' window
  std::string definition;  // pg_get_functiondef
  std::string comment;
  bool needs_relations = false;  // its signature or body names a relation: after the tables
};

struct PgType {
  std::string qualified;
  char kind = 'e';  // 'e' enum, 'd' domain, 'c' composite, 'r' range
  std::string definition;
  std::string comment;
};

struct PgSchemaSequence {
  PgSequence sequence;        // column and identity set when owned by a column
  std::string owner;          // owning table, quoted and qualified; "" when free
  std::string owner_name;     // its bare name
  std::string comment;
};

struct PgSchemaObjects {
  std::string database;  // for the comments' object names only
  std::string schema;
  std::string quoted_schema;
  std::string comment;
  std::vector<std::pair<std::string, std::string>> extensions;  // name, schema
  std::vector<PgType> types;
  std::vector<PgRoutine> routines;
  std::vector<PgSchemaSequence> sequences;
  std::vector<PgRelation> relations;  // creation order: tables, partitions after their parent, then views by dependency
  std::vector<PgRelationObject> objects;  // constraints, indexes, triggers, rules
  std::vector<std::string> skipped;  // comment lines for what the script cannot hold
};

// Reads the schema's catalog. `wanted` (bare names) limits the tables and
// views; empty means every one (a partitioned table brings its partitions).
Result<PgSchemaObjects> read_postgres_schema(const Context& ctx, const SQLService& service, const std::string& schema,
                                             const std::set<std::string>& wanted);

// Drops the objects of the kinds (export_object_kinds) the export leaves out,
// and with a relation everything tied to it (keys, indexes, triggers, rules,
// the sequences it owns). Extensions always stay: the types and columns kept
// may need them.
void keep_postgres_kinds(PgSchemaObjects& s, const std::function<bool(std::string_view)>& wants);

// A name in double quotes, inner double quotes doubled.
std::string pg_quote(std::string_view name);

// One piece of the script: a comment block or a statement.
struct PgScriptItem {
  bool comment = false;
  std::string text;
};

// Before the rows: session settings, schema, extensions, types, routines
// that name no relation, sequences, tables and partitions (no keys, indexes
// or checks yet, so rows go in at full speed and in any order).
std::vector<PgScriptItem> postgres_schema_definitions(const PgSchemaObjects& s);
// The SELECT that reads a table's rows for its INSERT lines: its own rows
// (ONLY), without generated columns, the user's filter appended.
std::string postgres_data_select(const PgSchemaObjects& s, const PgRelation& table, std::string_view filter);
// After the rows: sequence values and ALWAYS identities (with data), OWNED BY,
// keys, indexes, foreign keys, checks, routines that name relations, views
// in dependency order, triggers, rules, REFRESH MATERIALIZED VIEW (with
// data) and comments.
std::vector<PgScriptItem> postgres_schema_completion(const PgSchemaObjects& s, bool ddl, bool data);

}  // namespace lumio::db
