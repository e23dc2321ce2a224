#include "tools/rover-console/console_server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "console_page.h"
#include "rover/trundled/base/encoding.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/text.h"

namespace trundled {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using Tcp = net::ip::tcp;
using boost::system::error_code;

// Watches the frames the server writes and swallows pong frames while pings
// are not to be answered. Beast answers every ping inside its read, so this
// is where a deaf server is made. Server frames are never masked, but the
// scanner follows the mask bit anyway.
class FrameScanner {
 public:
  // Appends to `out` what should reach the wire.
  void scan(const char* data, size_t size, bool answer_pings, std::string& out) {
    // Alternates between collecting a header byte by byte and passing or dropping the `remaining_`
    // bytes of its payload. Both states live in members, so a frame may be split across calls at
    // any byte, even inside its header.
    while (size > 0) {
      if (remaining_ > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, size));
        if (!dropping_) out.append(data, n);
        data += n;
        size -= n;
        remaining_ -= n;
        continue;
      }
      header_.push_back(*data++);
      --size;
      // header_size() asks for 2 bytes first and for more once the second byte tells how long the
      // header is, so the test is repeated after each byte.
      if (header_.size() < header_size()) continue;
      const auto byte = [this](size_t i) { return static_cast<uint8_t>(header_[i]); };
      uint8_t len7 = byte(1) & 0x7f;
      // The header 81 7E 01 00 announces (1 << 8) | 0 = 256 payload bytes; 127 means an eight-byte
      // length instead, also high byte first.
      if (len7 == 126) {
        remaining_ = (uint64_t{byte(2)} << 8) | byte(3);
      } else if (len7 == 127) {
        remaining_ = 0;
        for (size_t i = 2; i < 10; ++i) remaining_ = (remaining_ << 8) | byte(i);
      } else {
        remaining_ = len7;
      }
      // The low four bits are the opcode, and 0xA is a pong. The choice is made once per frame and
      // holds for its payload, so changing answer_pings in the middle of a frame cannot cut it in
      // two.
      dropping_ = (byte(0) & 0x0f) == 0x0a && !answer_pings;
      // The header is held back until here, because a dropped frame must not leave even its first
      // byte on the wire. An empty payload leaves remaining_ at 0, and the next byte starts a new
      // header.
      if (!dropping_) out += header_;
      header_.clear();
    }
  }

 private:
  size_t header_size() const {
    if (header_.size() < 2) return 2;
    uint8_t b1 = static_cast<uint8_t>(header_[1]);
    uint8_t len7 = b1 & 0x7f;
    size_t ext = len7 == 126 ? 2 : (len7 == 127 ? 8 : 0);
    // The mask key counts as part of the header, so remaining_ holds payload bytes alone.
    return 2 + ext + ((b1 & 0x80) ? 4 : 0);
  }

  std::string header_;
  uint64_t remaining_ = 0;
  bool dropping_ = false;
};

// How a misbehaving server is played; shared by every connection.
struct Misbehaviour {
  // Atomic because callers set these from their own threads while the server thread reads them.
  std::atomic<bool> answer_pings{true};
  std::atomic<bool> reading{true};
};

// A stream layer between Beast's WebSocket stream and the socket (or TLS)
// that holds reads back while the server plays deaf and filters writes once
// the handshake is done.
template <class Next>
class PongFilter {
 public:
  using executor_type = typename Next::executor_type;

