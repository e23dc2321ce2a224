#pragma once
// The stream side of a link: the opening handshake, the frames and the
// closing handshake, written once for any stream type. The plain TCP stream
// is instantiated in the program, the TLS stream only in the TLS module.
//
// The link reads its socket itself: each read takes what has arrived into
// one buffer, and FrameReader takes the frames apart there. A message thus
// costs one completion on the I/O thread, which matters on the path from the
// server's command to the robot, taken after tens of milliseconds of sleep.
// Beast's HTTP code reads and writes the opening handshake.

#include <fmt/format.h>
#include <stdlib.h>  // arc4random_buf

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rover/trundled/base/text.h"
#include "rover/trundled/platform/websocket_frames.h"
#include "rover/trundled/platform/websocket_link.h"

namespace trundled::wsio {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using Tcp = net::ip::tcp;
using boost::system::error_code;

// An error code as a short lower-case reason ("connection refused").
std::string describe(const error_code& ec);

// The stream operations the connection needs, independent of TLS. Every
// method runs on the connection's I/O thread, and every `done` is called
// there, never from inside the call that was given it.
class Transport {
 public:
  using Done = std::function<void(error_code)>;
  using OpenDone = std::function<void(error_code, std::string)>;
  using PongHandler = std::function<void(std::string_view payload)>;

  virtual ~Transport() = default;
  // TCP connect, TLS (when used) and the opening handshake.
  virtual void async_open(const std::vector<Tcp::endpoint>& endpoints, const DialTarget& target,
                          OpenDone done) = 0;
  // Reads the next whole message into `message` (appended; the caller leaves
  // it alone until `done`). One read at a time. Pings are answered and pongs
  // passed on only while a read or the closing handshake runs. The read ends
  // with websocket::error::closed when the peer's close frame came, and with
  // the reason when the peer broke the protocol; either way no close frame
  // has gone out yet: the caller sends what it still has to send, then
  // async_close with owed_close_code().
  virtual void async_read(std::string& message, Done done) = 0;
  // One text message; `text` stays valid until `done`.
  virtual void async_write(std::string_view text, Done done) = 0;
  virtual void async_ping(std::string_view payload, Done done) = 0;
  // Sends the close frame and, when the peer has not closed first, waits for
  // its close frame (a read still running then ends with
  // websocket::error::closed); then half-closes the stream and reads it to
  // the peer's end before closing the socket, within a bound.
  virtual void async_close(uint16_t code, std::string_view reason, Done done) = 0;
  // Open from the end of the opening handshake until our close frame went
  // or the stream failed; data frames may go out while it is.
  virtual bool is_open() const = 0;
  // The code our close frame must carry after the peer closed (its own code)
  // or broke the protocol (why); 0 while nothing is owed.
  virtual uint16_t owed_close_code() const = 0;
  // What the peer's close frame said.
  virtual CloseReason peer_close() const = 0;
  virtual void close_socket() = 0;
};

// How long the end of a closed connection may take: after the closing
// handshake the client half-closes and reads to the server's end of stream
// (a socket closed with unread bytes would send the server a reset).
inline constexpr std::chrono::milliseconds kTeardownLimit{1000};

template <class Stream>
class StreamTransport : public Transport {
 public:
  template <class... Args>
  StreamTransport(size_t read_limit, PongHandler on_pong, Args&&... args)
      : stream_(std::forward<Args>(args)...),
        reader_(read_limit),
        on_pong_(std::move(on_pong)),
        teardown_timer_(stream_.get_executor()) {}

  void async_open(const std::vector<Tcp::endpoint>& endpoints, const DialTarget& target,
                  OpenDone done) override {
    net::async_connect(socket(), endpoints,
                       [this, target, done](error_code ec, const Tcp::endpoint&) {
                         if (ec) return done(ec, "connect: " + describe(ec));
                         // Small messages (acknowledgements, sensor messages)
                         // go out at once, not after the peer's delayed ACK of
                         // the one before.
                         error_code ignored;
                         socket().set_option(Tcp::no_delay(true), ignored);
                         after_connect(target, done);
                       });
  }

  void async_read(std::string& message, Done done) override {
    message_ = &message;
    read_done_ = std::move(done);
    take_frames(false);
  }

  void async_write(std::string_view text, Done done) override {
    send_frame(Opcode::kText, text, std::move(done));
  }

