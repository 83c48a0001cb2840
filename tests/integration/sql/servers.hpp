// Where the integration suites find the test servers that scripts/testdb.sh
// starts: environment variables, which must be present (a missing server is a
// failure, never a skip).
#pragma once

#include <gtest/gtest.h>

#include "support/server_env.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "sql/drivers/mysql_dsn.hpp"

namespace lumio::sql::testing {

// The named variable, or "" after recording a failure that says how to fix it.
inline std::string env(const char* name) { return lumio::testing::server_env(name); }

inline std::string uri_escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline std::string pg_dsn(const std::string& database = "lumio_test", const std::string* password = nullptr) {
  std::string pw = password != nullptr ? *password : env("LUMIO_TEST_PG_PASSWORD");
  return "postgres://" + uri_escape(env("LUMIO_TEST_PG_USER")) + ":" + uri_escape(pw) + "@" +
         env("LUMIO_TEST_PG_HOST") + ":" + env("LUMIO_TEST_PG_PORT") + "/" + uri_escape(database) +
         "?application_name=lumio-test&connect_timeout=10&sslmode=disable";
}

inline std::string mysql_dsn(const std::string& database = "", const std::string* password = nullptr) {
  drivers::MysqlConfig c;
  c.address = env("LUMIO_TEST_MYSQL_HOST") + ":" + env("LUMIO_TEST_MYSQL_PORT");
  c.user = env("LUMIO_TEST_MYSQL_USER");
  c.password = password != nullptr ? *password : env("LUMIO_TEST_MYSQL_PASSWORD");
  c.database = database;
  return drivers::format_mysql_dsn(c);
}

// Resident set size of this process in bytes.
inline long rss_bytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace lumio::sql::testing
