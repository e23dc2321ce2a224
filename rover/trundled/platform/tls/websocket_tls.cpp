// Secure WebSocket links: TLS over the TCP stream, with the server's
// certificate chain checked against the system trust store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured) and its host name or address checked against the
// certificate. Built as the module trundled-tls.so.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>

#include "rover/trundled/platform/websocket_transport.h"

namespace trundled::wsio {
namespace {

namespace ssl = net::ssl;
using TlsStream = ssl::stream<Tcp::socket>;

// The client context, built before the stream that uses it and destroyed
// after it.
struct ClientContext {
  ClientContext() : context(ssl::context::tls_client) {
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    context.set_default_verify_paths();
    context.set_verify_mode(ssl::verify_peer);
  }
  ssl::context context;
};

class TlsTransport final : private ClientContext, public StreamTransport<TlsStream> {
 public:
  TlsTransport(size_t read_limit, PongHandler on_pong, net::io_context& io)
      : StreamTransport(read_limit, std::move(on_pong), io, context) {}

 protected:
  void after_connect(const DialTarget& target, const OpenDone& done) override {
    SSL* ssl_handle = stream_.native_handle();
    error_code not_ip;
    net::ip::make_address(target.hostname, not_ip);
    if (not_ip) {
      SSL_set_tlsext_host_name(ssl_handle, target.hostname.c_str());
      SSL_set1_host(ssl_handle, target.hostname.c_str());
    } else {
      // SNI never carries an address; the certificate's IP entry is checked.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), target.hostname.c_str());
    }
    stream_.async_handshake(ssl::stream_base::client, [this, target, done](error_code ec) {
      if (ec) {
        long verify = SSL_get_verify_result(stream_.native_handle());
        if (verify != X509_V_OK)
          return done(ec, std::string("certificate verify failed: ") +
                              X509_verify_cert_error_string(verify));
        return done(ec, "tls handshake: " + describe(ec));
      }
      handshake(target, done);
    });
  }

  // close_notify, and the peer's, before the TCP half-close.
  void async_end_stream(Done done) override {
    stream_.async_shutdown([done = std::move(done)](error_code ec) { done(ec); });
  }
};

}  // namespace
}  // namespace trundled::wsio

extern "C" __attribute__((visibility("default"))) void trundled_tls_dial(
    const trundled::DialRequest* request, const std::stop_token* stop, trundled::DialResult* out) {
  using namespace trundled::wsio;
  *out = dial_link(*request, *stop,
                   [request](net::io_context& io, const Transport::PongHandler& on_pong)
                       -> trundled::Result<std::unique_ptr<Transport>> {
                     try {
                       return std::unique_ptr<Transport>(
                           std::make_unique<TlsTransport>(request->read_limit, on_pong, io));
                     } catch (const boost::system::system_error& e) {
                       return trundled::Error("tls setup: " + describe(e.code()));
                     }
                   });
}