  void async_ping(std::string_view payload, Done done) override {
    send_frame(Opcode::kPing, payload, std::move(done));
  }

  void async_close(uint16_t code, std::string_view reason, Done done) override {
    if (!open_) return later(std::move(done), websocket::error::closed);
    open_ = false;
    close_done_ = std::move(done);
    if (owed_close_ != 0) {
      // The peer closed or broke the protocol: our close frame ends it.
      owed_close_ = 0;
      queue_frame(Opcode::kClose, close_payload(code, reason), [this](error_code ec) {
        if (ec) return end_close(ec, true);
        teardown(error_code());
      });
      return;
    }
    closing_ = true;
    reader_.discard_data();
    queue_frame(Opcode::kClose, close_payload(code, reason), [this](error_code ec) {
      if (ec) return end_close(ec, true);
      take_frames(true);  // the peer's close frame, whether or not a read runs
    });
  }

  bool is_open() const override { return open_; }
  uint16_t owed_close_code() const override { return owed_close_; }
  CloseReason peer_close() const override { return peer_close_; }

  void close_socket() override {
    error_code ignored;
    teardown_timer_.cancel();
    socket().shutdown(Tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 protected:
  // What follows the TCP connect; a TLS transport puts its handshake here.
  virtual void after_connect(const DialTarget& target, const OpenDone& done) {
    handshake(target, done);
  }

  // The stream's own end before the TCP half-close; TLS sends close_notify.
  virtual void async_end_stream(Done done) { done(error_code()); }

  void handshake(const DialTarget& target, const OpenDone& done) {
    websocket::detail::sec_ws_key_type key;
    websocket::detail::make_sec_ws_key(key);
    sec_key_.assign(key.data(), key.size());
    request_ = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\nUser-Agent: trundled\r\n{}\r\n",
        target.target, target.host_header, sec_key_,
        target.authorization.empty() ? "" : "Authorization: " + target.authorization + "\r\n");
    net::async_write(stream_, net::buffer(request_), [this, done](error_code ec, size_t) {
      if (ec) return done(ec, "handshake: " + describe(ec));
      // Bytes past the answer's header stay in rx_: the server's first frames.
      http::async_read(stream_, rx_, response_, [this, done](error_code ec, size_t) {
        if (ec) return done(ec, "handshake: " + describe(ec));
        if (response_.result() != http::status::switching_protocols)
          return done(websocket::error::upgrade_declined,
                      fmt::format("handshake: server answered HTTP {} {}", response_.result_int(),
                                  std::string(response_.reason())));
        if (std::string bad = check_upgrade(); !bad.empty())
          return done(websocket::error::upgrade_declined, "handshake: " + bad);
        open_ = true;
        response_ = {};
        done(error_code(), "");
      });
    });
  }

  Stream stream_;

 private:
  // A frame on its way out; `bytes` is the whole frame, masked.
  struct Outgoing {
    std::string bytes;
    Done done;
    bool pong = false;
  };
  // Bytes asked of the stream per read: a burst of commands in one go.
  static constexpr std::size_t kReadChunk = 16 * 1024;

  auto& socket() { return stream_.lowest_layer(); }

  // Masks come from the kernel's random source, a batch per system call.
  uint32_t next_mask() {
    if (mask_next_ == masks_.size()) {
      arc4random_buf(masks_.data(), sizeof masks_);
      mask_next_ = 0;
    }
    return masks_[mask_next_++];
  }

  // Why the server's 101 answer does not open a connection this client asked
  // for; empty when it does. The client offers no extension and no
  // subprotocol, so an answer that selects one cannot be spoken.
  std::string check_upgrade() const {
    if (response_.version() != 11)
      return fmt::format("server answered HTTP/{}.{}, not HTTP/1.1", response_.version() / 10,
                         response_.version() % 10);
    if (!beast::iequals(response_[http::field::upgrade], "websocket"))
      return describe(websocket::error::no_upgrade_websocket);
    if (!http::token_list(response_[http::field::connection]).exists("upgrade"))
      return describe(websocket::error::no_connection_upgrade);
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, sec_key_);
    if (response_[http::field::sec_websocket_accept] !=
        beast::string_view(accept.data(), accept.size()))
      return describe(websocket::error::bad_sec_accept);
    auto field = [this](http::field name) {
      const auto value = response_[name];
      return quote(std::string_view(value.data(), value.size()));
    };
    if (response_.count(http::field::sec_websocket_extensions) != 0)
      return fmt::format("server selected extension {}, none was offered",
                         field(http::field::sec_websocket_extensions));
    if (response_.count(http::field::sec_websocket_protocol) != 0)
      return fmt::format("server selected subprotocol {}, none was offered",
                         field(http::field::sec_websocket_protocol));
    return {};
  }

