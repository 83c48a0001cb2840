// ZIP archives built in memory with libzip for the upload tests, and a way
// to make one lie about its entries' sizes.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace lumio::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool directory = false;
};

// An archive in memory, entries deflated, names stored as given.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const ZipEntry& e : entries) {
    if (e.directory) {
      EXPECT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW), 0);
      continue;
    }
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    EXPECT_GE(zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_RAW), 0) << zip_strerror(za);
  }
  EXPECT_EQ(zip_close(za), 0);
  EXPECT_EQ(zip_source_open(out), 0);
  zip_source_seek(out, 0, SEEK_END);
  std::string bytes(static_cast<std::size_t>(zip_source_tell(out)), '\0');
  zip_source_seek(out, 0, SEEK_SET);
  EXPECT_EQ(zip_source_read(out, bytes.data(), bytes.size()), static_cast<zip_int64_t>(bytes.size()));
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// Overwrites a field of every local header and central-directory record, at
// the given offsets from each record's signature (`size` bytes, little endian).
inline void patch_records(std::string& zip, std::uint32_t value, std::size_t local_off, std::size_t central_off,
                          int size = 4) {
  for (auto [sig, off] : {std::pair{std::string("PK\3\4", 4), local_off}, {std::string("PK\1\2", 4), central_off}})
    for (std::size_t p = zip.find(sig); p != std::string::npos; p = zip.find(sig, p + 4))
      std::memcpy(&zip[p + off], &value, static_cast<std::size_t>(size));
}

// Makes every entry claim `size` uncompressed bytes, whatever it holds.
inline void understate_sizes(std::string& zip, std::uint32_t size) { patch_records(zip, size, 22, 24); }

}  // namespace lumio::testing
