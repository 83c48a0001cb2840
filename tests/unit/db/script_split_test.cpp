// The script splitter: its lexical rules under both dialects as a table,
// the two small parsers it uses, CR LF stability, and real dumps made with
// mysqldump and pg_dump (tests/fixtures/scripts, see the README there).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "db/script_split.hpp"
#include "support/fixtures.hpp"

namespace lumio::db {
namespace {

struct Want {
  std::string sql;
  int line;
  bool query;
  friend bool operator==(const Want&, const Want&) = default;
};

std::vector<Want> split(std::string_view engine, std::string_view text) {
  std::vector<Want> out;
  for (const ScriptStatement& s : split_script(engine, text)) out.push_back({s.sql, s.line, s.query});
  return out;
}

std::string show(const std::vector<Want>& v) {
  std::string s = "[";
  for (const Want& w : v) s += "\n  {" + w.sql + "} line " + std::to_string(w.line) + (w.query ? " read" : " write");
  return s + "]";
}

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

using lumio::testing::read_fixture;

constexpr std::string_view kBoth = "both";

struct Case {
  const char* name;
  std::string_view engine;  // "mysql", "postgres" or both
  std::string text;
  std::vector<Want> want;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> k = {
      // Nothing to run.
      {"empty", kBoth, "", {}},
      {"white space only", kBoth, " \n\t \r\n ", {}},
      {"only delimiters", kBoth, ";;;", {}},
      {"only comments and a delimiter", kBoth, "-- c\n/* b */;", {}},
      {"plain block comment then delimiter", kBoth, "/* plain */;", {}},

      // Statements, lines and the query flag.
      {"no delimiter at the end", kBoth, "SELECT 1", {{"SELECT 1", 1, true}}},
      {"comments before a statement are its head", kBoth, "-- c\n\nSELECT 1;", {{"-- c\n\nSELECT 1", 3, true}}},
      {"comment after a delimiter starts the next statement", kBoth, "SELECT 1;\n-- next\nUPDATE t SET a = 1;\n-- end\n",
       {{"SELECT 1", 1, true}, {"-- next\nUPDATE t SET a = 1", 3, false}}},
      {"several on one line", kBoth, "SELECT 1; select 2 ;DELETE FROM t",
       {{"SELECT 1", 1, true}, {"select 2", 1, true}, {"DELETE FROM t", 1, false}}},
      {"non-ASCII marks the start", kBoth, "\n\n中文;", {{"中文", 3, false}}},
      {"byte-order mark stays and hides the keyword", kBoth, "\xEF\xBB\xBFSELECT 1;\nSELECT 2;",
       {{"\xEF\xBB\xBFSELECT 1", 1, false}, {"SELECT 2", 2, true}}},
      {"CR LF line ends become LF", kBoth, "SELECT 1;\r\n\r\nSELECT\r\n2;", {{"SELECT 1", 1, true}, {"SELECT\n2", 3, true}}},
      {"a lone carriage return stays", kBoth, "SELECT 'a\rb';\rSELECT 2", {{"SELECT 'a\rb'", 1, true}, {"SELECT 2", 1, true}}},

      // Quotes hide delimiters.
      {"semicolon in single quotes", kBoth, "SELECT 'a;b'; SELECT 2", {{"SELECT 'a;b'", 1, true}, {"SELECT 2", 1, true}}},
      {"semicolon in double quotes", kBoth, "SELECT \"a;b\"; SELECT 2", {{"SELECT \"a;b\"", 1, true}, {"SELECT 2", 1, true}}},
      {"doubled quote", kBoth, "SELECT 'it''s'; SELECT 2", {{"SELECT 'it''s'", 1, true}, {"SELECT 2", 1, true}}},
      {"doubled double quote", kBoth, "SELECT \"a\"\";b\"; SELECT 2", {{"SELECT \"a\"\";b\"", 1, true}, {"SELECT 2", 1, true}}},
      {"string across lines", kBoth, "INSERT INTO t VALUES ('a\n;b');\nSELECT 2;",
       {{"INSERT INTO t VALUES ('a\n;b')", 1, false}, {"SELECT 2", 3, true}}},
      {"quote left open runs to the end", kBoth, "SELECT 'abc;\nSELECT 2;", {{"SELECT 'abc;\nSELECT 2;", 1, true}}},
      {"backslash escapes a quote", "mysql", "SELECT 'a\\'b'; SELECT 2", {{"SELECT 'a\\'b'", 1, true}, {"SELECT 2", 1, true}}},
      {"backslash is ordinary", "postgres", "SELECT 'a\\'b'; SELECT 2", {{"SELECT 'a\\'b'; SELECT 2", 1, true}}},
      {"backslash at a line end is ordinary", "mysql", "SELECT 'a\\\n'; SELECT 2", {{"SELECT 'a\\\n'", 1, true}, {"SELECT 2", 2, true}}},
      {"backslash does not escape in double quotes", "mysql", "SELECT \"a\\\"; SELECT 2", {{"SELECT \"a\\\"", 1, true}, {"SELECT 2", 1, true}}},
      {"backticks hide a semicolon", "mysql", "SELECT `a;b`; SELECT 2", {{"SELECT `a;b`", 1, true}, {"SELECT 2", 1, true}}},
      {"backticks are ordinary", "postgres", "SELECT `a;b`; SELECT 2",
       {{"SELECT `a", 1, true}, {"b`", 1, false}, {"SELECT 2", 1, true}}},

      // Comments.
      {"hash comment holds a semicolon", "mysql", "SELECT 1 # a;b\nSELECT 2;", {{"SELECT 1 # a;b\nSELECT 2", 1, true}}},
      {"hash is ordinary", "postgres", "SELECT 1 # a;b\nSELECT 2;", {{"SELECT 1 # a", 1, true}, {"b\nSELECT 2", 1, false}}},
      {"statement opening with a hash comment is a write", "mysql", "# c\nSELECT 1;", {{"# c\nSELECT 1", 2, false}}},
      {"dashes before a letter are no comment", "mysql", "SELECT 1 --x; SELECT 2", {{"SELECT 1 --x", 1, true}, {"SELECT 2", 1, true}}},
      {"dashes before a letter are a comment", "postgres", "SELECT 1 --x; SELECT 2", {{"SELECT 1 --x; SELECT 2", 1, true}}},
      {"dashes before a blank or tab are a comment", "mysql", "SELECT 1 -- x;\nSELECT 2 --\tx;\nSELECT 3",
       {{"SELECT 1 -- x;\nSELECT 2 --\tx;\nSELECT 3", 1, true}}},
      {"dashes at a line end are a comment", "mysql", "SELECT 1 --\n;", {{"SELECT 1 --", 1, true}}},
      {"three dashes", "mysql", "SELECT 1 ---1; SELECT 2", {{"SELECT 1 ---1", 1, true}, {"SELECT 2", 1, true}}},
      {"block comment across lines", kBoth, "SELECT 1 /* a;\nb; */ + 1; SELECT 2", {{"SELECT 1 /* a;\nb; */ + 1", 1, true}, {"SELECT 2", 2, true}}},
      {"comment left open", kBoth, "SELECT 1 /* ;\n;", {{"SELECT 1 /* ;\n;", 1, true}}},
      {"nested block comments", "postgres", "/* a\n/* b */\nc; */\nSELECT 1;", {{"/* a\n/* b */\nc; */\nSELECT 1", 4, false}}},
      {"block comments do not nest", "mysql", "/* a\n/* b */\nc; */\nSELECT 1;", {{"/* a\n/* b */\nc", 3, false}, {"*/\nSELECT 1", 3, false}}},
      {"version comment is code", "mysql", "\n/*!40101 SET NAMES utf8 */;", {{"/*!40101 SET NAMES utf8 */", 2, false}}},
      {"version comment is a comment", "postgres", "\n/*!40101 SET NAMES utf8 */;", {}},
      {"version comment across lines holds delimiters", "mysql", "/*!50003 CREATE\nTRIGGER t; x */;;",
       {{"/*!50003 CREATE\nTRIGGER t; x */", 1, false}}},
      {"comment after a version comment does not hide it", "mysql", "/*!1 SET a=1 */ /* x */;", {{"/*!1 SET a=1 */ /* x */", 1, false}}},
      {"plain comment after a version comment", "mysql", "/* x */\n/*!1 SET a=1 */;\n/* y */;", {{"/* x */\n/*!1 SET a=1 */", 2, false}}},

      // Dollar quoting.
      {"dollar body hides semicolons", "postgres",
       "CREATE FUNCTION f() RETURNS int AS $body$\nBEGIN; RETURN 1; END;\n$body$ LANGUAGE plpgsql;\nSELECT 2;",
       {{"CREATE FUNCTION f() RETURNS int AS $body$\nBEGIN; RETURN 1; END;\n$body$ LANGUAGE plpgsql", 1, false}, {"SELECT 2", 4, true}}},
      {"dollar signs are ordinary", "mysql", "SELECT $$a;b$$; SELECT 2", {{"SELECT $$a", 1, true}, {"b$$", 1, false}, {"SELECT 2", 1, true}}},
      {"empty dollar tag", "postgres", "SELECT $$a;b$$; SELECT 2", {{"SELECT $$a;b$$", 1, true}, {"SELECT 2", 1, true}}},
      {"only the same tag closes", "postgres", "SELECT $a$ x; $b$ y; $A$; $a$; SELECT 2", {{"SELECT $a$ x; $b$ y; $A$; $a$", 1, true}, {"SELECT 2", 1, true}}},
      {"positional parameter is no tag", "postgres", "SELECT $1; SELECT $1a$;$", {{"SELECT $1", 1, true}, {"SELECT $1a$", 1, true}, {"$", 1, false}}},
      {"dollar starts a statement", "postgres", "\n$1;", {{"$1", 2, false}}},
      {"dollar body left open", "postgres", "DO $$ BEGIN; \n", {{"DO $$ BEGIN;", 1, false}}},
      {"quotes inside a dollar body are ordinary", "postgres", "SELECT $q$ it's \"; $q$; SELECT 2", {{"SELECT $q$ it's \"; $q$", 1, true}, {"SELECT 2", 1, true}}},
      {"dollar tag inside quotes is ordinary", "postgres", "SELECT '$$'; SELECT 2", {{"SELECT '$$'", 1, true}, {"SELECT 2", 1, true}}},

      // DELIMITER directives.
      {"procedure between directives", "mysql",
       "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\nCALL p();",
       {{"CREATE PROCEDURE p() BEGIN SELECT 1; END", 2, false}, {"CALL p()", 4, false}}},
      {"DELIMITER is ordinary text", "postgres",
       "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\nCALL p();",
       {{"DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER", 1, false}, {"CALL p()", 4, false}}},
      {"directive after an unfinished statement is text", "mysql", "SELECT 1\nDELIMITER $$\nSELECT 2$$",
       {{"SELECT 1\nDELIMITER $$\nSELECT 2$$", 1, true}}},
      {"directive inside a string is text", "mysql", "SELECT '\nDELIMITER //\n';\nSELECT 2//;",
       {{"SELECT '\nDELIMITER //\n'", 1, true}, {"SELECT 2//", 4, true}}},
      {"directive inside a comment is text", "mysql", "/*\nDELIMITER //\n*/ SELECT 1;", {{"/*\nDELIMITER //\n*/ SELECT 1", 3, true}}},
      {"directive after comment lines", "mysql", "-- head\n  delimiter //  \nSELECT 1; SELECT 2//\nSELECT 3//",
       {{"-- head\nSELECT 1; SELECT 2", 3, true}, {"SELECT 3", 4, true}}},
      {"two-character delimiter must fit on the line", "mysql", "DELIMITER //\nSELECT 1/\n/SELECT 2//",
       {{"SELECT 1/\n/SELECT 2", 2, true}}},
      {"delimiter protected by quotes and comments", "mysql", "DELIMITER ;;\nSELECT ';;' -- ;;\n;;\n",
       {{"SELECT ';;' -- ;;", 2, true}}},
      {"the word alone is no directive", "mysql", "DELIMITER\nSELECT 1;", {{"DELIMITER\nSELECT 1", 1, false}}},
  };
  return k;
}

TEST(SplitScript, LexicalRulesOfBothDialects) {
  for (const Case& c : cases()) {
    for (std::string_view engine : {"mysql", "postgres"}) {
      if (c.engine != kBoth && c.engine != engine) continue;
      std::vector<Want> got = split(engine, c.text);
      EXPECT_EQ(got, c.want) << c.name << " (" << engine << "): got " << show(got) << "\nwant " << show(c.want);
    }
  }
}

TEST(SplitScript, EveryEngineButMysqlUsesThePostgresRules) {
  EXPECT_EQ(split("sqlite", "SELECT `a;b`"), split("postgres", "SELECT `a;b`"));
  EXPECT_EQ(split("MySQL", "SELECT 1 # a;b"), split("postgres", "SELECT 1 # a;b"));
}

TEST(SplitScript, LineEndsDoNotChangeTheResult) {
  // Every case text with LF turned into CR LF splits into the same
  // statements on the same lines (texts holding a lone CR excluded: it is
  // kept as written).
  for (const Case& c : cases()) {
    if (c.text.find('\r') != std::string::npos) continue;
    for (std::string_view engine : {"mysql", "postgres"})
      EXPECT_EQ(split(engine, crlf(c.text)), split(engine, c.text)) << c.name << " (" << engine << ")";
  }
}

TEST(SplitScript, EmptyResultIsAnEmptyList) {
  nlohmann::json j = split_script("mysql", "-- nothing");
  EXPECT_EQ(j.dump(), "[]");
  nlohmann::ordered_json one = split_script("postgres", "\n SELECT 1");
  EXPECT_EQ(one.dump(), R"([{"sql":"SELECT 1","line":2,"query":true}])");
}

TEST(DollarQuoteTag, NameCharacters) {
  struct {
    std::string_view rest, tag;
  } cases[] = {
      {"$$", "$$"},        {"$$ rest", "$$"},  {"$body$ x", "$body$"}, {"$_x1$", "$_x1$"}, {"$Ab_9$", "$Ab_9$"},
      {"$1", ""},          {"$1a$", ""},       {"$ x$", ""},           {"x$", ""},         {"$", ""},
      {"$abc", ""},        {"$a-b$", ""},      {"$é$", ""},            {"", ""},           {"$a$b$", "$a$"},
  };
  for (const auto& c : cases) EXPECT_EQ(dollar_quote_tag(c.rest), c.tag) << c.rest;
}

TEST(ParseDelimiterDirective, Forms) {
  struct {
    std::string_view line;
    std::optional<std::string> delimiter;
  } cases[] = {
      {"DELIMITER $$", "$$"},
      {"delimiter // extra", "//"},
      {"DELIMITER ;", ";"},
      {"  DeLiMiTeR\t;;  ", ";;"},
      {"DELIMITER \t //", "//"},
      {"DELIMITER", std::nullopt},
      {"DELIMITER   ", std::nullopt},
      {"DELIMITER$$", std::nullopt},
      {"DELIMITERS $$", std::nullopt},
      {"-- DELIMITER $$", std::nullopt},
      {"\u3000DELIMITER $$\u3000", "$$"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_delimiter_directive(c.line), c.delimiter) << c.line;
}

// Real scripts: the statements a client would send, with their lines, and
// the same result when the file has CR LF line ends.
struct Dump {
  const char* file;
  const char* engine;
  std::size_t statements;
  std::size_t writes;
  // Statements that must come out whole: (line, exact text).
  std::vector<std::pair<int, std::string>> exact;
};

TEST(SplitScript, RealScripts) {
  const Dump dumps[] = {
      {"mysql_source.sql", "mysql", 8, 8,
       {{15, "CREATE PROCEDURE add_item(IN n VARCHAR(100))\nBEGIN\n  -- insert one; then log it\n"
             "  INSERT INTO shop_items (name) VALUES (n);\n"
             "  INSERT INTO shop_log (item_id, msg) VALUES (LAST_INSERT_ID(), CONCAT('added; ', n));\nEND"},
        {27, "CREATE TRIGGER shop_items_ai AFTER INSERT ON shop_items FOR EACH ROW\nBEGIN\n"
             "  IF NEW.name LIKE '%;%' THEN\n"
             "    INSERT INTO shop_log (item_id, msg) VALUES (NEW.id, 'semicolon; in name');\n  END IF;\nEND"},
        {34, "CREATE VIEW shop_view AS SELECT id, name FROM shop_items WHERE name <> ';'"}}},
      {"mysqldump.sql", "mysql", 96, 96,
       {{8, "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for "
            "debian-linux-gnu (x86_64)\n--\n-- Host: 127.0.0.1    Database: lumio_h7_fixture\n"
            "-- ------------------------------------------------------\n"
            "-- Server version\t10.11.19-MariaDB-0+deb12u1\n\n"
            "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */"},
        {41, "INSERT INTO `shop_items` VALUES\n(1,'a;b','it\\'s -- not a comment',1),\n"
             "(2,'back\\\\slash\\';','# not a comment either',2),\n"
             "(3,'中文；分号','/* not a comment */ $$ x $$',NULL),\n"
             "(4,'multi\\nline; value','tab\there',3),\n(5,'x;y',NULL,NULL)"},
        {58, "/*!50003 CREATE*/ /*!50017 DEFINER=`lumio`@`localhost`*/ /*!50003 TRIGGER shop_items_ai AFTER INSERT "
             "ON shop_items FOR EACH ROW\nBEGIN\n  IF NEW.name LIKE '%;%' THEN\n"
             "    INSERT INTO shop_log (item_id, msg) VALUES (NEW.id, 'semicolon; in name');\n  END IF;\nEND \n*/"},
        {147, "CREATE DEFINER=`lumio`@`localhost` PROCEDURE `add_item`(IN n VARCHAR(100))\nBEGIN\n  \n"
              "  INSERT INTO shop_items (name) VALUES (n);\n"
              "  INSERT INTO shop_log (item_id, msg) VALUES (LAST_INSERT_ID(), CONCAT('added; ', n));\nEND"},
        {185, "/*!40111 SET SQL_NOTES=@OLD_SQL_NOTES */"}}},
      {"postgres_source.sql", "postgres", 12, 12,
       {{11, "INSERT INTO items (name, note, \"select\") VALUES\n ('a;b', 'it''s -- not a comment', 1),\n"
             " (E'back\\\\slash'';', '# not a comment either', 2),\n"
             " ('中文；分号', '/* not a comment */ $$ x $$', NULL),\n ('multi\nline; value', E'tab\\there', 3)"},
        {19, "CREATE FUNCTION log_item() RETURNS trigger LANGUAGE plpgsql AS $body$\nBEGIN\n"
             "  /* log every insert; nested /* comment */ inside */\n"
             "  INSERT INTO lumio_h7_fixture.log (item_id, msg) VALUES (NEW.id, 'added; ' || NEW.name || "
             "$q$ it's $$ quoted $q$);\n  RETURN NEW;\nEND;\n$body$"}}},
      {"pg_dump.sql", "postgres", 45, 42,
       {{15, "SELECT pg_catalog.set_config('search_path', '', false)"},
        {45, "--\n-- Name: log_item(); Type: FUNCTION; Schema: lumio_h7_fixture; Owner: lumio\n--\n\n"
             "CREATE FUNCTION lumio_h7_fixture.log_item() RETURNS trigger\n    LANGUAGE plpgsql\n    AS $_$\nBEGIN\n"
             "  /* log every insert; nested /* comment */ inside */\n"
             "  INSERT INTO lumio_h7_fixture.log (item_id, msg) VALUES (NEW.id, 'added; ' || NEW.name || "
             "$q$ it's $$ quoted $q$);\n  RETURN NEW;\nEND;\n$_$"},
        {181, "INSERT INTO lumio_h7_fixture.items VALUES (4, 'multi\nline; value', 'tab\there', 3)"},
        {227, "--\n-- Name: items items_ai; Type: TRIGGER; Schema: lumio_h7_fixture; Owner: lumio\n--\n\n"
              "CREATE TRIGGER items_ai AFTER INSERT ON lumio_h7_fixture.items FOR EACH ROW EXECUTE FUNCTION "
              "lumio_h7_fixture.log_item()"}}},
  };
  for (const Dump& d : dumps) {
    const std::string text = read_fixture(d.file);
    std::vector<Want> got = split(d.engine, text);
    std::size_t writes = 0;
    for (const Want& w : got) writes += w.query ? 0 : 1;
    EXPECT_EQ(got.size(), d.statements) << d.file << show(got);
    EXPECT_EQ(writes, d.writes) << d.file;
    for (const auto& [line, sql] : d.exact) {
      bool found = false;
      for (const Want& w : got) found = found || (w.line == line && w.sql == sql);
      EXPECT_TRUE(found) << d.file << ": no statement on line " << line << ":\n" << sql;
    }
    EXPECT_EQ(split(d.engine, crlf(text)), got) << d.file << " with CR LF";
  }
}

// pg_dump's plain format as the tool writes it: \restrict lines skipped,
// COPY data taken whole up to "\." and never split as SQL, \connect kept as
// a meta-command that no server runs.
TEST(SplitScript, PgDumpPlainFormat) {
  for (bool windows : {false, true}) {
    std::string text = read_fixture("pg_dump_copy.sql");
    if (windows) text = crlf(text);
    auto got = split_script("postgres", text);
    std::vector<const ScriptStatement*> copies;
    for (const auto& st : got) {
      EXPECT_TRUE(st.meta.empty()) << st.sql;
      EXPECT_EQ(st.sql.find("\\restrict"), std::string::npos);
      if (st.copy) copies.push_back(&st);
    }
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0]->sql.substr(copies[0]->sql.rfind('\n') + 1),
              "COPY lumio_h7_fixture.items (id, name, note, \"select\") FROM stdin");
    EXPECT_EQ(copies[0]->line, 178);
    EXPECT_EQ(copies[0]->copy_rows, 5);
    EXPECT_TRUE(copies[0]->copy_ended);
    const std::string eol = windows ? "\r\n" : "\n";
    EXPECT_TRUE(copies[0]->copy_data.starts_with("1\ta;b\tit's -- not a comment\t1" + eol + "2\tback\\\\slash';"))
        << copies[0]->copy_data;
    EXPECT_EQ(copies[1]->copy_rows, 1);
    // The statement after the data starts where the text says.
    bool seq = false;
    for (const auto& st : got) seq = seq || (st.line == 200 && st.sql.find("SELECT pg_catalog.setval") != std::string::npos);
    EXPECT_TRUE(seq);
    EXPECT_LE(got.back().end, static_cast<std::int64_t>(text.size()));
  }
  auto create = split_script("postgres", read_fixture("pg_dump_create.sql"));
  std::vector<std::pair<int, std::string>> metas;
  for (const auto& st : create)
    if (!st.meta.empty()) metas.emplace_back(st.line, st.meta);
  EXPECT_EQ(metas, (std::vector<std::pair<int, std::string>>{{31, "\\connect lumio_test"}}));
}

TEST(SplitScript, CopyDataAndMetaCommands) {
  struct C {
    const char* name;
    std::string text;
    std::vector<std::string> sql;  // statements, in order
    std::vector<std::int64_t> rows;  // rows of each COPY
  };
  const C cases[] = {
      {"awkward rows", "COPY t FROM stdin;\na;b\t'x\t$$\t-- c\n/*\t\"\n\\.\nSELECT 1;",
       {"COPY t FROM stdin", "SELECT 1"}, {2}},
      {"options after stdin", "copy t (a) from STDIN with (format csv);\n1\n\\.\n", {"copy t (a) from STDIN with (format csv)"}, {1}},
      {"FROM a file is no data block", "COPY t FROM '/tmp/x';\nSELECT 1;", {"COPY t FROM '/tmp/x'", "SELECT 1"}, {}},
      {"\\. inside a string", "SELECT '\n\\.\n';\nSELECT 2;", {"SELECT '\n\\.\n'", "SELECT 2"}, {}},
      {"restrict lines skipped", "\\restrict abc\nSELECT 1;\n\\unrestrict abc\n", {"SELECT 1"}, {}},
      {"meta-command between statements", "SELECT 1;\n  \\connect other\nSELECT 2;", {"SELECT 1", "\\connect other", "SELECT 2"}, {}},
      {"empty COPY", "COPY t FROM stdin;\n\\.\n", {"COPY t FROM stdin"}, {0}},
      {"cut COPY keeps the rest as data", "COPY t FROM stdin;\n1\n2", {"COPY t FROM stdin"}, {2}},
  };
  for (const C& c : cases) {
    auto got = split_script("postgres", c.text);
    std::vector<std::string> sql;
    std::vector<std::int64_t> rows;
    for (const auto& st : got) {
      sql.push_back(st.sql);
      if (st.copy) rows.push_back(st.copy_rows);
    }
    EXPECT_EQ(sql, c.sql) << c.name;
    EXPECT_EQ(rows, c.rows) << c.name;
  }
  // Under the MySQL rules nothing of this applies.
  EXPECT_EQ(split_script("mysql", "COPY t FROM stdin;\n1;2\n").size(), 3u);
}

}  // namespace
}  // namespace lumio::db
