/*
 * Hands speech payloads from the caller's thread to a worker that speaks them through one daemon
 * object, which a second task warms up meanwhile.
 */
#include "rover/trundled/control/speech_queue.h"

#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/thread_name.h"

namespace trundled {

// The logger is copied into log_ before the parameter is moved into voxhelm_, which is declared
// last and so initialized last.
SpeechQueue::SpeechQueue(const AudioConfig& audio, Duration limit, VoxhelmOptions voxhelm,
                         std::shared_ptr<Logger> log, EmitEvent emit)
    : audio_(audio),
      limit_(limit),
      log_(log),
      emit_(std::move(emit)),
      voxhelm_(std::move(log), voxhelm) {}

Error SpeechQueue::enqueue(const TtsPayload& payload) {
  if (!queue_.try_push(std::make_shared<const TtsPayload>(payload))) return Error("tts busy");
  return {};
}

void SpeechQueue::start(std::stop_token stop, std::vector<std::jthread>& tasks) {
  tasks.emplace_back([this, stop] {
    name_this_thread("tts");
    // Payloads still queued when the connection ends wait for the next one.
    while (!stop.stop_requested()) {
      std::optional<std::shared_ptr<const TtsPayload>> next = queue_.pop(stop);
      if (!next) return;
      // `next` keeps the payload alive while speak_payload works on the bare pointer; an error
      // ends this utterance, not the loop.
      if (Error err = speak_payload(stop, next->get(), audio_, &voxhelm_, limit_)) {
        log_->logf("tts failed: {}", err.message());
        emit_("tts.error", Json{{"error", err.message()}});
      }
    }
  });
  // A failed warm-up is only logged: the worker runs regardless, and no event is emitted.
  tasks.emplace_back([this, stop] {
    name_this_thread("tts-warmup");
    if (Error err = voxhelm_.start(stop)) log_->logf("voxhelm warmup failed: {}", err.message());
  });
}

void SpeechQueue::shutdown_daemon() { voxhelm_.shutdown(); }

}  // namespace trundled
