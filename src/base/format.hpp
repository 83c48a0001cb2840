// Number, duration and time texts in the exact forms the service prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lumio::fmtx {

// Shortest round-trip decimal; exponent form (mantissa, "e", sign, at least
// two exponent digits) when the decimal exponent is below -4 or 6 and more:
// 3.5, 100000, 1e+06, 1.23456789e+08, 1e-05. NaN, +Inf, -Inf.
std::string float_g(double v);
// Shortest round-trip decimal as JSON writes it: plain from 1e-6 up to below
// 1e21, else exponent form without padding (1e-7, 1e+21). NaN/Inf are the
// caller's problem (JSON cannot hold them); they come out as for float_g.
std::string float_json(double v);

// A duration in its shortest unit form: "24h0m0s", "30s", "1.5s", "250ms", "0s".
std::string duration(std::chrono::nanoseconds d);

// A wall-clock instant with nanosecond precision and a fixed UTC offset.
struct Timestamp {
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;          // 0..999'999'999
  std::int32_t offset_seconds = 0; // east of UTC
};

Timestamp now_local();
// The process's local offset at the given instant.
Timestamp to_local(std::int64_t unix_seconds, std::int32_t nanos);

// "2006-01-02T15:04:05Z07:00" ("Z" for a zero offset).
std::string rfc3339(const Timestamp& t);
// As rfc3339 with up to nine fraction digits, trailing zeros removed.
std::string rfc3339_nano(const Timestamp& t);
// "Mon, 02 Jan 2006 15:04:05 GMT", the form of HTTP's Date and Last-Modified.
std::string http_date(std::int64_t unix_seconds);

}  // namespace lumio::fmtx
