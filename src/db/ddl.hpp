// The table structure editor's model and its statements: a table as the
// editor shows it (columns, primary key, indexes, foreign keys, options),
// checked for what can be told without a server, and turned into the CREATE
// TABLE or the ALTER statements that take the table as loaded to the table as
// edited, in the engine's own syntax with every name quoted by its rules.
//
// Pure functions: no I/O, thread-safe. Failures are plain texts of kind
// Client naming the offending column, index or key.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/dialect.hpp"

namespace lumio::db {

struct DesignColumn {
  std::string name;
  std::string original;  // the name as loaded; "" for a column the editor adds
  std::string type;      // the whole SQL type: "varchar(64)", "numeric(10,2)", "integer[]"
  bool nullable = true;
  std::string default_value;    // an SQL expression as the catalog shows it; "" for none
  bool auto_increment = false;  // MySQL AUTO_INCREMENT; PostgreSQL identity (BY DEFAULT, or ALWAYS as loaded)
  bool identity_always = false; // PostgreSQL GENERATED ALWAYS, kept as loaded
  std::string collation;        // MySQL: the column's own collation, kept when the column changes
  std::string on_update;        // MySQL: ON UPDATE expression (e.g. current_timestamp()); "" for none
  std::string comment;
};

struct DesignIndex {
  std::string name;
  std::string original;  // the name as loaded; "" for a new index
  std::vector<std::string> columns;  // in key order
  bool unique = false;
  std::string method;       // "" (the engine's default), MySQL BTREE/HASH, PostgreSQL btree/hash/gin/gist/brin
  bool constraint = false;  // PostgreSQL: a UNIQUE constraint (dropped with ALTER TABLE … DROP CONSTRAINT)
};

struct DesignForeignKey {
  std::string name;
  std::string original;
  std::vector<std::string> columns;
  std::string ref_schema;  // "" for the table's own schema / database
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::string on_delete;  // "" (NO ACTION), RESTRICT, CASCADE, SET NULL, SET DEFAULT, NO ACTION
  std::string on_update;
};

struct TableDesign {
  std::vector<DesignColumn> columns;  // in position order
  std::vector<std::string> primary_key;
  std::string primary_key_name;  // PostgreSQL constraint name as loaded
  std::vector<DesignIndex> indexes;
  std::vector<DesignForeignKey> foreign_keys;
  std::string engine;     // MySQL
  std::string charset;    // MySQL default character set
  std::string collation;  // MySQL default collation
  std::string comment;
};

// Whether the dialect speaks MySQL's DDL (else PostgreSQL's).
bool is_mysql_dialect(const Dialect& dialect);

// {"columns":[{name,original,type,nullable,default,auto_increment,identity_always,collation,on_update,
//  comment}],
//  "primary_key":[…],"primary_key_name","indexes":[{name,original,columns,unique,method,constraint}],
//  "foreign_keys":[{name,original,columns,ref_schema,ref_table,ref_columns,on_delete,on_update}],
//  "engine","charset","collation","comment"}
void to_json(nlohmann::ordered_json& j, const TableDesign& v);
// The same shape; absent members take their defaults, members of the wrong
// type fail with "表结构格式错误：%s".
Result<TableDesign> design_from_json(const nlohmann::ordered_json& j);

// Checks that hold on every engine before any statement is built: names
// present, at most 64 characters and distinct (case-insensitively on MySQL);
// at least one column; types and defaults free of statement ends and
// comments; index, key and foreign key columns naming columns of the table;
// options made of plain words. The messages name the object.
Status check_design(const Dialect& dialect, const TableDesign& design);

// An SQL type or default expression as the editor may send it: balanced
// parentheses and brackets, quotes closed, no ";" and no comment outside a
// quoted string. An empty type fails with "列 %s 的类型不能为空".
Status check_sql_fragment(std::string_view what, std::string_view text);

// CREATE TABLE for the design; on PostgreSQL followed by its CREATE INDEX
// and COMMENT ON statements. Statements carry no trailing ";".
Result<std::vector<std::string>> create_table_statements(const Dialect& dialect, const TableRef& table,
                                                         const TableDesign& design);

// The statements that turn `before` (the table as loaded) into `after`, in an
// order that holds: foreign keys and indexes going away first, then columns
// dropped, renamed and changed, columns added, the primary key, indexes,
// foreign keys, and the table's options last. MySQL gets one ALTER TABLE
// per change (so that a failure tells which one), with FIRST / AFTER when a
// column's place changes; PostgreSQL has no column positions, and a changed
// order alone yields nothing there. An index or foreign key whose definition
// changed is dropped and created again. Nothing changed: an empty list.
Result<std::vector<std::string>> alter_table_statements(const Dialect& dialect, const TableRef& table,
                                                        const TableDesign& before, const TableDesign& after);

// The columns of `after` that are new, NOT NULL, without a default and not
// auto-increment: the server could not fill them in a table that has rows.
std::vector<std::string> new_required_columns(const TableDesign& before, const TableDesign& after);

// The definition of one index or foreign key as a statement that creates it
// on the table (for the read-only definition view on MySQL, which prints
// none for these).
std::string create_index_statement(const Dialect& dialect, const TableRef& table, const DesignIndex& index);
std::string create_foreign_key_statement(const Dialect& dialect, const TableRef& table,
                                        const DesignForeignKey& fk);

// The types the editor offers for the engine, most used first; a type not
// listed may still be typed in.
const std::vector<std::string>& engine_types(const Dialect& dialect);

}  // namespace lumio::db
