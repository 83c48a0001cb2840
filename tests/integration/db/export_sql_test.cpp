// The export engine against the real servers: SQL scripts replayed with the
// official clients (mariadb, psql) into an empty database must give back the
// same rows and sequences; CSV of many rows streams complete; a JSON export
// of NaN and an export whose backend is killed end with an error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "db/catalog.hpp"
#include "db/exec.hpp"
#include "db/export.hpp"
#include "db/manager.hpp"
#include "sql_fixture.hpp"
#include "support/paths.hpp"

namespace lumio::db::itest {
namespace {

// What one export left behind. The text holds the bytes the sink received even when the status is
// an error, so a test can check both how an export ended and how much it had written by then.
struct Exported {
  std::string text;
  Status status;
};

// Runs one export to its end on the calling thread, under a deadline of five minutes, and gathers
// the output in memory. The callback after_piece runs inside the sink, so a test can act on the
// server while the export is still under way. The sink itself reports success for each piece, so
// an error in the result comes from the export and not from here.
Exported run_export(Manager& manager, const model::Connection& conn, ExportRequest r,
                    const std::function<void(std::size_t)>& after_piece = {}, std::vector<std::string>* warnings = nullptr) {
  Exported out;
  ExportWarn warn;
  // Without a vector the callback stays default-constructed. The lambda keeps a plain pointer, so
  // the vector must live until the export returns, which holds because the call below is
  // synchronous.
  if (warnings != nullptr) warn = [warnings](const std::string& w) { warnings->push_back(w); };
  std::size_t pieces = 0;
  ExportSink sink = [&](std::string_view p) -> Status {
    out.text.append(p);
    // The piece is appended before the callback runs, and the count is raised first, so the
    // callback sees 1 for the first piece and not 0.
    if (after_piece) after_piece(++pieces);
    return {};
  };
  out.status = export_to(Context::background().with_timeout(std::chrono::minutes(5)), manager, sink, conn, std::move(r),
                         Writes::Allowed, warn);
  return out;
}

// Puts a script into a new file under /tmp and returns its path; the caller removes the file once
// the client has read it. The check on the descriptor is not fatal, because an ASSERT macro can't
// be used in a function that returns a value.
std::string write_temp(const std::string& text) {
  // mkstemp replaces the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/lumio-export-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // Binary mode keeps the script's bytes as the engine wrote them. The stream is a temporary that
  // dies at the end of this statement, which flushes and closes the file before a client opens it
  // by name.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Runs a shell command; its output (stdout and stderr) for failure messages.
int run(const std::string& command, std::string* output) {
  // The redirection is put after the whole command, so it also works for a command that ends in an
  // input redirection, such as the one for mariadb.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  // This is the wait status, not the bare exit code: on Linux an exit code of 1 comes back as 256.
  // Callers therefore compare with 0, which means a normal exit with code 0.
  return pclose(p);
}

// Databases a test makes, dropped again on every way out of it.
class ScratchDatabases {
 public:
  // The pool is held by reference and used again in the destructor, so it must outlive this
  // object. The flag picks the quoting and the form of DROP. PostgreSQL names are written without
  // quotes, so they must be plain lower-case identifiers; otherwise the server folds them and a
  // later connection by name misses the database.
  ScratchDatabases(sql::Pool& admin, bool postgres) : admin_(admin), postgres_(postgres) {}
  ScratchDatabases(const ScratchDatabases&) = delete;
  ScratchDatabases& operator=(const ScratchDatabases&) = delete;
  ~ScratchDatabases() {
    // PostgreSQL refuses to drop a database that has sessions, and WITH (FORCE) ends those first,
    // so a pool left open by a failed assertion doesn't block the cleanup. IF EXISTS covers a name
    // whose creation failed. Results are dropped because a destructor has nobody to report to.
    for (const auto& n : names_) (void)admin_.exec(ctx(), postgres_ ? "DROP DATABASE IF EXISTS " + n + " WITH (FORCE)"
                                                                     : "DROP DATABASE IF EXISTS `" + n + "`");
  }
  Status create(const std::string& name) {
    // The name is noted before the statement runs, so a database that the server did create
    // although the call came back with an error is still dropped.
    names_.push_back(name);
    auto st = admin_.exec(ctx(), postgres_ ? "CREATE DATABASE " + name : "CREATE DATABASE `" + name + "`");
    if (!st) return fail(st.error());
    return {};
  }

 private:
  sql::Pool& admin_;
  bool postgres_;
  std::vector<std::string> names_;
};

// Two catalog listings line by line; only the first difference is reported.
void expect_same_listing(const std::vector<std::string>& source, const std::vector<std::string>& copy) {
  // Runs to the length of the longer listing and fills the shorter one with "(none)": with 3
  // source lines and 2 copied ones, the third source line is compared with "(none)" and reported.
  // Both listings must be sorted the same way.
  for (std::size_t i = 0; i < std::max(source.size(), copy.size()); ++i) {
    const std::string a = i < source.size() ? source[i] : "(none)", b = i < copy.size() ? copy[i] : "(none)";
    if (a != b) {
      ADD_FAILURE() << "first difference, source: " << a << "\ncopy: " << b;
      // One missing line shifts the lines after it, so further differences would mostly repeat the
      // first.
      break;
    }
  }
}

// Feeds the script to the mariadb client on standard input. The client stops at the first failing
// statement and exits with an error, so a zero status means that the whole script ran. The
// character set option makes it send the Chinese text and emoji as utf8mb4.
void replay_mysql(const model::Connection& c, const std::string& database, const std::string& file) {
  // The client takes the password from the environment, which keeps it off the command line. The
  // setting belongs to the whole test process and is overwritten by the next replay.
  setenv("MYSQL_PWD", c.password.c_str(), 1);
  std::string out;
  const int rc = run("mariadb --default-character-set=utf8mb4 -h " + c.host + " -P " + std::to_string(c.port) +
                         " -u " + c.username + " " + database + " < " + file,
                     &out);
  // A failed ASSERT leaves this helper and not the test that called it. The test then goes on, and
  // its comparisons are likely to fail too; the client's output printed here shows the cause.
  ASSERT_EQ(rc, 0) << out;
}

// The PostgreSQL counterpart. ON_ERROR_STOP is essential: without it psql carries on after a
// failed statement and still exits with 0, so a broken script would look like a good one. The
// option -X skips the user's psqlrc, which could change how the script runs.
void replay_postgres(const model::Connection& c, const std::string& database, const std::string& file) {
  setenv("PGPASSWORD", c.password.c_str(), 1);
  std::string out;
  const int rc = run("psql -X -q -v ON_ERROR_STOP=1 -h " + c.host + " -p " + std::to_string(c.port) + " -U " +
                         c.username + " -d " + database + " -f " + file,
                     &out);
  ASSERT_EQ(rc, 0) << out;
}

// An objects export of a MySQL database or a PostgreSQL schema.
ExportRequest objects_of(const std::string& database, const std::string& schema) {
  // MySQL tests pass a database and an empty schema. PostgreSQL tests pass the schema, and an
  // empty database unless they export from one of their own. The kinds and tables keep their
  // defaults here; tests that want a part of the objects set them afterwards.
  ExportRequest r;
  r.scope = "objects";
  r.database = database;
  r.schema = schema;
  return r;
}

// The script replayed with the engine's client into a new scratch database,
// and a pool on the copy.
std::shared_ptr<sql::Pool> replayed_copy(ScratchDatabases& scratch, const model::Connection& c, const std::string& name,
                                         const std::string& script) {
  // Creates, replays and connects in that order. A failure is recorded but doesn't stop the
  // function, since it has to return a pool. The caller closes that pool, while the database
  // itself is dropped by scratch.
  EXPECT_TRUE(scratch.create(name));
  const std::string path = write_temp(script);
  if (c.engine == model::Engine::mysql()) replay_mysql(c, name, path);
  else replay_postgres(c, name, path);
  // Reached even after a failed replay, because the assertion inside the replay helper ends just
  // that helper, so the temporary file doesn't stay behind.
  std::remove(path.c_str());
  return open_pool(c, name);
}

// A catalog listing without its lines of one kind ("trigger", …).
std::vector<std::string> without_kind(std::vector<std::string> lines, const std::string& kind) {
  // The lines come from rows_of, where a text value starts with a double quote in its debug form.
  // For the kind "trigger" the prefix is therefore a quote, the word and a space. The space keeps
  // a kind from matching a longer word that begins with it.
  std::erase_if(lines, [&](const std::string& l) { return l.rfind("\"" + kind + " ", 0) == 0; });
  return lines;
}

// Every row of the statement, each value in its debug form.
std::vector<std::string> rows_of(sql::Pool& pool, const std::string& statement) {
  // A row becomes its values, each followed by a space, a bar and a space, so a single text value
  // m reads "m" | with its quotes. The order is the server's, so statements whose results are
  // compared need an ORDER BY.
  auto r = query_on(ctx(), pool, statement, {}, 0);
  EXPECT_TRUE(r) << statement << ": " << (r ? "" : r.error().message());
  std::vector<std::string> out;
  // An empty result after an error could equal another empty result, but the failed expectation
  // above has already marked the test. Callers that take element 0 directly rely on the statement
  // giving at least one row.
  if (!r) return out;
  for (const auto& row : r->rows) {
    std::string line;
    for (const auto& v : row) line += debug_string(v) + " | ";
    out.push_back(line);
  }
  return out;
}

// Beside the tables they create, these tests read events, orders and types, which are in the
// database before the test body runs.
class MysqlExport : public MysqlFixture {};

// The data is chosen for what breaks when written as SQL text: a NUL, the character 26, both
// quotes, backslashes, line ends, an emoji, and binary bytes that aren't valid UTF-8. Empty values
// stand beside NULL because the two must stay distinct. Creating the tables in name order with
// their keys at once would fail, as a_child comes before z_parent.
TEST_F(MysqlExport, ObjectsScriptReplaysIntoAnEmptyDatabase) {
  run_all(*pool_, {
      // A foreign key naming a table that sorts after it.
      "CREATE TABLE z_parent (id INT PRIMARY KEY)",
      "CREATE TABLE a_child (id INT PRIMARY KEY AUTO_INCREMENT, parent_id INT,"
      " CONSTRAINT fk_parent FOREIGN KEY (parent_id) REFERENCES z_parent (id))",
      "INSERT INTO z_parent VALUES (1), (2)",
      "INSERT INTO a_child (parent_id) VALUES (2), (1), (NULL)",
      "CREATE TABLE awkward (id INT PRIMARY KEY, t TEXT, b VARBINARY(16), bl BLOB, e VARCHAR(10)) DEFAULT CHARSET=utf8mb4",
      "INSERT INTO awkward VALUES (1, CONCAT('nul', CHAR(0), 'z', CHAR(26), 'q''\"\\\\ \\n\\r end', ' 中文 😀'),"
      " X'5C27', X'00FF', ''), (2, '\\\\.', X'', X'C3A9', NULL)",
  });
  Manager manager(nullptr, 1000);
  ExportRequest r = objects_of(db_, "");
  auto file = run_export(manager, conn_, r);
  ASSERT_TRUE(file.status) << file.status.error().message();

  const std::vector<std::string> tables = {"a_child", "awkward", "events", "orders", "types", "z_parent"};
  std::map<std::string, std::vector<std::string>> before;
  // The snapshot is taken from the source before the replay and serves twice: the copy must equal
  // it, and so must the source afterwards.
  for (const auto& t : tables) before[t] = rows_of(*pool_, "SELECT * FROM `" + t + "` ORDER BY 1");
  // The counter is a property of the table and not of its rows, so equal rows alone wouldn't prove
  // that it came across. Three rows were inserted with generated ids.
  const std::string next_id = rows_of(*pool_,
      "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'a_child'")[0];

  // Into another, empty database while the source is still there: tables and
  // rows land in the database the client selected, and the source is untouched.
  const std::string fresh = db_ + "_rt";
  ScratchDatabases scratch(*admin_, false);
  ASSERT_TRUE(scratch.create(fresh));
  const std::string path = write_temp(file.text);
  replay_mysql(conn_, fresh, path);
  std::remove(path.c_str());

  auto restored = open_pool(conn_, fresh);
  for (const auto& t : tables) {
    EXPECT_EQ(rows_of(*restored, "SELECT * FROM `" + t + "` ORDER BY 1"), before[t]) << t;
    // A script that named the source database in its statements would write there instead of into
    // the selected one. Reading the source again shows that it was left alone.
    EXPECT_EQ(rows_of(*pool_, "SELECT * FROM `" + t + "` ORDER BY 1"), before[t]) << "source " << t;
  }
  EXPECT_EQ(rows_of(*restored, "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"
                               " AND TABLE_NAME = 'a_child'")[0],
            next_id);
  (void)restored->close();
  // The comparisons above read tables only. This heading shows that the script went on to the
  // views as well.
  EXPECT_NE(file.text.find("-- 视图 "), std::string::npos);
}

// The database's objects as one sorted listing (the database's own name
// replaced by "DB", so that source and copy compare line by line).
std::vector<std::string> mysql_catalog_listing(sql::Pool& pool, const std::string& db) {
  // Builds a line of text per object, starting with its kind, which without_kind depends on.
  // CONCAT_WS skips NULL arguments; plain CONCAT would turn the whole line into NULL as soon as
  // one attribute, such as a column default, is missing.
  const std::string w = "'" + db + "'";
  // Definitions are listed beside names, so a routine with the right name and a changed body still
  // shows up as a difference. Sorting is done by the server on the original text, before the
  // database name is replaced below.
  auto lines = rows_of(pool,
      "SELECT x FROM ("
      " SELECT CONCAT_WS(' ', 'table', TABLE_NAME, TABLE_TYPE, ENGINE, AUTO_INCREMENT, TABLE_COLLATION, CREATE_OPTIONS,"
      "   TABLE_COMMENT) AS x FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + w +
      " UNION ALL SELECT CONCAT_WS(' ', 'column', TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_TYPE, IS_NULLABLE,"
      "   COLUMN_DEFAULT, CHARACTER_SET_NAME, COLLATION_NAME, EXTRA, GENERATION_EXPRESSION, COLUMN_COMMENT)"
      "   FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " + w +
      " UNION ALL SELECT CONCAT_WS(' ', 'index', TABLE_NAME, INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME, INDEX_TYPE)"
      "   FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = " + w +
      " UNION ALL SELECT CONCAT_WS(' ', 'constraint', TABLE_NAME, CONSTRAINT_NAME, CONSTRAINT_TYPE)"
      "   FROM information_schema.TABLE_CONSTRAINTS WHERE TABLE_SCHEMA = " + w +
      " UNION ALL SELECT CONCAT_WS(' ', 'partition', TABLE_NAME, PARTITION_NAME, PARTITION_METHOD, PARTITION_EXPRESSION,"
      "   PARTITION_DESCRIPTION) FROM information_schema.PARTITIONS WHERE TABLE_SCHEMA = " + w +
      "   AND PARTITION_NAME IS NOT NULL"
      " UNION ALL SELECT CONCAT_WS(' ', 'routine', ROUTINE_TYPE, ROUTINE_NAME, DTD_IDENTIFIER, ROUTINE_DEFINITION,"
      "   IS_DETERMINISTIC, SQL_DATA_ACCESS, SECURITY_TYPE, SQL_MODE, ROUTINE_COMMENT)"
      "   FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " + w +
      " UNION ALL SELECT CONCAT_WS(' ', 'parameter', SPECIFIC_NAME, ORDINAL_POSITION, PARAMETER_MODE, PARAMETER_NAME,"
      "   DTD_IDENTIFIER) FROM information_schema.PARAMETERS WHERE SPECIFIC_SCHEMA = " + w +
      " UNION ALL SELECT CONCAT_WS(' ', 'trigger', TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION,"
      "   ACTION_ORDER, ACTION_STATEMENT, SQL_MODE) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " + w +
      " UNION ALL SELECT CONCAT_WS(' ', 'event', EVENT_NAME, EVENT_DEFINITION, EVENT_TYPE, INTERVAL_VALUE, INTERVAL_FIELD,"
      "   STATUS, ON_COMPLETION, EVENT_COMMENT) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + w +
      " UNION ALL SELECT CONCAT_WS(' ', 'view', TABLE_NAME, VIEW_DEFINITION, CHECK_OPTION, SECURITY_TYPE, ALGORITHM)"
      "   FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + w +
      ") l ORDER BY x");
  for (auto& line : lines) {
    // The search resumes at the place just replaced and ends because the database name can't be
    // found in the inserted "DB". With the name abc, the text abc.t becomes DB.t. Definitions and
    // expressions can contain the name, so the whole line is searched and not one column.
    for (std::size_t p = line.find(db); p != std::string::npos; p = line.find(db, p)) line.replace(p, db.size(), "DB");
  }
  return lines;
}

// Quotes a name read from the catalog for use in a statement. A backtick inside it is doubled: a`b
// becomes `a``b`. Without that the table whose name contains VIP in backticks couldn't be selected
// from.
std::string mysql_quote(const std::string& name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

// The objects depend on each other across kinds: a trigger calls the function, another calls the
// procedure, one must follow another, and a_top reads z_base. The rows go in before the triggers
// exist, so audit is empty. A replay that created the triggers before loading rows would change
// latin and fill audit, and the row comparison would show it. Generated columns can't be given
// values on insert, so the script has to leave them out.
TEST_F(MysqlExport, WholeDatabaseReplaysObjectByObject) {
  run_all(*pool_, {
      "CREATE TABLE `客户 ``VIP``` (`名字` VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin PRIMARY KEY,"
      " id INT NOT NULL AUTO_INCREMENT UNIQUE, latin VARCHAR(10) CHARACTER SET latin1, total INT AS (CHAR_LENGTH(`名字`) * 2) STORED, half INT AS (id DIV 2) VIRTUAL)"
      " ENGINE=InnoDB AUTO_INCREMENT=50 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='vip''s'",
      "INSERT INTO `客户 ``VIP``` (`名字`, latin) VALUES ('张三', 'caf\xC3\xA9'), ('O''Brien', NULL)",
      "CREATE TABLE audit (id INT AUTO_INCREMENT PRIMARY KEY, what VARCHAR(100))",
      "CREATE TABLE measure (id INT NOT NULL, y INT NOT NULL, PRIMARY KEY (id, y))"
      " PARTITION BY RANGE (y) (PARTITION p0 VALUES LESS THAN (2000), PARTITION p1 VALUES LESS THAN MAXVALUE)",
      "INSERT INTO measure VALUES (1, 1990), (2, 2020)",
      "CREATE FUNCTION shout(s TEXT) RETURNS TEXT DETERMINISTIC COMMENT 'louder' BEGIN DECLARE x TEXT;"
      " SET x = UPPER(s); RETURN CONCAT(x, '!'); END",
      "CREATE PROCEDURE log_it(IN w VARCHAR(100)) BEGIN INSERT INTO audit (what) VALUES (w); SET @logged = w; END",
      "CREATE TRIGGER vip_bi BEFORE INSERT ON `客户 ``VIP``` FOR EACH ROW BEGIN SET NEW.latin = shout(NEW.latin); END",
      "CREATE TRIGGER vip_ai AFTER INSERT ON `客户 ``VIP``` FOR EACH ROW CALL log_it(NEW.`名字`)",
      "CREATE TRIGGER vip_ai2 AFTER INSERT ON `客户 ``VIP``` FOR EACH ROW FOLLOWS vip_ai INSERT INTO audit (what)"
      " VALUES ('second')",
      "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE COMMENT 'tidy'"
      " DO BEGIN DELETE FROM audit WHERE id < 0; INSERT INTO audit (what) VALUES ('tidied'); END",
      // A view over a view that sorts after it.
      "CREATE VIEW z_base AS SELECT id, `名字` AS name FROM `客户 ``VIP```",
      "CREATE VIEW a_top AS SELECT name, shout(name) AS loud FROM z_base WHERE id > 0",
  });
  Manager manager(nullptr, 1000);
  ExportRequest r = objects_of(db_, "");
  auto file = run_export(manager, conn_, r);
  ASSERT_TRUE(file.status) << file.status.error().message();
  EXPECT_NE(file.text.find("-- 对象: " + db_ + ".orders\n"), std::string::npos);
  // The database name twice in a row would mean that an already qualified name had been qualified
  // again.
  EXPECT_EQ(file.text.find(db_ + "." + db_), std::string::npos);
  // A DEFINER clause would tie the script to an account of the source server, which may not exist
  // where the script is replayed.
  EXPECT_EQ(file.text.find("DEFINER="), std::string::npos);

  const std::string fresh = db_ + "_rt";
  ScratchDatabases scratch(*admin_, false);
  auto restored = replayed_copy(scratch, conn_, fresh, file.text);

  const auto source = mysql_catalog_listing(*pool_, db_);
  const auto copy = mysql_catalog_listing(*restored, fresh);
  // Two empty listings would be equal, so a lower bound makes sure that the catalog query really
  // found the objects created above.
  EXPECT_GT(source.size(), 40u);
  expect_same_listing(source, copy);
  // The names come from the catalog, so tables that this test didn't create are compared too.
  // Views are left out by the type condition; their definitions are in the listing.
  auto tables = read_strings(ctx(), *pool_, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?"
                                           " AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME", {db_});
  ASSERT_TRUE(tables) << tables.error().message();
  for (const auto& t : *tables) {
    const std::string select = "SELECT * FROM " + mysql_quote(t) + " ORDER BY 1";
    EXPECT_EQ(rows_of(*restored, select), rows_of(*pool_, select)) << t;
  }
  // The triggers and the function work on the copy as in the source.
  for (auto* pool : {pool_.get(), restored.get()}) {
    auto inserted = pool->exec(ctx(), "INSERT INTO `客户 ``VIP``` (`名字`, latin) VALUES ('new', 'x')");
    ASSERT_TRUE(inserted) << inserted.error().message();
  }
  // One insert exercises the whole chain. The first trigger turns 'x' into 'X!' through shout,
  // then the two triggers after the insert add 'new' and 'second' to audit, in that order. The id
  // depends on the restored counter: the table starts at 50 and two rows used 50 and 51, so the
  // new row gets 52.
  const std::string after = "SELECT v.id, v.latin, (SELECT GROUP_CONCAT(what ORDER BY id) FROM audit) FROM `客户 ``VIP``` v"
                            " WHERE `名字` = 'new'";
  EXPECT_EQ(rows_of(*restored, after), rows_of(*pool_, after));
  (void)restored->close();
}

// A real mysqldump file restored with mariadb, exported by lumio and replayed
// into a second empty database: the same objects and rows.
TEST_F(MysqlExport, MysqldumpRestoreExportsAndReplaysTheSame) {
  // The first database receives the dump and is the source of the export; the second receives the
  // exported script. Neither is the fixture's own database, so nothing but the dump's objects is
  // compared.
  const std::string first = db_ + "_d1", second = db_ + "_d2";
  ScratchDatabases scratch(*admin_, false);
  for (const auto& n : {first, second}) ASSERT_TRUE(scratch.create(n));
  replay_mysql(conn_, first, lumio::testing::fixtures_dir() + "/scripts/mysqldump.sql");
  Manager manager(nullptr, 1000);
  ExportRequest r = objects_of(first, "");
  auto file = run_export(manager, conn_, r);
  ASSERT_TRUE(file.status) << file.status.error().message();
  const std::string path = write_temp(file.text);
  replay_mysql(conn_, second, path);
  std::remove(path.c_str());
  auto a = open_pool(conn_, first), b = open_pool(conn_, second);
  const auto listing = mysql_catalog_listing(*a, first);
  EXPECT_GT(listing.size(), 15u);
  // The two databases have different names, and the comparison works because mysql_catalog_listing
  // puts "DB" in place of each one's own name.
  EXPECT_EQ(mysql_catalog_listing(*b, second), listing);
  auto tables = read_strings(ctx(), *a, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?"
                                        " AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME", {first});
  ASSERT_TRUE(tables) << tables.error().message();
  for (const auto& t : *tables) {
    const std::string select = "SELECT * FROM " + mysql_quote(t) + " ORDER BY 1";
    EXPECT_EQ(rows_of(*b, select), rows_of(*a, select)) << t;
  }
  (void)a->close();
  (void)b->close();
  (void)manager.close_all();
}

// The counts beside the dialog's kinds, and a script of the chosen kinds:
// without triggers it holds none and still replays, with everything else.
TEST_F(MysqlExport, ObjectKindsCountedAndChosen) {
  // The trigger calls the function, so this also shows that a kind can be left out while the
  // things it uses are still written.
  run_all(*pool_, {
      "CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2",
      "CREATE PROCEDURE noop() BEGIN END",
      "CREATE TRIGGER events_bi BEFORE INSERT ON events FOR EACH ROW SET NEW.id = twice(NEW.id)",
      "CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO DELETE FROM events WHERE id < 0",
  });
  auto counts = export_object_counts(ctx(), svc(), db_, "");
  ASSERT_TRUE(counts) << counts.error().message();
  std::string listed;
  for (const auto& c : *counts) listed += c.kind + "=" + std::to_string(c.count) + " ";
  // The three tables and the view were there already. This test adds twice and noop, which are
  // counted together as routines, and one trigger and one event. The order of the kinds is part of
  // the expectation.
  EXPECT_EQ(listed, "tables=3 views=1 routines=2 triggers=1 events=1 ");

  Manager manager(nullptr, 1000);
  ExportRequest r = objects_of(db_, "");
  r.kinds = {"tables", "views", "routines", "events"};
  auto file = run_export(manager, conn_, r);
  ASSERT_TRUE(file.status) << file.status.error().message();
  EXPECT_EQ(file.text.find("TRIGGER"), std::string::npos);
  // The header of a partial script names the kinds it holds, so that a reader doesn't take it for
  // a complete backup.
  EXPECT_NE(file.text.find("-- 对象类型: 仅表、视图、函数与过程、事件\n"), std::string::npos);

  const std::string fresh = db_ + "_k";
  ScratchDatabases scratch(*admin_, false);
  auto restored = replayed_copy(scratch, conn_, fresh, file.text);
  const auto copy = mysql_catalog_listing(*restored, fresh);
  // Taking the trigger lines out of the copy changes nothing, which proves there were none.
  EXPECT_EQ(copy, without_kind(copy, "trigger"));  // no trigger came along
  expect_same_listing(without_kind(mysql_catalog_listing(*pool_, db_), "trigger"), copy);
  for (const std::string t : {"events", "orders", "types"}) {
    const std::string select = "SELECT * FROM " + mysql_quote(t) + " ORDER BY 1";
    EXPECT_EQ(rows_of(*restored, select), rows_of(*pool_, select)) << t;
  }
  (void)restored->close();
  (void)manager.close_all();
}

// A user who may run a routine but not read its text: the script says what
// it left out, and so does the warning the download logs.
TEST_F(MysqlExport, UnreadableRoutineIsCommentedAndWarned) {
  // MySQL limits account names to 32 characters, so a longer generated name is cut to fit.
  const std::string user = unique_name("lumio_ro").substr(0, 32);
  run_all(*pool_, {"CREATE FUNCTION secret_fn(x INT) RETURNS INT DETERMINISTIC RETURN x + 41"});
  // EXECUTE makes the function visible in the catalog by name, but its text stays hidden from an
  // account that didn't define it. The other grants let the export read the remaining kinds, so
  // that this routine is the one thing missing.
  run_all(*admin_, {"CREATE USER '" + user + "'@'%' IDENTIFIED BY 'ro-pass-1'",
                    "GRANT SELECT, SHOW VIEW, EXECUTE, TRIGGER, EVENT ON `" + db_ + "`.* TO '" + user + "'@'%'"});
  model::Connection ro = conn_;
  ro.username = user;
  ro.password = "ro-pass-1";
  Manager manager(nullptr, 1000);
  ExportRequest r = objects_of(db_, "");
  std::vector<std::string> warnings;
  // The account is dropped right after the export and before the first assertion. A failed ASSERT
  // returns from the test at once and would leave the account on the server.
  auto file = run_export(manager, ro, r, {}, &warnings);
  (void)manager.close_all();
  (void)admin_->exec(ctx(), "DROP USER IF EXISTS '" + user + "'@'%'");
  ASSERT_TRUE(file.status) << file.status.error().message();
  const std::string line = "函数 secret_fn 的定义无法读取（当前用户无权查看），未导出";
  EXPECT_NE(file.text.find("-- " + line + "\n"), std::string::npos);
  // The whole vector is compared, so a second warning about something else would fail the test as
  // well.
  EXPECT_EQ(warnings, std::vector<std::string>{line});
}

// A user whose privileges hide programs from the catalog: the export cannot
// name them, so the file and the warnings name the kinds. TRIGGER on one
// table only, EVENT through its default role, no routine privilege.
TEST_F(MysqlExport, KindsHiddenByPrivilegesAreCommentedAndWarned) {
  // Each kind gets its own case: no right on routines, TRIGGER granted directly but on orders
  // alone, and EVENT reached only through a role. An export that looked just at the user's direct
  // grants would wrongly report the events as hidden.
  const std::string user = unique_name("lumio_np").substr(0, 32), role = unique_name("lumio_nr").substr(0, 32);
  run_all(*pool_, {"CREATE PROCEDURE hidden_proc() SELECT 1",
                   "CREATE TRIGGER orders_seen BEFORE INSERT ON orders FOR EACH ROW SET NEW.note = 'seen'",
                   "CREATE TRIGGER events_unseen BEFORE INSERT ON events FOR EACH ROW SET NEW.payload = 'unseen'",
                   "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM events"});
  const std::string grantee = "'" + user + "'@'%'";
  run_all(*admin_, {"CREATE USER " + grantee + " IDENTIFIED BY 'np-pass-1'", "CREATE ROLE " + role,
                    "GRANT SELECT, SHOW VIEW ON `" + db_ + "`.* TO " + grantee,
                    "GRANT TRIGGER ON `" + db_ + "`.`orders` TO " + grantee,
                    "GRANT EVENT ON `" + db_ + "`.* TO " + role, "GRANT " + role + " TO " + grantee,
                    "SET DEFAULT ROLE " + role + " FOR " + grantee});
  model::Connection limited = conn_;
  limited.username = user;
  limited.password = "np-pass-1";
  Manager manager(nullptr, 1000);
  std::vector<std::string> warnings;
  // The cleanup of manager, user and role comes before the assertions for the same reason as in
  // the test above: a failed ASSERT would skip it.
  auto file = run_export(manager, limited, objects_of(db_, ""), {}, &warnings);
  (void)manager.close_all();
  (void)admin_->exec(ctx(), "DROP USER IF EXISTS " + grantee);
  (void)admin_->exec(ctx(), "DROP ROLE IF EXISTS " + role);
  ASSERT_TRUE(file.status) << file.status.error().message();
  // The trigger line names events and types but not orders, because the grant covers orders. No
  // line about events is expected, since the role makes them visible.
  const std::vector<std::string> lines{
      "函数与过程: 当前用户在 " + db_ + " 上没有 EXECUTE 或 ALTER ROUTINE 权限（也不能读 mysql.proc），"
      "看不到其他用户定义的函数与过程，它们未导出",
      "触发器: 当前用户在表 " + db_ + ".events、" + db_ + ".types 上没有 TRIGGER 权限，看不到它们的触发器，它们未导出"};
  EXPECT_EQ(warnings, lines);
  for (const auto& line : lines) EXPECT_NE(file.text.find("\n-- " + line + "\n"), std::string::npos) << line;
  // What the account can see must still be in the script, while the names it can't see must not
  // appear anywhere in the text.
  EXPECT_NE(file.text.find("CREATE TRIGGER orders_seen"), std::string::npos);
  EXPECT_NE(file.text.find("CREATE EVENT `nightly`"), std::string::npos);
  EXPECT_EQ(file.text.find("events_unseen"), std::string::npos);
  EXPECT_EQ(file.text.find("hidden_proc"), std::string::npos);
}

TEST_F(MysqlExport, CsvAndJsonOfTableAndQuery) {
  Manager manager(nullptr, 1000);
  ExportRequest csv;
  csv.scope = "table";
  csv.table = "orders";
  csv.database = db_;
  csv.filter = "status = 1";
  auto out = run_export(manager, conn_, csv);
  ASSERT_TRUE(out.status) << out.status.error().message();
  // The bytes in front are the UTF-8 byte order mark. The filter leaves two rows, and a field
  // without a value is written as nothing between its commas: the row of A-2 ends with two empty
  // fields.
  EXPECT_EQ(out.text,
            "\xEF\xBB\xBFshop_id,order_no,status,note,amount,created\n"
            "1,A-2,1,second,,\n2,B-1,1,third,7.00,\n");

  ExportRequest json;
  json.scope = "query";
  json.format = "json";
  json.database = db_;
  // Two columns share the name a. A JSON object keeps one value per name here, and the later one
  // wins, so the value is 2. The less-than sign comes out as a Unicode escape.
  json.statement = "SELECT 1 AS a, 2 AS a, 'x<y' AS b";
  out = run_export(manager, conn_, json);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.text, "[\n  {\"a\":2,\"b\":\"x\\u003cy\"}\n]\n");

  ExportRequest two = json;
  // A query export takes a single statement; two of them must give an error and not the rows of
  // one.
  two.statement = "SELECT 1; SELECT 2";
  two.scope = "query";
  EXPECT_FALSE(run_export(manager, conn_, two).status);

  ExportRequest gone = csv;
  gone.table = "no_such_table";
  // The filter is cleared so that the missing table is the one thing wrong with this request.
  gone.filter = "";
  EXPECT_FALSE(run_export(manager, conn_, gone).status);
}

class PostgresExport : public PostgresFixture {};

// The foreign key again points to a table later in name order. The identity column of z_parent is
// GENERATED ALWAYS, and PostgreSQL rejects explicit values for it unless the insert says
// OVERRIDING SYSTEM VALUE. The floats table holds NaN and both infinities, a NULL inside an array,
// and a JSON null next to an SQL NULL, which must not be confused.
TEST_F(PostgresExport, SchemaScriptReplaysIntoAnEmptyDatabase) {
  const std::string q = "\"" + schema_ + "\".";
  run_all(*pool_, {
      "CREATE TABLE " + q + "a_child (id serial PRIMARY KEY, parent_id int, note text)",
      "CREATE TABLE " + q + "z_parent (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name text)",
      "ALTER TABLE " + q + "a_child ADD CONSTRAINT fk_parent FOREIGN KEY (parent_id) REFERENCES " + q + "z_parent (id)",
      "INSERT INTO " + q + "z_parent (name) VALUES ('p1'), ('p2')",
      "INSERT INTO " + q + "a_child (parent_id, note) VALUES (2, 'back\\slash '' quote'), (1, E'tab\\tnl\\n'), (NULL, NULL)",
      "CREATE TABLE " + q + "floats (id int PRIMARY KEY, f float8, r real, n numeric, arr int[], j jsonb,"
      " ts timestamptz, b bytea)",
      "INSERT INTO " + q + "floats VALUES (1, 'NaN', 'Infinity', 'NaN', '{1,NULL,3}', '{\"k\": [1, \"<&>\"]}',"
      " '2024-05-01 10:00:00.123456+08', '\\x5c3031'::bytea), (2, '-Infinity', 1.5, 1e-30, '{}', 'null',"
      " '1999-12-31 23:59:59+00', '\\x'::bytea), (3, 1e300, -0.0001, 12345678901234567890.123, NULL, NULL, NULL, NULL)",
  });
  Manager manager(nullptr, 1000);
  ExportRequest r = objects_of("", schema_);
  auto file = run_export(manager, conn_, r);
  ASSERT_TRUE(file.status) << file.status.error().message();

  // The copy is another database on the same server, so the schema can keep its name there, and
  // the same statements run on both sides.
  const std::string fresh = unique_name("lumio_rt");
  ScratchDatabases scratch(*pool_, true);
  auto restored = replayed_copy(scratch, conn_, fresh, file.text);

  for (const std::string t : {"a_child", "z_parent", "floats", "types", "orders", "shops", "events", "cased"}) {
    const std::string select = "SELECT * FROM " + q + t + " ORDER BY 1";
    EXPECT_EQ(rows_of(*restored, select), rows_of(*pool_, select)) << t;
  }
  // Inserting after the restore continues the numbering.
  for (const std::string t : {"a_child", "z_parent"}) {
    const std::string insert = "INSERT INTO " + q + t + " DEFAULT VALUES RETURNING id";
    // Rows loaded with explicit ids don't advance a sequence. Here a_child holds ids 1 to 3 and
    // z_parent 1 and 2, so the next ones are 4 and 3. Without restored sequence positions the copy
    // would start at 1 and run into an existing key. The insert runs once on each side, which
    // keeps both in step.
    EXPECT_EQ(rows_of(*restored, insert), rows_of(*pool_, insert)) << t;
  }
  (void)restored->close();
}

// The schema's objects as one sorted listing, each line naming an object and
// what the catalog says of it, so that source and copy compare line by line.
std::vector<std::string> pg_catalog_listing(sql::Pool& pool, const std::string& schema) {
  // A subquery and not a number, because object ids differ between two databases. For the same
  // reason the lines below print names and definitions instead of ids.
  const std::string s = "(SELECT oid FROM pg_namespace WHERE nspname = '" + schema + "')";
  // Joining text with NULL gives NULL in PostgreSQL, so optional parts such as comments and
  // defaults go through COALESCE; otherwise their whole line would be lost. Aggregates have their
  // own branch because pg_get_functiondef raises an error for them. The final sort uses the "C"
  // collation, which orders by bytes and doesn't depend on the locale of either database.
  return rows_of(pool,
      "SELECT x FROM ("
      " SELECT 'relation ' || relname || ' ' || relkind::text || ' ' || relpersistence::text || ' ' ||"
      "   COALESCE(pg_get_expr(relpartbound, oid), '') || ' ' || COALESCE(pg_get_partkeydef(oid), '') ||"
      "   ' ' || COALESCE(obj_description(oid, 'pg_class'), '') AS x"
      "   FROM pg_class WHERE relnamespace = " + s + " AND relkind <> 't'"
      " UNION ALL SELECT 'column ' || c.relname || '.' || a.attname || ' ' || a.attnum || ' ' || a.attislocal::text || ' ' ||"
      "   format_type(a.atttypid, a.atttypmod)"
      "   || ' ' || a.attnotnull::text || ' ' || COALESCE(pg_get_expr(d.adbin, d.adrelid), '') || ' ' || a.attgenerated::text"
      "   || ' ' || a.attidentity::text || ' ' || COALESCE(col_description(c.oid, a.attnum), '')"
      "   FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid"
      "   LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum"
      "   WHERE c.relnamespace = " + s + " AND c.relkind IN ('r', 'p', 'v', 'm') AND a.attnum > 0 AND NOT a.attisdropped"
      " UNION ALL SELECT 'constraint ' || COALESCE(c.relname, t.typname) || ' ' || k.conname || ' ' ||"
      "   pg_get_constraintdef(k.oid) || ' ' || k.conislocal::text || ' ' || COALESCE(obj_description(k.oid, 'pg_constraint'), '')"
      "   FROM pg_constraint k LEFT JOIN pg_class c ON c.oid = k.conrelid LEFT JOIN pg_type t ON t.oid = k.contypid"
      "   WHERE k.connamespace = " + s +
      " UNION ALL SELECT 'index ' || pg_get_indexdef(indexrelid) FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid"
      "   WHERE c.relnamespace = " + s +
      " UNION ALL SELECT 'sequence ' || sequencename || ' ' || data_type || ' ' || start_value || ' ' || min_value ||"
      "   ' ' || max_value || ' ' || increment_by || ' ' || cycle::text || ' ' || cache_size || ' ' ||"
      "   COALESCE(last_value::text, 'unused') FROM pg_sequences WHERE schemaname = '" + schema + "'"
      " UNION ALL SELECT 'owned ' || s.relname || ' ' || t.relname || ' ' || d.deptype::text FROM pg_depend d"
      "   JOIN pg_class s ON s.oid = d.objid JOIN pg_class t ON t.oid = d.refobjid"
      "   WHERE s.relkind = 'S' AND s.relnamespace = " + s + " AND d.deptype IN ('a', 'i')"
      "   AND d.refclassid = 'pg_class'::regclass"
      " UNION ALL SELECT 'routine ' || pg_get_functiondef(oid) || COALESCE(obj_description(oid, 'pg_proc'), '')"
      "   FROM pg_proc WHERE pronamespace = " + s + " AND prokind <> 'a'"
      " UNION ALL SELECT 'aggregate ' || p.oid::regprocedure::text || ' ' || a.aggtransfn::text || ' ' ||"
      "   a.aggtranstype::regtype::text || ' ' || COALESCE(a.agginitval, '') || ' ' || a.aggkind::text || ' ' ||"
      "   a.aggnumdirectargs || ' ' || a.aggfinalfn::text || ' ' || a.aggfinalextra::text || ' ' ||"
      "   a.aggfinalmodify::text || ' ' || a.aggmtransfn::text || ' ' || a.aggminvtransfn::text FROM pg_aggregate a"
      "   JOIN pg_proc p ON p.oid = a.aggfnoid WHERE p.pronamespace = " + s +
      " UNION ALL SELECT 'trigger ' || pg_get_triggerdef(t.oid) || ' ' || t.tgenabled::text FROM pg_trigger t"
      "   JOIN pg_class c ON c.oid = t.tgrelid WHERE c.relnamespace = " + s + " AND NOT t.tgisinternal"
      " UNION ALL SELECT 'rule ' || pg_get_ruledef(r.oid) FROM pg_rewrite r JOIN pg_class c ON c.oid = r.ev_class"
      "   WHERE c.relnamespace = " + s + " AND r.rulename <> '_RETURN'"
      " UNION ALL SELECT 'view ' || relname || ' ' || pg_get_viewdef(oid) || ' ' || relispopulated::text FROM pg_class"
      "   WHERE relnamespace = " + s + " AND relkind IN ('v', 'm')"
      " UNION ALL SELECT 'type ' || typname || ' ' || typtype::text || ' ' || format_type(typbasetype, typtypmod) || ' ' ||"
      "   typnotnull::text || ' ' || COALESCE(typdefault, '') || ' ' || COALESCE(obj_description(oid, 'pg_type'), '') || ' ' ||"
      "   COALESCE((SELECT string_agg(enumlabel, ',' ORDER BY enumsortorder) FROM pg_enum WHERE enumtypid = t.oid), '')"
      "   FROM pg_type t WHERE typnamespace = " + s +
      " UNION ALL SELECT 'range ' || rngtypid::regtype || ' ' || rngsubtype::regtype FROM pg_range r"
      "   JOIN pg_type t ON t.oid = r.rngtypid WHERE t.typnamespace = " + s +
      " UNION ALL SELECT 'extension ' || extname FROM pg_extension WHERE extnamespace = " + s +
      " UNION ALL SELECT 'inherits ' || c.relname || ' ' || p.relname || ' ' || i.inhseqno FROM pg_inherits i"
      "   JOIN pg_class c ON c.oid = i.inhrelid JOIN pg_class p ON p.oid = i.inhparent WHERE c.relnamespace = " + s +
      " UNION ALL SELECT 'security ' || relname || ' ' || relrowsecurity::text || ' ' || relforcerowsecurity::text"
      "   FROM pg_class WHERE relnamespace = " + s + " AND relrowsecurity"
      " UNION ALL SELECT 'policy ' || tablename || ' ' || policyname || ' ' || permissive || ' ' || roles::text || ' ' ||"
      "   cmd || ' ' || COALESCE(qual, '') || ' ' || COALESCE(with_check, '') || ' ' ||"
      "   COALESCE(obj_description(p.oid, 'pg_policy'), '') FROM pg_policies ps"
      "   JOIN pg_policy p ON p.polname = ps.policyname AND p.polrelid = format('%I.%I', ps.schemaname, ps.tablename)::regclass"
      "   WHERE schemaname = '" + schema + "'" +
      " UNION ALL SELECT 'schema ' || COALESCE(obj_description(" + s + ", 'pg_namespace'), '')"
      ") l ORDER BY x COLLATE \"C\"");
}

// Every table's and materialized view's rows as one checksum each.
std::vector<std::string> pg_row_checksums(sql::Pool& pool, const std::string& schema) {
  std::vector<std::string> out;
  // Partitioned parents are left out because their rows are stored in the partitions, which are
  // listed as ordinary tables. The format call quotes schema and name, so the result can be put
  // into a statement as it is.
  auto names = read_strings(ctx(), pool, "SELECT format('%I.%I', n.nspname, c.relname) FROM pg_class c JOIN pg_namespace n"
                                        " ON n.oid = c.relnamespace WHERE n.nspname = $1"
                                        " AND c.relkind IN ('r', 'm') ORDER BY c.relname COLLATE \"C\"", {schema});
  EXPECT_TRUE(names) << names.error().message();
  if (!names) return out;
  for (const auto& name : *names) {
    // ONLY keeps the rows of child tables out of the parent's checksum: z_item counts 1 row here
    // and not 3. Rows are sorted by their text, so the physical order after a restore doesn't
    // matter. An empty table makes string_agg return NULL, which becomes the empty string and so
    // still gives a checksum.
    for (const auto& line : rows_of(pool, "SELECT count(*), md5(COALESCE(string_agg(t::text, E'\\n' ORDER BY t::text), ''))"
                                          " FROM ONLY " + name + " t"))
      out.push_back(name + " " + line);
  }
  return out;
}

// Dependencies here run across kinds in both directions: film needs a sequence, an extension's
// type and several types of the schema, film_count reads film, and m_counts calls film_count. No
// fixed order by kind covers that simply. Rows of film are inserted before its trigger exists, so
// the note 'space' must arrive in lower case; a trigger created too early would turn it into
// 'SPACE' and change the checksum.
TEST_F(PostgresExport, WholeSchemaReplaysObjectByObject) {
  const std::string q = "\"" + schema_ + "\".";
  run_all(*pool_, {
      "CREATE EXTENSION citext WITH SCHEMA \"" + schema_ + "\"",
      "COMMENT ON SCHEMA \"" + schema_ + "\" IS 'backup''s schema'",
      "CREATE TYPE " + q + "mood AS ENUM ('sad', 'ok', 'happy')",
      "CREATE DOMAIN " + q + "\"year\" AS int NOT NULL DEFAULT 2000 CONSTRAINT year_range CHECK (VALUE BETWEEN 1900 AND 2100)",
      "COMMENT ON DOMAIN " + q + "\"year\" IS 'a year'",
      "CREATE TYPE " + q + "money_pair AS (amount numeric(12,2), currency text COLLATE \"C\")",
      "CREATE TYPE " + q + "float_range AS RANGE (SUBTYPE = float8, SUBTYPE_DIFF = float8mi)",
      // Sequences no column owns, one of them used by a default, one never used.
      "CREATE SEQUENCE " + q + "film_id_seq START 100 INCREMENT 5 MAXVALUE 100000 CYCLE",
      "CREATE SEQUENCE " + q + "unused_seq AS smallint CACHE 3",
      "COMMENT ON SEQUENCE " + q + "unused_seq IS 'kept for later'",
      "CREATE FUNCTION " + q + "touch() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.note := upper(NEW.note);"
      " RETURN NEW; END $$",
      "COMMENT ON FUNCTION " + q + "touch() IS 'upper-cases the note'",
      "CREATE FUNCTION " + q + "_join(acc text, v text) RETURNS text LANGUAGE sql IMMUTABLE AS"
      " $$ SELECT CASE WHEN acc IS NULL THEN v ELSE acc || ', ' || v END $$",
      "CREATE AGGREGATE " + q + "joined(text) (SFUNC = " + q + "_join, STYPE = text)",
      "CREATE TABLE " + q + "film (id int PRIMARY KEY DEFAULT nextval('" + q + "film_id_seq'), title " + q +
          "citext NOT NULL, mood " + q + "mood DEFAULT 'ok', made " + q + "\"year\", price " + q +
          "money_pair, span " + q + "float_range, note text, title_len int GENERATED ALWAYS AS (length(title::text)) STORED,"
          " serial_no bigserial, ident int GENERATED ALWAYS AS IDENTITY (START WITH 7 INCREMENT BY 3),"
          " CONSTRAINT film_title_key UNIQUE (title), CONSTRAINT price_positive CHECK ((price).amount > 0))",
      "CREATE FUNCTION " + q + "film_count() RETURNS bigint LANGUAGE sql AS $$ SELECT count(*) FROM " + q + "film $$",
      "CREATE PROCEDURE " + q + "reset_notes(n text) LANGUAGE sql AS $$ UPDATE " + q + "film SET note = n $$",
      "COMMENT ON COLUMN " + q + "film.title IS 'the title'",
      "COMMENT ON CONSTRAINT price_positive ON " + q + "film IS 'no free films'",
      "CREATE INDEX film_mood_idx ON " + q + "film (mood) WHERE note IS NOT NULL",
      "INSERT INTO " + q + "film (title, mood, made, price, span, note) VALUES"
      " ('Alien', 'happy', 1979, ROW(9.99, 'USD'), '[1.5,2.5)', 'space'),"
      " ('Heat', 'sad', 1995, ROW(5, 'EUR'), NULL, NULL), ('ZZ', DEFAULT, DEFAULT, NULL, 'empty', 'z')",
      // The trigger fires on the copy only for rows inserted after the restore.
      "CREATE TRIGGER film_touch BEFORE INSERT OR UPDATE ON " + q + "film FOR EACH ROW EXECUTE FUNCTION " + q + "touch()",
      "COMMENT ON TRIGGER film_touch ON " + q + "film IS 'keeps notes loud'",
      "CREATE TABLE " + q + "\"客户 \"\"VIP\"\"\" (\"名字\" text PRIMARY KEY, film_id int REFERENCES " + q + "film (id)"
      " ON DELETE CASCADE, since date)",
      "INSERT INTO " + q + "\"客户 \"\"VIP\"\"\" VALUES ('张三', 100, '2024-01-02'), ('O''Brien \"x\"', 105, NULL)",
      "CREATE TABLE " + q + "measure (id int, at date NOT NULL, v float8, PRIMARY KEY (id, at)) PARTITION BY RANGE (at)",
      "CREATE TABLE " + q + "measure_2023 PARTITION OF " + q + "measure FOR VALUES FROM ('2023-01-01') TO ('2024-01-01')",
      "CREATE TABLE " + q + "measure_rest PARTITION OF " + q + "measure DEFAULT",
      "CREATE INDEX measure_v_idx ON " + q + "measure (v)",
      "INSERT INTO " + q + "measure SELECT g, date '2023-06-01' + g, g / 3.0 FROM generate_series(1, 400) g",
      // A view over a view that sorts before it, and a materialized view over both.
      "CREATE VIEW " + q + "z_base AS SELECT id, title, mood FROM " + q + "film WHERE note IS NOT NULL",
      "CREATE VIEW " + q + "a_top AS SELECT title FROM " + q + "z_base WHERE mood = 'happy'",
      "CREATE VIEW " + q + "titles AS SELECT " + q + "joined(title::text ORDER BY id) AS all_titles FROM " + q + "z_base",
      "CREATE MATERIALIZED VIEW " + q + "m_counts AS SELECT count(*) AS n, " + q + "film_count() AS films FROM " + q +
          "a_top",
      "CREATE UNIQUE INDEX m_counts_n ON " + q + "m_counts (n)",
      "COMMENT ON MATERIALIZED VIEW " + q + "m_counts IS 'counted'",
      "CREATE RULE no_delete AS ON DELETE TO " + q + "z_base DO INSTEAD NOTHING",
      "SELECT nextval('" + q + "film_id_seq')",
      // Table inheritance, with a check the child takes from its parent and
      // a column of its own; rows in both.
      "CREATE TABLE " + q + "z_item (id int NOT NULL, label text, CONSTRAINT item_id_positive CHECK (id > 0))",
      "CREATE TABLE " + q + "a_book (isbn text, label text DEFAULT 'book') INHERITS (" + q + "z_item)",
      "INSERT INTO " + q + "z_item VALUES (1, 'plain')",
      "INSERT INTO " + q + "a_book (id, isbn) VALUES (2, '978-7'), (3, NULL)",
      // Row-level security, forced, with a permissive and a restrictive policy.
      "ALTER TABLE " + q + "a_book ENABLE ROW LEVEL SECURITY",
      "ALTER TABLE " + q + "a_book FORCE ROW LEVEL SECURITY",
      "CREATE POLICY book_read ON " + q + "a_book FOR SELECT USING (id > 0)",
      "CREATE POLICY book_write ON " + q + "a_book AS RESTRICTIVE FOR INSERT TO PUBLIC WITH CHECK (label IS NOT NULL)",
      "COMMENT ON POLICY book_read ON " + q + "a_book IS 'all books'",
      // Ordered-set, hypothetical and moving aggregates.
      "CREATE FUNCTION " + q + "os_acc(acc float8[], v float8) RETURNS float8[] LANGUAGE sql IMMUTABLE AS"
      " $$ SELECT acc || v $$",
      "CREATE FUNCTION " + q + "os_pick(acc float8[], frac float8, v float8) RETURNS float8 LANGUAGE sql IMMUTABLE AS"
      " $$ SELECT acc[greatest(1, ceil(frac * array_length(acc, 1))::int)] $$",
      "CREATE FUNCTION " + q + "os_rank(acc float8[], h float8, v float8) RETURNS bigint LANGUAGE sql IMMUTABLE AS"
      " $$ SELECT 1 + count(*) FROM unnest(acc) x WHERE x < h $$",
      "CREATE AGGREGATE " + q + "share_at(float8 ORDER BY float8) (SFUNC = " + q + "os_acc, STYPE = float8[],"
      " FINALFUNC = " + q + "os_pick, FINALFUNC_EXTRA, INITCOND = '{}')",
      "CREATE AGGREGATE " + q + "rank_of(float8 ORDER BY float8) (SFUNC = " + q + "os_acc, STYPE = float8[],"
      " FINALFUNC = " + q + "os_rank, FINALFUNC_EXTRA, INITCOND = '{}', HYPOTHETICAL)",
      "CREATE AGGREGATE " + q + "msum(int) (SFUNC = int4pl, STYPE = int4, MSFUNC = int4pl, MINVFUNC = int4mi,"
      " MSTYPE = int4)",
  });
  Manager manager(nullptr, 1000);
  ExportRequest r = objects_of("", schema_);
  auto file = run_export(manager, conn_, r);
  ASSERT_TRUE(file.status) << file.status.error().message();
  EXPECT_NE(file.text.find("-- 说明: 不含对象的属主与权限（OWNER、GRANT），导入后对象属于执行脚本的用户\n"), std::string::npos);
  // This remark marks an object that was left out because the server gave no definition for it.
  // Its absence means that no such gap was noted in the script.
  EXPECT_EQ(file.text.find("未导出：服务器没有给出"), std::string::npos);

  const std::string fresh = unique_name("lumio_rt");
  ScratchDatabases scratch(*pool_, true);
  auto restored = replayed_copy(scratch, conn_, fresh, file.text);

  const auto source = pg_catalog_listing(*pool_, schema_);
  const auto copy = pg_catalog_listing(*restored, schema_);
  // Guards against a listing that is equal on both sides only because it found little or nothing.
  EXPECT_GT(source.size(), 60u);
  expect_same_listing(source, copy);
  EXPECT_EQ(pg_row_checksums(*restored, schema_), pg_row_checksums(*pool_, schema_));
  // Numbering, the trigger and the identity continue as in the source.
  const std::string insert = "INSERT INTO " + q + "film (title, note) VALUES ('New', 'quiet') RETURNING id, note, serial_no, ident";
  EXPECT_EQ(rows_of(*restored, insert), rows_of(*pool_, insert));
  // The aggregates compute alike; the parent's rows include its child's.
  const std::string aggregates = "SELECT " + q + "share_at(0.5) WITHIN GROUP (ORDER BY id), " + q +
                                 "rank_of(2.5) WITHIN GROUP (ORDER BY id), (SELECT string_agg(m::text, ',') FROM"
                                 " (SELECT " + q + "msum(id) OVER (ORDER BY id ROWS 1 PRECEDING) AS m FROM " + q +
                                 "z_item) w) FROM " + q + "z_item";
  EXPECT_EQ(rows_of(*restored, aggregates), rows_of(*pool_, aggregates));
  (void)restored->close();

  // Counts per kind from the same reading; a script without triggers has
  // none and still replays.
  auto counts = export_object_counts(ctx(), svc(), kDatabase, schema_);
  ASSERT_TRUE(counts) << counts.error().message();
  std::string listed;
  for (const auto& c : *counts) listed += c.kind + "=" + std::to_string(c.count) + " ";
  // The 11 routines are six functions, one procedure and four aggregates. The functions that the
  // citext extension installs into the same schema aren't among them, and neither is its type
  // among the 4 types. Partitions count as tables of their own.
  EXPECT_EQ(listed, "tables=12 views=4 materialized_views=2 sequences=3 types=4 routines=11 triggers=1 rules=1 ");
  // The earlier request is reused with every counted kind but the triggers. The function touch
  // stays in the script although nothing calls it there.
  r.kinds = {"tables", "views", "materialized_views", "sequences", "types", "routines", "rules"};
  auto partial = run_export(manager, conn_, r);
  ASSERT_TRUE(partial.status) << partial.status.error().message();
  EXPECT_EQ(partial.text.find("CREATE TRIGGER"), std::string::npos);
  auto copy2 = replayed_copy(scratch, conn_, unique_name("lumio_rt"), partial.text);
  // The source is listed again instead of reusing the earlier result, because the insert above has
  // moved its sequences: film_id_seq went from 115 to 120, and the second export was made after
  // that.
  expect_same_listing(without_kind(pg_catalog_listing(*pool_, schema_), "trigger"), pg_catalog_listing(*copy2, schema_));
  (void)copy2->close();
}

// A pick of objects: a partition brings its partitioned table and that one
// all its partitions; other tables, and the sequences they own, stay out.
TEST_F(PostgresExport, PickedPartitionBringsItsWholeTable) {
  const std::string q = "\"" + schema_ + "\".";
  run_all(*pool_, {
      "CREATE TABLE " + q + "m (id serial, at date NOT NULL) PARTITION BY RANGE (at)",
      "CREATE TABLE " + q + "m_old PARTITION OF " + q + "m FOR VALUES FROM (MINVALUE) TO ('2020-01-01')",
      "CREATE TABLE " + q + "m_new PARTITION OF " + q + "m FOR VALUES FROM ('2020-01-01') TO (MAXVALUE)",
      "INSERT INTO " + q + "m (at) VALUES ('2019-05-05'), ('2021-06-06'), ('2022-07-07')",
      "CREATE TABLE " + q + "other (id serial PRIMARY KEY)",
  });
  Manager manager(nullptr, 1000);
  ExportRequest r = objects_of("", schema_);
  // The pick names one partition. A partition can't be created without its parent, and the parent
  // would be incomplete without m_new, so both have to follow.
  r.tables = {"m_old"};
  auto file = run_export(manager, conn_, r);
  ASSERT_TRUE(file.status) << file.status.error().message();
  // The bare word is searched for in the whole script, which covers the table as well as the
  // sequence behind its serial column.
  EXPECT_EQ(file.text.find("other"), std::string::npos) << file.text;

  const std::string fresh = unique_name("lumio_rt");
  ScratchDatabases scratch(*pool_, true);
  auto restored = replayed_copy(scratch, conn_, fresh, file.text);
  const std::string relations = "SELECT c.relname::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
                                " WHERE n.nspname = '" + schema_ + "' AND c.relkind IN ('r', 'p', 'S') ORDER BY 1";
  // The sequence m_id_seq is expected because the serial column of m owns it. The names are in the
  // debug form that rows_of gives, with quotes and a trailing bar.
  EXPECT_EQ(rows_of(*restored, relations),
            (std::vector<std::string>{"\"m\" | ", "\"m_id_seq\" | ", "\"m_new\" | ", "\"m_old\" | "}));
  // The tableoid column names the partition that holds each row, so the check covers placement as
  // well as content: id 1 is in m_old, ids 2 and 3 are in m_new.
  const std::string select = "SELECT tableoid::regclass::text, id, at FROM " + q + "m ORDER BY id";
  EXPECT_EQ(rows_of(*restored, select), rows_of(*pool_, select));
  (void)restored->close();
}

// A view reading a table of another schema is written, with a comment saying
// that table must exist before the replay; with it there, the view replays.
TEST_F(PostgresExport, ViewOnAnotherSchemaIsWrittenWithAComment) {
  // The second schema stands for something the export wasn't asked for. It must show up in a
  // comment, but the script doesn't create it.
  const std::string other = unique_name("lumio_ext");
  own_schema(other);
  const std::string q = "\"" + schema_ + "\".", oq = "\"" + other + "\".";
  run_all(*pool_, {
      "CREATE SCHEMA \"" + other + "\"",
      "CREATE TABLE " + oq + "rates (code text PRIMARY KEY, rate numeric)",
      "INSERT INTO " + oq + "rates VALUES ('CNY', 7.1)",
      "CREATE VIEW " + q + "shop_rates AS SELECT s.id, r.rate FROM " + q + "shops s CROSS JOIN " + oq + "rates r",
  });
  Manager manager(nullptr, 1000);
  ExportRequest r = objects_of("", schema_);
  auto file = run_export(manager, conn_, r);
  ASSERT_TRUE(file.status) << file.status.error().message();
  EXPECT_NE(file.text.find("\n-- shop_rates 读取其他模式的对象 " + other + ".rates：导入前它们须已存在\n"), std::string::npos);

  const std::string fresh = unique_name("lumio_rt");
  ScratchDatabases scratch(*pool_, true);
  ASSERT_TRUE(scratch.create(fresh));
  // These steps are written out instead of using replayed_copy, which replays straight after
  // creating the database. The other schema and its table have to be in place between the two, or
  // CREATE VIEW fails and psql stops.
  auto restored = open_pool(conn_, fresh);
  run_all(*restored, {"CREATE SCHEMA \"" + other + "\"", "CREATE TABLE " + oq + "rates (code text PRIMARY KEY, rate numeric)",
                      "INSERT INTO " + oq + "rates VALUES ('CNY', 7.1)"});
  const std::string path = write_temp(file.text);
  replay_postgres(conn_, fresh, path);
  std::remove(path.c_str());
  const std::string select = "SELECT * FROM " + q + "shop_rates ORDER BY 1";
  EXPECT_EQ(rows_of(*restored, select), rows_of(*pool_, select));
  (void)restored->close();
}

// A real pg_dump file restored with psql, exported by lumio and replayed into
// a second empty database: the same objects and rows.
TEST_F(PostgresExport, PgDumpRestoreExportsAndReplaysTheSame) {
  const std::string schema = "lumio_h7_fixture";  // the dump's own schema
  std::vector<std::string> databases;
  ScratchDatabases scratch(*pool_, true);
  for (int i = 0; i < 2; ++i) {
    databases.push_back(unique_name("lumio_dump"));
    ASSERT_TRUE(scratch.create(databases.back()));
  }
  replay_postgres(conn_, databases[0], lumio::testing::fixtures_dir() + "/scripts/pg_dump.sql");
  // The dump went into a database of its own, so the export needs a connection that points there.
  // conn_ itself stays unchanged and serves to open both databases by name.
  model::Connection source = conn_;
  source.database = databases[0];
  Manager manager(nullptr, 1000);
  ExportRequest r = objects_of(databases[0], schema);
  auto file = run_export(manager, source, r);
  ASSERT_TRUE(file.status) << file.status.error().message();
  const std::string path = write_temp(file.text);
  replay_postgres(conn_, databases[1], path);
  std::remove(path.c_str());
  auto a = open_pool(conn_, databases[0]), b = open_pool(conn_, databases[1]);
  const auto listing = pg_catalog_listing(*a, schema);
  EXPECT_GT(listing.size(), 15u);
  // The schema has the same name in both databases, so the listings can be compared without
  // replacing names.
  EXPECT_EQ(pg_catalog_listing(*b, schema), listing);
  EXPECT_EQ(pg_row_checksums(*b, schema), pg_row_checksums(*a, schema));
  (void)a->close();
  (void)b->close();
  (void)manager.close_all();
}

// Row-level security must not thin a schema's backup silently: a role the
// policy hides rows from gets the server's refusal, a role that bypasses it
// every row; a single table's export still gives what the role may see.
TEST_F(PostgresExport, RowSecurityRefusesASchemaBackupThatWouldMissRows) {
  // The reader owns rows 1 and 4 of four, so a backup made under this role would lack 2 and 3.
  // FORCE applies the policy to the table's owner too, though not to a superuser or a role with
  // BYPASSRLS.
  const std::string q = "\"" + schema_ + "\".";
  const std::string reader = unique_name("lumio_rls_r"), bypass = unique_name("lumio_rls_b");
  run_all(*pool_, {
      "CREATE TABLE " + q + "secrets (id int PRIMARY KEY, owner_name text)",
      "INSERT INTO " + q + "secrets VALUES (1, '" + reader + "'), (2, 'someone'), (3, 'someone'), (4, '" + reader + "')",
      "ALTER TABLE " + q + "secrets ENABLE ROW LEVEL SECURITY",
      "ALTER TABLE " + q + "secrets FORCE ROW LEVEL SECURITY",
      "CREATE POLICY own_rows ON " + q + "secrets FOR SELECT USING (owner_name = current_user)",
      "CREATE ROLE " + reader + " LOGIN PASSWORD 'rls-pass-1'",
      "CREATE ROLE " + bypass + " LOGIN BYPASSRLS PASSWORD 'rls-pass-1'",
  });
  // These grants come after the table was created, since ON ALL TABLES covers just the tables that
  // exist at that moment. Without them the reader would be refused for lack of a privilege, and
  // the test wouldn't reach row-level security.
  for (const auto& role : {reader, bypass})
    run_all(*pool_, {"GRANT USAGE ON SCHEMA \"" + schema_ + "\" TO " + role,
                     "GRANT SELECT ON ALL TABLES IN SCHEMA \"" + schema_ + "\" TO " + role});
  auto as = [&](const std::string& role) {
    model::Connection c = conn_;
    c.username = role;
    c.password = "rls-pass-1";
    return c;
  };
  // A manager per role: its pools are kept by connection, not by user.
  Manager readers(nullptr, 1000), bypassers(nullptr, 1000);
  // The three exports run first, then the managers are closed and the roles dropped, and only then
  // are the results checked, so a failed assertion can't leave roles behind on the server.
  const auto hidden = run_export(readers, as(reader), objects_of("", schema_));
  ExportRequest table;
  table.scope = "table";
  table.format = "csv";
  table.schema = schema_;
  table.table = "secrets";
  const auto visible = run_export(readers, as(reader), table);
  const auto whole = run_export(bypassers, as(bypass), objects_of("", schema_));
  (void)readers.close_all();
  (void)bypassers.close_all();
  // DROP OWNED must come first: it takes back the grants made to the role, and PostgreSQL refuses
  // to drop a role that still holds privileges.
  for (const auto& role : {reader, bypass})
    run_all(*pool_, {"DROP OWNED BY " + role, "DROP ROLE " + role});

  ASSERT_FALSE(hidden.status);
  EXPECT_NE(hidden.status.error().message().find("row-level security policy for table \"secrets\""), std::string::npos)
      << hidden.status.error().message();
  // The refusal has to come before any row of the table is written, so that the broken file
  // doesn't hold a part of its data.
  EXPECT_EQ(hidden.text.find("INSERT INTO " + q + "\"secrets\""), std::string::npos);

  ASSERT_TRUE(visible.status) << visible.status.error().message();
  // The table export succeeds with the two rows the reader may see. It shows that the strict rule
  // applies to a schema's backup and not to reading one table.
  EXPECT_EQ(visible.text, "\xEF\xBB\xBFid,owner_name\n1," + reader + "\n4," + reader + "\n");

  ASSERT_TRUE(whole.status) << whole.status.error().message();
  // The text searched for begins with INSERT INTO and ends with the row's own id, so this also
  // expects a separate statement for each row.
  for (const std::string id : {"1", "2", "3", "4"})
    EXPECT_NE(whole.text.find("INSERT INTO " + q + "\"secrets\" (\"id\", \"owner_name\") VALUES (" + id + ", "),
              std::string::npos)
        << whole.text;
}

TEST_F(PostgresExport, LargeCsvStreamsCompleteAndJsonRefusesNaN) {
  const std::string q = "\"" + schema_ + "\".";
  run_all(*pool_, {"CREATE TABLE " + q + "big AS SELECT g AS id, 'row ' || g AS label FROM generate_series(1, 200000) g"});
  Manager manager(nullptr, 1000);
  ExportRequest r;
  r.scope = "table";
  r.schema = schema_;
  r.table = "big";
  std::size_t pieces = 0;
  // The callback keeps the latest count, so pieces ends up as the total number of pieces.
  auto out = run_export(manager, conn_, r, [&](std::size_t n) { pieces = n; });
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_GT(pieces, 10u);  // streamed in 64 KiB pieces, not in one block
  std::size_t lines = 0;
  for (char c : out.text) lines += c == '\n';
  // One line for the header and 200000 for the rows. The labels contain no line breaks, so
  // counting newlines counts records.
  EXPECT_EQ(lines, 200001u);
  EXPECT_NE(out.text.find("\n1,row 1\n"), std::string::npos);
  EXPECT_NE(out.text.find("\n123456,row 123456\n"), std::string::npos);
  EXPECT_TRUE(out.text.ends_with("\n200000,row 200000\n"));

  ExportRequest json;
  json.scope = "query";
  json.format = "json";
  json.statement = "SELECT 'NaN'::float8 AS f";
  auto nan = run_export(manager, conn_, json);
  EXPECT_FALSE(nan.status);
  // JSON has no way to write NaN. The text must be empty and not just end early, so not even the
  // opening bracket may have reached the sink before the error.
  EXPECT_EQ(nan.text, "");
}

TEST_F(PostgresExport, KilledBackendEndsTheExportWithAnError) {
  const std::string q = "\"" + schema_ + "\".";
  run_all(*pool_, {"CREATE TABLE " + q + "big AS SELECT g AS id, repeat('x', 100) AS label FROM generate_series(1, 300000) g"});
  Manager manager(nullptr, 1000);
  ExportRequest r;
  r.scope = "table";
  r.schema = schema_;
  r.table = "big";
  // This must match the text of the statement the export sends, quotes included, because the
  // session is found by it. If it matched nothing, no backend would be killed, the export would
  // succeed, and the assertion below would fail.
  const std::string marker = "SELECT * FROM " + q + "\"big\"";
  auto out = run_export(manager, conn_, r, [&](std::size_t n) {
    // Acts after the first piece and no later. By then output has been delivered, and the export
    // waits in its sink while the kill runs on another connection, the fixture's pool.
    if (n != 1) return;
    // The marker is passed as a parameter, so the text of this statement contains $1 and not the
    // marker. Otherwise strpos would find this session too, and it would end itself.
    auto killed = pool_->exec(ctx(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE strpos(query, $1) > 0", {marker});
    EXPECT_TRUE(killed) << killed.error().message();
  });
  ASSERT_FALSE(out.status);
  EXPECT_GT(out.text.size(), 0u);
  // The labels alone make 300000 times 100 bytes, which is 30000000, so a complete export is
  // longer than that. Together with the check above, this shows that the output began and was cut
  // off.
  EXPECT_LT(out.text.size(), 300000u * 100);
}

}  // namespace
}  // namespace lumio::db::itest
