// Database engines a saved connection can point at, and the aliases the
// client may send for them. Pure values: no I/O, safe to share.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumio::model {

// The engine of a saved connection: a text with exactly three valid values
// ("mysql", "postgres", "redis"). Any other text is kept as it is, so a
// record read back from storage can still be shown, but it is not valid.
class Engine {
 public:
  Engine() = default;
  explicit Engine(std::string value) : value_(std::move(value)) {}

  static Engine mysql() { return Engine("mysql"); }
  static Engine postgres() { return Engine("postgres"); }
  static Engine redis() { return Engine("redis"); }

  const std::string& value() const noexcept { return value_; }

  bool valid() const noexcept;
  bool is_sql() const noexcept;
  bool is_redis() const noexcept;
  // "MySQL", "PostgreSQL", "Redis"; any other value unchanged.
  std::string display_name() const;
  // 3306, 5432, 6379; 0 for anything else.
  int default_port() const noexcept;

  friend bool operator==(const Engine&, const Engine&) = default;

 private:
  std::string value_;
};

// Accepts the engine names and their aliases, ignoring surrounding white
// space and ASCII letter case. Fails (ErrorKind::Invalid) with
// "不支持的数据库类型 <text>，可选 postgres | mysql | redis", the text as
// received, double-quoted with backslash escapes.
Result<Engine> parse_engine(std::string_view text);

}  // namespace lumio::model
