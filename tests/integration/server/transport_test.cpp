// The real transport on an ephemeral loopback port, driven with raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "api/middleware.hpp"
#include "api/response.hpp"
#include "api/router.hpp"
#include "server/server.hpp"
#include "server/transport.hpp"

namespace lumio::server {
namespace {

using namespace std::chrono_literals;

// A blocking client socket whose reads give up after 5 s, so a broken server
// fails the test instead of hanging it. A receive buffer size (bytes) keeps
// the kernel from buffering megabytes for a client that reads slowly. `from`
// is the local address (any of 127.0.0.0/8 reaches the loopback listener),
// which the server sees as the client's address.
class Client {
 public:
  explicit Client(std::uint16_t port, int rcvbuf = 0, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `needle` has arrived; false on close or time-out first.
  bool read_until(std::string_view needle) {
    while (buf_.find(needle) == std::string::npos)
      if (!fill()) return false;
    return true;
  }
  // One response: the header, then a Content-Length body or a chunked body.
  std::string read_response() {
    if (!read_until("\r\n\r\n")) return take(buf_.size());
    std::size_t head_end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, head_end);
    std::size_t cl = head.find("Content-Length: ");
    if (cl != std::string::npos) {
      std::size_t len = std::stoul(head.substr(cl + 16));
      while (buf_.size() < head_end + len)
        if (!fill()) break;
      return take(std::min(buf_.size(), head_end + len));
    }
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      read_until("\r\n0\r\n\r\n");
      return take(buf_.find("\r\n0\r\n\r\n") == std::string::npos ? buf_.size() : buf_.find("\r\n0\r\n\r\n") + 7);
    }
    return take(head_end);
  }
  // Only the header of a response (to HEAD: a length but no body).
  std::string read_head() {
    if (!read_until("\r\n\r\n")) return take(buf_.size());
    return take(buf_.find("\r\n\r\n") + 4);
  }
  // True when the server closed the connection (not a time-out).
  bool closed_by_server() {
    while (true) {
      char c[512];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      buf_.append(c, static_cast<std::size_t>(n));
    }
  }
  const std::string& pending() const { return buf_; }

  // One recv into the pending bytes; false on close or time-out.
  bool fill() {
    char c[65536];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<std::size_t>(n));
    return true;
  }

