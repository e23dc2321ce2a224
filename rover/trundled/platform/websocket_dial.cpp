// The opening of a link: name resolution (numeric hosts skip it), TCP
// connect, TLS when used and the opening handshake, on the link's I/O thread,
// bounded by the dial's time-out and ended by its stop token.

#include <boost/asio/post.hpp>
#include <charconv>
#include <vector>

#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/text.h"
#include "rover/trundled/platform/websocket_core.h"

namespace trundled::wsio {

namespace {

// The outcome of the opening, filled in on the I/O thread.
struct Opening {
  Mutex mu;
  CondVar changed;
  bool done GUARDED_BY(mu) = false;
  bool timed_out GUARDED_BY(mu) = false;
  bool cancelled GUARDED_BY(mu) = false;
  std::string reason GUARDED_BY(mu);
};

}  // namespace

DialResult dial_link(const DialRequest& request, std::stop_token stop,
                     const TransportFactory& make_transport) {
  auto link = std::make_unique<Link>(request);
  Link* c = link.get();
  auto made = make_transport(c->io, [c](std::string_view payload) { c->on_pong(payload); });
  if (!made) return request.failure(made.error().message());
  c->transport = std::move(*made);
  c->start_thread();

  auto opening = std::make_shared<Opening>();
  auto finish = [c, opening](error_code ec, std::string reason) {
    c->deadline.cancel();
    MutexLock lock(opening->mu);
    if (opening->done) return;
    opening->done = true;
    if (ec) {
      if (opening->timed_out)
        reason = "timed out";
      else if (opening->cancelled)
        reason = "cancelled";
    }
    opening->reason = ec ? std::move(reason) : std::string();
    opening->changed.notify_all();
  };
  // Ends the opening from outside: a time-out or a stop.
  auto abort = [c, opening](bool timed_out) {
    {
      MutexLock lock(opening->mu);
      if (opening->done) return;
      (timed_out ? opening->timed_out : opening->cancelled) = true;
    }
    c->resolver.cancel();
    c->transport->close_socket();
  };

  const DialTarget target = request.target;
  const Duration timeout = request.timeout;
  c->post([c, target, timeout, finish, abort] {
    c->deadline.expires_after(timeout.chrono());
    c->deadline.async_wait([abort](error_code ec) {
      if (!ec) abort(true);
    });
    // Numeric hosts skip the resolver, which would start a thread of its own.
    error_code not_numeric;
    auto address = net::ip::make_address(target.hostname, not_numeric);
    unsigned port = 0;
    const char* port_end = target.port.data() + target.port.size();
    auto [end, bad] = std::from_chars(target.port.data(), port_end, port);
    if (!not_numeric && bad == std::errc() && end == port_end && port <= 65535) {
      const std::vector<Tcp::endpoint> endpoints{
          Tcp::endpoint(address, static_cast<unsigned short>(port))};
      return c->transport->async_open(endpoints, target, finish);
    }
    c->resolver.async_resolve(
        target.hostname, target.port,
        [c, target, finish](error_code ec, const Tcp::resolver::results_type& results) {
          if (ec) return finish(ec, "resolve " + target.hostname + ": " + describe(ec));
          std::vector<Tcp::endpoint> endpoints;
          for (const auto& entry : results) endpoints.push_back(entry.endpoint());
          c->transport->async_open(endpoints, target, finish);
        });
  });

  {
    std::stop_callback on_stop(stop, [c, abort] { c->post([abort] { abort(false); }); });
    MutexLock lock(opening->mu);
    opening->changed.wait(opening->mu, [&]() REQUIRES(opening->mu) { return opening->done; });
  }
  // Once done, the opening no longer changes. A failed opening that a
  // time-out or a stop ended carries that as its reason (finish above).
  // Read out before the link may go: its I/O thread may still take the lock.
  std::string reason;
  bool timed_out = false, cancelled = false;
  {
    MutexLock lock(opening->mu);
    reason = opening->reason;
    timed_out = opening->timed_out;
    cancelled = opening->cancelled;
  }
  if (!reason.empty()) {
    if (timed_out)
      return request.failure(fmt::format("timed out after {}", format_duration(timeout)),
                             deadline_error());
    if (cancelled) return request.failure(reason, canceled_error());
    return request.failure(reason);
  }
  c->start_reading();
  return std::unique_ptr<WebSocketLink>(std::move(link));
}

}  // namespace trundled::wsio
