/*
 * Dials a WebSocket URL and wraps the resulting link in a connection object whose methods hand
 * their work to that link. A dial turns the URL into a DialRequest, then opens it over a bare TCP
 * socket or, for wss, through a C entry point that is linked in or found in a module. The outcome
 * of the module search is shared by the whole process, while the rest of the state belongs to one
 * connection. The keep-alive is the one piece of logic built on top of the link here: a chain of
 * timer and ping callbacks that re-arms itself.
 */
#include "rover/trundled/platform/websocket.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cassert>
#include <mutex>

#include "rover/trundled/base/encoding.h"
#include "rover/trundled/base/files.h"
#include "rover/trundled/base/text.h"
#include "rover/trundled/base/url.h"
#include "rover/trundled/platform/websocket_transport.h"

// Defined only in programs that link the TLS code in directly.
extern "C" void trundled_tls_dial(const trundled::DialRequest* request, const std::stop_token* stop,
                                  trundled::DialResult* out) __attribute__((weak));

namespace trundled {

namespace {

std::string request_target(const Url& url) {
  // An empty path is sent as "/", so a URL with no path and the query x=1 gives "/?x=1". The test
  // is on has_query, not on the query text, so a bare trailing "?" is kept.
  std::string target = url.raw_path.empty() ? "/" : url.raw_path;
  if (url.has_query) target += "?" + url.raw_query;
  return target;
}

// The directory of the running program.
std::string program_dir() {
  // A program at /opt/bin/x gives "/opt/bin". For one directly under the root the result is empty,
  // which still works because callers append "/" and a name.
  auto self = executable_path();
  if (!self) return ".";
  auto slash = self->rfind('/');
  return slash == std::string::npos ? "." : self->substr(0, slash);
}

// Finds the TLS entry point: linked in, or in the module beside the program
// (build tree) or in ../lib/trundled (installed). The module is loaded once
// and stays loaded.
Result<TlsDialFunction> tls_dial_function() {
  // The weak declaration leaves this address null unless the program links a definition, so it has
  // to be tested before use.
  if (trundled_tls_dial != nullptr) return &trundled_tls_dial;
  static std::once_flag once;
  // Keeps a failure as well as a success: after an unsuccessful search, later secure dials get the
  // same error without looking again.
  static Result<TlsDialFunction> found = Error("not loaded");
  std::call_once(once, [] {
    const std::string dir = program_dir();
    std::string reasons;
    for (const std::string& path :
         {dir + "/" + kTlsModuleFile, dir + "/../lib/trundled/" + kTlsModuleFile}) {
      // RTLD_NOW resolves the module's function symbols here, so a missing one is reported as a
      // load error instead of ending the process at a later call.
      void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = ::dlerror();
        if (!reasons.empty()) reasons += "; ";
        reasons += why != nullptr ? why : path;
        continue;
      }
      if (void* entry = ::dlsym(module, kTlsDialSymbol)) {
        found = reinterpret_cast<TlsDialFunction>(entry);
        return;
      }
      reasons += (reasons.empty() ? "" : "; ") + path + ": no " + kTlsDialSymbol;
    }
    // Reached only when neither path gave an entry point; the text then holds one reason for each
    // path, separated by "; ".
    found = Error("tls unavailable: " + reasons);
  });
  return found;
}

}  // namespace

DialResult dial_plain(const DialRequest& request, std::stop_token stop) {
  using PlainTransport = wsio::StreamTransport<wsio::Tcp::socket>;
  // The lambda supplies just the transport; the TLS entry point calls the same dial_link with an
  // ssl stream instead. It captures the request by reference, so the request must outlive its use.
  return wsio::dial_link(
      request, std::move(stop),
      [&request](wsio::net::io_context& io, const wsio::Transport::PongHandler& on_pong)
          -> Result<std::unique_ptr<wsio::Transport>> {
        return std::unique_ptr<wsio::Transport>(
            std::make_unique<PlainTransport>(request.read_limit, on_pong, io));
      });
}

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
  return dial(*parsed, timeout, read_limit, std::move(stop));
}

