// Beast lives in this file only (and in socket_stream.hpp, which only this
// file includes): every translation unit that includes it costs seconds of
// compile time.
#include "server/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api/response.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "server/socket_stream.hpp"

namespace lumio::server {

namespace http = boost::beast::http;

namespace {
struct Conn;
}  // namespace

struct HttpServer::State {
  RequestHandler handler;
  TransportOptions opts;
  int listen_fd = -1;
  int stop_fd = -1;  // eventfd: readable once shutdown began, never drained
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  // The connections holding a slot; one that was closed to make room leaves
  // at once, before its thread has ended. Guarded by mu.
  std::vector<std::shared_ptr<Conn>> conns;

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

namespace {

// Where a connection stands, as the slot accounting sees it.
enum class Phase {
  Idle,  // waiting for the first byte of a request (new, or kept alive)
  Head,  // a request head is arriving
  Body,  // the head is in; the body may still be arriving
  Busy,  // the request is in; its handler runs or its answer is written
};

// One open connection as the accepting thread sees it.
struct Conn {
  std::shared_ptr<Socket> sock;
  std::string peer;  // the client address, without port
  // Guarded by State::mu.
  Phase phase = Phase::Idle;
  Clock::time_point since;  // when the phase began
  bool evicted = false;     // closed to make room; its slot is already free
  // Set by the connection's own reads: waiting for the client's next bytes.
  std::atomic<bool> awaiting_client{false};

  Conn(std::shared_ptr<Socket> s, std::string p) : sock(std::move(s)), peer(std::move(p)) {}
  // Not past a complete request head: may be closed to make room.
  bool waiting_for_head() const { return phase == Phase::Idle || phase == Phase::Head; }
  bool unfinished() const { return phase == Phase::Head || phase == Phase::Body; }
};

// Moves the connection to a phase; false when it was closed to make room
// (its thread ends without serving anything more).
bool set_phase(HttpServer::State& st, Conn& conn, Phase phase) {
  std::lock_guard lock(st.mu);
  if (conn.evicted) return false;
  if (conn.phase != phase) conn.since = Clock::now();
  conn.phase = phase;
  return true;
}

// Takes the connection out of the slots and wakes its thread, which closes
// it. Called with st.mu held.
void evict(HttpServer::State& st, const std::shared_ptr<Conn>& victim) {
  victim->evicted = true;
  std::erase(st.conns, victim);
  victim->sock->interrupt();
}

// The connection that has waited longest without a complete request head,
// among those of `peer` (all when null), other than `except`; null when there
// is none. Only a connection that is waiting on its client counts: an idle
// one with no byte of a next request, a head whose thread waits for more of
// it. One whose bytes have arrived but are not read yet (its thread has not
// run, on a busy machine) is making progress, and closing it would drop a
// request that came whole; a real head comes in one packet, so it never
// waits on its client at all. Called with st.mu held.
std::shared_ptr<Conn> oldest_waiting(HttpServer::State& st, const std::string* peer, bool head_only,
                                     const Conn* except = nullptr) {
  std::vector<std::shared_ptr<Conn>> candidates;
  for (const auto& c : st.conns) {
    if (c.get() == except || (peer && c->peer != *peer)) continue;
    if (head_only ? c->phase == Phase::Head : c->waiting_for_head()) candidates.push_back(c);
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a->since < b->since; });
  for (const auto& c : candidates) {
    if (c->phase == Phase::Head && !c->awaiting_client.load()) continue;
    if (!c->sock->has_pending_bytes()) return c;
  }
  return nullptr;
}

// A request begins on the connection. Past the address's limit of
// unfinished requests, the address's oldest head that waits on its client
// and has been arriving for at least the grace makes room. When no head is
// such (young heads, or heads whose bytes came whole: a busy machine's, not
// a slow client's), the request goes in over the limit. False when the
// connection was evicted meanwhile or, with only bodies in progress, no room
// can be made (the caller refuses the request).
bool begin_request(HttpServer::State& st, Conn& conn, bool& refused) {
  std::lock_guard lock(st.mu);
  refused = false;
  if (conn.evicted) return false;
  if (const std::size_t limit = st.opts.max_client_pending; limit > 0) {
    std::size_t pending = 0;
    for (const auto& c : st.conns)
      if (c.get() != &conn && c->peer == conn.peer && c->unfinished()) ++pending;
    if (pending >= limit) {
      const bool heads = std::any_of(st.conns.begin(), st.conns.end(), [&](const auto& c) {
        return c.get() != &conn && c->peer == conn.peer && c->phase == Phase::Head;
      });
      if (!heads) {
        refused = true;
        return false;
      }
      auto victim = oldest_waiting(st, &conn.peer, true, &conn);
      if (victim && Clock::now() - victim->since >= st.opts.head_grace) evict(st, victim);
    }
  }
  conn.phase = Phase::Head;
  conn.since = Clock::now();
  return true;
}

using Parser = http::request_parser<http::string_body>;

constexpr std::int64_t kDrainLimit = 256 * 1024;  // bytes of an unread body worth reading to keep the connection
// Room for one read of a body. Beast reads at most the buffer's free room (512
// bytes at the least, 64 KiB at the most); the buffer holding only a request
// head would make a large upload cost one recv() per 512 bytes.
constexpr std::size_t kBodyReadRoom = 64 * 1024;

class SocketBody final : public api::BodySource {
 public:
  // `arrived` runs once the whole body is in (the request is then no longer
  // unfinished).
  SocketBody(PollStream& stream, beast::flat_buffer& buf, Parser& parser, bool expect_continue,
             const TransportOptions& opts, std::function<void()> arrived)
      : stream_(stream),
        buf_(buf),
        parser_(parser),
        expect_continue_(expect_continue),
        opts_(opts),
        arrived_(std::move(arrived)) {}

