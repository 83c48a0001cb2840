// Script archives: which uploads are archives, which entries are scripts,
// their order, the cap on the uncompressed total (also against archives that
// understate their sizes), and broken archives. Archives are built here with
// libzip.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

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

std::vector<std::string> names(const std::vector<ScriptFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

constexpr std::int64_t kMiB = 1048576;
const std::string kBombMessage = "压缩包解压后超过 1 MB，已中止（可能是压缩炸弹）";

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

TEST(ReadScriptZip, ScriptEntriesSortedByName) {
  const std::string zip = make_zip({
      {"b.sql", "SELECT 2; SELECT 3"},
      {"A.sql", "INSERT INTO t VALUES (1);"},
      {"dir/", "", true},
      {"dir/c.SQL", "SELECT `a;b`"},
      {"__MACOSX/._a.sql", "garbage"},
      {"readme.txt", "not a script;"},
      {"\xd6\xd0.sql", ""},
  });
  auto files = read_script_zip("mysql", zip, kMiB);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(names(*files), (std::vector<std::string>{"A.sql", "b.sql", "dir/c.SQL", "\xd6\xd0.sql"}));
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ((*files)[0].size, 25);
  EXPECT_EQ((*files)[1].statements.size(), 2u);
  EXPECT_EQ((*files)[2].statements.size(), 1u) << "split under the MySQL rules";
  EXPECT_TRUE((*files)[3].statements.empty());

  auto pg = read_script_zip("postgres", zip, kMiB);
  ASSERT_TRUE(pg);
  EXPECT_EQ((*pg)[2].statements.size(), 2u) << "split under the PostgreSQL rules";
}

TEST(ReadScriptZip, Refusals) {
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
      {"two entries one byte over the cap", make_zip({{"a.sql", half}, {"b.sql", half + "x"}}), kBombMessage},
      {"empty entry after the cap is reached", make_zip({{"a.sql", half}, {"b.sql", half}, {"c.sql", ""}}), kBombMessage},
  };
  for (const auto& c : cases) {
    auto files = read_script_zip("mysql", c.zip, kMiB);
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error().kind(), ErrorKind::Client) << c.name;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(files.error().message().starts_with(c.message)) << c.name << ": " << files.error().message();
      EXPECT_GT(files.error().message().size(), c.message.size()) << c.name << ": the reader's reason is missing";
    } else {
      EXPECT_EQ(files.error().message(), c.message) << c.name;
    }
  }
}

TEST(ReadScriptZip, CapCountsScriptBytesOnly) {
  const std::string half(kMiB / 2, 'x');
  // Exactly at the cap, beside a larger entry that is no script.
  auto files = read_script_zip("mysql", make_zip({{"a.sql", half}, {"b.sql", half}, {"big.txt", std::string(2 * kMiB, 'z')}}), kMiB);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->size(), 2u);
}

TEST(ReadScriptZip, BombsAreNeverInflatedWhole) {
  std::string zip = make_zip({{"a.sql", std::string(8 * kMiB, '\0')}, {"b.sql", std::string(8 * kMiB, '\0')}});
  ASSERT_LT(zip.size(), 64u * 1024);

  // Sizes declared honestly: refused before anything is inflated.
  largest = 0;
  probing = true;
  auto honest = read_script_zip("mysql", zip, kMiB);
  probing = false;
  ASSERT_FALSE(honest);
  EXPECT_EQ(honest.error().message(), kBombMessage);
  EXPECT_LT(largest.load(), static_cast<std::size_t>(kMiB / 2));

  // Entries that claim 100 bytes each but inflate to 8 MiB: libzip does not
  // enforce declared sizes, so only counting what is read stops them.
  understate_sizes(zip, 100);
  largest = 0;
  probing = true;
  auto files = read_script_zip("mysql", zip, kMiB);
  probing = false;
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), kBombMessage);
  // The buffer never grew past the cap; an entry inflated whole would need 8 MiB.
  EXPECT_LE(largest.load(), static_cast<std::size_t>(kMiB + 4096));

  // Understated, but within the cap: read whole.
  std::string small = make_zip({{"a.sql", std::string(4000, ' ') + "SELECT 1"}});
  understate_sizes(small, 10);
  auto ok = read_script_zip("postgres", small, kMiB);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)[0].size, 4008);
}

}  // namespace
}  // namespace lumio::db
