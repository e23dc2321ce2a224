#pragma once
// RoverEvent: what happened in the daemon, carried on the shared event queue
// to the management channel. {"type":"event","event":"area.name","ts":<ms>,"data":{...}}

#include <cstdint>
#include <memory>
#include <string>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/queue.h"

namespace trundled {

struct RoverEvent {
  std::string event;  // "autoCharge.seekDockIssued"
  int64_t ts = 0;     // milliseconds since the Unix epoch
  Json data;          // an object; null or empty means "no data member"

  Json to_json() const {
    Json j = {{"type", "event"}, {"event", event}, {"ts", ts}};
    if (data.is_object() && !data.empty()) j["data"] = data;
    return j;
  }
};

// Capacity 128; producers never wait, a full queue drops the new event.
using EventQueue = BoundedQueue<RoverEvent>;
inline constexpr std::size_t kEventQueueCapacity = 128;

// Offers an event stamped with the clock's wall time. Does nothing without a
// queue. Returns false when the event was dropped.
inline bool publish_event(EventQueue* queue, const Clock& clock, std::string name, Json data = {}) {
  if (queue == nullptr) return false;
  return queue->try_push(RoverEvent{std::move(name), clock.unix_millis(), std::move(data)});
}

}  // namespace trundled
