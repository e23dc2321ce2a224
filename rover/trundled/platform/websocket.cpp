#include "rover/trundled/platform/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "rover/trundled/base/text.h"
#include "rover/trundled/base/url.h"

namespace trundled {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

// An error code as a short lower-case reason ("connection refused").
std::string describe(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return errno_text(ec.value());
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Where a dial goes, taken apart from the URL.
struct DialTarget {
  std::string hostname;     // for resolving, SNI and certificate checks
  std::string port;         // service to connect to
  std::string host_header;  // Host of the opening request
  std::string target;       // path and query of the opening request
  bool tls = false;
};

std::string request_target(const Url& url) {
  std::string target = url.raw_path.empty() ? "/" : url.raw_path;
  if (url.has_query) target += "?" + url.raw_query;
  return target;
}

// The stream operations the connection needs, independent of TLS. Every
// method runs on the connection's I/O thread.
class Transport {
 public:
  using Done = std::function<void(error_code)>;
  using ControlFrame = std::function<void(websocket::frame_type, std::string_view)>;

  virtual ~Transport() = default;
  // TCP connect, TLS (when used) and the opening handshake.
  virtual void async_open(const tcp::resolver::results_type& endpoints, const DialTarget& target,
                          std::function<void(error_code, std::string)> done) = 0;
  virtual void async_read(beast::flat_buffer& buffer, Done done) = 0;
  virtual void async_write(net::const_buffer data, Done done) = 0;
  virtual void async_ping(const std::string& payload, Done done) = 0;
  virtual void async_close(uint16_t code, const std::string& reason, Done done) = 0;
  virtual bool is_open() const = 0;
  virtual websocket::close_reason peer_close() const = 0;
  virtual void close_socket() = 0;
};

template <class Stream>
class StreamTransport final : public Transport {
 public:
  template <class... Args>
  StreamTransport(size_t read_limit, ControlFrame on_control, Args&&... args)
      : ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(read_limit);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, "trundled"); }));
    ws_.control_callback(
        [cb = std::move(on_control)](websocket::frame_type kind, beast::string_view payload) {
          cb(kind, std::string_view(payload.data(), payload.size()));
        });
  }

  void async_open(const tcp::resolver::results_type& endpoints, const DialTarget& target,
                  std::function<void(error_code, std::string)> done) override {
    beast::get_lowest_layer(ws_).async_connect(
        endpoints, [this, target, done](error_code ec, const tcp::endpoint&) {
          if (ec) return done(ec, "connect: " + describe(ec));
          if constexpr (kTls) {
            SSL* ssl_handle = ws_.next_layer().native_handle();
            error_code not_ip;
            net::ip::make_address(target.hostname, not_ip);
            if (not_ip) {
              SSL_set_tlsext_host_name(ssl_handle, target.hostname.c_str());
              SSL_set1_host(ssl_handle, target.hostname.c_str());
            } else {
              X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), target.hostname.c_str());
            }
            ws_.next_layer().async_handshake(
                ssl::stream_base::client, [this, target, done](error_code ec) {
                  if (ec) {
                    long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
                    if (verify != X509_V_OK)
                      return done(ec, std::string("certificate verify failed: ") +
                                          X509_verify_cert_error_string(verify));
                    return done(ec, "tls handshake: " + describe(ec));
                  }
                  handshake(target, done);
                });
          } else {
            handshake(target, done);
          }
        });
  }

  void async_read(beast::flat_buffer& buffer, Done done) override {
    ws_.async_read(buffer, [done = std::move(done)](error_code ec, size_t) { done(ec); });
  }
  void async_write(net::const_buffer data, Done done) override {
    ws_.text(true);
    ws_.async_write(data, [done = std::move(done)](error_code ec, size_t) { done(ec); });
  }
  void async_ping(const std::string& payload, Done done) override {
    ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), std::move(done));
  }
  void async_close(uint16_t code, const std::string& reason, Done done) override {
    websocket::close_reason cr(code);
    // A close frame's reason is limited to 123 bytes.
    cr.reason.assign(reason.data(), std::min<size_t>(reason.size(), cr.reason.max_size()));
    ws_.async_close(cr, std::move(done));
  }
  bool is_open() const override { return ws_.is_open(); }
  websocket::close_reason peer_close() const override { return ws_.reason(); }
  void close_socket() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  void handshake(const DialTarget& target,
                 const std::function<void(error_code, std::string)>& done) {
    ws_.async_handshake(response_, target.host_header, target.target, [this, done](error_code ec) {
      if (!ec) return done(ec, "");
      if (ec == websocket::error::upgrade_declined)
        return done(ec, fmt::format("handshake: server answered HTTP {} {}", response_.result_int(),
                                    std::string(response_.reason())));
      done(ec, "handshake: " + describe(ec));
    });
  }

  websocket::stream<Stream> ws_;
  websocket::response_type response_;
};

}  // namespace

