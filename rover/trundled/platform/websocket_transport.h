#pragma once
// The Beast side of a link: the stream operations a connection needs, written
// once for any stream type. The plain stream is instantiated in the program,
// the TLS stream only in the TLS module.

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/platform/websocket_link.h"

namespace trundled::wsio {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// An error code as a short lower-case reason ("connection refused").
std::string describe(const error_code& ec);

// The stream operations the connection needs, independent of TLS. Every
// method runs on the connection's I/O thread.
class Transport {
 public:
  using Done = std::function<void(error_code)>;
  using OpenDone = std::function<void(error_code, std::string)>;
  using ControlFrame = std::function<void(websocket::frame_type, std::string_view)>;

  virtual ~Transport() = default;
  // TCP connect, TLS (when used) and the opening handshake.
  virtual void async_open(const std::vector<tcp::endpoint>& endpoints, const DialTarget& target,
                          OpenDone done) = 0;
  virtual void async_read(beast::flat_buffer& buffer, Done done) = 0;
  virtual void async_write(net::const_buffer data, Done done) = 0;
  virtual void async_ping(const std::string& payload, Done done) = 0;
  virtual void async_close(uint16_t code, const std::string& reason, Done done) = 0;
  virtual bool is_open() const = 0;
  virtual websocket::close_reason peer_close() const = 0;
  virtual void close_socket() = 0;
};

template <class Stream>
class StreamTransport : public Transport {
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

  void async_open(const std::vector<tcp::endpoint>& endpoints, const DialTarget& target,
                  OpenDone done) override {
    beast::get_lowest_layer(ws_).async_connect(
        endpoints, [this, target, done](error_code ec, const tcp::endpoint&) {
          if (ec) return done(ec, "connect: " + describe(ec));
          after_connect(target, done);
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

 protected:
  // What follows the TCP connect; a TLS transport puts its handshake here.
  virtual void after_connect(const DialTarget& target, const OpenDone& done) {
    handshake(target, done);
  }

  void handshake(const DialTarget& target, const OpenDone& done) {
    ws_.async_handshake(response_, target.host_header, target.target, [this, done](error_code ec) {
      if (!ec) return done(ec, "");
      if (ec == websocket::error::upgrade_declined)
        return done(ec, fmt::format("handshake: server answered HTTP {} {}", response_.result_int(),
                                    std::string(response_.reason())));
      done(ec, "handshake: " + describe(ec));
    });
  }

  websocket::stream<Stream> ws_;

 private:
  websocket::response_type response_;
};

// Makes the transport of a new link on the link's I/O context; TLS set-up can
// fail ("tls setup: ...").
using TransportFactory = std::function<Result<std::unique_ptr<Transport>>(
    net::io_context&, const Transport::ControlFrame&)>;

// Opens a link: resolve, connect, the transport's own steps and the opening
// handshake, all within the request's time-out.
DialResult dial_link(const DialRequest& request, std::stop_token stop,
                     const TransportFactory& make_transport);

}  // namespace trundled::wsio