Result<std::unique_ptr<WebSocketConnection>> WebSocketConnection::dial(const Url& u,
                                                                       Duration timeout,
                                                                       size_t read_limit,
                                                                       std::stop_token stop) {
  DialRequest request;
  request.shown_url = u.redacted();
  request.timeout = timeout;
  request.read_limit = read_limit;
  DialTarget& target = request.target;
  if (u.scheme == "wss") {
    target.tls = true;
  } else if (u.scheme != "ws") {
    return request.failure(fmt::format("unsupported scheme {}", quote(u.scheme)));
  }
  if (u.hostname.empty()) return request.failure("missing host");
  target.hostname = u.hostname;
  // Relies on target.tls being settled above: wss without a port gives "443", ws gives "80", and
  // an explicit port wins in either case.
  target.port = !u.port.empty() ? u.port : (target.tls ? "443" : "80");
  target.host_header = u.host;
  target.target = request_target(u);
  // The URL's credentials go with the opening request, as HTTP Basic.
  if (!u.userinfo.empty()) target.authorization = "Basic " + base64_encode(u.userinfo);

  // Placeholder, since the TLS entry point delivers its result through a pointer and needs an
  // existing object to assign to.
  DialResult link = Error("not dialled");
  if (target.tls) {
    auto tls_dial = tls_dial_function();
    if (!tls_dial) return request.failure(tls_dial.error().message());
    (*tls_dial)(&request, &stop, &link);
  } else {
    link = dial_plain(request, stop);
  }
  if (!link) return link.error();
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<WebSocketConnection>(
      new WebSocketConnection(std::move(*link), request.shown_url));
}

WebSocketConnection::WebSocketConnection(std::unique_ptr<WebSocketLink> link, std::string url)
    : link_(std::move(link)), url_(std::move(url)) {}

// Defined here, where WebSocketLink is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
WebSocketConnection::~WebSocketConnection() = default;

const std::string& WebSocketConnection::url() const { return url_; }

void WebSocketConnection::deliver_to(std::function<void(Result<std::string>)> handler) {
  link_->deliver_to(std::move(handler));
}

Error WebSocketConnection::send_text(std::string text) { return link_->send_text(std::move(text)); }

void WebSocketConnection::post(std::function<void()> fn) { link_->post(std::move(fn)); }

bool WebSocketConnection::on_it() const { return link_->on_io_thread(); }

void WebSocketConnection::defer(Duration delay, std::function<void()> fn) {
  link_->post_after(delay, std::move(fn));
}

void WebSocketConnection::when_readable(int fd, std::function<void(Error)> ready) {
  link_->when_readable(fd, std::move(ready));
}

void WebSocketConnection::unwatch(int fd) { link_->unwatch(fd); }

void WebSocketConnection::ping_then(Duration timeout, std::function<void(Error)> answered) {
  link_->ping_then(timeout, std::move(answered));
}

void WebSocketConnection::keep_alive_on_loop(Duration every, Duration timeout,
                                             std::function<void(Error)> failed) {
  // Held by the pending timer or ping only: it goes with the connection.
  struct Beat : std::enable_shared_from_this<Beat> {
    WebSocketLink* link;
    Duration every;
    Duration timeout;
    std::function<void(Error)> failed;
    // One round: wait, ping, and start again only from the answer, so no two pings of a beat
    // overlap. With `every` at 10 s and a pong after 2 s, pings go out 12 s apart. An error
    // returns before the re-arm, which is why `failed` runs at most once. Both lambdas hold
    // `self`, because nothing else keeps the Beat alive between steps.
    void arm() {
      link->post_after(every, [self = shared_from_this()] {
        self->link->ping_then(self->timeout, [self](Error err) {
          if (err) return self->failed(std::move(err));
          self->arm();
        });
      });
    }
  };
  // Must be owned by a shared_ptr before arm() runs, as shared_from_this throws otherwise.
  auto beat = std::make_shared<Beat>();
  beat->link = link_.get();
  beat->every = every;
  beat->timeout = timeout;
  beat->failed = std::move(failed);
  beat->arm();
}

Error WebSocketConnection::close(uint16_t code, std::string_view reason, Duration timeout) {
  // It waits for the I/O thread, which would then wait for itself.
  assert(!on_it() && "close called on the connection's own I/O thread");
  // The assertion above is compiled out under NDEBUG, so callers must keep to the thread rule
  // themselves.
  return link_->close(code, reason, timeout);
}

void WebSocketConnection::drop() { link_->drop(); }

}  // namespace trundled
