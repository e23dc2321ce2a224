// Speech on the control channel: commands are queued without waiting and
// spoken one at a time by the connection's speech worker; failures reach the
// server as "tts.error" events.

#include "rover/trundled/base/stop.h"
#include "rover/trundled/control/ws_client.h"

namespace trundled {

Error WSClient::enqueueTTS(const ttsPayload& payload) {
  if (!ttsQueue_) return Error("tts disabled");
  if (!ttsQueue_->try_push(std::make_shared<const ttsPayload>(payload))) return Error("tts busy");
  return {};
}

void WSClient::startTTSWorker(std::stop_token stop, std::vector<std::jthread>& tasks) {
  if (!ttsQueue_) return;
  tasks.emplace_back([this, stop] {
    // Payloads still queued when the connection ends wait for the next one.
    while (!stop.stop_requested()) {
      std::optional<std::shared_ptr<const ttsPayload>> next = ttsQueue_->pop(stop);
      if (!next) return;
      if (Error err = handleTTSPayload(stop, next->get())) {
        log_->logf("tts failed: {}", err.message());
        emitEvent("tts.error", Json{{"error", err.message()}});
      }
    }
  });
}

void WSClient::warmVoxhelm(std::stop_token stop, std::vector<std::jthread>& tasks) {
  if (!voxhelm_) return;
  tasks.emplace_back([this, stop] {
    if (Error err = voxhelm_->Start(stop)) log_->logf("voxhelm warmup failed: {}", err.message());
  });
}

Error WSClient::handleTTSPayload(std::stop_token stop, const ttsPayload* payload) {
  return speakPayload(std::move(stop), payload, cfg_.Audio, voxhelm_.get(), opts_.ttsLimit);
}

}  // namespace trundled
