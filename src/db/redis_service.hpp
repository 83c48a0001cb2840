// RedisService: a request's view of one shared Redis client (owned by the
// Manager) on one logical database. A small value made afresh per request.
#pragma once

#include <memory>

namespace lumio::redis {
class Client;
}

namespace lumio::db {

class RedisService {
 public:
  RedisService(std::shared_ptr<redis::Client> client, int db) : client_(std::move(client)), db_(db) {}

  // The shared client; after the Manager closed it, calls fail with Closed.
  redis::Client& client() const noexcept { return *client_; }
  const std::shared_ptr<redis::Client>& shared_client() const noexcept { return client_; }
  int db() const noexcept { return db_; }

 private:
  std::shared_ptr<redis::Client> client_;
  int db_;
};

}  // namespace lumio::db
