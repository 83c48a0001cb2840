#include <gtest/gtest.h>

#include "db/statement.hpp"

using namespace lumio::db;

TEST(FirstKeyword, CommentsCaseAndUnicode) {
  struct Case {
    const char* sql;
    const char* keyword;
    bool query;
  } cases[] = {
      {"SELECT 1", "select", true},
      {"  \n\tselect 1", "select", true},
      {"-- note\nSELECT 1", "select", true},
      {"-- note\r\nSELECT 1", "select", true},
      {"/* a */ /* b */ show tables", "show", true},
      {"/* a */-- b\nWITH x AS (SELECT 1) DELETE FROM t", "with", true},
      {"-- only a comment", "", false},
      {"/* never closed", "", false},
      {"(SELECT 1)", "", false},
      {"UPDATE t SET a=1", "update", false},
      {"Values (1)", "values", true},
      {"DESC t", "desc", true},
      {"TABLE t", "table", true},
      {"Ärger x", "ärger", false},
      {"select_x", "select_x", false},
      {"select2", "select2", false},
      {"# mysql comment\nSELECT 1", "", false},
      // MySQL runs executable comments as code: they are never skipped.
      {"/*!50000 DELETE FROM t */ DESC t", "", false},
      {"/*!DELETE FROM t */ SELECT 1", "", false},
      {"/*M!100000 UPDATE t SET a = 1 */ DESC t", "", false},
      {"/*m!100000 UPDATE t SET a = 1 */ DESC t", "", false},
      {"/* plain */ /*!50000 DELETE FROM t */ SELECT 1", "", false},
      {"-- x\n/*!40101 SET NAMES utf8 */", "", false},
      {"/* ! not executable */ SELECT 1", "select", true},
      {"/*+ hint */ SELECT 1", "select", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_keyword(c.sql), c.keyword) << c.sql;
    EXPECT_EQ(is_query_statement(c.sql), c.query) << c.sql;
  }
}

TEST(TrimStatement, WhiteSpaceAndSemicolons) {
  EXPECT_EQ(trim_statement("select 1  ;; "), "select 1");
  EXPECT_EQ(trim_statement(" ; ; "), "");
  EXPECT_EQ(trim_statement("select ';'"), "select ';'");
  EXPECT_EQ(trim_statement("\u3000select 1;\n"), "select 1");
}
