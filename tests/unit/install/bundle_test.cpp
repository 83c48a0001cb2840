// The release archive's library list: what read_bundle accepts and refuses,
// and how install_bundle replaces an earlier set.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "install/install.hpp"

using namespace lumio;
using namespace lumio::install;
using namespace lumio::install::testing;

namespace {

const std::string kPqSum = "7e8ba154c0710ad96cb932148729e938bbe547c159d6a55ad864648377aca447";      // "libpq-bytes"
const std::string kPluginSum = "d3bd771d6def7557ce61b48485bd01219f9af8a622bad8daff17f1d47f7ec0d7";  // "plugin-bytes"

// An unpacked release in a temporary directory: the executable with `lib` beside it, holding one
// library at the top and one in a nested directory. No SHA256SUMS is written until a test calls
// `list`, so a missing list can be tested too. `root` must stay the first member, since the
// initialisers of `self` and `lib` read it.
struct Archive {
  TempRoot root;
  std::string self = root / "lumio";
  std::string lib = root / "lib";
  Archive() {
    write_file(self, "#!/bin/sh\n", 0755);
    write_file(lib + "/libpq.so.5", "libpq-bytes");
    write_file(lib + "/mariadb/plugin/dialog.so", "plugin-bytes");
  }
  void list(const std::string& text) { write_file(lib + "/SHA256SUMS", text); }
};

}  // namespace

TEST(ReadBundle, AcceptsTheListThatSha256sumWrites) {
  Archive a;
  // Both separators that sha256sum prints are used, two blanks for text mode and a blank with `*`
  // for binary mode. The star must not end up in `rel`, and the empty last line must not count as
  // an entry.
  a.list(kPqSum + "  libpq.so.5\n" + kPluginSum + " *mariadb/plugin/dialog.so\n\n");
  auto files = read_bundle(a.self, true);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].rel, "libpq.so.5");
  EXPECT_EQ((*files)[1].rel, "mariadb/plugin/dialog.so");
  EXPECT_EQ((*files)[1].sha256, kPluginSum);

  // A development build without a list installs just the executable.
  std::filesystem::remove(a.lib + "/SHA256SUMS");
  // The second argument decides what a missing list means: with false it gives an empty result,
  // with true it is the refusal tested as "no list" below.
  auto none = read_bundle(a.self, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ReadBundle, RefusesAnIncompleteDamagedOrHostileList) {
  const std::string incomplete = "安装包不完整，缺少 ";
  const std::string bad_line = "行无效，请重新下载安装包";
  struct Case {
    const char* name;
    std::string list;   // empty: no list file
    std::string found;  // part of the message
  };
  const std::vector<Case> cases = {
      {"no list", "", incomplete + "LIB/SHA256SUMS；"},
      {"missing file", kPqSum + "  libpq.so.5\n" + kPluginSum + "  libssh.so.4\n", incomplete + "LIB/libssh.so.4；"},
      {"changed file", kPluginSum + "  libpq.so.5\n", "安装包文件 LIB/libpq.so.5 与清单的 SHA-256 不符"},
      {"climbs out", kPqSum + "  ../lumio\n", "第 1 " + bad_line},
      {"absolute", kPqSum + "  /etc/passwd\n", "第 1 " + bad_line},
      {"dot segment", kPqSum + "  mariadb/./plugin\n", "第 1 " + bad_line},
      {"shell text", kPqSum + "  lib$(id).so\n", "第 1 " + bad_line},
      {"short sum", kPqSum.substr(1) + "  libpq.so.5\n", "第 1 " + bad_line},
      {"one blank", kPqSum + " libpq.so.5\n", "第 1 " + bad_line},
      {"twice", kPqSum + "  libpq.so.5\n\n" + kPqSum + "  libpq.so.5\n", "第 3 " + bad_line},
      {"lists itself", kPqSum + "  SHA256SUMS\n", "第 1 " + bad_line},
  };
  for (const Case& c : cases) {
    // A new archive for each case, so that no list is left over from the case before.
    Archive a;
    if (!c.list.empty()) a.list(c.list);
    auto files = read_bundle(a.self, true);
    ASSERT_FALSE(files) << c.name;
    std::string want = c.found;
    // `LIB` stands for the library directory, whose path is known only once this case's archive
    // exists.
    if (auto at = want.find("LIB"); at != std::string::npos) want.replace(at, 3, a.lib);
    EXPECT_NE(files.error().message().find(want), std::string::npos) << c.name << ": " << files.error().message();
  }
}

TEST(ReadBundle, RefusesALinkInPlaceOfALibrary) {
  Archive a;
  // The link's target holds the very bytes the list expects, so a matching sum cannot be what
  // decides: the link itself has to be refused.
  write_file(a.root / "elsewhere", "libpq-bytes");
  std::filesystem::remove(a.lib + "/libpq.so.5");
  std::filesystem::create_symlink(a.root / "elsewhere", a.lib + "/libpq.so.5");
  a.list(kPqSum + "  libpq.so.5\n");
  auto files = read_bundle(a.self, true);
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().message().find("读取安装包文件 " + a.lib + "/libpq.so.5 失败"), std::string::npos)
      << files.error().message();
}

TEST(InstallBundle, ReplacesTheLibrariesOfAnEarlierArchive) {
  Archive a;
  a.list(kPqSum + "  libpq.so.5\n" + kPluginSum + "  mariadb/plugin/dialog.so\n");
  TempRoot target;
  const std::string d = target / "opt/lumio";
  // The earlier set has no SHA256SUMS, so the stale files, one of them nested, have to go without
  // a list naming them.
  write_file(d + "/lib/libpq.so.5", "old libpq");
  write_file(d + "/lib/libold.so.1", "gone in the new archive");
  write_file(d + "/lib/mariadb/plugin/old_plugin.so", "gone too");

  auto files = read_bundle(a.self, true);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_TRUE(install_bundle(a.self, *files, d));
  EXPECT_EQ(read_file(d + "/lib/libpq.so.5"), "libpq-bytes");
  EXPECT_EQ(read_file(d + "/lib/mariadb/plugin/dialog.so"), "plugin-bytes");
  EXPECT_EQ(read_file(d + "/lib/SHA256SUMS"), read_file(a.lib + "/SHA256SUMS"));
  EXPECT_FALSE(exists(d + "/lib/libold.so.1"));
  EXPECT_FALSE(exists(d + "/lib/mariadb/plugin/old_plugin.so"));

  // The installed copy is itself a complete archive: installing from it
  // (lumio-setup run from D) copies each file onto itself intact.
  auto again = read_bundle(d + "/lumio", true);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(install_bundle(d + "/lumio", *again, d));
  EXPECT_EQ(read_file(d + "/lib/libpq.so.5"), "libpq-bytes");
  // Reading the list again checks the sums of both libraries, which covers the plugin not compared
  // above.
  EXPECT_TRUE(read_bundle(d + "/lumio", true));
}