  // The arguments after the first build the lower layer: the socket, and for TLS the context as
  // well.
  template <class... Args>
  explicit PongFilter(std::shared_ptr<Misbehaviour> answer, Args&&... args)
      : next_(std::forward<Args>(args)...), answer_(std::move(answer)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  // From here on the bytes written are WebSocket frames.
  void frames_follow() { scanning_ = true; }

  // While the server does not read, the bytes stay in the socket: the rover's
  // messages and close frame back up and its pings go unanswered.
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    // On the heap because the operation moves itself into each wait, and the timer must stay in
    // place while it runs.
    auto timer = std::make_shared<net::steady_timer>(next_.get_executor());
    return net::async_compose<Handler, void(error_code, size_t)>(
        [this, buffers, timer, reading = false](auto& self, error_code ec = {},
                                                size_t n = 0) mutable {
          // The same function is entered at the start, after each timer wait and after the real
          // read. `reading` tells the last case from the others, so a read is started once and its
          // result handed on.
          if (reading) return self.complete(ec, n);
          if (answer_->reading.load()) {
            reading = true;
            return next_.async_read_some(buffers, std::move(self));
          }
          // The flag is looked at again every 20 ms, so a held read starts within about that time
          // of reading being turned back on.
          timer->expires_after(std::chrono::milliseconds(20));
          timer->async_wait(std::move(self));
        },
        handler, next_);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    // Holds the filtered bytes until the write is over; shared, so that they survive the moves of
    // the operation.
    auto out = std::make_shared<std::string>();
    size_t total = 0;
    for (auto b : beast::buffers_range_ref(buffers)) {
      total += b.size();
      // The HTTP answer to the upgrade passes unscanned, as its bytes are not frames.
      if (scanning_)
        scanner_.scan(static_cast<const char*>(b.data()), b.size(), answer_->answer_pings.load(),
                      *out);
      else
        out->append(static_cast<const char*>(b.data()), b.size());
    }
    return net::async_compose<Handler, void(error_code, size_t)>(
        [this, out, total, started = false](auto& self, error_code ec = {}, size_t = 0) mutable {
          if (!started) {
            started = true;
            // Everything was dropped, as with a lone pong. Posting keeps the completion from
            // running inside the call that started the write.
            if (out->empty()) return net::post(std::move(self));
            return net::async_write(next_, net::buffer(*out), std::move(self));
          }
          // Reports the bytes taken in, not those sent: Beast must believe that a swallowed pong
          // was written in full.
          self.complete(ec, ec ? 0 : total);
        },
        handler, next_);
  }

 private:
  Next next_;
  std::shared_ptr<Misbehaviour> answer_;
  bool scanning_ = false;
  FrameScanner scanner_;
};

