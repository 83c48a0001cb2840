// Download tickets of exports: the export request posts what to export and
// gets a ticket; the browser's plain download link presents it once. Tickets
// live in memory only (a restart forgets them), 120 seconds at most, and end
// at their first use, whether that use succeeds or not.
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
#include "db/export_request.hpp"

namespace lumio::api {

class ExportTickets {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{120};

  struct Ticket {
    std::int64_t connection_id = 0;
    db::ExportRequest request;  // already normalised
    Clock::time_point expires_at;
  };

  // `now` is the clock (tests move it by hand).
  explicit ExportTickets(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // A new ticket id: 32 random bytes in URL-safe Base64 without padding (43
  // characters). Removes the expired tickets first. Fails with
  // "生成下载票据失败: <cause>" when the random source does.
  Result<std::string> create(std::int64_t connection_id, db::ExportRequest request);
  // The ticket of the id (trimmed), removed at once; nothing when unknown,
  // already taken or expired.
  std::optional<Ticket> take(std::string_view id);
  // Tickets held right now (tests).
  std::size_t size() const;

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Ticket, std::less<>> tickets_;  // guarded by mu_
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
