// Clients that try to hold the service's connection slots, against the real
// executable: a flood of connections that send part of a request head and
// wait, a body dripped a byte at a time, and a shutdown that a running upload
// outlasts.
#include <poll.h>

#include <atomic>
#include <thread>

#include "lumio_fixture.hpp"

using namespace lumio::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// A connected loopback socket (blocking, reads give up after 30 s), or -1.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes the connection (or 30 s pass
// without a byte).
std::string read_to_close(int fd) {
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  return raw;
}

// Keeps `count` connections open from 127.0.0.1, each having sent part of a
// request head and nothing more; whichever the server closes is opened again
// (a few at a time, as a client that notices the cut would).
class SlowHeaderFlood {
 public:
  SlowHeaderFlood(int port, std::size_t count) : port_(port), fds_(count, -1) {
    for (int& fd : fds_) fd = open_one();
    thread_ = std::thread([this] { refill(); });
  }
  ~SlowHeaderFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Connections the flood has had to open again so far.
  std::size_t reopened() const { return reopened_.load(); }

 private:
  int open_one() const {
    int fd = connect_to(port_);
    if (fd >= 0 && !send_all(fd, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  }

  void refill() {
    std::vector<pollfd> polled(fds_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLRDHUP, 0};
      ::poll(polled.data(), polled.size(), 20);
      std::this_thread::sleep_for(10ms);
      int budget = 5;
      for (std::size_t i = 0; i < fds_.size() && budget > 0; ++i) {
        const bool cut = fds_[i] < 0 || (polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (!cut) continue;
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = open_one();
        ++reopened_;
        --budget;
      }
    }
  }

  int port_;
  std::vector<int> fds_;  // owned by the refilling thread once it runs
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

class HostileClients : public Lumio {
 protected:
  // A configuration with a login password and `server_extra` in [server].
  int write_config_with_password(const std::string& server_extra = "") {
    int port = free_port();
    std::ofstream(work("main.toml")) << "[server]\nlisten = \"127.0.0.1:" << port << "\"\n"
                                     << server_extra << "\n[auth]\npassword = \"hostile-pw\"\n";
    return port;
  }
};

TEST_F(HostileClients, SlowHeaderFloodLeavesHealthAndLoginAnswering) {
  struct Case {
    const char* name;
    std::string server_extra;
  } cases[] = {
      // The address's own limits are passed: its oldest connections make room.
      {"per-address limits", ""},
      // The address may hold every slot: the connection cap is passed, and
      // connections without a complete head make room there.
      {"connection cap", "max_client_connections = 4096\nmax_client_pending = 4096\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = write_config_with_password(c.server_extra);
    auto child = start();
    ASSERT_TRUE(wait_until_serving(*child, port, 15s)) << child->out() << child->err();
    {
      SlowHeaderFlood flood(port, 600);
      for (int round = 0; round < 20; ++round) {
        auto health = http(port, "GET", "/api/v1/health");
        EXPECT_EQ(health.status, 200) << "round " << round << ": " << health.body;
        if (round % 4 == 0) {
          auto login = http(port, "POST", "/api/v1/auth/login", Json{{"password", "hostile-pw"}}.dump());
          EXPECT_EQ(login.status, 200) << "round " << round << ": " << login.body;
        }
      }
      // The flood was really held off rather than admitted: the server cut
      // its connections and it had to open new ones.
      EXPECT_GT(flood.reopened(), 0u);
    }
    EXPECT_EQ(http(port, "GET", "/api/v1/health").status, 200);
    EXPECT_EQ(stop(*child).first, 0) << child->err();
  }
}

TEST_F(HostileClients, DrippedBodyIsCutAndClosed) {
  int port = write_config_with_password();
  auto child = start();
  ASSERT_TRUE(wait_until_serving(*child, port, 15s)) << child->out() << child->err();

  // A login body announced as 100 000 bytes, sent one byte every 200 ms:
  // bytes keep coming, but far fewer than the service asks for per window.
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100000\r\n\r\n{"));
  std::atomic<bool> stop_dripping{false};
  std::thread drip([&] {
    for (int i = 0; i < 1000 && !stop_dripping; ++i) {
      if (!send_all(fd, " ")) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  const std::string raw = read_to_close(fd);
  stop_dripping = true;
  drip.join();
  ::close(fd);
  ASSERT_TRUE(raw.starts_with("HTTP/1.1 400 ")) << raw;
  const Json body = Json::parse(raw.substr(raw.find("\r\n\r\n") + 4), nullptr, false);
  EXPECT_EQ(body["code"], 40000) << raw;
  EXPECT_EQ(body["message"], "请求体解析失败: 读取请求体超时: 客户端发送数据过慢或长时间没有发送数据") << raw;
  EXPECT_NE(raw.find("Connection: close"), std::string::npos) << raw;
  EXPECT_EQ(stop(*child).first, 0) << child->err();
}

TEST_F(HostileClients, ShutdownOutlastedByAnUploadSaysItFailedToStop) {
  int port = write_config_with_password();
  auto child = start();
  ASSERT_TRUE(wait_until_serving(*child, port, 15s)) << child->out() << child->err();

  // An upload that keeps moving (8 KiB every 200 ms) for far longer than the
  // shutdown's grace. It asks for permission to send, so that the answer
  // shows the handler is reading its body.
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Expect: 100-continue\r\nContent-Length: 8000000\r\n\r\n"));
  std::string interim;
  char c;
  while (interim.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) interim += c;
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_all(fd, "{"));
  std::atomic<bool> stop_sending{false};
  std::thread upload([&] {
    const std::string piece(8192, ' ');
    for (int i = 0; i < 900 && !stop_sending; ++i) {
      if (!send_all(fd, piece)) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  child->signal(SIGTERM);
  const auto code = child->wait(60s);
  stop_sending = true;
  upload.join();
  ::close(fd);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(child->err(), "lumio 关闭失败: 关闭 HTTP 服务失败: 仍有 1 个连接的请求在 10 秒内没有结束\n");
}

}  // namespace
