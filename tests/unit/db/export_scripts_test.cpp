// The statement texts of database and schema scripts that need no server:
// DEFINER clauses taken out of MySQL CREATE statements, stand-in views, and
// the order of a PostgreSQL schema's completion.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "db/dialect.hpp"
#include "db/export_mysql.hpp"
#include "db/export_postgres.hpp"

namespace lumio::db {
namespace {

// Removing the clause must also take one of the spaces around it, and nothing more. "SQL SECURITY
// DEFINER" has no equals sign and stays. The account may be quoted with backticks or single
// quotes, may lack a host, and may hold a doubled backtick or an @ inside its quotes, neither of
// which ends it.
TEST(MysqlScript, DefinerLeavesOnlyTheClause) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW `v` AS select 1",
       "CREATE ALGORITHM=UNDEFINED SQL SECURITY DEFINER VIEW `v` AS select 1"},
      {"CREATE DEFINER=`a``b@c`@`%` PROCEDURE `p`() BEGIN END", "CREATE PROCEDURE `p`() BEGIN END"},
      {"CREATE DEFINER=`admin_role` TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @a = 1",
       "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @a = 1"},
      {"CREATE DEFINER='u'@'h' EVENT `e` ON SCHEDULE EVERY 1 DAY DO SELECT 1",
       "CREATE EVENT `e` ON SCHEDULE EVERY 1 DAY DO SELECT 1"},
      // A DEFINER= inside the body is text, not the clause.
      {"CREATE PROCEDURE `a_long_procedure_name_that_goes_on`() BEGIN SELECT 'DEFINER=`x`@`y` '; END",
       "CREATE PROCEDURE `a_long_procedure_name_that_goes_on`() BEGIN SELECT 'DEFINER=`x`@`y` '; END"},
      {"CREATE PROCEDURE p() SELECT 'DEFINER=x'", "CREATE PROCEDURE p() SELECT 'DEFINER=x'"},
      {"CREATE OR REPLACE DEFINER=`u`@`h` VIEW v AS select 1", "CREATE OR REPLACE VIEW v AS select 1"},
      {"SELECT 'DEFINER=x'", "SELECT 'DEFINER=x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_definer(c.in), c.want) << c.in;
  // OR REPLACE has to come directly after CREATE, before ALGORITHM; the DEFINER clause goes in the
  // same step.
  EXPECT_EQ(mysql_replace_view("CREATE ALGORITHM=MERGE DEFINER=`u`@`%` SQL SECURITY INVOKER VIEW `v` AS select 1"),
            "CREATE OR REPLACE ALGORITHM=MERGE SQL SECURITY INVOKER VIEW `v` AS select 1");
  // The first star unwraps the returned result, the second follows the pointer inside it.
  const Dialect& d = **dialect_for(model::Engine::mysql());
  EXPECT_EQ(mysql_stand_in_view(d, "v`1", {"a", "名 `x`"}), "CREATE VIEW `v``1` AS SELECT 1 AS `a`, 1 AS `名 ``x```;");
  // A SELECT needs at least one expression, so a view with no known columns still selects 1.
  EXPECT_EQ(mysql_stand_in_view(d, "v", {}), "CREATE VIEW `v` AS SELECT 1;");
}

// What the grants hide, for the database "shop_1" with tables a, b, c.
TEST(MysqlScript, UnseenProgramsFromGrants) {
  const std::string to = " TO `u`@`%`";
  // In a database pattern, \_ is a literal underscore and a bare _ is one character: `sho__1` fits
  // shop_1, `sh_p` is too short. The ON inside the quoted column `y ON z` must not end the
  // privilege list. A global SELECT reveals routines, but SELECT on the database alone does not.
  struct Case {
    std::string name;
    std::vector<std::string> grants;
    std::string want;  // routines / triggers / events, "-" where all are seen
  } cases[] = {
      {"everything", {"GRANT ALL PRIVILEGES ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '*AB' WITH GRANT OPTION"}, "- - -"},
      {"nothing", {"GRANT USAGE ON *.*" + to, "GRANT SELECT, SHOW VIEW ON `shop_1`.*" + to}, "routines all events"},
      {"on the database, a role's line too",
       {"GRANT `r`" + to, "GRANT SELECT, EXECUTE, TRIGGER ON `shop_1`.*" + to, "GRANT EVENT ON `shop_1`.* TO `r`"},
       "- - -"},
      {"a pattern with an escaped _", {"GRANT ALL ON `shop\\_%`.*" + to}, "- - -"},
      {"a pattern it does not match", {"GRANT ALL ON `shop\\_2`.*" + to, "GRANT ALL ON `sh_p`.*" + to},
       "routines all events"},
      {"_ matches one character", {"GRANT TRIGGER, EVENT, ALTER ROUTINE ON `sho__1`.*" + to}, "- - -"},
      {"another database", {"GRANT ALL ON `other`.*" + to}, "routines all events"},
      {"some tables, one in a column list's company",
       {"GRANT SELECT (`x`, `y ON z`), TRIGGER ON `shop_1`.`a`" + to, "GRANT TRIGGER ON `shop_1`.`c`" + to,
        "GRANT TRIGGER ON `other`.`b`" + to},
       "routines b events"},
      {"mysql.proc shows every routine", {"GRANT SELECT ON `mysql`.`proc`" + to}, "- all events"},
      {"a single routine's grant is not the database's",
       {"GRANT EXECUTE ON PROCEDURE `shop_1`.`p`" + to, "GRANT PROXY ON ''@'%'" + to}, "routines all events"},
      {"global privileges by name", {"GRANT SELECT, TRIGGER, EVENT ON *.*" + to}, "- - -"},
  };
  for (const auto& c : cases) {
    const auto u = mysql_unseen_programs(c.grants, "shop_1", {"a", "b", "c"});
    // "all" and the table names are joined without a separator, so a result that set both would
    // read "allabc" and fail; the two are meant to exclude each other. In the case of some tables,
    // a and c are granted and b is granted in another database, which leaves "b".
    std::string triggers = u.all_triggers ? "all" : "";
    for (const auto& t : u.trigger_tables) triggers += t;
    const std::string got = std::string(u.routines ? "routines" : "-") + " " + (triggers.empty() ? "-" : triggers) +
                            " " + (u.events ? "events" : "-");
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Just the trigger tables are filled in, and one line is expected: parts that are not hidden
  // must add no line of their own.
  MysqlUnseenPrograms some;
  some.trigger_tables = {"a", "b"};
  EXPECT_EQ(mysql_unseen_lines(some, "shop_1"),
            std::vector<std::string>{
                "触发器: 当前用户在表 shop_1.a、shop_1.b 上没有 TRIGGER 权限，看不到它们的触发器，它们未导出"});
}

// Builds a partitioned table with one partition by hand, checks the definitions and the row query,
// then the completion statements. A foreign key needs the key it refers to, so primary keys come
// first.
TEST(PostgresScript, KeysBeforeForeignKeysBeforeChecksAndAllAfterTheRows) {
  PgSchemaObjects s;
  s.schema = "s";
  s.quoted_schema = "\"s\"";
  PgRelation parent;
  parent.name = "p";
  parent.qualified = "s.p";
  // 'p' marks a partitioned table here, but a primary key as the kind of a relation object below.
  parent.kind = 'p';
  parent.partition_key = "RANGE (at)";
  PgColumn at;
  at.name = "at";
  at.type = "date";
  at.not_null = true;
  PgColumn n;
  n.name = "n";
  n.type = "integer";
  // For a generated column this field holds the generation expression; the flag below makes it
  // GENERATED ALWAYS AS instead of a default.
  n.default_expr = "(at - '2000-01-01'::date)";
  n.generated = true;
  parent.columns = {at, n};
  PgRelation child;
  child.name = "p1";
  child.qualified = "s.p1";
  child.parent = "s.p";
  child.parent_name = "p";
  // The bound is placed as it stands after the parent's name, giving PARTITION OF s.p DEFAULT.
  child.bound = "DEFAULT";
  s.relations = {parent, child};
  auto object = [](std::string name, char kind, std::string definition, char relation_kind = 'r') {
    PgRelationObject o;
    o.relation = "p";
    o.name = std::move(name);
    o.kind = kind;
    o.definition = std::move(definition);
    o.relation_kind = relation_kind;
    return o;
  };
  // Listed as check, foreign key, primary key, index, so the expected order can't come from the
  // input order.
  s.objects = {object("p_at_check", 'c', "CHECK ((at > '1999-01-01'::date))"),
               object("p_fk", 'f', "FOREIGN KEY (n) REFERENCES s.q(id)"),
               object("p_pkey", 'p', "PRIMARY KEY (at)"),
               object("p_n_idx", 'i', "CREATE INDEX p_n_idx ON ONLY s.p USING btree (n)", 'p')};
  std::string defs;
  for (const auto& item : postgres_schema_definitions(s)) defs += item.text + "\n";
  EXPECT_NE(defs.find("CREATE TABLE s.p (\n  \"at\" date NOT NULL,\n  \"n\" integer GENERATED ALWAYS AS "
                      "((at - '2000-01-01'::date)) STORED\n) PARTITION BY RANGE (at);\n"),
            std::string::npos)
      << defs;
  // The partition takes its columns from the parent, so none are listed.
  EXPECT_NE(defs.find("CREATE TABLE s.p1 PARTITION OF s.p DEFAULT;"), std::string::npos) << defs;
  // The generated column n is left out because PostgreSQL does not accept values for it. ONLY
  // keeps rows of the partitions out of the parent's query, and the condition is trimmed.
  EXPECT_EQ(postgres_data_select(s, parent, " n > 1 "), "SELECT \"at\" FROM ONLY s.p WHERE n > 1");

  std::vector<std::string> statements;
  for (const auto& item : postgres_schema_completion(s, true, true))
    if (!item.comment) statements.push_back(item.text);
  // The index definition loses its ONLY: with it, PostgreSQL would create the index on the
  // partitioned parent without building it on the partitions.
  EXPECT_EQ(statements, (std::vector<std::string>{
                            "ALTER TABLE \"s\".\"p\" ADD CONSTRAINT \"p_pkey\" PRIMARY KEY (at);",
                            "CREATE INDEX p_n_idx ON s.p USING btree (n);",
                            "ALTER TABLE \"s\".\"p\" ADD CONSTRAINT \"p_fk\" FOREIGN KEY (n) REFERENCES s.q(id);",
                            "ALTER TABLE \"s\".\"p\" ADD CONSTRAINT \"p_at_check\" CHECK ((at > '1999-01-01'::date));",
                        }));
}

}  // namespace
}  // namespace lumio::db