  // Calls `done` from the I/O loop, outside the current call.
  void later(Done done, error_code ec) {
    net::post(stream_.get_executor(), [done = std::move(done), ec] { done(ec); });
  }

  // Whether frames are wanted now: for a read, or for the closing handshake.
  bool taking() const { return !failed_ && (read_done_ || closing_); }

  // Goes through the received bytes while frames are wanted, reading the
  // stream when they run out. `from_stream`: called from a completion, where
  // a read's `done` may be called directly.
  void take_frames(bool from_stream) {
    while (taking()) {
      std::string& into = read_done_ && !closing_ ? *message_ : discarded_;
      const std::string_view received(static_cast<const char*>(rx_.data().data()), rx_.size());
      const Incoming in = reader_.next(received, into);
      switch (in.kind) {
        case Incoming::kNeedMore:
          rx_.consume(in.used);
          return read_stream();
        case Incoming::kMessage:
          rx_.consume(in.used);
          if (&into == &discarded_) continue;  // after our close frame, nothing is delivered
          return end_read(error_code(), from_stream);
        case Incoming::kControl:
          if (!on_control(in, from_stream)) return rx_.consume(in.used);
          rx_.consume(in.used);
          continue;
        case Incoming::kFailed:
          rx_.consume(in.used);
          return fail(in.error, in.close_code, from_stream);
      }
    }
  }

  // Acts on a control frame; false when reading stops here (a close frame).
  bool on_control(const Incoming& in, bool from_stream) {
    switch (in.control) {
      case Opcode::kPing:
        if (!closing_) queue_pong(in.payload);
        return true;
      case Opcode::kPong:
        if (!closing_) on_pong_(in.payload);
        return true;
      default:
        break;
    }
    peer_close_ = parse_close(in.payload);
    failed_ = true;
    if (closing_) {
      // The answer to our close frame: the closing handshake is done.
      end_closing(error_code(), from_stream);
      return false;
    }
    // The peer closes: the caller answers with its code once what it has
    // accepted is out.
    owed_close_ = peer_close_.code != 0 ? peer_close_.code : kCloseNormal;
    end_read(websocket::error::closed, from_stream);
    return false;
  }

  // Our closing handshake is over (`ec` says how): the stream's end follows,
  // and a read still running ends.
  void end_closing(error_code ec, bool from_stream) {
    closing_ = false;
    teardown(ec);
    end_read(websocket::error::closed, from_stream);
  }

  // The protocol was broken: the caller tells the peer why.
  void fail(error_code ec, uint16_t close_code, bool from_stream) {
    failed_ = true;
    if (closing_) return end_closing(ec, from_stream);  // without the peer's close frame
    if (open_) owed_close_ = close_code;
    end_read(ec, from_stream);
  }

  // A pong answers the latest ping only: while one waits to go out, a newer
  // ping replaces its payload, so a flood of pings queues one frame at most.
  void queue_pong(std::string_view payload) {
    for (std::size_t i = 1; i < outgoing_.size(); ++i) {
      if (!outgoing_[i].pong) continue;
      outgoing_[i].bytes.clear();
      append_client_frame(outgoing_[i].bytes, Opcode::kPong, payload, next_mask());
      return;
    }
    queue_frame(
        Opcode::kPong, payload, [](error_code) {}, true);
  }

  void read_stream() {
    if (stream_reading_) return;
    stream_reading_ = true;
    stream_.async_read_some(rx_.prepare(kReadChunk), [this](error_code ec, size_t n) {
      stream_reading_ = false;
      if (ec) return on_stream_failed(ec);
      rx_.commit(n);
      take_frames(true);
    });
  }

  // The stream broke (or the peer ended it without a close frame).
  void on_stream_failed(error_code ec) {
    failed_ = true;
    open_ = false;
    owed_close_ = 0;
    if (closing_) {
      closing_ = false;
      return end_close(ec, true);
    }
    end_read(ec, true);
  }