  Result<std::string> read_all(std::int64_t limit) override {
    if (auto st = begin(limit); !st) return fail(st.error());
    beast::error_code ec;
    stream_.set_read_deadline(deadline_);
    http::read(stream_, buf_, parser_, ec);
    if (ec) return fail(read_error(ec));
    ended();
    return parser_.release().body();
  }

  // Each piece is what one read from the socket brought, swapped out of the
  // parser's body so that nothing is copied or kept.
  Status read_some(std::string& piece, std::int64_t limit) override {
    if (!begun_) {
      if (auto st = begin(limit); !st) return st;
      begun_ = true;
    }
    std::string& body = parser_.get().body();
    parser_.eager(true);
    stream_.set_read_deadline(deadline_);
    while (!parser_.is_done()) {
      body.clear();
      beast::error_code ec;
      http::read_some(stream_, buf_, parser_, ec);
      if (ec) return fail(read_error(ec));
      if (!body.empty()) {
        piece.swap(body);
        return {};
      }
    }
    ended();
    piece.clear();
    return {};
  }

  bool broken() const { return broken_; }
  bool continue_pending() const { return expect_continue_; }
  // Handlers read without a total time limit (only the stream's stall limit);
  // the transport's own drain has a deadline.
  void set_deadline(std::optional<Clock::time_point> d) { deadline_ = d; }

 private:
  // Before the first byte of the body: refuses a declared length over the
  // cap, answers a waiting "Expect: 100-continue", and caps a chunked body.
  Status begin(std::int64_t limit) {
    auto length = parser_.content_length();
    if (limit > 0 && length && *length > static_cast<std::uint64_t>(limit)) {
      broken_ = true;
      return fail(ErrorKind::BodyTooLarge, std::string(api::kBodyTooLarge));
    }
    if (expect_continue_) {
      // The client waits for this before it sends the body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      net::write(stream_, net::buffer(kContinue.data(), kContinue.size()), ec);
      expect_continue_ = false;
      if (ec) {
        broken_ = true;
        return fail(ErrorKind::Io, ec.message());
      }
    }
    parser_.body_limit(limit > 0 ? static_cast<std::uint64_t>(limit) : std::numeric_limits<std::uint64_t>::max());
    buf_.reserve(kBodyReadRoom);
    stream_.set_read_rate(opts_.body_window, opts_.body_min_bytes);
    return {};
  }

  void ended() {
    // The read room is not kept for the connection's idle time.
    buf_.shrink_to_fit();
    if (arrived_) std::exchange(arrived_, nullptr)();
  }

