// Script archives as an upload reads them (ScriptBundle over the spooled
// file, entries opened as streams): which uploads are archives, which entries
// are scripts, their order and names, the cap on what the archive declares,
// broken archives, and that a bomb is never inflated whole. The cap on what
// is actually read is the upload's (tests/unit/api/script_upload_test.cpp).
// Archives are built here with libzip.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "db/script_reader.hpp"
#include "db/script_zip.hpp"
#include "support/zip_builder.hpp"

// The largest single allocation while `probing` is set, to see that a bomb
// is never inflated whole (this binary's operator new reports to it).
namespace {
std::atomic<bool> probing{false};
std::atomic<std::size_t> largest{0};
}  // namespace

// GCC sees malloc'd memory reach free through the replaced operators and
// warns about a mismatch that replacing them makes correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (probing.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
// The nothrow forms too (std::stable_sort's buffer uses them): a set replaced
// only in part hands memory from the runtime's operator new to free().
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace lumio::db {
namespace {

using testing::make_zip;
using testing::patch_records;
using testing::understate_sizes;

constexpr std::int64_t kMiB = 1048576;
const std::string kBombMessage = "压缩包解压后超过 1 MB，已中止（可能是压缩炸弹）";

// An upload spooled to an anonymous file, as the upload path hands it over.
class Spooled {
 public:
  explicit Spooled(const std::string& bytes) : fd_(::memfd_create("script-zip-test", MFD_CLOEXEC)), size_(static_cast<std::int64_t>(bytes.size())) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~Spooled() { ::close(fd_); }
  Result<std::unique_ptr<ScriptBundle>> open(std::string_view name = "upload.zip", std::int64_t limit = kMiB) const {
    return ScriptBundle::open(fd_, size_, name, limit);
  }

 private:
  int fd_;
  std::int64_t size_;
};

// The entry read through, as the upload's first pass reads it: capped at
// `cap` bytes (the bomb message past it) and cut into statements.
Result<ScriptScan> scan_entry(const ScriptBundle& b, std::size_t i, std::string_view engine, std::int64_t cap = kMiB) {
  auto src = b.open_entry(i);
  if (!src) return lumio::fail(src.error());
  return scan_script(engine, b.entries()[i].name, capped_source(std::move(*src), cap, script_bomb_error(cap)), 3, 240);
}

TEST(IsZipArchive, ByNameOrSignature) {
  const std::string local("PK\3\4rest", 8), end("PK\5\6", 4);
  struct {
    std::string name, bytes;
    bool zip;
  } cases[] = {
      {"x.ZIP", "anything", true},  {"x.zip", "", true},       {"dir.sql/a.Zip", "", true}, {".zip", "", true},
      {"x.sql", local, true},       {"x.sql", end, true},      {"x.sql", "PK\3", false},    {"x.sql", "SELECT 1", false},
      {"zip", "", false},           {"a.zip/x.sql", "", false}, {"x.zip.sql", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_zip_archive(c.name, c.bytes), c.zip) << c.name;
}

TEST(IsScriptEntry, CleanedNameAndExtension) {
  struct {
    const char* name;
    bool script;
  } cases[] = {
      {"a.sql", true},           {"A.SQL", true},           {"dir/c.SQL", true},         {".sql", true},
      {"x/./y//z.sql", true},    {"__MACOSX.sql", true},    {"/__MACOSX/a.sql", true},   {"__MACOSX/._a.sql", false},
      {"./__MACOSX/a.sql", false}, {"x/../__MACOSX/a.sql", false}, {"readme.txt", false}, {"a.sqlx", false},
      {"dir.sql/x", false},      {"a.sql.bak", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_script_entry(c.name), c.script) << c.name;
}

// Script entries only, sorted by their stored bytes; names that are not
// UTF-8 (GBK "中" here) shown with U+FFFD but ordered by what is stored, so
// they sort before the UTF-8 "中" although U+FFFD sorts after it.
TEST(ScriptBundle, ScriptEntriesSortedByStoredName) {
  const Spooled zip(make_zip({
      {"b.sql", "SELECT 2; SELECT 3"},
      {"A.sql", "INSERT INTO t VALUES (1);"},
      {"dir/", "", true},
      {"dir/c.SQL", "SELECT `a;b`"},
      {"__MACOSX/._a.sql", "garbage"},
      {"readme.txt", "not a script;"},
      {"\xe4\xb8\xad.sql", "SELECT 4"},
      {"\xd6\xd0.sql", ""},
  }));
  auto b = zip.open();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE((*b)->is_zip());
  std::vector<std::string> names;
  for (const ScriptEntry& e : (*b)->entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A.sql", "b.sql", "dir/c.SQL", "\uFFFD\uFFFD.sql", "\xe4\xb8\xad.sql"}));
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ((*b)->entries()[0].declared, 25u);

  struct {
    std::size_t entry;
    std::int64_t bytes, mysql, postgres;  // statements under each engine's rules
  } cases[] = {{0, 25, 1, 1}, {1, 18, 2, 2}, {2, 12, 1, 2}, {3, 0, 0, 0}, {4, 8, 1, 1}};
  for (const auto& c : cases) {
    auto my = scan_entry(**b, c.entry, "mysql");
    auto pg = scan_entry(**b, c.entry, "postgres");
    ASSERT_TRUE(my && pg) << names[c.entry];
    EXPECT_EQ(my->bytes, c.bytes) << names[c.entry];
    EXPECT_EQ(my->statements, c.mysql) << names[c.entry];
    EXPECT_EQ(pg->statements, c.postgres) << names[c.entry];
  }
}

TEST(ScriptBundle, Refusals) {
  const std::string half(kMiB / 2, 'x');
  std::string truncated = make_zip({{"a.sql", "SELECT 1"}});
  truncated.resize(truncated.size() - 10);
  std::string encrypted = make_zip({{"a.sql", "SELECT 1"}});
  patch_records(encrypted, 1, 6, 8, 1);  // the "encrypted" flag: no password to open it with
  std::string damaged = make_zip({{"a.sql", std::string(4096, 'y')}});
  {
    // A few bytes into the first entry's deflated data, after its name and extra field.
    const std::size_t h = damaged.find(std::string("PK\3\4", 4));
    const auto u16 = [&](std::size_t at) { return static_cast<unsigned char>(damaged[at]) | static_cast<unsigned char>(damaged[at + 1]) << 8; };
    damaged[h + 30 + u16(h + 26) + u16(h + 28) + 3] ^= 0x55;
  }

  struct {
    const char* name;
    std::string zip;
    std::string message;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"only other entries", make_zip({{"readme.txt", "x"}, {"__MACOSX/a.sql", "x"}, {"d.sql/", "", true}}),
       "压缩包里没有 .sql 文件"},
      {"empty archive", std::string("PK\5\6", 4) + std::string(18, '\0'), "压缩包里没有 .sql 文件"},
      {"not an archive", std::string("PK\3\4 garbage that is no archive"), "压缩包无法解析: "},
      {"cut short", truncated, "压缩包无法解析: "},
      {"encrypted entry", encrypted, "读取压缩包内 a.sql 失败: "},
      {"damaged data", damaged, "读取压缩包内 a.sql 失败: "},
      {"declared one byte over the cap", make_zip({{"a.sql", half}, {"b.sql", half + "x"}}), kBombMessage},
  };
  for (const auto& c : cases) {
    const Spooled zip(c.zip);
    auto b = zip.open();
    // Failures of an entry come when it is opened or read, the others when the archive is.
    Error err = b ? Error(ErrorKind::Internal, "opened") : b.error();
    if (b) {
      ASSERT_EQ((*b)->entries().size(), 1u) << c.name;
      auto scan = scan_entry(**b, 0, "mysql");
      ASSERT_FALSE(scan) << c.name;
      err = scan.error();
    }
    EXPECT_EQ(err.kind(), ErrorKind::Client) << c.name << ": " << err.message();
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(err.message().starts_with(c.message)) << c.name << ": " << err.message();
      EXPECT_GT(err.message().size(), c.message.size()) << c.name << ": the reader's reason is missing";
    } else {
      EXPECT_EQ(err.message(), c.message) << c.name;
    }
  }
}

TEST(ScriptBundle, DeclaredCapCountsScriptEntriesOnly) {
  const std::string half(kMiB / 2, 'x');
  // Exactly at the cap, beside a larger entry that is no script.
  const Spooled zip(make_zip({{"a.sql", half}, {"b.sql", half}, {"big.txt", std::string(2 * kMiB, 'z')}}));
  auto b = zip.open();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->entries().size(), 2u);
}

TEST(ScriptBundle, BombsAreNeverInflatedWhole) {
  std::string bytes = make_zip({{"a.sql", std::string(8 * kMiB, '\0')}, {"b.sql", std::string(8 * kMiB, '\0')}});
  ASSERT_LT(bytes.size(), 64u * 1024);

  // Sizes declared honestly: refused before anything is inflated.
  {
    const Spooled zip(bytes);
    largest = 0;
    probing = true;
    auto honest = zip.open();
    probing = false;
    ASSERT_FALSE(honest);
    EXPECT_EQ(honest.error().message(), kBombMessage);
    EXPECT_EQ(honest.error().kind(), ErrorKind::Client);
    EXPECT_LT(largest.load(), static_cast<std::size_t>(kMiB / 2));
  }

  // Entries that claim 100 bytes each but inflate to 8 MiB: libzip does not
  // enforce declared sizes, so only counting what is read stops them.
  understate_sizes(bytes, 100);
  const Spooled zip(bytes);
  auto b = zip.open();
  ASSERT_TRUE(b) << b.error().message();
  largest = 0;
  probing = true;
  auto scan = scan_entry(**b, 0, "mysql");
  probing = false;
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), kBombMessage);
  // Only the line being collected is held, and it stops with the cap (its
  // buffer doubling once past it at most); an entry inflated whole would
  // need 8 MiB.
  EXPECT_LT(largest.load(), static_cast<std::size_t>(3 * kMiB));

  // Understated, but within the cap: read whole.
  std::string small = make_zip({{"a.sql", std::string(4000, ' ') + "SELECT 1"}});
  understate_sizes(small, 10);
  const Spooled small_zip(small);
  auto sb = small_zip.open();
  ASSERT_TRUE(sb) << sb.error().message();
  auto ok = scan_entry(**sb, 0, "postgres");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->bytes, 4008);
  EXPECT_EQ(ok->statements, 1);
}

}  // namespace
}  // namespace lumio::db
