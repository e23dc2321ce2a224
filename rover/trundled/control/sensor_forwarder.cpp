#include "rover/trundled/control/sensor_forwarder.h"

#include <algorithm>

#include "rover/trundled/base/encoding.h"
#include "rover/trundled/platform/websocket.h"

namespace trundled {

Json RoverState::to_json() const {
  auto state = [](const std::optional<bool>& on) { return on ? Json(*on) : Json(nullptr); };
  return Json{{"headlightOn", state(headlight_on)}, {"laserOn", state(laser_on)}};
}

namespace {

Json state_message(const RoverState& state) {
  return Json{{"state", state.to_json()}, {"type", "roverState"}};
}

// A granted lease: the port goes back to the reader when its last holder
// lets go (giving back twice does nothing), so that a connection that ends
// before or after the grant reaches its I/O thread cannot keep the port.
struct Lease {
  Lease(std::shared_ptr<SensorStreamer> reader, uint64_t id) : reader(std::move(reader)), id(id) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { reader->give_back(id); }
  const std::shared_ptr<SensorStreamer> reader;
  const uint64_t id;
};

}  // namespace

// The I/O thread's reading of the robot's port, from the lease's grant to its
// end. Everything runs on the I/O thread.
struct SensorForwarder::Borrow {
  Borrow(SensorForwarder& forwarder, WebSocketConnection& conn, std::shared_ptr<Watch> watch,
         int fd)
      : forwarder(forwarder), conn(conn), watch(std::move(watch)), fd(fd) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

  SensorForwarder& forwarder;
  WebSocketConnection& conn;
  const std::shared_ptr<Watch> watch;
  const int fd;
  std::shared_ptr<Lease> lease;  // from the grant to end()
  bool active = true;            // not ended
  std::weak_ptr<Borrow> self;
  ThreadChecker io;  // the I/O thread's, from the grant on

  // The grant arrived: the port is ours until end(). Ended first, the lease
  // goes back as `granted` goes.
  void start(std::shared_ptr<Lease> granted) {
    io.check();
    if (!active) return;
    lease = std::move(granted);
    step();
  }

  void step() {
    io.check();
    const SensorFrameSink accepted = [this](std::string_view frame) {
      forwarder.forward_frame(conn, *watch, frame);
    };
    std::shared_ptr<Borrow> b = self.lock();
    switch (lease->reader->take(accepted)) {
      case SensorStreamer::Take::kWait:
        return conn.when_readable(fd, [b](const Error& err) {
          if (!b->active) return;
          if (err) return b->end();
          b->step();
        });
      case SensorStreamer::Take::kRest:
        return conn
            .post_after(lease->reader->min_interval(),
                        [b] {
                          if (b->active) b->step();
                        })
            .release();
      case SensorStreamer::Take::kAgain:
        return conn.post([b] {
          if (b->active) b->step();
        });
      case SensorStreamer::Take::kFailed:
        // The port hung up or failed: the thread takes it back, opens it again
        // when it returns, and reads for the rest of this connection.
        return end();
    }
  }