  Error read_error(const beast::error_code& ec) {
    broken_ = true;
    if (ec == http::error::body_limit) return Error(ErrorKind::BodyTooLarge, std::string(api::kBodyTooLarge));
    if (ec == beast::error::timeout) return Error(ErrorKind::Io, "读取请求体超时: 客户端发送数据过慢或长时间没有发送数据");
    if (ec == net::error::eof || ec == http::error::partial_message || ec == http::error::end_of_stream)
      return Error(ErrorKind::Io, "客户端在请求体结束前断开了连接");
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
      return Error(ErrorKind::Io, "请求体的分块编码无效");
    return Error(ErrorKind::Io, "读取请求体失败: " + ec.message());
  }

  PollStream& stream_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  bool expect_continue_;
  const TransportOptions& opts_;
  std::function<void()> arrived_;
  bool begun_ = false;
  bool broken_ = false;
  std::optional<Clock::time_point> deadline_;
};

class ChunkWriter final : public api::StreamWriter {
 public:
  explicit ChunkWriter(PollStream& stream) : stream_(stream) {}
  bool write(std::string_view piece) override {
    if (failed_) return false;
    if (piece.empty()) return true;  // an empty chunk would end the body
    beast::error_code ec;
    net::write(stream_, http::make_chunk(net::buffer(piece.data(), piece.size())), ec);
    if (ec) failed_ = true;
    return !failed_;
  }
  void abort() override { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  PollStream& stream_;
  bool failed_ = false;
};

// The Date header, formatted once per second and connection thread rather
// than for every response.
const std::string& http_date() {
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != formatted_at) {
    text = fmtx::http_date(t);
    formatted_at = t;
  }
  return text;
}

std::string peer_ip(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
    else ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

template <class Message>
void copy_headers(const api::Response& from, Message& to) {
  for (const auto& [k, v] : from.headers.fields()) to.insert(k, v);
  if (!from.headers.has("Date")) to.set(http::field::date, http_date());
}

// An answer from the transport itself, for what never reaches the handler (a
// malformed or refused head, a full house): the JSON envelope of every API
// answer, and the connection closes after it.
void write_refusal(PollStream& stream, int status, int code, std::string_view message) {
  api::Response res = api::envelope(status, code, message);
  http::response<http::string_body> msg{static_cast<http::status>(status), 11};
  copy_headers(res, msg);
  if (status == 503) msg.set(http::field::retry_after, "1");
  msg.keep_alive(false);
  msg.body() = std::move(res.body);
  msg.prepare_payload();
  beast::error_code ec;
  http::write(stream, msg, ec);
}

// Why a head that Beast read is still refused, if it is: a body framing
// other than exactly one "Transfer-Encoding: chunked" without a
// Content-Length. Beast reads "xchunked" or "gzip" as no framing at all and
// falls back to a Content-Length beside it, while a proxy in front may have
// taken the same request the other way: two views of where a request ends
// are how requests are smuggled past a proxy.
std::optional<std::string_view> framing_fault(const Parser::value_type& head) {
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& f : head) {
    if (f.name() != http::field::transfer_encoding) continue;
    ++codings;
    chunked = text::iequals_ascii(text::trim_space(std::string(f.value())), "chunked");
  }
  if (codings == 0) return std::nullopt;
  if (head.count(http::field::content_length) > 0) return "请求不能同时带有 Transfer-Encoding 和 Content-Length";
  if (codings > 1 || !chunked) return "不支持的 Transfer-Encoding，只接受 chunked";
  if (head.version() < 11) return "HTTP/1.0 请求不能使用 Transfer-Encoding";
  return std::nullopt;
}

// The refusal of a head Beast could not read; nothing when the client merely
// went away or ran out of time (no one is listening for an answer then).
void refuse_head(PollStream& stream, const beast::error_code& ec) {
  if (ec == http::error::header_limit) {
    write_refusal(stream, 431, api::kCodeHeaderTooLarge, "请求头过大，超过 8 KB 的上限");
    return;
  }
  if (ec == net::error::eof || ec == beast::error::timeout || ec == http::error::end_of_stream ||
      ec == http::error::partial_message || ec.category() == beast::system_category())
    return;
  std::string_view message = "HTTP 请求格式无效";
  if (ec == http::error::bad_transfer_encoding) message = "请求的 Transfer-Encoding 无效或与 Content-Length 冲突";
  else if (ec == http::error::bad_content_length) message = "请求的 Content-Length 无效或与 Transfer-Encoding 冲突";
  write_refusal(stream, 400, api::kCodeBadRequest, message);
}

// Writes the response; false when the connection cannot be reused.
bool write_response(PollStream& stream, const api::Request& req, api::Response& res, unsigned version,
                    bool keep_alive) {
  beast::error_code ec;
  bool head = req.method == "HEAD";
  bool bodiless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);

