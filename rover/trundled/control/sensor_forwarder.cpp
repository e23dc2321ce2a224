#include "rover/trundled/control/sensor_forwarder.h"

#include <algorithm>

#include "rover/trundled/base/encoding.h"
#include "rover/trundled/platform/websocket.h"

namespace trundled {

Json RoverState::to_json() const {
  auto state = [](const std::optional<bool>& on) { return on ? Json(*on) : Json(nullptr); };
  return Json{{"headlightOn", state(headlightOn)}, {"laserOn", state(laserOn)}};
}

namespace {

Json state_message(const RoverState& state) {
  return Json{{"state", state.to_json()}, {"type", "roverState"}};
}

// A granted lease on its way to the I/O thread: given back unless the
// borrower took it, so that a connection that ends first cannot keep the port.
struct LeaseInTransit {
  LeaseInTransit(std::shared_ptr<SensorStreamer> reader, uint64_t lease)
      : reader(std::move(reader)), lease(lease) {}
  LeaseInTransit(const LeaseInTransit&) = delete;
  LeaseInTransit& operator=(const LeaseInTransit&) = delete;
  ~LeaseInTransit() {
    if (!taken) reader->give_back(lease);
  }
  const std::shared_ptr<SensorStreamer> reader;
  const uint64_t lease;
  bool taken = false;
};

}  // namespace

// The I/O thread's reading of the robot's port, from the lease's grant to its
// end. Everything but the destructor runs on the I/O thread.
struct SensorForwarder::Borrow {
  Borrow(SensorForwarder& forwarder, std::shared_ptr<SensorStreamer> reader,
         WebSocketConnection& conn, std::shared_ptr<Watch> watch)
      : forwarder(forwarder),
        reader(std::move(reader)),
        conn(conn),
        watch(std::move(watch)),
        fd(this->reader->descriptor()) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

  SensorForwarder& forwarder;
  const std::shared_ptr<SensorStreamer> reader;
  WebSocketConnection& conn;
  const std::shared_ptr<Watch> watch;
  const int fd;
  uint64_t lease = 0;  // from the grant on
  bool active = true;  // not ended
  std::weak_ptr<Borrow> self;

  // The port goes back to the thread, at the latest when the connection
  // drops the last handler that holds this.
  ~Borrow() {
    if (lease != 0) reader->give_back(lease);
  }

  // The grant arrived: the port is ours until end().
  void start(LeaseInTransit& granted) {
    if (!active) return;  // ended first: the lease goes back on its own
    granted.taken = true;
    lease = granted.lease;
    step();
  }

