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

// SELECT ... INTO OUTFILE / DUMPFILE writes on the database host: never a
// read. Strings, quoted names and comments neither hide nor fake the words;
// executable comments are code.
TEST(WritesServerFile, CodeOnly) {
  struct Case {
    std::string sql;
    bool writes;
  } cases[] = {
      {"SELECT 1 INTO OUTFILE '/tmp/x'", true},
      {"select * from t into dumpfile '/tmp/x'", true},
      {"SELECT 1 INTO/**/OUTFILE '/tmp/x'", true},
      {"SELECT 1 INTO\n-- why\n\tOutFile '/tmp/x'", true},
      {"SELECT 1 INTO # note\nOUTFILE '/tmp/x'", true},
      {"SELECT 1 /*!INTO OUTFILE '/tmp/x' */", true},
      {"SELECT 1 /*!50000 INTO*/ /*M!100000 DUMPFILE */ '/tmp/x'", true},
      {"SELECT 1 INTO /*!OUTFILE*/ '/tmp/x'", true},
      {"SELECT a, b FROM t WHERE id = 1 INTO OUTFILE '/tmp/x' FIELDS TERMINATED BY ','", true},
      {"WITH x AS (SELECT 1) SELECT * FROM x INTO OUTFILE '/tmp/x'", true},
      {"SELECT `a` INTO OUTFILE '/tmp/x' FROM t", true},
      // "--" without a blank after it is two minus signs in MySQL, not a comment.
      {"SELECT 1 --1 INTO OUTFILE '/tmp/x'", true},
      // A backslash before the quote: under NO_BACKSLASH_ESCAPES the string
      // ends there and the rest is code, so both readings count.
      {"SELECT 'a\\' INTO OUTFILE '/tmp/x' -- '", true},
      {"SELECT \"a\\\" INTO OUTFILE '/tmp/x' -- \"", true},
      {"SELECT '/* INTO OUTFILE */'", false},
      {"SELECT 'INTO OUTFILE'", false},
      {"SELECT \"into dumpfile\" AS x", false},
      {"SELECT `into outfile` FROM t", false},
      {"SELECT 'it''s' AS `into`, 'outfile'", false},
      {"SELECT 1 -- INTO OUTFILE '/tmp/x'", false},
      {"SELECT 1 # INTO OUTFILE '/tmp/x'", false},
      {"SELECT 1 /* INTO OUTFILE '/tmp/x' */", false},
      {"SELECT 1 /* a */ INTO @v", false},
      {"SELECT outfile, dumpfile FROM t", false},
      {"SELECT 1 INTO @outfile", false},
      {"SELECT 1 INTO xoutfile", false},
      {"SELECT 1 INTO 'x' OUTFILE", false},
      {"SELECT '\\'' INTO OUTFILE", true},  // with escapes the string is '\'', the words code
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writes_server_file(c.sql), c.writes) << c.sql;
    // A statement that writes a file is no read, whatever its first keyword.
    if (c.writes) {
      EXPECT_FALSE(is_query_statement(c.sql)) << c.sql;
    }
  }
  EXPECT_TRUE(is_query_statement("SELECT '/* INTO OUTFILE */'"));
  EXPECT_TRUE(is_query_statement("SELECT 1 -- INTO OUTFILE '/tmp/x'"));
}

TEST(TrimStatement, WhiteSpaceAndSemicolons) {
  EXPECT_EQ(trim_statement("select 1  ;; "), "select 1");
  EXPECT_EQ(trim_statement(" ; ; "), "");
  EXPECT_EQ(trim_statement("select ';'"), "select ';'");
  EXPECT_EQ(trim_statement("\u3000select 1;\n"), "select 1");
}