struct WebSocketConnection::Core {
  // Something to send; all outbound frames go through one queue.
  struct Outgoing {
    enum Kind { kText, kPing, kClose } kind = kText;
    std::string data;  // text, ping payload or close reason
    uint16_t code = 0;
    bool started = false;
    bool withdrawn = false;
    bool done = false;
    Error error;
  };

  Core(std::string redacted_url, size_t limit) : url(std::move(redacted_url)), read_limit(limit) {}

  ~Core() {
    if (thread.joinable()) {
      net::post(io, [this] {
        deadline.cancel();
        if (transport) transport->close_socket();
      });
      work.reset();
      io.stop();
      thread.join();
    }
  }

  void start_thread() {
    work.emplace(net::make_work_guard(io));
    thread = std::thread([this] { io.run(); });
  }

  // Marks the connection ended (first reason wins) and wakes every waiter.
  // Callers hold `mu`.
  void end_locked(Error reason) {
    if (!ended) ended = std::move(reason);
    cv.notify_all();
  }

  void on_control(websocket::frame_type kind, std::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    uint64_t seq = 0;
    auto [ptr, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), seq);
    if (ec != std::errc() || ptr != payload.data() + payload.size()) return;
    std::lock_guard lock(mu);
    // A pong answers its ping and every ping sent before it.
    pending_pings.erase(pending_pings.begin(), pending_pings.upper_bound(seq));
    cv.notify_all();
  }

  // --- I/O thread ---

  void start_read() {
    {
      std::lock_guard lock(mu);
      if (reading || inbound || ended) return;
      reading = true;
    }
    transport->async_read(read_buffer, [this](error_code ec) { on_read(ec); });
  }

  void on_read(error_code ec) {
    std::lock_guard lock(mu);
    reading = false;
    if (!ec) {
      inbound = beast::buffers_to_string(read_buffer.data());
      read_buffer.consume(read_buffer.size());
      cv.notify_all();
      return;
    }
    if (ec == websocket::error::message_too_big) {
      end_locked(Error(fmt::format("websocket message exceeds {} bytes", read_limit)));
    } else if (ec == websocket::error::closed) {
      if (close_requested) {
        end_locked(Error("websocket closed"));
      } else {
        auto cr = transport->peer_close();
        end_locked(Error(fmt::format("websocket closed by peer: status {}, reason {}",
                                     static_cast<unsigned>(cr.code),
                                     quote(std::string(cr.reason.data(), cr.reason.size())))));
      }
    } else {
      end_locked(Error("websocket read: " + describe(ec)));
    }
    transport->close_socket();
  }

  void pump() {
    std::shared_ptr<Outgoing> next;
    {
      std::lock_guard lock(mu);
      if (writing) return;
      while (!outgoing.empty()) {
        auto o = std::move(outgoing.front());
        outgoing.pop_front();
        if (o->withdrawn) continue;
        if (ended) {
          o->done = true;
          o->error = ended;
          continue;
        }
        next = std::move(o);
        break;
      }
      cv.notify_all();
      if (!next) return;
      writing = true;
      next->started = true;
    }
    auto finish = [this, next](error_code ec) { finish_outgoing(next, ec); };
    switch (next->kind) {
      case Outgoing::kText:
        transport->async_write(net::buffer(next->data), finish);
        break;
      case Outgoing::kPing:
        transport->async_ping(next->data, finish);
        break;
      case Outgoing::kClose:
        if (!transport->is_open()) return finish(error_code());
        transport->async_close(next->code, next->data, finish);
        break;
    }
  }

  void finish_outgoing(const std::shared_ptr<Outgoing>& o, error_code ec) {
    bool failed = false;
    {
      std::lock_guard lock(mu);
      writing = false;
      o->done = true;
      if (o->kind == Outgoing::kClose) {
        if (ec) o->error = Error("websocket close: " + describe(ec));
        end_locked(Error("websocket closed"));
        failed = true;
      } else if (ec) {
        o->error = ended ? ended : Error("websocket write: " + describe(ec));
        end_locked(o->error);
        failed = true;
      }
      cv.notify_all();
    }
    if (failed) transport->close_socket();
    pump();
  }

  void post(std::function<void()> fn) { net::post(io, std::move(fn)); }

  // Queues a frame and returns it; callers hold `mu`.
  std::shared_ptr<Outgoing> enqueue_locked(Outgoing::Kind kind, std::string data, uint16_t code) {
    auto o = std::make_shared<Outgoing>();
    o->kind = kind;
    o->data = std::move(data);
    o->code = code;
    outgoing.push_back(o);
    post([this] { pump(); });
    return o;
  }

  // Declared first: destroyed last, after everything that uses it.
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  std::optional<ssl::context> tls;
  tcp::resolver resolver{io};
  net::steady_timer deadline{io};
  std::unique_ptr<Transport> transport;
  beast::flat_buffer read_buffer;

  const std::string url;
  const size_t read_limit;

  std::mutex mu;
  std::condition_variable_any cv;
  Error ended;                         // why the connection is over; empty while it lives
  bool reading = false;                // a background read is in flight
  std::optional<std::string> inbound;  // a received message nobody took yet
  bool writing = false;                // an outbound frame is on the wire
  bool close_requested = false;
  std::deque<std::shared_ptr<Outgoing>> outgoing;
  uint64_t ping_seq = 0;
  std::set<uint64_t> pending_pings;
};