 private:
  std::string take(std::size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A server running on its own thread for the test's lifetime.
class Running {
 public:
  explicit Running(RequestHandler handler, TransportOptions opts = {}) : server_(std::move(handler), opts) {
    auto st = server_.listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().message();
    thread_ = std::thread([this] { served_ = server_.serve(); });
  }
  ~Running() {
    (void)server_.shutdown(2s);
    thread_.join();
  }
  HttpServer& server() { return server_; }
  std::uint16_t port() const { return server_.port(); }

 private:
  HttpServer server_;
  std::thread thread_;
  Status served_;
};

api::Response text(std::string body) {
  api::Response res;
  res.headers.set("Content-Type", "text/plain");
  res.body = std::move(body);
  return res;
}

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Threads and open descriptors of this process: a connection that is cut
// must give both back.
struct ProcessCounts {
  std::size_t threads = 0, fds = 0;

  static ProcessCounts now() {
    auto count = [](const char* dir) {
      std::size_t n = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
      return n;
    };
    return {count("/proc/self/task"), count("/proc/self/fd")};
  }
  // Waits (up to 10 s) until neither count is above `start`.
  static bool settle_to(const ProcessCounts& start) {
    for (int i = 0; i < 1000; ++i) {
      ProcessCounts c = now();
      if (c.threads <= start.threads && c.fds <= start.fds) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Waits (up to 10 s) until the server holds at most `n` connections.
bool wait_for_connections(HttpServer& server, std::size_t n) {
  for (int i = 0; i < 1000 && server.open_connections() > n; ++i) std::this_thread::sleep_for(10ms);
  return server.open_connections() <= n;
}

TEST(Transport, KeepAliveServesSeveralRequestsOnOneConnection) {
  Running srv([](api::Request& req, const Context&) { return text("path=" + req.path + " q=" + req.query("q")); });
  Client c(srv.port());
  ASSERT_TRUE(c.connected());
  c.send(get("/one?q=%E4%B8%AD") + get("/two"));  // pipelined
  std::string first = c.read_response();
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
  EXPECT_NE(first.find("path=/one q=中"), std::string::npos) << first;
  EXPECT_NE(c.read_response().find("path=/two"), std::string::npos);
  c.send(get("/three"));
  EXPECT_NE(c.read_response().find("path=/three"), std::string::npos);
  EXPECT_EQ(srv.server().open_connections(), 1u);

  // HTTP/1.0 without keep-alive ends after its answer.
  Client old(srv.port());
  old.send("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_NE(old.read_response().find("path=/old"), std::string::npos);
  EXPECT_TRUE(old.closed_by_server());
}

TEST(Transport, HeadRequest) {
  Running srv([](api::Request&, const Context&) { return text("hello"); });
  Client c(srv.port());
  c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string head = c.read_head();
  EXPECT_NE(head.find("Content-Length: 5"), std::string::npos) << head;
  c.send(get("/after-head"));
  EXPECT_NE(c.read_response().find("hello"), std::string::npos);
}

// Heads the transport refuses before any handler runs: each is answered with
// the JSON envelope and the connection closes, so that nothing after it (a
// request smuggled into a body the server framed differently) is ever read.
TEST(Transport, RefusedHeadsAnswerInTheEnvelopeAndClose) {
  auto served = std::make_shared<std::atomic<int>>(0);
  Running srv([served](api::Request&, const Context&) {
    ++*served;
    return text("served");
  });
  const std::string smuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string cl = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  const std::string te_and_cl = "请求不能同时带有 Transfer-Encoding 和 Content-Length";
  const std::string unsupported = "不支持的 Transfer-Encoding，只接受 chunked";
  const std::string conflict = "请求的 Transfer-Encoding 无效或与 Content-Length 冲突";
  struct Case {
    std::string request;
    int status;
    int code;
    std::string message;
  } cases[] = {
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, 40000, "请求路径含有无效的百分号转义"},
      {"NOT HTTP AT ALL\r\n\r\n", 400, 40000, "HTTP 请求格式无效"},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", 431, 43100,
       "请求头过大，超过 8 KB 的上限"},
      // Any coding but exactly chunked, whether or not a length comes with it.
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n" + cl + "\r\n" + smuggled, 400, 40000,
       te_and_cl},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, 400, 40000, unsupported},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + smuggled, 400, 40000,
       unsupported},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400, 40000,
       unsupported},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 400, 40000, unsupported},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled,
       400, 40000, unsupported},
      {"POST /x HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, 400, 40000,
       "HTTP/1.0 请求不能使用 Transfer-Encoding"},
      // Chunked beside a length, in either order, and chunked twice.
      {"POST /x HTTP/1.1\r\nHost: t\r\n" + cl + "Transfer-Encoding: chunked\r\n\r\n" + smuggled, 400, 40000,
       conflict},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n" + cl + "\r\n" + smuggled, 400, 40000,
       "请求的 Content-Length 无效或与 Transfer-Encoding 冲突"},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled,
       400, 40000, conflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    Client client(srv.port());
    client.send(c.request);
    const std::string res = client.read_response();
    ASSERT_TRUE(res.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << res;
    EXPECT_NE(res.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << res;
    EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
    const auto body = nlohmann::json::parse(res.substr(res.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_EQ(body, (nlohmann::json{{"code", c.code}, {"message", c.message}})) << res;
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(client.pending(), "");  // no answer to a smuggled request
  }
  EXPECT_EQ(served->load(), 0);

  // Exactly chunked, in any letter case, is served.
  Client chunked(srv.port());
  chunked.send("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(chunked.read_response().find("served"), std::string::npos);
}

class BodyLimitTest : public ::testing::Test {
 protected:
  BodyLimitTest() {
    auto cfg = std::make_shared<config::Config>();
    cfg->server.max_body_mb = 1;
    cfg->server.max_upload_mb = 2;
    auto logger = std::make_shared<log::Logger>(log::Level::Error, log::Format::Text, stderr);
    router_ = std::make_shared<api::Router>();
    router_->use(api::body_limit(cfg));
    router_->set_not_found([logger](api::Request& req, const Context&) {
      const auto& body = req.body();
      if (!body) return api::error_response(*logger, req, api::client_error("请求体解析失败: " + body.error().message()));
      return api::ok(api::Json{{"size", body->size()}});
    });
  }
  std::shared_ptr<api::Router> router_;
};

TEST_F(BodyLimitTest, NormalPathRefusedUploadPathAccepted) {
  auto router = router_;
  Running srv([router](api::Request& req, const Context& ctx) { return router->handle(req, ctx); });
  const std::size_t size = 1048576 + 1;
  std::string header = "POST /api/v1/connections/1/query HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n";

  // Refused from the header alone: the body is never waited for.
  Client normal(srv.port());
  normal.send(header);
  std::string res = normal.read_response();
  EXPECT_NE(res.find("HTTP/1.1 400"), std::string::npos) << res;
  EXPECT_NE(res.find("请求体解析失败: 请求体超过大小上限"), std::string::npos) << res;
  EXPECT_TRUE(normal.closed_by_server());

  Client upload(srv.port());
  upload.send("POST /api/v1/connections/1/sql-file/execute HTTP/1.1\r\nHost: t\r\nContent-Length: " +
              std::to_string(size) + "\r\n\r\n" + std::string(size, 'x'));
  res = upload.read_response();
  EXPECT_NE(res.find("\"size\":1048577"), std::string::npos) << res.substr(0, 300);

  // A chunked body is cut where it passes the cap.
  Client chunked(srv.port());
  std::string piece(700000, 'y');
  char len[32];
  std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
  chunked.send("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  chunked.send(std::string(len) + piece + "\r\n" + len + piece + "\r\n0\r\n\r\n");
  res = chunked.read_response();
  EXPECT_NE(res.find("请求体超过大小上限"), std::string::npos) << res.substr(0, 300);
}

TEST_F(BodyLimitTest, ExpectContinueIsAnswered) {
  auto router = router_;
  Running srv([router](api::Request& req, const Context& ctx) { return router->handle(req, ctx); });
  Client c(srv.port());
  c.send("POST /x HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  ASSERT_TRUE(c.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
  c.send("abcd");
  std::string res = c.read_response();
  EXPECT_NE(res.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(c.read_until("\"size\":4")) << c.pending();
}

// A handler that reads its body piece by piece under a 1 MiB cap (at most
// `max_pieces` of them) and answers "pieces total largest", or the error.
api::Response count_pieces(api::Request& req, std::size_t max_pieces) {
  req.set_body_limit(1 << 20);
  std::string piece;
  std::size_t pieces = 0, total = 0, largest = 0;
  while (pieces < max_pieces) {
    if (auto st = req.read_body_piece(piece); !st) return text("error: " + st.error().message());
    if (piece.empty()) break;
    ++pieces;
    total += piece.size();
    largest = std::max(largest, piece.size());
  }
  return text(std::to_string(pieces) + " " + std::to_string(total) + " " + std::to_string(largest));
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string chunked(const std::vector<std::string>& pieces) {
  std::string out = "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& p : pieces) {
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", p.size());
    out += len + p + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(Transport, BodyReadPieceByPiece) {
  Running srv([](api::Request& req, const Context&) { return count_pieces(req, 1000000); });

  // A body arrives in socket-sized pieces, never held whole; the connection
  // serves the next request afterwards.
  Client c(srv.port());
  c.send(post("/a", std::string(900000, 'a')));
  std::string res = c.read_response();
  std::string counts = res.substr(res.find("\r\n\r\n") + 4);
  std::size_t pieces = std::stoul(counts), largest = std::stoul(counts.substr(counts.rfind(' ') + 1));
  EXPECT_GT(pieces, 1u) << counts;
  EXPECT_LE(largest, 65536u) << counts;
  EXPECT_NE(counts.find(" 900000 "), std::string::npos) << counts;
  c.send(post("/b", "xyz"));
  EXPECT_NE(c.read_response().find("\r\n\r\n1 3 3"), std::string::npos);

  Client ch(srv.port());
  ch.send(chunked({"abc", std::string(100000, 'd'), "ef"}));
  EXPECT_NE(ch.read_response().find(" 100005 "), std::string::npos);

  Client cont(srv.port());
  cont.send("POST /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  ASSERT_TRUE(cont.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
  cont.send("abcd");
  EXPECT_TRUE(cont.read_until("1 4 4")) << cont.pending();
}

TEST(Transport, BodyPiecesPastTheCap) {
  Running srv([](api::Request& req, const Context&) { return count_pieces(req, 1000000); });
  // A declared length past the cap is refused before any body byte is read.
  Client declared(srv.port());
  declared.send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_NE(declared.read_response().find("error: 请求体超过大小上限"), std::string::npos);
  EXPECT_TRUE(declared.closed_by_server());
  // A chunked body is cut where it passes the cap.
  Client ch(srv.port());
  ch.send(chunked({std::string(700000, 'a'), std::string(700000, 'b')}));
  EXPECT_NE(ch.read_response().find("error: 请求体超过大小上限"), std::string::npos);
  EXPECT_TRUE(ch.closed_by_server());
}

TEST(Transport, BodyLeftPartlyUnread) {
  Running srv([](api::Request& req, const Context&) { return count_pieces(req, 1); });
  // A small rest is drained and the connection goes on ...
  Client small(srv.port());
  small.send(post("/a", std::string(200000, 'a')));
  EXPECT_NE(small.read_response().find("200 OK"), std::string::npos);
  small.send(post("/b", "xyz"));
  EXPECT_NE(small.read_response().find("\r\n\r\n1 3 3"), std::string::npos);
  // ... a large one is not waited for: the connection closes.
  Client large(srv.port());
  large.send(post("/a", std::string(900000, 'a')));
  EXPECT_NE(large.read_response().find("200 OK"), std::string::npos);
  EXPECT_TRUE(large.closed_by_server());
}

TEST(Transport, SlowHeaderAndIdleConnectionsAreClosed) {
  TransportOptions opts;
  opts.header_timeout = 300ms;
  opts.idle_timeout = 300ms;
  Running srv([](api::Request&, const Context&) { return text("ok"); }, opts);

  Client slow(srv.port());
  slow.send("GET / HTTP/1.1\r\nHost: t\r\n");  // never finished
  EXPECT_TRUE(slow.closed_by_server());

  Client idle(srv.port());
  idle.send(get("/"));
  EXPECT_NE(idle.read_response().find("200 OK"), std::string::npos);
  EXPECT_TRUE(idle.closed_by_server());
}

// What the stall tests' handler saw, shared with it so that a handler still
// running after a failed test never touches a dead test frame.
struct TransferLog {
  std::promise<bool> download_done;  // true: every piece was accepted
  std::atomic<bool> reported{false};
};

// "/upload" reads the body; "/download?mb=N" streams N MiB in 64 KiB pieces;
// "/big" answers 32 MiB in one body.
RequestHandler transfer_handler(std::shared_ptr<TransferLog> log) {
  return [log](api::Request& req, const Context&) {
    if (req.path == "/upload") {
      const auto& body = req.body();
      return text(body ? "got " + std::to_string(body->size()) : "error: " + body.error().message());
    }
    if (req.path == "/big") return text(std::string(32 << 20, 'b'));
    api::Response res;
    res.headers.set("Content-Type", "application/octet-stream");
    const long mb = std::stol(req.query("mb"));
    res.stream = [log, mb](api::StreamWriter& w) {
      const std::string piece(64 << 10, 'd');
      bool all = true;
      for (long i = 0; i < mb * 16 && all; ++i) all = w.write(piece);
      if (!log->reported.exchange(true)) log->download_done.set_value(all);
    };
    return res;
  };
}

TEST(Transport, StalledClientsAreCut) {
  const ProcessCounts before = ProcessCounts::now();
  auto log = std::make_shared<TransferLog>();
  auto done = log->download_done.get_future();
  {
    TransportOptions opts;
    opts.stall_timeout = 300ms;
    opts.body_window = 300ms;
    Running srv(transfer_handler(log), opts);

    // A body announced but never sent in full.
    Client slow_body(srv.port());
    slow_body.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nx");
    std::string res = slow_body.read_response();
    EXPECT_NE(res.find("error: 读取请求体超时: 客户端发送数据过慢或长时间没有发送数据"), std::string::npos) << res;
    EXPECT_TRUE(slow_body.closed_by_server());

    // Permission to send asked for, granted, and no body follows.
    Client no_body(srv.port());
    no_body.send("POST /upload HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    ASSERT_TRUE(no_body.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
    EXPECT_TRUE(no_body.read_until("读取请求体超时")) << no_body.pending();
    EXPECT_TRUE(no_body.closed_by_server());

    // A client that never reads: a stream and a plain answer alike are cut.
    Client deaf_stream(srv.port(), 64 << 10);
    deaf_stream.send(get("/download?mb=256"));
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    Client deaf_plain(srv.port(), 64 << 10);
    deaf_plain.send(get("/big"));
    EXPECT_TRUE(wait_for_connections(srv.server(), 0));
  }
  EXPECT_TRUE(ProcessCounts::settle_to(before));
}

TEST(Transport, SlowButProgressingTransfersComplete) {
  auto log = std::make_shared<TransferLog>();
  auto done = log->download_done.get_future();
  TransportOptions opts;
  opts.stall_timeout = 300ms;
  opts.body_window = 300ms;
  opts.body_min_bytes = 16;
  Running srv(transfer_handler(log), opts);

  // Ten pieces 100 ms apart: over three windows in all, each with its bytes.
  Client upload(srv.port());
  upload.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n");
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    upload.send(std::string(10, 'u'));
  }
  std::string res = upload.read_response();
  EXPECT_NE(res.find("got 100"), std::string::npos) << res;

  // 8 MiB read in small sips: the server waits on the client over and over,
  // never for as long as the stall limit.
  Client download(srv.port(), 64 << 10);
  download.send(get("/download?mb=8"));
  bool ended = false;
  for (int i = 0; i < 5000 && !ended; ++i) {
    std::this_thread::sleep_for(15ms);
    if (!download.fill()) break;
    ended = download.pending().ends_with("\r\n0\r\n\r\n");
  }
  EXPECT_TRUE(ended);
  EXPECT_GT(download.pending().size(), std::size_t{8} << 20);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(Transport, DrippingBodiesAreCutThoughBytesKeepComing) {
  auto log = std::make_shared<TransferLog>();
  TransportOptions opts;
  opts.body_window = 300ms;
  opts.body_min_bytes = 64;
  Running srv(transfer_handler(log), opts);

  // A byte every 20 ms: never a pause as long as the window, but far fewer
  // bytes in each than it asks for.
  Client drip(srv.port());
  drip.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread dripping([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      drip.send("d");
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string res = drip.read_response();
  stop = true;
  dripping.join();
  EXPECT_NE(res.find("error: 读取请求体超时"), std::string::npos) << res;
  EXPECT_TRUE(drip.closed_by_server());
}

TEST(Transport, StreamedPiecesArriveBeforeTheBodyEnds) {
  std::promise<void> first_seen;
  auto seen = first_seen.get_future().share();
  Running srv([seen](api::Request&, const Context&) {
    api::Response res;
    res.headers.set("Content-Type", "text/event-stream");
    res.stream = [seen](api::StreamWriter& w) {
      w.write("first-piece");
      // The second piece waits until the client proves it has the first.
      if (seen.wait_for(5s) != std::future_status::ready) return;
      w.write("second-piece");
    };
    return res;
  });
  Client c(srv.port());
  c.send(get("/events"));
  ASSERT_TRUE(c.read_until("first-piece"));
  EXPECT_NE(c.pending().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(c.pending().find("second-piece"), std::string::npos);
  first_seen.set_value();
  ASSERT_TRUE(c.read_until("second-piece"));
  ASSERT_TRUE(c.read_until("\r\n0\r\n\r\n"));
}

TEST(Transport, AnAbortedStreamEndsWithoutItsLastChunk) {
  Running srv([](api::Request&, const Context&) {
    api::Response res;
    res.stream = [](api::StreamWriter& w) {
      w.write("{\"rows\":[1,2");
      w.abort();
      EXPECT_FALSE(w.write("]}"));
    };
    return res;
  });
  Client c(srv.port());
  c.send(get("/rows"));
  ASSERT_TRUE(c.read_until("[1,2"));
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(c.pending().find("]}"), std::string::npos) << c.pending();
  EXPECT_EQ(c.pending().find("\r\n0\r\n\r\n"), std::string::npos) << c.pending();
}

TEST(Transport, HandlerLearnsTheClientLeft) {
  std::promise<bool> noticed;
  auto result = noticed.get_future();
  Running srv([&noticed](api::Request&, const Context& ctx) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!ctx.done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    noticed.set_value(ctx.done());
    return text("late");
  });
  Client c(srv.port());
  c.send(get("/long"));
  std::this_thread::sleep_for(50ms);
  c.close();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(Transport, ShutdownWaitsForRequestsInProgressAndClosesIdleOnes) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  auto server = std::make_unique<HttpServer>([&entered, released](api::Request&, const Context&) {
    entered.set_value();
    released.wait();
    return text("finished");
  });
  ASSERT_TRUE(server->listen("127.0.0.1:0"));
  std::thread serving([&] { EXPECT_TRUE(server->serve()); });

  Client idle(server->port());
  Client busy(server->port());
  busy.send(get("/slow"));
  entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { return server->shutdown(5s); });
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  std::string res = busy.read_response();
  EXPECT_NE(res.find("finished"), std::string::npos) << res;
  EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
  Status st = stopped.get();
  EXPECT_TRUE(st);
  serving.join();
  // No new connections once stopped.
  Client late(server->port());
  EXPECT_FALSE(late.connected());
}

TEST(Transport, ShutdownGivesUpAfterTheGrace) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  HttpServer server([&entered, released](api::Request&, const Context&) {
    entered.set_value();
    released.wait();
    return text("finished");
  });
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::thread serving([&] { (void)server.serve(); });
  Client busy(server.port());
  busy.send(get("/slow"));
  entered.get_future().wait();
  Status st = server.shutdown(100ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(st.error().message(), "仍有 1 个连接的请求在 100 毫秒内没有结束");
  release.set_value();
  EXPECT_NE(busy.read_response().find("finished"), std::string::npos);  // not interrupted
  serving.join();
  EXPECT_TRUE(server.shutdown(2s));
}

TEST(Transport, IdleConnectionsMakeRoomAtTheCap) {
  const ProcessCounts before = ProcessCounts::now();
  {
    TransportOptions opts;
    opts.max_connections = 2;
    Running srv([](api::Request& req, const Context&) { return text("ok " + req.path); }, opts);

    // Two kept-alive connections, idle after their answers, fill the cap.
    Client a(srv.port()), b(srv.port());
    a.send(get("/a"));
    ASSERT_NE(a.read_response().find("ok /a"), std::string::npos);
    std::this_thread::sleep_for(20ms);  // a has waited longer than b
    b.send(get("/b"));
    ASSERT_NE(b.read_response().find("ok /b"), std::string::npos);

    std::this_thread::sleep_for(20ms);

    // A newcomer takes the slot of the one idle the longest.
    Client c(srv.port());
    c.send(get("/c"));
    std::string res = c.read_response();
    EXPECT_NE(res.find("ok /c"), std::string::npos) << res;
    EXPECT_TRUE(a.closed_by_server());
    std::this_thread::sleep_for(20ms);
    b.send(get("/b2"));
    EXPECT_NE(b.read_response().find("ok /b2"), std::string::npos);

    std::this_thread::sleep_for(20ms);

    // Connections that never sent anything are idle too: two silent ones
    // push out c and then b, and the next client the older silent one.
    Client silent1(srv.port());
    EXPECT_TRUE(c.closed_by_server());
    std::this_thread::sleep_for(20ms);
    Client silent2(srv.port());
    EXPECT_TRUE(b.closed_by_server());
    Client d(srv.port());
    d.send(get("/d"));
    EXPECT_NE(d.read_response().find("ok /d"), std::string::npos);
    EXPECT_TRUE(silent1.closed_by_server());
    EXPECT_LE(srv.server().open_connections(), 2u);
  }
  EXPECT_TRUE(ProcessCounts::settle_to(before));
}

TEST(Transport, BusySlotsRefuseWith503) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  TransportOptions opts;
  opts.max_connections = 2;
  Running srv(
      [released](api::Request& req, const Context&) {
        if (req.path == "/hold") released.wait();
        return text("ok " + req.path);
      },
      opts);
  Client a(srv.port()), b(srv.port());
  a.send(get("/hold"));
  b.send(get("/hold"));
  for (int i = 0; i < 500 && srv.server().open_connections() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // both requests are in their handler

  Client c(srv.port());
  std::string res = c.read_response();
  EXPECT_NE(res.find("HTTP/1.1 503"), std::string::npos) << res;
  EXPECT_NE(res.find("服务繁忙，请稍后重试"), std::string::npos) << res;
  EXPECT_TRUE(c.closed_by_server());

  // Slots that finish their work are usable again.
  release->set_value();
  EXPECT_NE(a.read_response().find("ok /hold"), std::string::npos);
  EXPECT_NE(b.read_response().find("ok /hold"), std::string::npos);
  // A slot is free again once its thread waits for the next request, a
  // moment after its answer went out: until then a newcomer is still refused.
  std::string res_d;
  for (int i = 0; i < 250; ++i) {
    Client d(srv.port());
    d.send(get("/d"));
    res_d = d.read_response();
    if (res_d.find("HTTP/1.1 503") == std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(res_d.find("ok /d"), std::string::npos) << res_d;
}

// Waits (up to 10 s) until the server counts `n` request heads waiting for
// more of themselves from their clients.
bool wait_for_waiting_heads(HttpServer& server, std::size_t n) {
  for (int i = 0; i < 1000 && server.waiting_heads() != n; ++i) std::this_thread::sleep_for(10ms);
  return server.waiting_heads() == n;
}

const std::string kPartialHead = "GET /partial HTTP/1.1\r\nHost: t\r\n";

TEST(Transport, HeadsStillArrivingMakeRoomAtTheCap) {
  TransportOptions opts;
  opts.max_connections = 3;
  Running srv([](api::Request& req, const Context&) { return text("ok " + req.path); }, opts);

  // Three clients that send part of a head and wait fill every slot.
  std::vector<std::unique_ptr<Client>> slow;
  for (std::size_t i = 1; i <= 3; ++i) {
    slow.push_back(std::make_unique<Client>(srv.port()));
    slow.back()->send(kPartialHead);
    ASSERT_TRUE(wait_for_waiting_heads(srv.server(), i));
  }
  // A newcomer pushes out the one that began first.
  Client fresh(srv.port());
  fresh.send(get("/fresh"));
  EXPECT_NE(fresh.read_response().find("ok /fresh"), std::string::npos);
  EXPECT_TRUE(slow[0]->closed_by_server());
  // The others were left alone: their heads, once complete, are served.
  slow[1]->send("\r\n");
  EXPECT_NE(slow[1]->read_response().find("ok /partial"), std::string::npos);
}

TEST(Transport, OneAddressCannotTakeEverySlot) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto holding = std::make_shared<std::atomic<int>>(0);
  TransportOptions opts;
  opts.max_connections = 8;
  opts.max_client_connections = 3;
  Running srv(
      [released, holding](api::Request& req, const Context&) {
        if (req.path == "/hold") {
          ++*holding;
          released.wait();
        }
        return text("ok " + req.path + " from " + req.peer);
      },
      opts);

  // 127.0.0.2 at its limit: its own oldest waiting connection makes room ...
  std::vector<std::unique_ptr<Client>> slow;
  for (std::size_t i = 1; i <= 3; ++i) {
    slow.push_back(std::make_unique<Client>(srv.port(), 0, "127.0.0.2"));
    slow.back()->send(kPartialHead);
    ASSERT_TRUE(wait_for_waiting_heads(srv.server(), i));
  }
  Client fourth(srv.port(), 0, "127.0.0.2");
  fourth.send(get("/fourth"));
  EXPECT_NE(fourth.read_response().find("ok /fourth from 127.0.0.2"), std::string::npos);
  EXPECT_TRUE(slow[0]->closed_by_server());
  // ... while another address takes a free slot and pushes out no one.
  Client other(srv.port(), 0, "127.0.0.1");
  other.send(get("/other"));
  EXPECT_NE(other.read_response().find("ok /other from 127.0.0.1"), std::string::npos);
  slow[1]->send("\r\n");
  EXPECT_NE(slow[1]->read_response().find("ok /partial"), std::string::npos);
  slow.clear();
  fourth.close();
  other.close();
  ASSERT_TRUE(wait_for_connections(srv.server(), 0));

  // With every connection of the address busy in a handler, the next one
  // from it is refused; other addresses are still served.
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Client>(srv.port(), 0, "127.0.0.2"));
    busy.back()->send(get("/hold"));
  }
  for (int i = 0; i < 1000 && holding->load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding->load(), 3);
  Client refused(srv.port(), 0, "127.0.0.2");
  std::string res = refused.read_response();
  EXPECT_NE(res.find("HTTP/1.1 503"), std::string::npos) << res;
  EXPECT_NE(res.find("服务繁忙，请稍后重试"), std::string::npos) << res;
  Client elsewhere(srv.port(), 0, "127.0.0.1");
  elsewhere.send(get("/elsewhere"));
  EXPECT_NE(elsewhere.read_response().find("ok /elsewhere"), std::string::npos);
  release->set_value();
  for (auto& c : busy) EXPECT_NE(c->read_response().find("ok /hold"), std::string::npos);
}

TEST(Transport, UnfinishedRequestsPerAddressAreBounded) {
  auto bodies = std::make_shared<std::atomic<int>>(0);
  TransportOptions opts;
  opts.max_client_pending = 2;
  opts.head_grace = 0ms;
  Running srv(
      [bodies](api::Request& req, const Context&) {
        if (req.path == "/upload") {
          ++*bodies;
          const auto& body = req.body();
          return text(body ? "got " + std::to_string(body->size()) : "error: " + body.error().message());
        }
        return text("ok " + req.path);
      },
      opts);

  // A third head arriving at once from the address pushes out its oldest.
  std::vector<std::unique_ptr<Client>> heads;
  for (std::size_t i = 1; i <= 2; ++i) {
    heads.push_back(std::make_unique<Client>(srv.port(), 0, "127.0.0.3"));
    heads.back()->send(kPartialHead);
    ASSERT_TRUE(wait_for_waiting_heads(srv.server(), i));
  }
  heads.push_back(std::make_unique<Client>(srv.port(), 0, "127.0.0.3"));
  heads.back()->send(kPartialHead);
  EXPECT_TRUE(heads[0]->closed_by_server());
  for (std::size_t i = 1; i <= 2; ++i) {
    heads[i]->send("\r\n");
    EXPECT_NE(heads[i]->read_response().find("ok /partial"), std::string::npos) << i;
  }

  // Bodies still arriving count too, and are not pushed out: a request past
  // the limit is refused while they last.
  std::vector<std::unique_ptr<Client>> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(std::make_unique<Client>(srv.port(), 0, "127.0.0.3"));
    uploads.back()->send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  }
  for (int i = 0; i < 1000 && bodies->load() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bodies->load(), 2);
  Client refused(srv.port(), 0, "127.0.0.3");
  refused.send(get("/refused"));
  std::string res = refused.read_response();
  EXPECT_NE(res.find("HTTP/1.1 503"), std::string::npos) << res;
  EXPECT_NE(res.find("服务繁忙，请稍后重试"), std::string::npos) << res;
  Client elsewhere(srv.port(), 0, "127.0.0.1");
  elsewhere.send(get("/elsewhere"));
  EXPECT_NE(elsewhere.read_response().find("ok /elsewhere"), std::string::npos);
  // Once a body is in, the address has room again.
  uploads[0]->send("defghij");
  EXPECT_NE(uploads[0]->read_response().find("got 10"), std::string::npos);
  Client later(srv.port(), 0, "127.0.0.3");
  later.send(get("/later"));
  EXPECT_NE(later.read_response().find("ok /later"), std::string::npos);
}

TEST(Transport, YoungHeadsAreNotPushedOutByTheAddressLimit) {
  TransportOptions opts;
  opts.max_client_pending = 1;
  opts.head_grace = std::chrono::hours(1);
  Running srv([](api::Request& req, const Context&) { return text("ok " + req.path); }, opts);
  Client first(srv.port(), 0, "127.0.0.4");
  first.send(kPartialHead);
  ASSERT_TRUE(wait_for_waiting_heads(srv.server(), 1));
  // Over the limit, but the head in progress is too young to be a slow
  // client's: both go on.
  Client second(srv.port(), 0, "127.0.0.4");
  second.send(kPartialHead);
  ASSERT_TRUE(wait_for_waiting_heads(srv.server(), 2));
  for (Client* c : {&first, &second}) {
    c->send("\r\n");
    EXPECT_NE(c->read_response().find("ok /partial"), std::string::npos);
  }
}

// run(): the start record, a taken port, and a clean stop.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    logger_ = std::make_shared<log::Logger>(log::Level::Info, log::Format::Text, out_);
    auto a = auth::Authenticator::create("", "", 24h);
    ASSERT_TRUE(a);
    auth_ = std::shared_ptr<auth::Authenticator>(std::move(*a));
  }
  void TearDown() override { std::fclose(out_); }
  std::string logged() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }
  Options options(const std::string& listen) {
    auto cfg = std::make_shared<config::Config>();
    cfg->server.listen = listen;
    return Options{cfg, logger_, auth_, nullptr, nullptr};
  }

  std::FILE* out_ = nullptr;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<auth::Authenticator> auth_;
};

TEST_F(RunTest, TakenPortFailsAfterTheStartRecord) {
  HttpServer holder([](api::Request&, const Context&) { return api::Response{}; });
  ASSERT_TRUE(holder.listen("127.0.0.1:0"));
  std::string listen = "127.0.0.1:" + std::to_string(holder.port());
  Status st = run(Context::background(), options(listen));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 服务启动失败: listen tcp " + listen + ": bind: address already in use");
  EXPECT_NE(logged().find("HTTP 服务已启动"), std::string::npos);
}

TEST_F(RunTest, CancellationStopsCleanly) {
  Context ctx = Context::background().with_cancel();
  auto done = std::async(std::launch::async, [&] { return run(ctx, options("127.0.0.1:0")); });
  for (int i = 0; i < 500 && logged().find("HTTP 服务已启动") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  ctx.cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_NE(logged().find("收到退出信号，正在关闭服务"), std::string::npos);
}

}  // namespace
}  // namespace lumio::server
