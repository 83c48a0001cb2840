// Time to split a generated 32 MiB script (the default upload limit) under
// each dialect's rules. No servers needed; nothing asserts a duration.
//
//   build/bench/bench_script_split [MiB]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "db/script_split.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds of CPU this process used: on a machine shared with builds the
// wall time alone says little.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Statements of the kinds a dump holds: comments, multi-row inserts with
// quotes, escapes and semicolons in strings, and one routine in twenty
// (DELIMITER-wrapped for MySQL, dollar-quoted for PostgreSQL).
std::string generate(bool mysql, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + 4096);
  for (int n = 0; s.size() < bytes; ++n) {
    s += fmt::format("-- row block {}\n", n);
    s += fmt::format("INSERT INTO items (id, name, note) VALUES ({}, 'name; {}', 'it''s \"quoted\"'),\n", n, n);
    s += fmt::format("  ({}, '中文；分号 {}', {}),\n", n + 1, n, mysql ? "'back\\\\slash\\''" : "'$$ not a tag'");
    s += fmt::format("  ({}, 'multi\nline', NULL);\n", n + 2);
    s += "/* a block comment; with a semicolon */ UPDATE items SET note = 'x' WHERE id < 10;\n";
    if (n % 20 == 0) {
      if (mysql)
        s += fmt::format("DELIMITER //\nCREATE PROCEDURE p{}() BEGIN SELECT 1; SELECT 2; END//\nDELIMITER ;\n", n);
      else
        s += fmt::format("CREATE FUNCTION f{}() RETURNS int AS $body$ BEGIN RETURN 1; END; $body$ LANGUAGE plpgsql;\n",
                         n);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  for (const char* engine : {"mysql", "postgres"}) {
    const std::string script = generate(std::string_view(engine) == "mysql", mib * 1048576);
    double best = 1e9, best_cpu = 1e9;
    std::size_t statements = 0;
    for (int run = 0; run < 5; ++run) {
      auto start = Clock::now();
      double cpu_start = cpu_ms();
      auto out = lumio::db::split_script(engine, script);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      double cpu = cpu_ms() - cpu_start;
      statements = out.size();
      best = std::min(best, ms);
      best_cpu = std::min(best_cpu, cpu);
    }
    const double size_mib = static_cast<double>(script.size()) / 1048576;
    fmt::print("{:8}  {:6.1f} MiB  {:8} statements  best of 5: {:7.1f} ms wall, {:7.1f} ms CPU  ({:.0f} MiB/s CPU)\n",
               engine, size_mib, statements, best, best_cpu, size_mib / (best_cpu / 1000));
  }
}