  if (res.stream && !head && !bodiless) {
    http::response<http::empty_body> msg{static_cast<http::status>(res.status), version};
    copy_headers(res, msg);
    msg.keep_alive(keep_alive);
    msg.chunked(true);
    http::response_serializer<http::empty_body> sr{msg};
    http::write_header(stream, sr, ec);
    if (ec) return false;
    ChunkWriter writer(stream);
    try {
      res.stream(writer);
    } catch (...) {
      // The status line is out; cutting the connection without the last
      // chunk is the only way left to tell the client the body is broken.
      return false;
    }
    if (writer.failed()) return false;
    net::write(stream, http::make_chunk_last(), ec);
    return !ec && keep_alive;
  }

  if (head || bodiless) {
    http::response<http::empty_body> msg{static_cast<http::status>(res.status), version};
    copy_headers(res, msg);
    msg.keep_alive(keep_alive);
    if (head && !bodiless && !res.stream && !msg.has_content_length())
      msg.set(http::field::content_length, std::to_string(res.body.size()));
    http::response_serializer<http::empty_body> sr{msg};
    http::write_header(stream, sr, ec);
    return !ec && keep_alive;
  }

  http::response<http::string_body> msg{static_cast<http::status>(res.status), version};
  copy_headers(res, msg);
  msg.keep_alive(keep_alive);
  msg.body() = std::move(res.body);
  msg.prepare_payload();
  http::write(stream, msg, ec);
  return !ec && keep_alive;
}

// Waits for the first byte of the next request. False when the connection
// should close instead (idle too long, the client left, shutdown began).
bool wait_for_request(int fd, int stop_fd, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(p, 2, poll_timeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (p[1].revents) return false;
    return (p[0].revents & POLLIN) != 0;
  }
}

void serve_connection(const std::shared_ptr<HttpServer::State>& st, Conn& conn) {
  const std::shared_ptr<Socket>& sock = conn.sock;
  const int fd = sock->fd;
  PollStream stream(fd, st->opts.stall_timeout, &conn.awaiting_client);
  beast::flat_buffer buf;
  bool first = true;

  while (true) {
    // A new connection gets the header time from its start; a kept-alive one
    // may idle first, and its header time starts with the next request.
    auto start = Clock::now();
    if (buf.size() == 0) {
      if (!set_phase(*st, conn, Phase::Idle)) return;
      if (!wait_for_request(fd, st->stop_fd, first ? st->opts.header_timeout : st->opts.idle_timeout)) return;
    }
    if (st->stopping.load()) return;
    bool refused = false;
    if (!begin_request(*st, conn, refused)) {
      if (refused) write_refusal(stream, 503, api::kCodeInternal, "服务繁忙，请稍后重试");
      return;
    }
    Clock::time_point header_deadline = (first ? start : Clock::now()) + st->opts.header_timeout;
    first = false;

    Parser parser;
    // The real cap is applied when the body is read; see SocketBody.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.set_read_rate(std::chrono::milliseconds(0), 0);
    stream.set_read_deadline(header_deadline);
    beast::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec) {
      // An evicted connection was cut on purpose: no answer.
      if (set_phase(*st, conn, Phase::Busy)) refuse_head(stream, ec);
      return;
    }

    auto& head = parser.get();
    bool has_body = !parser.is_done();
    if (!set_phase(*st, conn, has_body ? Phase::Body : Phase::Busy)) return;
    if (auto fault = framing_fault(head)) {
      write_refusal(stream, 400, api::kCodeBadRequest, *fault);
      return;
    }
    api::Request req;
    req.method = std::string(head.method_string());
    if (!req.set_target(std::string(head.target()))) {
      write_refusal(stream, 400, api::kCodeBadRequest, "请求路径含有无效的百分号转义");
      return;
    }
    for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.peer = conn.peer;
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    bool expect_continue = version >= 11 && text::iequals_ascii(text::trim_space(std::string(head[http::field::expect])), "100-continue");
    auto body = std::make_unique<SocketBody>(stream, buf, parser, expect_continue && has_body, st->opts,
                                             [&st, &conn] { (void)set_phase(*st, conn, Phase::Busy); });
    SocketBody* body_ptr = body.get();
    req.set_body_source(std::move(body), has_body);

    Context ctx = Context::background().with_probe([sock] { return sock->gone(); });
    api::Response res;
    try {
      res = st->handler(req, ctx);
    } catch (...) {
      // The router catches its own failures; this is the last line of defence.
      res = api::envelope(500, api::kCodeInternal, "服务内部错误");
      keep_alive = false;
    }
    // Whatever of the body is left is the transport's to drain or refuse now.
    (void)set_phase(*st, conn, Phase::Busy);
    if (res.abort) return;

    bool unread = has_body && !req.body_read();
    // A client still waiting for permission to send never will: close.
    if (unread && body_ptr->continue_pending()) keep_alive = false;
    if (body_ptr->broken() || st->stopping.load()) keep_alive = false;

    if (!write_response(stream, req, res, version, keep_alive)) {
      // A client that stopped taking the answer gets no orderly close.
      if (stream.write_stalled()) sock->reset();
      else ::shutdown(fd, SHUT_WR);
      return;
    }
    if (unread) {
      // A small unread body is skipped so the connection can serve the next
      // request; a big or stalled one is not worth waiting for.
      body_ptr->set_deadline(Clock::now() + st->opts.header_timeout);
      req.set_body_limit(kDrainLimit);
      if (!req.body()) {
        ::shutdown(fd, SHUT_WR);
        return;
      }
    }
  }
}

