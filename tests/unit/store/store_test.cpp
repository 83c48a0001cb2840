/*
 * Runs the connection store against real SQLite files in temporary directories, covering file
 * modes, ordering, name and id rules, sealed secrets, damaged rows and files from an older schema.
 * The fixture opens a Store on a fresh path; tests write through it and, where the stored form
 * matters, read the same file through a second plain SQL handle. Creating a connection fills in
 * the caller's record, so tests take the id and times from it afterwards. Tests of opening itself
 * use no fixture, because they must prepare the path or file before Store::open sees it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "sql/pool.hpp"
#include "store/store.hpp"

using namespace lumio;
using namespace lumio::store;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumio-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Neither data nor sub exists yet, so opening the store has to create both.
    path_ = (root_ / "data" / "sub" / "lumio.db").string();
    auto s = Store::open(ctx_, path_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store goes before its directory so that the database is no longer open when the files
    // are deleted.
    store_.reset();
    std::filesystem::remove_all(root_);
  }

  // Builds a record in memory only. Callers keep it in a named variable because create_connection
  // writes the new id and times back into it.
  model::Connection make(std::string name, model::Params params = {}) {
    model::Connection c;
    c.name = std::move(name);
    c.engine = model::Engine::postgres();
    c.host = "127.0.0.1";
    c.port = 5432;
    c.username = "app";
    c.password = "pw";
    c.params = std::move(params);
    return c;
  }

  // A second handle on the file, to look at what is stored.
  std::shared_ptr<sql::Pool> raw() {
    // This handle bypasses Store, so secrets show up in their sealed form and rows can be altered
    // without Store's own conversions.
    auto p = sql::Pool::open("sqlite", path_);
    EXPECT_TRUE(p);
    return *p;
  }

  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, leaving only the permissions for owner, group and others.
    return st.st_mode & 0777;
  }

  Context ctx_ = Context::background();
  std::filesystem::path root_;
  std::string path_;
  // Held by pointer so that a test can close the store and put a reopened one in its place.
  std::unique_ptr<Store> store_;
};

// A metadata file as the first release wrote it (no TLS or SSH columns),
// holding one MySQL connection "old" to `host` with the password "plain".
void write_first_release_file(const std::string& path, const std::string& host) {
  const Context ctx = Context::background();
  auto db = sql::Pool::open("sqlite", path);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->exec(ctx,
                          "CREATE TABLE connections (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
                          "engine TEXT NOT NULL, host TEXT NOT NULL DEFAULT '', port INTEGER NOT NULL DEFAULT 0, "
                          "username TEXT NOT NULL DEFAULT '', password TEXT NOT NULL DEFAULT '', "
                          "database TEXT NOT NULL DEFAULT '', params TEXT NOT NULL DEFAULT '{}', "
                          "description TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, "
                          "updated_at INTEGER NOT NULL)"));
  // Columns left out here take their defaults, so params is '{}' and username is empty. The
  // password goes in without any sealing.
  ASSERT_TRUE((*db)->exec(ctx,
                          "INSERT INTO connections (name, engine, host, port, password, created_at, updated_at) "
                          "VALUES ('old', 'mysql', ?, 3306, 'plain', 1700000000, 1700000000)",
                          {host}));
  (void)(*db)->close();
}

}  // namespace

TEST_F(StoreTest, FreshDataDirAndFileAreOwnerOnly) {
  EXPECT_EQ(mode_of(root_ / "data"), 0700u);
  EXPECT_EQ(mode_of(root_ / "data" / "sub"), 0700u);
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(path_ + ".key"), 0600u);
  auto c = make("a");
  ASSERT_TRUE(store_->create_connection(ctx_, c));
  // The write-ahead log can hold row contents, so it needs the same mode as the database. It is
  // checked while the store is open because SQLite normally deletes the log when the last
  // connection closes.
  EXPECT_EQ(mode_of(path_ + "-wal"), 0600u);
}

TEST_F(StoreTest, ListOrdersByNameIgnoringAsciiCase) {
  EXPECT_TRUE(store_->list_connections(ctx_)->empty());
  // Neither insertion order nor byte order gives the expected list: in ASCII "Beta" would sort
  // before "alpha".
  for (const char* n : {"gamma", "Beta", "alpha"}) {
    auto c = make(n);
    ASSERT_TRUE(store_->create_connection(ctx_, c));
  }
  auto list = store_->list_connections(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "alpha");
  EXPECT_EQ((*list)[1].name, "Beta");
  EXPECT_EQ((*list)[2].name, "gamma");
}

TEST_F(StoreTest, NamesAreUniqueCaseSensitively) {
  auto prod = make("prod");
  ASSERT_TRUE(store_->create_connection(ctx_, prod));
  auto upper = make("Prod");
  ASSERT_TRUE(store_->create_connection(ctx_, upper));
  EXPECT_NE(prod.id, upper.id);

  auto again = make("prod");
  auto st = store_->create_connection(ctx_, again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::DuplicateName));
  // rfind with position 0 matches only at the start, so this is a prefix test. The translated text
  // comes first and SQLite's own message follows it.
  EXPECT_EQ(st.error().message().rfind("连接名称已存在，请更换后重试: ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("UNIQUE constraint failed"), std::string::npos);

  // Renaming "Prod" to "prod" meets the same constraint through an update, and the failed update
  // must leave the stored name alone.
  upper.name = "prod";
  st = store_->update_connection(ctx_, upper);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::DuplicateName));
  EXPECT_EQ(store_->get_connection(ctx_, upper.id)->name, "Prod");
}

TEST_F(StoreTest, MissingIdsAreNotFound) {
  auto ghost = make("ghost");
  ghost.id = 999;
  // Mapping the fetched connection to nothing turns that result into a plain Status, so the three
  // calls can share one loop.
  for (auto st : {store_->update_connection(ctx_, ghost), store_->delete_connection(ctx_, 999),
                  Status(store_->get_connection(ctx_, 999).map([](auto&&) {}))}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrorKind::NotFound));
    EXPECT_EQ(st.error().message(), "记录不存在");
  }
  auto c = make("once");
  ASSERT_TRUE(store_->create_connection(ctx_, c));
  EXPECT_TRUE(store_->delete_connection(ctx_, c.id));
  EXPECT_TRUE(store_->delete_connection(ctx_, c.id).error().is(ErrorKind::NotFound));
  // Ids are never reused.
  auto next = make("next");
  ASSERT_TRUE(store_->create_connection(ctx_, next));
  // The deleted row had the highest id. SQLite would hand that number out again for a plain
  // integer key; AUTOINCREMENT prevents it.
  EXPECT_GT(next.id, c.id);
}

TEST_F(StoreTest, RoundTripTimesParamsAndPassword) {
  auto with = make("with", {{"sslmode", "require"}, {"application_name", "x y"}});
  auto empty = make("empty");
  empty.password = "";
  // An hour in the past, so that a store replacing it with the current time would be caught.
  empty.created_at = fmtx::to_local(fmtx::now_local().unix_seconds - 3600, 0);  // kept when set
  ASSERT_TRUE(store_->create_connection(ctx_, with));
  ASSERT_TRUE(store_->create_connection(ctx_, empty));
  ASSERT_TRUE(with.created_at && with.updated_at);
  EXPECT_EQ(with.created_at->unix_seconds, with.updated_at->unix_seconds);
  const auto created = *with.created_at;

  // What lies in the file: params as a JSON object (or "{}"), times in
  // whole seconds, the password not in the clear.
  auto db = raw();
  // Ordering by id gives creation order: stored[0] is "with" and stored[1] is "empty".
  auto rows = db->query(ctx_, "SELECT name, params, password, created_at FROM connections ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>> stored;
  while (rows->next()) {
    std::string n, p, pw;
    std::int64_t t = 0;
    ASSERT_TRUE(rows->scan(n, p, pw, t));
    stored.emplace_back(n, p, pw, t);
  }
  rows->close();
  ASSERT_EQ(stored.size(), 2u);
  // The keys are written in sorted order, not in the order given to make().
  EXPECT_EQ(std::get<1>(stored[0]), R"({"application_name":"x y","sslmode":"require"})");
  EXPECT_EQ(std::get<1>(stored[1]), "{}");
  EXPECT_NE(std::get<2>(stored[0]), "pw");
  // The prefix marks a sealed value; reading relies on a form that differs from a password stored
  // in the clear.
  EXPECT_EQ(std::get<2>(stored[0]).rfind("lumio-gcm1:", 0), 0u);
  // An empty password is stored as empty text and is not sealed.
  EXPECT_EQ(std::get<2>(stored[1]), "");
  EXPECT_EQ(std::get<3>(stored[0]), created.unix_seconds);
  (void)db->close();

  // Reopen: the same record comes back in whole seconds, local offset.
  ASSERT_TRUE(store_->close());
  // The first store is closed by now, so what follows comes from the file and not from its memory.
  auto reopened = Store::open(ctx_, path_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_ = std::move(*reopened);
  auto got = store_->get_connection(ctx_, with.id);
  ASSERT_TRUE(got) << got.error().message();
  // A new Store instance unseals this, so the key has to outlast the instance that sealed it.
  EXPECT_EQ(got->password, "pw");
  EXPECT_EQ(got->params, with.params);
  EXPECT_EQ(got->engine, model::Engine::postgres());
  EXPECT_EQ(got->port, 5432);
  EXPECT_EQ(got->created_at->unix_seconds, created.unix_seconds);
  EXPECT_EQ(got->created_at->nanos, 0);
  // The offset is the one in force at the creation instant, which can differ from today's under
  // daylight saving.
  EXPECT_EQ(got->created_at->offset_seconds, fmtx::to_local(created.unix_seconds, 0).offset_seconds);
  auto e = store_->get_connection(ctx_, empty.id);
  EXPECT_TRUE(e->params.empty());
  EXPECT_EQ(e->password, "");

  EXPECT_EQ(e->created_at->unix_seconds, empty.created_at->unix_seconds);

  // An update writes updated_at, never created_at.
  e->description = "changed";
  // One second after the epoch, a value that would be easy to spot if the update wrote it.
  e->created_at = fmtx::Timestamp{1, 0, 0};
  ASSERT_TRUE(store_->update_connection(ctx_, *e));
  auto after = store_->get_connection(ctx_, empty.id);
  EXPECT_EQ(after->description, "changed");
  EXPECT_EQ(after->created_at->unix_seconds, empty.created_at->unix_seconds);
  // Times are whole seconds and the update may fall in the same second as the creation, so
  // equality is allowed.
  EXPECT_GE(after->updated_at->unix_seconds, created.unix_seconds);
}

TEST_F(StoreTest, DamagedRowsStillRead) {
  auto c = make("damaged", {{"k", "v"}});
  ASSERT_TRUE(store_->create_connection(ctx_, c));
  auto db = raw();
  // Broken params texts read as no params; a password written in the clear
  // (before sealing existed) reads as is.
  for (const char* params : {"", "  ", "not json", "[1,2]", "null", R"({"k":1})", R"({"k":"v")"}) {
    // The texts cover blanks, invalid and cut-off JSON, valid JSON that is not an object, and an
    // object whose value is not a string. The last kind, {"k":1}, also reads as no params at all.
    ASSERT_TRUE(db->exec(ctx_, "UPDATE connections SET params = ?, password = 'plain' WHERE id = ?", {params, c.id}));
    auto got = store_->get_connection(ctx_, c.id);
    // Bad params must not make the whole record unreadable.
    ASSERT_TRUE(got) << params;
    EXPECT_TRUE(got->params.empty()) << params;
    EXPECT_EQ(got->password, "plain");
  }
  (void)db->close();
}

TEST(StoreOpen, UnusableDataDirFails) {
  char tmpl[] = "/tmp/lumio-store-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // A file where the directory should be.
  { FILE* f = std::fopen((root + "/data").c_str(), "w"); std::fclose(f); }
  // A directory cannot be created beneath a regular file, so opening fails before any database
  // exists.
  auto s = Store::open(Context::background(), root + "/data/x/lumio.db");
  ASSERT_FALSE(s);
  // The message names the full directory that was wanted, data/x, rather than the file that blocks
  // it.
  EXPECT_EQ(s.error().message().rfind("创建数据目录 " + root + "/data/x 失败: ", 0), 0u) << s.error().message();
  std::filesystem::remove_all(root);
}

// The client key is sealed like the password; the other TLS members are
// kept as given and read back.
TEST_F(StoreTest, TlsSettingsRoundTripWithTheKeySealed) {
  auto c = make("tls");
  // The members are the mode, the CA certificate, the client certificate and the client key, in
  // that order.
  c.tls = {tls::Mode::VerifyCa, "CA PEM", "CERT PEM", "KEY PEM"};
  ASSERT_TRUE(store_->create_connection(ctx_, c));
  auto db = raw();
  std::string mode, ca, key;
  ASSERT_TRUE(db->query_row(ctx_, "SELECT tls_mode, tls_ca_cert, tls_client_key FROM connections WHERE id = ?", {c.id})
                  .scan(mode, ca, key));
  (void)db->close();
  // The mode is stored as a text name, not as the enum's number.
  EXPECT_EQ(mode, "verify-ca");
  EXPECT_EQ(ca, "CA PEM");
  EXPECT_EQ(key.rfind("lumio-gcm1:", 0), 0u);
  // The prefix alone would not prove sealing; the key's text must not appear after it either.
  EXPECT_EQ(key.find("KEY PEM"), std::string::npos);

  auto got = store_->get_connection(ctx_, c.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->tls.mode, tls::Mode::VerifyCa);
  EXPECT_EQ(got->tls.client_cert, "CERT PEM");
  EXPECT_EQ(got->tls.client_key, "KEY PEM");

  // Default settings mean TLS off and no key, and the update must clear the stored columns to
  // match.
  got->tls = {};
  ASSERT_TRUE(store_->update_connection(ctx_, *got));
  auto cleared = store_->get_connection(ctx_, c.id);
  EXPECT_EQ(cleared->tls.mode, tls::Mode::Off);
  EXPECT_EQ(cleared->tls.client_key, "");
}

// A file made before TLS settings existed gains their columns on open; its
// rows keep working, with TLS off.
TEST(StoreOpen, OlderFileGainsTheTlsColumns) {
  char tmpl[] = "/tmp/lumio-store-old-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  const std::string path = (root / "lumio.db").string();
  const Context ctx = Context::background();
  write_first_release_file(path, "10.0.0.1");
  for (int open = 0; open < 2; ++open) {  // the second open finds nothing to add
    auto store = Store::open(ctx, path);
    ASSERT_TRUE(store) << store.error().message();
    auto list = (*store)->list_connections(ctx);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().password, "plain");
    // The first pass reads Off for the old row and then saves Required. The second pass must find
    // Required, which shows that reopening keeps the added columns and their values.
    EXPECT_EQ(list->front().tls.mode, open == 0 ? tls::Mode::Off : tls::Mode::Required);
    // A copy of the listed record, id included, so the update goes to the same row.
    auto c = list->front();
    c.tls.mode = tls::Mode::Required;
    ASSERT_TRUE((*store)->update_connection(ctx, c));
  }
  std::filesystem::remove_all(root);
}

TEST_F(StoreTest, SshGroupRoundTripsWithSealedSecrets) {
  auto c = make("tunnelled");
  c.ssh = model::SshTunnel{true, "bastion", 2222, "ops", model::kSshAuthKey, "", "-----KEY-----", "s3cret-words", "SHA256:x"};
  ASSERT_TRUE(store_->create_connection(ctx_, c));
  auto db = raw();
  auto row = db->query_row(ctx_, "SELECT ssh FROM connections WHERE id = ?", {c.id});
  std::string stored;
  ASSERT_TRUE(row.scan(stored));
  (void)db->close();
  // The whole group lies in one JSON column. Only the secrets inside it are sealed, so the host
  // stays readable in the file while the key and passphrase do not.
  EXPECT_EQ(stored.find("-----KEY-----"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("s3cret-words"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("host":"bastion")"), std::string::npos) << stored;

  auto got = store_->get_connection(ctx_, c.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->ssh.enabled);
  EXPECT_EQ(got->ssh.port, 2222);
  // Both secrets come back in the clear through Store, so sealing is invisible to callers.
  EXPECT_EQ(got->ssh.private_key, "-----KEY-----");
  EXPECT_EQ(got->ssh.passphrase, "s3cret-words");
  EXPECT_EQ(got->ssh.host_key, "SHA256:x");
}

// A file written before tunnels existed: the column is added on open and
// its rows read as connections without a tunnel.
TEST(StoreOpen, AnOlderFileGainsTheSshColumnAndKeepsItsRows) {
  char tmpl[] = "/tmp/lumio-store-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/lumio.db";
  const Context ctx = Context::background();
  write_first_release_file(path, "db1");
  // Nothing is changed between the passes, so both must read the same row.
  for (int open = 0; open < 2; ++open) {  // the second open finds the column in place
    auto s = Store::open(ctx, path);
    ASSERT_TRUE(s) << s.error().message();
    auto list = (*s)->list_connections(ctx);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "old");
    // The old file holds this password unsealed, and opening it must not make the password
    // unreadable.
    EXPECT_EQ((*list)[0].password, "plain");
    EXPECT_FALSE((*list)[0].ssh.enabled);
    // Closing explicitly checks that close succeeds after the upgrade and lets the next pass start
    // from the file.
    ASSERT_TRUE((*s)->close());
  }
  std::filesystem::remove_all(tmpl);
}