  // Stops watching before the port goes back, so that the reader thread never
  // reads beside this one.
  void end() {
    io.check();
    if (!active) return;
    active = false;
    if (!lease) return;
    conn.unwatch(fd);
    lease->reader->give_back(lease->id);
    lease.reset();
  }
};

SensorForwarder::SensorForwarder(SensorForwarderDeps deps, Duration sensor_idle)
    : deps_(std::move(deps)), sensor_idle_(sensor_idle) {}

RoverState SensorForwarder::state() const {
  MutexLock lock(state_mu_);
  return state_;
}

void SensorForwarder::refresh_state() {
  // The controllers are asked before state_mu_ is taken.
  RoverState next;
  if (deps_.headlight) next.headlight_on = deps_.headlight->on();
  if (deps_.laser) next.laser_on = deps_.laser->on();
  bool changed = false;
  {
    MutexLock lock(state_mu_);
    changed = state_.to_json() != next.to_json();
    state_ = next;
  }
  if (changed) state_changed_.try_push(true);
}

void SensorForwarder::attach(WebSocketConnection& conn, std::shared_ptr<ConnectionRecord> record) {
  WebSocketConnection* c = &conn;
  auto watch = std::make_shared<Watch>();
  watch->record = std::move(record);
  // The start of the connection counts as a frame.
  c->post([this, c, watch] {
    watch->last_steady = std::chrono::steady_clock::now();
    watch->last_frame = deps_.clock->now();
    watch->seen = watch->last_steady;
    watch->idle_since = watch->last_steady;
    watch_sensors(*c, watch);
  });
  auto forward = [this, c, watch] { forward_frames(*c, *watch); };
  deps_.frames->set_on_push([c, forward] { c->post(forward); });
  c->post(forward);  // frames that queued before this connection
  // A change raised before this connection is covered by the state sent now.
  state_changed_.try_pop();
  auto state_now = [this, c] { send_state(*c); };
  state_changed_.set_on_push([c, state_now] { c->post(state_now); });
  c->post(state_now);

  conn_ = c;
  if (!deps_.reader || deps_.reader->descriptor() < 0) return;
  borrow_ = std::make_shared<Borrow>(*this, conn, watch, deps_.reader->descriptor());
  borrow_->self = borrow_;
  // The request waits in the reader, which it must not keep alive: weak
  // pointers only.
  deps_.reader->borrow([record = watch->record, weak = std::weak_ptr<Borrow>(borrow_),
                        weak_reader = std::weak_ptr<SensorStreamer>(deps_.reader)](uint64_t id) {
    std::shared_ptr<SensorStreamer> reader = weak_reader.lock();
    if (!reader) return;  // going away: nobody reads any more
    record->post([weak, granted = std::make_shared<Lease>(std::move(reader), id)]() mutable {
      if (auto b = weak.lock()) b->start(std::move(granted));
    });
  });
}

void SensorForwarder::detach() {
  deps_.frames->set_on_push(nullptr);
  state_changed_.set_on_push(nullptr);
  if (borrow_) conn_->post([b = std::move(borrow_)] { b->end(); });
  borrow_.reset();
  conn_ = nullptr;
}

void SensorForwarder::forward_frames(WebSocketConnection& conn, Watch& watch) {
  watch.io.check();
  while (std::optional<std::string> frame = deps_.frames->try_pop())
    forward_frame(conn, watch, *frame);
}

void SensorForwarder::forward_frame(WebSocketConnection& conn, Watch& watch,
                                    std::string_view frame) {
  watch.io.check();
  if (watch.send_failed) return;
  const Clock& clock = *deps_.clock;
  watch.last_steady = std::chrono::steady_clock::now();
  watch.last_frame = clock.now();
  // The first frame after a silence ends its episode.
  deps_.safety->close_sensor_watchdog_episode();
  // {"type":"sensor","ts":...,"data":"..."}, written directly: base64 text
  // needs no escaping.
  std::string message = R"({"type":"sensor","ts":)";
  message += std::to_string(clock.unix_millis());
  message += R"(,"data":")";
  message += base64_encode(frame);
  message += R"("})";
  // Queued without waiting for it to go out: the connection sends in order
  // and ends itself when the server stops taking messages.
  if (Error err = conn.send_text(std::move(message))) {
    deps_.log->logf("sensor send failed: {}", err.message());
    watch.send_failed = true;
  }
}

void SensorForwarder::send_state(WebSocketConnection& conn) {
  state_changed_.try_pop();  // this message covers the change
  // A send fails only once the connection has ended (it ends itself when the
  // server stops taking messages), and its end reaches the client anyway:
  // dropping it here would cut short its answer to the server's close.
  conn.send_text(json_compact(state_message(state()))).ignore();
}

// Wakes once per idle period, not per frame.
void SensorForwarder::watch_sensors(WebSocketConnection& conn, std::shared_ptr<Watch> watch) {
  watch->io.check();
  using Steady = std::chrono::steady_clock;
  const Steady::duration wait =
      std::max(watch->idle_since + sensor_idle_.chrono() - Steady::now(), Steady::duration{});
  WebSocketConnection* c = &conn;
  conn.post_after(wait,
                  [this, c, watch] {
                    if (watch->record->stop.stop_requested()) return;
                    if (watch->last_steady != watch->seen) {
                      // A frame came meanwhile (the forwarder has ended the episode already):
                      // the period starts again from it, or from the end of the last recovery
                      // when that came later.
                      watch->seen = watch->last_steady;
                      watch->idle_since = std::max(watch->idle_since, watch->seen);
                      return watch_sensors(*c, watch);
                    }
                    // The recovery writes to the robot and pauses between its steps: on the
                    // client's loop, not here. The next period starts when it is done.
                    deps_.loop->post([this, c, watch, last_frame = watch->last_frame] {
                      if (watch->record->stop.stop_requested()) return;
                      deps_.safety->sensor_watchdog_step(
                          last_frame, watch->last_recovery,
                          [this, c, watch](std::optional<Clock::TimePoint> recovered) {
                            if (recovered) watch->last_recovery = recovered;
                            watch->record->post([this, c, watch] {
                              watch->idle_since = Steady::now();
                              watch_sensors(*c, watch);
                            });
                          });
                    });
                  })
      .release();
}

}  // namespace trundled