  void step() {
    const SensorFrameSink accepted = [this](std::string_view frame) {
      forwarder.forward_frame(conn, *watch, frame);
    };
    std::shared_ptr<Borrow> b = self.lock();
    switch (reader->take(accepted)) {
      case SensorStreamer::Take::kWait:
        return conn.when_readable(fd, [b](const Error& err) {
          if (!b->active) return;
          if (err) return b->end();
          b->step();
        });
      case SensorStreamer::Take::kRest:
        return conn.post_after(reader->min_interval(), [b] {
          if (b->active) b->step();
        });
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

  void end() {
    if (!active) return;
    active = false;
    if (lease == 0) return;
    conn.unwatch(fd);
    reader->give_back(lease);
  }
};

SensorForwarder::SensorForwarder(SensorForwarderDeps deps, Duration sensorIdle)
    : deps_(std::move(deps)), sensorIdle_(sensorIdle) {}

RoverState SensorForwarder::state() const {
  MutexLock lock(stateMu_);
  return state_;
}

void SensorForwarder::refreshState() {
  // The controllers are asked before stateMu_ is taken.
  RoverState next;
  if (deps_.headlight) next.headlightOn = deps_.headlight->On();
  if (deps_.laser) next.laserOn = deps_.laser->On();
  bool changed = false;
  {
    MutexLock lock(stateMu_);
    changed = state_.to_json() != next.to_json();
    state_ = next;
  }
  if (changed) stateChanged_.try_push(true);
}

void SensorForwarder::attach(WebSocketConnection& conn, std::shared_ptr<ConnectionRecord> record) {
  WebSocketConnection* c = &conn;
  auto watch = std::make_shared<Watch>();
  watch->record = std::move(record);
  // The start of the connection counts as a frame.
  c->post([this, c, watch] {
    watch->lastSteady = std::chrono::steady_clock::now();
    watch->lastFrame = deps_.clock->now();
    watch->seen = watch->lastSteady;
    watch->idleSince = watch->lastSteady;
    watchSensors(*c, watch);
  });
  auto forward = [this, c, watch] { forward_frames(*c, *watch); };
  deps_.frames->set_on_push([c, forward] { c->post(forward); });
  c->post(forward);  // frames that queued before this connection
  // A change raised before this connection is covered by the state sent now.
  stateChanged_.try_pop();
  auto stateNow = [this, c] { send_state(*c); };
  stateChanged_.set_on_push([c, stateNow] { c->post(stateNow); });
  c->post(stateNow);

  conn_ = c;
  if (!deps_.reader || deps_.reader->descriptor() < 0) return;
  borrow_ = std::make_shared<Borrow>(*this, deps_.reader, conn, watch);
  borrow_->self = borrow_;
  // The request waits in the reader, which it must not keep alive: weak
  // pointers only.
  deps_.reader->borrow([record = watch->record, weak = std::weak_ptr<Borrow>(borrow_),
                        weak_reader = std::weak_ptr<SensorStreamer>(deps_.reader)](uint64_t lease) {
    std::shared_ptr<SensorStreamer> reader = weak_reader.lock();
    if (!reader) return;  // going away: nobody reads any more
    auto granted = std::make_shared<LeaseInTransit>(std::move(reader), lease);
    record->post([weak, granted] {
      if (auto b = weak.lock()) b->start(*granted);
    });
  });
}

void SensorForwarder::detach() {
  deps_.frames->set_on_push(nullptr);
  stateChanged_.set_on_push(nullptr);
  if (borrow_) conn_->post([b = std::move(borrow_)] { b->end(); });
  borrow_.reset();
  conn_ = nullptr;
}

void SensorForwarder::forward_frames(WebSocketConnection& conn, Watch& watch) {
  while (std::optional<std::string> frame = deps_.frames->try_pop())
    forward_frame(conn, watch, *frame);
}

void SensorForwarder::forward_frame(WebSocketConnection& conn, Watch& watch,
                                    std::string_view frame) {
  if (watch.sendFailed) return;
  const Clock& clock = *deps_.clock;
  watch.lastSteady = std::chrono::steady_clock::now();
  watch.lastFrame = clock.now();
  // The first frame after a silence ends its episode.
  deps_.safety->closeSensorWatchdogEpisode();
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
    watch.sendFailed = true;
  }
}

void SensorForwarder::send_state(WebSocketConnection& conn) {
  stateChanged_.try_pop();  // this message covers the change
  if (conn.send_text(json_compact(state_message(state())))) conn.drop();
}

// Wakes once per idle period, not per frame.
void SensorForwarder::watchSensors(WebSocketConnection& conn, std::shared_ptr<Watch> watch) {
  using steady = std::chrono::steady_clock;
  const steady::duration wait =
      std::max(watch->idleSince + sensorIdle_.chrono() - steady::now(), steady::duration{});
  WebSocketConnection* c = &conn;
  conn.post_after(wait, [this, c, watch] {
    if (watch->record->stop.stop_requested()) return;
    if (watch->lastSteady != watch->seen) {
      // A frame came meanwhile (the forwarder has ended the episode already):
      // the period starts again from it, or from the end of the last recovery
      // when that came later.
      watch->seen = watch->lastSteady;
      watch->idleSince = std::max(watch->idleSince, watch->seen);
      return watchSensors(*c, watch);
    }
    // The recovery writes to the robot and pauses between its steps: on the
    // client's loop, not here. The next period starts when it is done.
    deps_.loop->post([this, c, watch, lastFrame = watch->lastFrame] {
      if (watch->record->stop.stop_requested()) return;
      deps_.safety->sensorWatchdogStep(lastFrame, watch->lastRecovery);
      watch->record->post([this, c, watch] {
        watch->idleSince = steady::now();
        watchSensors(*c, watch);
      });
    });
  });
}

}  // namespace trundled