Result<std::unique_ptr<WebSocketConnection>> WebSocketConnection::dial(const std::string& url,
                                                                       Duration timeout,
                                                                       size_t read_limit,
                                                                       std::stop_token stop) {
  auto parsed = parse_url(url);
  if (!parsed) {
    // The parser's message repeats the URL, user-info and all.
    if (url.find('@') != std::string::npos) return Error("dial: invalid URL");
    return Error::wrap("dial", parsed.error());
  }
  const Url& u = *parsed;
  const std::string shown = u.redacted();
  auto fail = [&shown](const std::string& reason) {
    return Error(fmt::format("dial {}: {}", shown, reason));
  };
  DialTarget target;
  if (u.scheme == "wss") {
    target.tls = true;
  } else if (u.scheme != "ws") {
    return fail(fmt::format("unsupported scheme {}", quote(u.scheme)));
  }
  if (u.hostname.empty()) return fail("missing host");
  target.hostname = u.hostname;
  target.port = !u.port.empty() ? u.port : (target.tls ? "443" : "80");
  target.host_header = u.host;
  target.target = request_target(u);

  auto core = std::make_shared<Core>(shown, read_limit);
  auto on_control = [c = core.get()](websocket::frame_type kind, std::string_view payload) {
    c->on_control(kind, payload);
  };
  if (target.tls) {
    // TLS state only for secure URLs: a client context is several megabytes.
    try {
      core->tls.emplace(ssl::context::tls_client);
      core->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
      core->tls->set_default_verify_paths();
      core->tls->set_verify_mode(ssl::verify_peer);
    } catch (const boost::system::system_error& e) {
      return fail("tls setup: " + describe(e.code()));
    }
    core->transport = std::make_unique<StreamTransport<beast::ssl_stream<beast::tcp_stream>>>(
        read_limit, on_control, core->io, *core->tls);
  } else {
    core->transport =
        std::make_unique<StreamTransport<beast::tcp_stream>>(read_limit, on_control, core->io);
  }
  core->start_thread();

  // The outcome of the opening, filled in on the I/O thread.
  struct Opening {
    bool done = false;
    bool timed_out = false;
    bool cancelled = false;
    std::string reason;
  };
  auto opening = std::make_shared<Opening>();
  Core* c = core.get();
  auto finish = [c, opening](error_code ec, std::string reason) {
    c->deadline.cancel();
    std::lock_guard lock(c->mu);
    if (opening->done) return;
    opening->done = true;
    if (ec) {
      if (opening->timed_out)
        reason = "timed out";
      else if (opening->cancelled)
        reason = "cancelled";
    }
    opening->reason = ec ? std::move(reason) : std::string();
    c->cv.notify_all();
  };
  // Ends the opening from outside: a time-out or a stop.
  auto abort = [c, opening](bool timed_out) {
    {
      std::lock_guard lock(c->mu);
      if (opening->done) return;
      (timed_out ? opening->timed_out : opening->cancelled) = true;
    }
    c->resolver.cancel();
    c->transport->close_socket();
  };

  c->post([c, target, timeout, finish, abort] {
    c->deadline.expires_after(timeout.chrono());
    c->deadline.async_wait([abort](error_code ec) {
      if (!ec) abort(true);
    });
    c->resolver.async_resolve(
        target.hostname, target.port,
        [c, target, finish](error_code ec, const tcp::resolver::results_type& results) {
          if (ec) return finish(ec, "resolve " + target.hostname + ": " + describe(ec));
          c->transport->async_open(results, target, finish);
        });
  });

  {
    std::stop_callback on_stop(stop, [c, abort] { c->post([abort] { abort(false); }); });
    std::unique_lock lock(c->mu);
    c->cv.wait(lock, [&] { return opening->done; });
  }
  if (!opening->reason.empty()) {
    std::string reason = opening->reason;
    if (reason == "timed out") reason = fmt::format("timed out after {}", format_duration(timeout));
    return fail(reason);
  }
  c->post([c] { c->start_read(); });
  return std::unique_ptr<WebSocketConnection>(new WebSocketConnection(std::move(core)));
}