// Closing with unread bytes in the receive buffer makes the kernel send a
// reset, which can destroy an answer the client has not read yet (a refused
// oversized body, say). So: stop writing, swallow what still arrives for a
// moment, then close.
void linger_close(Socket& sock) {
  int fd = sock.fd;  // only the connection's own thread closes it
  if (fd >= 0) {
    ::shutdown(fd, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, poll_timeout(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
  }
  sock.close();
}

// Gives the slot back (unless eviction already did) and closes the socket.
void end_connection(const std::shared_ptr<HttpServer::State>& st, const std::shared_ptr<Conn>& conn) {
  bool evicted;
  {
    std::lock_guard lock(st->mu);
    evicted = conn->evicted;
  }
  // An evicted connection had no complete request: no answer to protect.
  if (evicted) conn->sock->close();
  else linger_close(*conn->sock);
  std::lock_guard lock(st->mu);
  std::erase(st->conns, conn);
  st->cv.notify_all();
}

// Answers at once from the accepting thread, without waiting on the client.
void refuse_busy(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Retry-After: 1\r\n"
      "Connection: close\r\n"
      "Content-Length: 57\r\n"
      "\r\n"
      "{\"code\":50000,\"message\":\"服务繁忙，请稍后重试\"}";
  static_assert(kBusy.size() - kBusy.find("\r\n\r\n") - 4 == 57);
  (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // Closing with the client's request unread would send a reset, which may
  // destroy the answer before the client reads it: take what has arrived.
  char sink[16384];
  for (int i = 0; i < 4 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

Error listen_error(const std::string& address, const std::string& detail) {
  return Error(ErrorKind::Io, "listen tcp " + address + ": " + detail);
}

}  // namespace

HttpServer::HttpServer(RequestHandler handler, TransportOptions opts) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->opts = opts;
  state_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
  state_->stopping.store(true);
  std::uint64_t one = 1;
  (void)!::write(state_->stop_fd, &one, sizeof one);
}

Status HttpServer::listen(const std::string& address) {
  std::string host, port;
  if (address.starts_with('[')) {
    std::size_t close = address.find(']');
    if (close == std::string::npos) return fail(listen_error(address, "address " + address + ": missing ']' in address"));
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return fail(listen_error(address, "address " + address + ": missing port in address"));
    port = address.substr(close + 2);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
      return fail(listen_error(address, "address " + address + ": missing port in address"));
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos)
      return fail(listen_error(address, "address " + address + ": too many colons in address"));
    port = address.substr(colon + 1);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // No host: every interface, IPv6 and IPv4 alike when the system has IPv6.
  const char* node = host.empty() ? nullptr : host.c_str();
  if (host.empty()) hints.ai_family = AF_INET6;
  int rc = ::getaddrinfo(node, port.c_str(), &hints, &found);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(node, port.c_str(), &hints, &found);
  }
  if (rc != 0) return fail(listen_error(address, "lookup " + (host.empty() ? port : host) + ": " + ::gai_strerror(rc)));

  Error last(ErrorKind::Io, "no address");
  int fd = -1;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = listen_error(address, "socket: " + os_error(errno).message());
      continue;
    }
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = listen_error(address, "bind: " + os_error(errno).message());
      ::close(fd);
      fd = -1;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = listen_error(address, "listen: " + os_error(errno).message());
      ::close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return fail(last);

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  state_->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  state_->listen_fd = fd;
  return {};
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

std::size_t HttpServer::waiting_heads() const {
  std::lock_guard lock(state_->mu);
  return static_cast<std::size_t>(std::count_if(state_->conns.begin(), state_->conns.end(), [](const auto& c) {
    return c->phase == Phase::Head && c->awaiting_client.load();
  }));
}

Status HttpServer::serve() {
  auto st = state_;
  if (st->listen_fd < 0) return fail(ErrorKind::Io, "serve: not listening");
  while (!st->stopping.load()) {
    pollfd p[2] = {{st->listen_fd, POLLIN, 0}, {st->stop_fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "accept"));
    }
    if (p[1].revents || st->stopping.load()) break;
    int fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Transient failures (a client that reset, no descriptors for a
      // moment) must not end the service.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return fail(os_error(errno, "accept"));
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string peer = peer_ip(fd);
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(st->mu);
      // Connections without a complete request head make room before anyone
      // is refused: they hold a thread while doing nothing (or while a slow
      // client dribbles a head). Past the address's own limit only its own
      // connections make room, so one address cannot push out everyone.
      const std::size_t per_client = st->opts.max_client_connections;
      bool room = true;
      std::shared_ptr<Conn> victim;
      if (per_client > 0 && std::count_if(st->conns.begin(), st->conns.end(), [&](const auto& c) {
                              return c->peer == peer;
                            }) >= static_cast<std::ptrdiff_t>(per_client)) {
        victim = oldest_waiting(*st, &peer, false);
        room = victim != nullptr;
      } else if (st->conns.size() >= st->opts.max_connections) {
        victim = oldest_waiting(*st, nullptr, false);
        room = victim != nullptr;
      }
      if (room) {
        if (victim) evict(*st, victim);
        conn = std::make_shared<Conn>(std::make_shared<Socket>(fd), std::move(peer));
        conn->since = Clock::now();
        st->conns.push_back(conn);
      }
    }
    if (!conn) {
      refuse_busy(fd);
      continue;
    }
    try {
      std::thread([st, conn] {
        serve_connection(st, *conn);
        end_connection(st, conn);
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(st->mu);
      conn->sock->close();
      std::erase(st->conns, conn);
      st->cv.notify_all();
    }
  }
  ::close(st->listen_fd);
  st->listen_fd = -1;
  return {};
}

Status HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto st = state_;
  st->stopping.store(true);
  std::uint64_t one = 1;
  (void)!::write(st->stop_fd, &one, sizeof one);
  std::unique_lock lock(st->mu);
  // Idle connections see the stop signal; heads still arriving are cut too,
  // rather than waited for until their header time runs out.
  std::vector<std::shared_ptr<Conn>> heads;
  for (const auto& c : st->conns)
    if (c->phase == Phase::Head) heads.push_back(c);
  for (const auto& c : heads) evict(*st, c);
  if (!st->cv.wait_for(lock, grace, [&] { return st->conns.empty(); })) {
    const auto ms = grace.count();
    const std::string waited = ms % 1000 == 0 ? std::to_string(ms / 1000) + " 秒" : std::to_string(ms) + " 毫秒";
    return fail(ErrorKind::DeadlineExceeded,
                "仍有 " + std::to_string(st->conns.size()) + " 个连接的请求在 " + waited + "内没有结束");
  }
  return {};
}

}  // namespace lumio::server