// Beast finds these two overloads by argument-dependent lookup when it ends a connection. They
// pass the work to the layer below, and the using-declaration makes Beast's own overloads visible
// for it.
template <class Next>
void teardown(beast::role_type role, PongFilter<Next>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, PongFilter<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

bool rover_path(std::string_view path) {
  return path == ConsoleServer::kControlPath || path == ConsoleServer::kManagementPath;
}

// The relay's name for a rover path, and back.
std::string_view channel_of(std::string_view path) {
  // Expects a rover path: anything but the control path is called "management".
  return path == ConsoleServer::kControlPath ? "control" : "management";
}

std::optional<std::string_view> path_of(std::string_view channel) {
  if (channel == "control") return ConsoleServer::kControlPath;
  if (channel == "management") return ConsoleServer::kManagementPath;
  return std::nullopt;
}

const console_page::Asset* page_asset(std::string_view path) {
  for (const auto& asset : console_page::kAssets)
    if (asset.path == path) return &asset;
  return nullptr;
}

// A browser may open the relay only from the page itself: its Origin must be
// this server as the browser addressed it, and that address must be an IP
// literal or localhost, so that a foreign name made to resolve here (DNS
// rebinding) does not pass either.
bool own_origin(std::string_view origin, std::string_view host, bool tls) {
  if (host.empty() || origin != std::string(tls ? "https://" : "http://") + std::string(host))
    return false;
  std::string name(host);
  if (name.front() == '[') return name.find(']') != std::string::npos;  // IPv6 literal
  // Cuts the port off. Without a colon rfind() gives npos and the whole name is kept.
  name = name.substr(0, name.rfind(':'));
  if (name == "localhost") return true;
  error_code ec;
  net::ip::make_address_v4(name, ec);
  return !ec;
}

// The value of `name` in a list of name=value pairs split by `separator`:
// a query ("a=1&token=x", '&') or a Cookie header ("a=1; b=2", ';').
std::optional<std::string_view> pair_value(std::string_view list, char separator,
                                           std::string_view name) {
  while (!list.empty()) {
    const auto end = list.find(separator);
    std::string_view pair = trim(list.substr(0, end));
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return std::nullopt;
}

// The page's cookie; named by the port, as cookies are shared by every port
// of a host.
std::string token_cookie(uint16_t port) { return fmt::format("rover-console-{}", port); }

// Compares in a time that does not depend on where the texts differ.
bool same_token(std::string_view given, std::string_view token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// A browser that lets this many bytes wait for it is dropped: eight of the
// largest messages a rover may send (Options::max_message).
constexpr std::size_t kBrowserBacklogBytes = 8 << 20;

class Session {
 public:
  virtual ~Session() = default;
  virtual void send(std::string text, std::function<void(Error)> done) = 0;
  // The texts' frames written while the socket is corked; `done` after the
  // last, with the first error.
  virtual void send_together(std::vector<std::string> texts, std::function<void(Error)> done) = 0;
  virtual void close(uint16_t code, std::string reason, std::function<void(Error)> done) = 0;
  virtual void drop() = 0;
  // Bytes of the messages waiting to be written.
  virtual std::size_t queued_bytes() const = 0;
};

}  // namespace

struct ConsoleServer::State {
  struct Connection {
    std::string path;
    bool open = true;
    std::optional<Closed> closed;
    std::weak_ptr<Session> session;
    // What a browser that comes late must see first of this rover: its last
    // hello, its last rover state and its media statuses since the
    // management hello. Server thread only.
    std::map<std::string, std::string> replay;
  };

  // Declared first: destroyed last.
  net::io_context io;
  std::thread thread;
  std::optional<ssl::context> tls;
  Tcp::acceptor acceptor{io};
  std::shared_ptr<Misbehaviour> answer = std::make_shared<Misbehaviour>();
  Options options;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  int next_id = 0;
  std::map<int, Connection> connections;
  std::deque<Message> messages;
  std::function<void(const Message&)> message_handler;
  std::function<void(int, const std::string&, bool)> connection_handler;
  std::function<void(const std::string&)> notice_handler;
  std::function<void(int, const std::string&)> refused_handler;

  // A copy of one of the handlers above, taken under `mu`, to be called
  // without it.
  template <typename Handler>
  Handler handler_copy(const Handler& handler) {
    std::lock_guard lock(mu);
    return handler;
  }

  void refused(int status, const std::string& path) {
    if (auto handler = handler_copy(refused_handler)) handler(status, path);
  }

  // The rover connection of `path` that commands go to: the oldest one still
  // open. A rover that connects while another is connected on the same path
  // does not take its place; it becomes current only when every older one
  // has ended. Callers hold `mu`.
  std::optional<int> current_locked(std::string_view path) const {
    for (const auto& [id, c] : connections)
      if (c.open && c.path == path) return id;
    return std::nullopt;
  }

  std::optional<int> current(std::string_view path) {
    std::lock_guard lock(mu);
    return current_locked(path);
  }

  // Told to every browser (as "relay {"notice":...}") and to the program.
  void notice(const std::string& text) {
    if (auto handler = handler_copy(notice_handler)) handler(text);
    if (options.page) to_browsers("relay " + json_compact(Json{{"notice", text}}));
  }

  int opened(const std::string& path, const std::shared_ptr<Session>& session) {
    std::function<void(int, const std::string&, bool)> handler;
    int id;
    std::optional<int> before;
    {
      std::lock_guard lock(mu);
      before = current_locked(path);
      id = ++next_id;
      connections[id] = Connection{path, true, std::nullopt, session, {}};
      handler = connection_handler;
      cv.notify_all();
    }
    if (path == ConsoleServer::kBrowserPath) {
      session->send("link " + link_state(), nullptr);
      for (const auto& text : replay_texts()) session->send(text, nullptr);
      return id;
    }
    if (handler) handler(id, path, true);
    if (options.page) to_browsers("link " + link_state());
    if (before)
      notice(fmt::format(
          "a second rover connected on {} (connection {}) while connection {} is connected: "
          "commands still go to connection {}, the second one's messages are only shown",
          path, id, *before, *before));
    return id;
  }

  // The current rovers' replays, control first.
  std::vector<std::string> replay_texts() {
    std::vector<std::string> texts;
    std::lock_guard lock(mu);
    for (std::string_view path : {ConsoleServer::kControlPath, ConsoleServer::kManagementPath})
      if (auto id = current_locked(path))
        for (const auto& [key, text] : connections[*id].replay) texts.push_back(text);
    return texts;
  }

  // Strong references are gathered under the lock and used after it, so a session cannot vanish
  // during a send and `mu` is not held meanwhile.
  std::vector<std::shared_ptr<Session>> sessions_on(std::string_view path) {
    std::vector<std::shared_ptr<Session>> found;
    std::lock_guard lock(mu);
    for (auto& [id, c] : connections)
      if (c.open && c.path == path)
        if (auto session = c.session.lock()) found.push_back(std::move(session));
    return found;
  }

  // {"control":true,"management":false,"others":{"control":0,"management":0}}:
  // whether each channel has a rover, and how many more are connected on it
  // besides the current one.
  std::string link_state() {
    int control = 0, management = 0;
    std::lock_guard lock(mu);
    for (auto& [id, c] : connections) {
      if (!c.open) continue;
      control += c.path == ConsoleServer::kControlPath ? 1 : 0;
      management += c.path == ConsoleServer::kManagementPath ? 1 : 0;
    }
    return fmt::format(
        R"({{"control":{},"management":{},"others":{{"control":{},"management":{}}}}})",
        control > 0, management > 0, std::max(control - 1, 0), std::max(management - 1, 0));
  }

  void to_browsers(const std::string& text) {
    for (auto& browser : sessions_on(ConsoleServer::kBrowserPath)) {
      if (browser->queued_bytes() + text.size() > kBrowserBacklogBytes)
        browser->drop();
      else
        browser->send(text, nullptr);
    }
  }

  // Keeps what a browser that comes later must see first of the current
  // rover. Only these messages are parsed.
  void remember(const Message& m, const std::string& text) {
    if (m.binary || (m.data.find("\"hello\"") == std::string::npos &&
                     m.data.find("\"roverState\"") == std::string::npos &&
                     m.data.find("\"media.status\"") == std::string::npos))
      return;
    auto parsed = json_parse(m.data);
    if (!parsed || !parsed->is_object()) return;
    const Json got = parsed->value("type", Json());
    const std::string type = got.is_string() ? got.get<std::string>() : "";
    const std::string media = "media.status ";
    std::lock_guard lock(mu);
    auto& replay = connections[m.connection].replay;
    if (type == "hello" && m.path == ConsoleServer::kManagementPath)
      std::erase_if(replay, [&](const auto& kept) { return kept.first.starts_with(media); });
    if (type == "hello" || type == "roverState") {
      replay[type] = text;
    } else if (type == "event" && parsed->value("event", Json()) == "media.status") {
      const Json data = parsed->value("data", Json());
      if (data.is_object() && data.contains("category") && data["category"].is_string())
        replay[media + data["category"].get<std::string>()] = text;
    }
  }

  // A rover's message, on its way to every browser: as the rover's own when
  // it comes from the current connection of its path, as a second rover's
  // ("second-<channel> <message>") otherwise, which the page only shows.
  void relay_from_rover(const Message& m) {
    // A browser ends a connection whose text is not UTF-8: binary messages
    // are only named.
    const std::string body =
        m.binary ? fmt::format("<binary message of {} bytes>", m.data.size()) : m.data;
    const bool current_one = current(m.path) == m.connection;
    std::string text =
        (current_one ? "" : "second-") + std::string(channel_of(m.path)) + " " + body;
    // Every rover's is kept: a second one shows as current when it takes over.
    remember(m, std::string(channel_of(m.path)) + " " + body);
    to_browsers(text);
  }

  // A browser's "<channel> <message>", sent as it is to that channel's
  // current rover connection; what goes wrong is told to that browser alone.
  void relay_from_browser(int browser, const std::string& text) {
    auto session = this->session(browser);
    if (!session) return;
    auto tell = [session](const std::string& error) {
      Json reply = {{"error", error}};
      session->send("relay " + json_compact(reply), nullptr);
    };
    auto space = text.find(' ');
    auto path = path_of(std::string_view(text).substr(0, space));
    if (space == std::string::npos || !path)
      return tell("unknown channel in " + text.substr(0, 40));
    std::shared_ptr<Session> rover;
    {
      std::lock_guard lock(mu);
      if (auto id = current_locked(*path)) rover = connections[*id].session.lock();
    }
    std::string channel = text.substr(0, space);
    if (!rover) return tell("no " + channel + " connection");
    rover->send(text.substr(space + 1), [tell, channel](Error e) {
      if (e) tell("send to " + channel + ": " + e.message());
    });
  }

  void received(Message message) {
    // Browser messages end here: neither the handler nor wait_message() sees them.
    if (message.path == ConsoleServer::kBrowserPath) {
      if (!message.binary) relay_from_browser(message.connection, message.data);
      return;
    }
    if (options.page) relay_from_rover(message);
    std::function<void(const Message&)> handler;
    {
      std::lock_guard lock(mu);
      handler = message_handler;
      // Queued just while no handler is set. A handler set later does not receive what is already
      // waiting; wait_message() still does.
      if (!handler) {
        messages.push_back(message);
        cv.notify_all();
      }
    }
    if (handler) handler(message);
  }

  void ended(int id, Closed closed) {
    std::function<void(int, const std::string&, bool)> handler;
    std::string path;
    std::optional<int> was, now;
    std::vector<std::string> replay;
    {
      std::lock_guard lock(mu);
      auto& c = connections[id];
      path = c.path;
      was = current_locked(path);
      c.open = false;
      c.closed = std::move(closed);
      c.session.reset();
      c.replay.clear();
      now = current_locked(path);
      if (now && was != now)
        for (const auto& [key, text] : connections[*now].replay) replay.push_back(text);
      handler = connection_handler;
      cv.notify_all();
    }
    if (path == ConsoleServer::kBrowserPath) return;
    if (handler) handler(id, path, false);
    if (options.page) to_browsers("link " + link_state());
    if (now && was != now) {
      notice(fmt::format("connection {} on {} ended: commands now go to connection {}", id, path,
                         *now));
      for (const auto& text : replay) to_browsers(text);
    }
  }

  std::shared_ptr<Session> session(int id) {
    std::lock_guard lock(mu);
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second.session.lock();
  }

  // Defined further down, since it creates StreamSession objects and those need the complete
  // State.
  void accept();
};

namespace {

template <class Next>
class StreamSession final : public Session,
                            public std::enable_shared_from_this<StreamSession<Next>> {
 public:
  template <class... Args>
  StreamSession(ConsoleServer::State* server, Args&&... args)
      : server_(server), ws_(server->answer, std::forward<Args>(args)...) {
    ws_.read_message_max(server->options.max_message);
    // Keeps each message in a single frame, whatever its size.
    ws_.auto_fragment(false);
  }

  void start() {
    auto self = this->shared_from_this();
    if constexpr (kTls) {
      ws_.next_layer().next_layer().async_handshake(ssl::stream_base::server,
                                                    [self](error_code ec) {
                                                      if (ec) return self->abandon();
                                                      self->read_request();
                                                    });
    } else {
      read_request();
    }
  }

  void send(std::string text, std::function<void(Error)> done) override {
    enqueue(Out{false, std::move(text), 0, std::move(done)});
  }

  void send_together(std::vector<std::string> texts, std::function<void(Error)> done) override {
    // No callback would ever come for an empty list, so `done` is called here and the cork left
    // alone.
    if (texts.empty()) {
      if (done) done(Error());
      return;
    }
    // Each frame is written as soon as the one before it is done, all on this
    // thread; the cork holds them in the socket until the last is in.
    cork(true);
    auto self = this->shared_from_this();
    // Shared by the callbacks of all the texts: each may record an error, and the last text's
    // callback lifts the cork and reports.
    auto first_error = std::make_shared<Error>();
    const std::size_t last = texts.size() - 1;
    for (std::size_t i = 0; i <= last; ++i)
      send(std::move(texts[i]), [self, first_error, done, is_last = i == last](Error e) {
        if (e && !*first_error) *first_error = std::move(e);
        if (!is_last) return;
        self->cork(false);
        if (done) done(*first_error);
      });
  }

  void close(uint16_t code, std::string reason, std::function<void(Error)> done) override {
    enqueue(Out{true, std::move(reason), code, std::move(done)});
  }

  std::size_t queued_bytes() const override { return queued_bytes_; }

  void drop() override {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(Tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

  struct Out {
    bool close = false;
    // The text of a message, or the reason when `close` is set.
    std::string data;
    uint16_t code = 0;
    std::function<void(Error)> done;
  };

  void abandon() { drop(); }

  // TCP_CORK: while set, the kernel sends only full segments; clearing it
  // sends what is held at once.
  void cork(bool on) {
    const int value = on ? 1 : 0;
    // Best effort: without it the frames go out one by one, as from send().
    ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK,
                 &value, sizeof value);
  }

  // One plain HTTP answer, then the connection ends.
  void respond(http::status status, const console_page::Asset& asset,
               const std::string& set_cookie = "") {
    auto self = this->shared_from_this();
    if (status != http::status::ok) server_->refused(static_cast<int>(status), path_);
    response_.emplace(status, request_.version());
    if (!set_cookie.empty()) response_->set(http::field::set_cookie, set_cookie);
    response_->set(http::field::content_type, asset.type);
    response_->set(http::field::cache_control, "no-cache");
    response_->set("X-Content-Type-Options", "nosniff");
    response_->set("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                   "img-src 'self' data:; frame-ancestors 'none'");
    response_->body() = std::string(asset.body);
    response_->keep_alive(false);
    response_->prepare_payload();
    http::async_write(ws_.next_layer(), *response_,
                      [self](error_code, size_t) { self->abandon(); });
  }

  void read_request() {
    auto self = this->shared_from_this();
    http::async_read(ws_.next_layer(), buffer_, request_, [self](error_code ec, size_t) {
      if (ec) return self->abandon();
      self->on_request();
    });
  }

  void on_request() {
    std::string_view target(request_.target().data(), request_.target().size());
    path_ = std::string(target.substr(0, target.find('?')));
    const bool page = server_->options.page;
    const bool upgrade = websocket::is_upgrade(request_);
    const std::string& token = server_->options.token;
    const std::string cookie = token_cookie(server_->port);
    // The token in the query (as a rover sends it, or the page's address),
    // else the page's cookie.
    std::optional<std::string_view> given;
    if (auto q = target.find('?'); q != std::string_view::npos)
      given = pair_value(target.substr(q + 1), '&', "token");
    if (!given) given = pair_value(request_[http::field::cookie], ';', cookie);
    // A rover sends its server URL's credentials as HTTP Basic: the password
    // is the token, the user name any.
    std::string basic;
    if (std::string_view auth = request_[http::field::authorization];
        !given && auth.starts_with("Basic ")) {
      if (auto decoded = base64_decode(trim(auth.substr(6)))) {
        basic = std::move(*decoded);
        given = std::string_view(basic).substr(basic.find(':') + 1);
      }
    }
    if (!token.empty() && !same_token(given.value_or(""), token))
      return respond(http::status::unauthorized, {"", "text/plain", "access token required\n"});
    if (page && !upgrade && request_.method() == http::verb::get) {
      if (const auto* asset = page_asset(path_)) {
        // The page's own requests (its assets, its WebSocket) carry the token
        // as a cookie from here on.
        std::string set_cookie;
        if (!token.empty())
          set_cookie = cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict" +
                       (kTls ? "; Secure" : "");
        return respond(http::status::ok, *asset, set_cookie);
      }
    }
    if (page && upgrade && path_ == ConsoleServer::kBrowserPath) {
      if (!own_origin(request_[http::field::origin], request_[http::field::host], kTls))
        return respond(http::status::forbidden, {"", "text/plain", "foreign origin\n"});
    } else if (!rover_path(path_) || !upgrade) {
      return respond(http::status::not_found, {"", "text/plain", "not found\n"});
    } else if (request_.find(http::field::origin) != request_.end()) {
      // The daemon sends no Origin and browsers always do: a web page must
      // not pose as a rover and take the operator's commands.
      return respond(http::status::forbidden, {"", "text/plain", "rovers send no Origin\n"});
    } else if (path_ == ConsoleServer::kManagementPath && server_->options.refuse_management) {
      return respond(http::status::forbidden, {"", "text/plain", "management refused\n"});
    }
    auto self = this->shared_from_this();
    ws_.async_accept(request_, [self](error_code ec) {
      if (ec) return self->abandon();
      self->ws_.next_layer().frames_follow();
      self->id_ = self->server_->opened(self->path_, self);
      self->read();
    });
  }

  void read() {
    auto self = this->shared_from_this();
    // Drops the previous message, since async_read() appends to the buffer.
    buffer_.consume(buffer_.size());
    ws_.async_read(buffer_, [self](error_code ec, size_t) {
      if (ec) {
        ConsoleServer::Closed closed;
        // The peer's close frame, when one came (even if the socket broke
        // before the handshake finished).
        closed.code = self->ws_.reason().code;
        closed.reason.assign(self->ws_.reason().reason.data(), self->ws_.reason().reason.size());
        closed.error = ec.message();
        // Closes the socket, then fails the waiting sends, then reports the end: by the time
        // ended() wakes a waiter, the queued callbacks have had their error.
        self->drop();
        self->fail_queue(Error("connection ended: " + ec.message()));
        self->server_->ended(self->id_, std::move(closed));
        return;
      }
      self->server_->received(ConsoleServer::Message{self->id_, self->path_,
                                                     beast::buffers_to_string(self->buffer_.data()),
                                                     !self->ws_.got_text()});
      // The next read starts after received() has returned, so messages are handled one at a time
      // and in order, and a slow handler delays those behind it.
      self->read();
    });
  }

  void pump() {
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    auto self = this->shared_from_this();
    Out& out = queue_.front();
    auto finish = [self](error_code ec, size_t = 0) {
      Out done = self->take(self->queue_.begin());
      self->writing_ = false;
      if (done.done) done.done(ec ? Error(ec.message()) : Error());
      self->pump();
    };
    if (out.close) {
      if (!ws_.is_open()) return finish(error_code());
      websocket::close_reason reason(out.code);
      reason.reason.assign(out.data.data(), std::min(out.data.size(), reason.reason.max_size()));
      ws_.async_close(reason, finish);
    } else {
      ws_.text(true);
      ws_.async_write(net::buffer(out.data), finish);
    }
  }

  void enqueue(Out out) {
    queued_bytes_ += out.data.size();
    queue_.push_back(std::move(out));
    pump();
  }

  Out take(typename std::deque<Out>::iterator it) {
    Out out = std::move(*it);
    queue_.erase(it);
    queued_bytes_ -= out.data.size();
    return out;
  }

  void fail_queue(const Error& error) {
    // The frame on the wire, if any, completes through its own handler.
    size_t keep = writing_ ? 1 : 0;
    while (queue_.size() > keep) {
      Out out = take(std::prev(queue_.end()));
      if (out.done) out.done(error);
    }
  }

  ConsoleServer::State* server_;
  websocket::stream<PongFilter<Next>> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::optional<http::response<http::string_body>> response_;
  std::string path_;
  int id_ = 0;
  std::deque<Out> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
};

// Waits for an operation handed to the server thread.
Error wait_done(std::future<Error> done, const char* what) {
  // Giving up does not cancel the operation, which may still complete later; the callback shares
  // the promise, so the late result has somewhere to go.
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return Error(fmt::format("{}: no completion within 10s", what));
  return done.get();
}

// Runs `op` on the connection's session on the server thread and waits for
// the completion it reports.
Error on_session(ConsoleServer::State& state, int connection, const char* what,
                 std::function<void(Session&, std::function<void(Error)>)> op) {
  auto session = state.session(connection);
  if (!session) return Error(fmt::format("{}: no open connection {}", what, connection));
  auto done = std::make_shared<std::promise<Error>>();
  auto future = done->get_future();
  // The posted work keeps the session alive until it has run. Called on the server thread, as from
  // a handler, this would block the thread that has to do the work until the wait times out.
  net::post(state.io, [session, op = std::move(op), done] {
    op(*session, [done](Error e) { done->set_value(std::move(e)); });
  });
  return wait_done(std::move(future), what);
}

}  // namespace

void ConsoleServer::State::accept() {
  acceptor.async_accept([this](error_code ec, Tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      return accept();
    }
    if (tls) {
      std::make_shared<StreamSession<beast::ssl_stream<beast::tcp_stream>>>(this, std::move(socket),
                                                                            *tls)
          ->start();
    } else {
      std::make_shared<StreamSession<beast::tcp_stream>>(this, std::move(socket))->start();
    }
    accept();
  });
}

Result<std::unique_ptr<ConsoleServer>> ConsoleServer::start(const Options& options) {
  auto state = std::make_shared<State>();
  state->options = options;
  const std::string where = fmt::format("{}:{}", options.host, options.port);
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    try {
      state->tls.emplace(ssl::context::tls_server);
      state->tls->use_certificate_chain_file(options.cert_file);
      state->tls->use_private_key_file(options.key_file, ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      return Error(
          fmt::format("tls {} {}: {}", options.cert_file, options.key_file, e.code().message()));
    }
  }
  error_code ec;
  auto address = net::ip::make_address(options.host, ec);
  if (ec) return Error(fmt::format("listen {}: {}", where, ec.message()));
  Tcp::endpoint endpoint(address, options.port);
  auto& acceptor = state->acceptor;
  if (!acceptor.open(endpoint.protocol(), ec) &&
      !acceptor.set_option(net::socket_base::reuse_address(true), ec) &&
      !acceptor.bind(endpoint, ec) &&
      !acceptor.listen(net::socket_base::max_listen_connections, ec))
    state->port = acceptor.local_endpoint(ec).port();
  if (ec) return Error(fmt::format("listen {}: {}", where, ec.message()));

  State* s = state.get();
  s->accept();
  s->thread = std::thread([s] { s->io.run(); });
  return std::unique_ptr<ConsoleServer>(new ConsoleServer(std::move(state)));
}

ConsoleServer::ConsoleServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

ConsoleServer::~ConsoleServer() {
  State* s = state_.get();
  // The sockets belong to the server thread, so they are closed there. stop() then makes run()
  // return, and the join keeps the State alive until the thread has left it.
  net::post(s->io, [s] {
    error_code ignored;
    s->acceptor.close(ignored);
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(s->mu);
      for (auto& [id, c] : s->connections)
        if (auto session = c.session.lock()) open.push_back(session);
    }
    for (auto& session : open) session->drop();
    s->io.stop();
  });
  s->thread.join();
}

bool ConsoleServer::loopback(std::string_view host) {
  if (host == "localhost") return true;
  error_code ec;
  auto address = net::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

Result<std::string> ConsoleServer::new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("no secure random bytes for the token");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

uint16_t ConsoleServer::port() const { return state_->port; }

// Uses the port actually bound, so the address also works when the options asked for port 0.
std::string ConsoleServer::url(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", state_->tls ? "wss" : "ws", state_->options.host, state_->port,
                     path);
}

// The handler runs on the server thread and must not wait there for send_text() or close(), which
// need that thread. A message being delivered during the change may still go to the old one.
void ConsoleServer::on_message(std::function<void(const Message&)> handler) {
  std::lock_guard lock(state_->mu);
  state_->message_handler = std::move(handler);
}

void ConsoleServer::on_connection(
    std::function<void(int connection, const std::string& path, bool opened)> handler) {
  std::lock_guard lock(state_->mu);
  state_->connection_handler = std::move(handler);
}

void ConsoleServer::on_notice(std::function<void(const std::string& text)> handler) {
  std::lock_guard lock(state_->mu);
  state_->notice_handler = std::move(handler);
}

void ConsoleServer::on_refused(std::function<void(int status, const std::string& path)> handler) {
  std::lock_guard lock(state_->mu);
  state_->refused_handler = std::move(handler);
}

std::optional<int> ConsoleServer::current_connection(std::string_view path) const {
  return state_->current(path);
}

std::optional<int> ConsoleServer::wait_connection(std::string_view path, Duration timeout,
                                                  int after) {
  std::unique_lock lock(state_->mu);
  std::optional<int> found;
  state_->cv.wait_for(lock, timeout.chrono(), [&] {
    // Looks at ids above `after`, so passing the last known id waits for a reconnect. A connection
    // that has already ended still counts, so a short-lived one is not missed.
    for (auto it = state_->connections.upper_bound(after); it != state_->connections.end(); ++it) {
      if (it->second.path == path) {
        found = it->first;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<int> ConsoleServer::latest_connection(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  // Unlike wait_connection(), skips connections that have ended.
  for (auto it = state_->connections.rbegin(); it != state_->connections.rend(); ++it)
    if (it->second.path == path && it->second.open) return it->first;
  return std::nullopt;
}

std::optional<ConsoleServer::Message> ConsoleServer::wait_message(Duration timeout) {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, timeout.chrono(), [&] { return !state_->messages.empty(); }))
    return std::nullopt;
  Message m = std::move(state_->messages.front());
  state_->messages.pop_front();
  return m;
}

std::optional<ConsoleServer::Message> ConsoleServer::wait_message(std::string_view path,
                                                                  Duration timeout) {
  std::unique_lock lock(state_->mu);
  std::optional<Message> found;
  state_->cv.wait_for(lock, timeout.chrono(), [&] {
    // Takes the oldest message on this path and leaves the others in order. Returning right after
    // erase() matters, as the iterator is no longer valid.
    for (auto it = state_->messages.begin(); it != state_->messages.end(); ++it) {
      if (it->path == path) {
        found = std::move(*it);
        state_->messages.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

Error ConsoleServer::send_text(int connection, std::string text) {
  // Returns when the frame has been written to the socket, which does not mean that the rover has
  // read it.
  return on_session(*state_, connection, "send",
                    [text = std::move(text)](Session& session, auto done) mutable {
                      session.send(std::move(text), std::move(done));
                    });
}

Error ConsoleServer::send_texts_together(int connection, std::vector<std::string> texts) {
  return on_session(*state_, connection, "send",
                    [texts = std::move(texts)](Session& session, auto done) mutable {
                      session.send_together(std::move(texts), std::move(done));
                    });
}

Error ConsoleServer::close(int connection, uint16_t code, std::string reason) {
  return on_session(*state_, connection, "close",
                    [code, reason = std::move(reason)](Session& session, auto done) mutable {
                      session.close(code, std::move(reason), std::move(done));
                    });
}

void ConsoleServer::drop(int connection) {
  // Does not wait for the cut; wait_closed() tells when the connection has ended. An unknown or
  // ended connection is ignored.
  if (auto session = state_->session(connection))
    net::post(state_->io, [session] { session->drop(); });
}

std::optional<ConsoleServer::Closed> ConsoleServer::wait_closed(int connection, Duration timeout) {
  std::unique_lock lock(state_->mu);
  std::optional<Closed> closed;
  state_->cv.wait_for(lock, timeout.chrono(), [&] {
    auto it = state_->connections.find(connection);
    // Also answers at once for a connection that ended earlier. An unknown id waits out the
    // timeout, as it could still be given out.
    if (it == state_->connections.end() || !it->second.closed) return false;
    closed = it->second.closed;
    return true;
  });
  return closed;
}

// Applies to every connection, from the next frame header scanned.
void ConsoleServer::answer_pings(bool answer) { state_->answer->answer_pings.store(answer); }

// A read already handed to the socket still completes after this is turned off; the ones after it
// are held.
void ConsoleServer::read_messages(bool read) { state_->answer->reading.store(read); }

}  // namespace trundled