  // Finishes the running read, if any.
  void end_read(error_code ec, bool from_stream) {
    if (!read_done_) return;
    Done done = std::exchange(read_done_, nullptr);
    message_ = nullptr;
    if (from_stream) return done(ec);
    later(std::move(done), ec);
  }

  // After the closing handshake (or our answer to the peer's close): the
  // stream's own end, a half-close, and the peer's end of stream read,
  // within kTeardownLimit; the socket is closed then either way.
  void teardown(error_code handshake) {
    teardown_timer_.expires_after(kTeardownLimit);
    teardown_timer_.async_wait([this](error_code ec) {
      if (!ec) close_socket();  // the peer keeps the stream open: enough
    });
    async_end_stream([this, handshake](error_code) {
      error_code ignored;
      socket().shutdown(Tcp::socket::shutdown_send, ignored);
      drain(handshake);
    });
  }

  // Reads and drops what still comes until the peer's end of stream.
  void drain(error_code handshake) {
    beast::get_lowest_layer(stream_).async_read_some(net::buffer(drain_buffer_),
                                                     [this, handshake](error_code ec, size_t) {
                                                       if (!ec) return drain(handshake);
                                                       close_socket();
                                                       end_close(handshake, true);
                                                     });
  }

  // Finishes our close, and a read still running with it.
  void end_close(error_code ec, bool from_stream) {
    failed_ = true;
    if (Done done = std::exchange(close_done_, nullptr)) {
      if (from_stream)
        done(ec);
      else
        later(std::move(done), ec);
    }
    end_read(websocket::error::closed, from_stream);
  }

  void send_frame(Opcode opcode, std::string_view payload, Done done) {
    if (!open_) return later(std::move(done), websocket::error::closed);
    queue_frame(opcode, payload, std::move(done));
  }

  void queue_frame(Opcode opcode, std::string_view payload, Done done, bool pong = false) {
    Outgoing frame{std::string(), std::move(done), pong};
    frame.bytes.reserve(payload.size() + 14);
    append_client_frame(frame.bytes, opcode, payload, next_mask());
    outgoing_.push_back(std::move(frame));
    if (outgoing_.size() == 1) write_front();
  }

  void write_front() {
    net::async_write(stream_, net::buffer(outgoing_.front().bytes), [this](error_code ec, size_t) {
      Done done = std::move(outgoing_.front().done);
      outgoing_.pop_front();
      if (ec) {
        open_ = false;
        owed_close_ = 0;
        // Every frame behind it fails the same way.
        std::deque<Outgoing> rest = std::exchange(outgoing_, {});
        done(ec);
        for (auto& frame : rest) frame.done(ec);
        return;
      }
      if (!outgoing_.empty()) write_front();
      done(ec);
    });
  }

  beast::flat_buffer rx_;  // received, not yet taken apart
  FrameReader reader_;
  PongHandler on_pong_;
  std::string* message_ = nullptr;  // where the running read puts its message
  Done read_done_;                  // set while a read runs
  Done close_done_;                 // set while our close runs, to the end of the stream
  std::string discarded_;           // stays empty: the reader drops data after our close
  std::deque<Outgoing> outgoing_;   // the front one is being written
  bool stream_reading_ = false;
  bool open_ = false;
  bool closing_ = false;     // our close frame is out (or going), the peer's not in yet
  bool failed_ = false;      // no more frames are taken
  uint16_t owed_close_ = 0;  // see owed_close_code()
  CloseReason peer_close_;
  net::steady_timer teardown_timer_;
  std::array<char, 4096> drain_buffer_{};
  std::array<uint32_t, 64> masks_{};
  std::size_t mask_next_ = masks_.size();
  std::string sec_key_;
  std::string request_;
  http::response<http::string_body> response_;
};

// Makes the transport of a new link on the link's I/O context; TLS set-up can
// fail ("tls setup: ...").
using TransportFactory = std::function<Result<std::unique_ptr<Transport>>(
    net::io_context&, const Transport::PongHandler&)>;

// Opens a link: resolve, connect, the transport's own steps and the opening
// handshake, all within the request's time-out.
DialResult dial_link(const DialRequest& request, std::stop_token stop,
                     const TransportFactory& make_transport);

}  // namespace trundled::wsio
