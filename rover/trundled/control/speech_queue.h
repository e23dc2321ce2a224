#pragma once
// Speech on the control channel: "tts" commands are queued without waiting
// (two may wait beside the one being spoken; more are refused with "tts
// busy") and spoken one at a time by the connection's speech worker, so that
// utterances never overlap and the connection never waits for one. Payloads
// still queued when a connection ends wait for the next one. Failures reach
// the server as "tts.error" events.
//
// Threading: thread-safe. enqueue never waits (it runs on the connection's
// I/O thread); the worker and the speech daemon's warm-up are threads of the
// connection, started by start and joined by the caller.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rover/trundled/audio/speech.h"
#include "rover/trundled/audio/voxhelm.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/queue.h"
#include "rover/trundled/config/config.h"

namespace trundled {

// Speech commands accepted beyond the one being spoken; more are refused
// with "tts busy".
inline constexpr std::size_t kTTSQueueCapacity = 2;

class SpeechQueue {
 public:
  using EmitEvent = std::function<void(std::string name, Json data)>;

  // `limit` bounds one utterance, start of the speech daemon included.
  SpeechQueue(const AudioConfig& audio, Duration limit, VoxhelmOptions voxhelm,
              std::shared_ptr<Logger> log, EmitEvent emit);

  // Queues the payload, or refuses it with "tts busy".
  Error enqueue(const TtsPayload& payload);
  // Adds the connection's speech worker and speech daemon warm-up to `tasks`;
  // both end with `stop`.
  void start(std::stop_token stop, std::vector<std::jthread>& tasks);
  // Stops the speech daemon (waits for an utterance in progress, at most its
  // deadline).
  void shutdown_daemon();

 private:
  const AudioConfig audio_;
  const Duration limit_;
  std::shared_ptr<Logger> log_;
  EmitEvent emit_;
  BoundedQueue<std::shared_ptr<const TtsPayload>> queue_{kTTSQueueCapacity};
  VoxhelmDaemon voxhelm_;
};

}  // namespace trundled