WebSocketConnection::WebSocketConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

WebSocketConnection::~WebSocketConnection() { drop(); }

const std::string& WebSocketConnection::url() const { return core_->url; }

Result<std::string> WebSocketConnection::read(std::stop_token stop) {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  if (!c.inbound && !c.reading && !c.ended) c.post([cp = &c] { cp->start_read(); });
  c.cv.wait(lock, stop, [&] { return c.inbound.has_value() || bool(c.ended); });
  if (c.inbound) {
    std::string message = std::move(*c.inbound);
    c.inbound.reset();
    // Read ahead so that pongs and the peer's close keep being seen.
    c.post([cp = &c] { cp->start_read(); });
    return message;
  }
  if (c.ended) return c.ended;
  return Error("websocket read: cancelled");
}

Error WebSocketConnection::write_text(std::stop_token stop, std::string_view text) {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  if (c.ended) return c.ended;
  auto o = c.enqueue_locked(Core::Outgoing::kText, std::string(text), 0);
  c.cv.wait(lock, stop, [&] { return o->done || bool(c.ended); });
  if (o->done) return o->error;
  if (!o->started) o->withdrawn = true;
  if (c.ended) return c.ended;
  return Error("websocket write: cancelled");
}

Error WebSocketConnection::ping(Duration timeout) {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  if (c.ended) return c.ended;
  uint64_t seq = ++c.ping_seq;
  c.pending_pings.insert(seq);
  auto o = c.enqueue_locked(Core::Outgoing::kPing, std::to_string(seq), 0);
  bool answered = c.cv.wait_for(lock, timeout.chrono(),
                                [&] { return !c.pending_pings.count(seq) || bool(c.ended); });
  if (answered && !c.pending_pings.count(seq)) return {};
  c.pending_pings.erase(seq);
  if (!o->started) o->withdrawn = true;
  if (c.ended) return c.ended;
  return Error("ping timeout");
}

Error WebSocketConnection::close(uint16_t code, std::string_view reason, Duration timeout) {
  Core& c = *core_;
  std::shared_ptr<Core::Outgoing> o;
  {
    std::unique_lock lock(c.mu);
    if (c.ended || c.close_requested) return {};
    c.close_requested = true;
    o = c.enqueue_locked(Core::Outgoing::kClose, std::string(reason), code);
    if (c.cv.wait_for(lock, timeout.chrono(), [&] { return o->done; })) return o->error;
  }
  drop();
  return Error(fmt::format("websocket close: no answer within {}", format_duration(timeout)));
}

void WebSocketConnection::drop() {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    c.inbound.reset();
    c.end_locked(Error("websocket dropped"));
  }
  c.post([cp = &c] { cp->transport->close_socket(); });
}

}  // namespace trundled
