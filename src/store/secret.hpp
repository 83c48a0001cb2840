// Login passwords of saved connections must be replayed to the servers, so
// they cannot be hashed; they are sealed with AES-256-GCM under a key kept in
// its own owner-only file beside the database, so that a copy of the database
// file alone (a backup, a support bundle) does not reveal them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumio::store {

class Sealer {
 public:
  // Reads the 32-byte key at `path`, or creates it (0600, exclusive create,
  // so two processes starting at once agree on one key). Fails with kind Io
  // when the file cannot be created or read, Invalid when it has the wrong size.
  static Result<Sealer> load_or_create(const std::string& path);

  // "" stays ""; anything else becomes a tagged, base64url text with a fresh
  // nonce. Fails only when the random source does.
  Result<std::string> seal(std::string_view plain) const;
  // The plain text of a sealed value. A value without the tag is taken as
  // plain text (rows written before sealing existed). Fails (kind Invalid)
  // when the value is tagged but does not open under this key.
  Result<std::string> open(std::string_view stored) const;

 private:
  explicit Sealer(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace lumio::store
