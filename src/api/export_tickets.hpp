// Download tickets: the export request (or a Redis value's download
// request) posts what to send and gets a ticket; the browser's plain download
// link presents it once. Tickets live in memory only (a restart forgets
// them), 120 seconds at most, and end at their first use, whether that use
// succeeds or not.
//
// Threads: safe for concurrent use; one mutex guards the map and is held
// only for the map operations, never while an export runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "db/export_request.hpp"

namespace lumio::api {

// A store of single-use download tickets, each carrying what to send
// (`Payload`) for one saved connection.
template <class Payload>
class TicketStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{120};

  struct Ticket {
    std::int64_t connection_id = 0;
    Payload request;
    Clock::time_point expires_at;
  };

  // `now` is the clock (tests move it by hand).
  explicit TicketStore(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // A new ticket id: 32 random bytes in URL-safe Base64 without padding (43
  // characters). Removes the expired tickets first. Fails with
  // "生成下载票据失败: <cause>" when the random source does.
  Result<std::string> create(std::int64_t connection_id, Payload request) {
    auto raw = rnd::bytes(32);
    if (!raw) return fail(Error::wrap("生成下载票据失败", raw.error()));
    std::string id = rnd::base64url(*raw);
    const auto now = now_();
    std::lock_guard lock(mu_);
    std::erase_if(tickets_, [&](const auto& entry) { return entry.second.expires_at < now; });
    tickets_[id] = Ticket{connection_id, std::move(request), now + kLifetime};
    return id;
  }

  // The ticket of the id (trimmed), removed at once; nothing when unknown,
  // already taken or expired.
  std::optional<Ticket> take(std::string_view id) {
    const auto key = text::trim_space(id);
    std::optional<Ticket> ticket;
    {
      std::lock_guard lock(mu_);
      auto it = tickets_.find(key);
      if (it == tickets_.end()) return std::nullopt;
      ticket = std::move(it->second);
      tickets_.erase(it);
    }
    if (now_() > ticket->expires_at) return std::nullopt;
    return ticket;
  }

  // Tickets held right now (tests).
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return tickets_.size();
  }

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Ticket, std::less<>> tickets_;  // guarded by mu_
};

// Tickets of exports: the request, already normalised.
class ExportTickets : public TicketStore<db::ExportRequest> {
 public:
  using TicketStore::TicketStore;
};

// What a Redis value download sends: the whole string value of one key.
struct RedisValueDownload {
  int db = 0;
  std::string key;  // bytes, exactly as named
  std::string filename;
};

// Tickets of Redis value downloads, so that the browser fetches a big value
// by a plain link (streamed to disk) without the login token in the URL.
class RedisValueTickets : public TicketStore<RedisValueDownload> {
 public:
  using TicketStore::TicketStore;
};

// The longest download file name, in bytes of UTF-8: below the 255 bytes
// that common file systems allow, with room for a browser's " (1)".
inline constexpr std::size_t kMaxFileNameBytes = 200;
// The name cut to kMaxFileNameBytes at a character boundary, ending in "…"
// before its extension (a last "." part of up to 16 bytes), which stays;
// shorter names unchanged.
std::string cap_file_name(std::string_view name);
// The download header value: attachment; filename="<ASCII fallback>";
// filename*=UTF-8''<percent-encoded name>, of the capped name (a long name
// would otherwise make a header of many kilobytes, past what clients and
// proxies accept).
std::string content_disposition(std::string_view name);
// text/csv, application/sql, application/json (all "; charset=utf-8"),
// text/plain for anything else.
std::string export_content_type(std::string_view format);

}  // namespace lumio::api
