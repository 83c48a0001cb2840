// The server-sent event streams of the upload runs (script execution, CSV
// import) as the API suites read them: the stream collected whole, then
// split into its events.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.hpp"

namespace lumio::testing {

struct Event {
  std::string name;
  nlohmann::json data;
};

// Splits a stream into its events; anything not framed exactly fails.
inline std::vector<Event> parse_events(const std::string& body) {
  std::vector<Event> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find("\n\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated event: " << body.substr(pos);
    if (end == std::string::npos) break;
    std::string ev = body.substr(pos, end - pos);
    std::size_t nl = ev.find('\n');
    EXPECT_TRUE(ev.starts_with("event: ") && nl != std::string::npos && ev.compare(nl + 1, 6, "data: ") == 0) << ev;
    if (nl == std::string::npos) break;
    out.push_back({ev.substr(7, nl - 7), nlohmann::json::parse(ev.substr(nl + 7), nullptr, false)});
    pos = end + 2;
  }
  return out;
}

inline std::vector<std::string> names_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

struct CollectWriter : api::StreamWriter {
  std::string text;
  bool write(std::string_view piece) override {
    text += piece;
    return true;
  }
  void abort() override { ADD_FAILURE() << "the event stream was cut"; }
};

}  // namespace lumio::testing
