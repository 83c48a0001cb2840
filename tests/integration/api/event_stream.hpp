// Event streams of the API as the tests read them: a whole body split into
// its events, a writer that collects a stream in memory, and a raw HTTP
// request on a socket of its own, for the tests where the client goes away in
// the middle of a stream.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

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

// POSTs the body to the loopback port on a new socket and returns it (-1
// after recording a failure); the caller reads and closes it.
inline int post_on_socket(int port, const std::string& path, const std::string& token, const std::string& content_type,
                          const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect to port " << port;
    ::close(fd);
    return -1;
  }
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ADD_FAILURE() << "send to port " << port;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the socket until what came holds `marker` (waiting at most 10 s per
// read); false when it closed or went quiet before.
inline bool read_until(int fd, const std::string& marker, std::string& seen) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (seen.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace lumio::testing
