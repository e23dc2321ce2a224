#include "rover/trundled/robot/sensor_stream.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

// One read's worth of bytes; a short read took everything the port held.
constexpr std::size_t kReadSize = 4096;
// Reads of what queued up during a rest, at most (the robot sends far less).
constexpr int kDrainReads = 16;

}  // namespace

std::optional<SensorSample> decode_sensor_sample(std::string_view frame, const Clock& clock) {
  if (frame.size() <= 2) return std::nullopt;
  auto n = static_cast<uint8_t>(frame[1]);
  if (frame.size() != std::size_t{n} + 3 || n != kSensorFrameDataLength) return std::nullopt;
  std::optional<uint8_t> state, sources;
  std::size_t i = 2;
  const std::size_t end = 2 + std::size_t{n};
  while (i < end) {
    auto id = static_cast<uint8_t>(frame[i++]);
    int size = sensor_packet_size(id);
    if (size < 0 || i + static_cast<std::size_t>(size) > end) return std::nullopt;
    if (id == 21) state = static_cast<uint8_t>(frame[i]);
    if (id == 34) sources = static_cast<uint8_t>(frame[i]);
    i += static_cast<std::size_t>(size);
  }
  if (!state || !sources) return std::nullopt;
  return SensorSample{clock.unix_millis(), *state, *sources};
}

SensorStreamer::SensorStreamer(std::shared_ptr<SerialPort> r,
                               std::shared_ptr<RawFrameQueue> raw_out,
                               std::shared_ptr<SensorSampleQueue> parsed,
                               std::shared_ptr<Logger> logger, Duration min_interval,
                               const Clock& clock, Duration error_pause)
    : r_(std::move(r)),
      raw_out_(std::move(raw_out)),
      parsed_(std::move(parsed)),
      logger_(std::move(logger)),
      min_interval_(min_interval),
      clock_(clock),
      error_pause_(error_pause),
      queue_raw_([this](std::string_view frame) {
        if (raw_out_) raw_out_->try_push(std::string(frame));
      }) {}

void SensorStreamer::run(std::stop_token stop) {
  holder_thread_.check();
  std::array<char, kReadSize> buf;
  while (!stop.stop_requested()) {
    if (!lend_if_asked(stop)) return;
    auto got = r_->read(buf.data(), buf.size());
    if (!got) {
      // A port that disappeared fails at once: rest a little rather than spin.
      drop_partial();
      sleep_for(stop, error_pause_.chrono());
      continue;
    }
    if (*got == 0) {
      drop_partial();  // a time-out inside a frame drops it
      continue;
    }
    scan({buf.data(), *got}, queue_raw_);
    if (!resting_) continue;
    // Every frame of the next interval is dropped anyway: rest through it
    // instead of waking for each (the robot sends one every 15 ms), then
    // check what queued up meanwhile, checksums included, and drop it.
    if (!sleep_for(stop, min_interval_.chrono())) return;
    end_rest(queue_raw_);
  }
}

void SensorStreamer::scan(std::string_view bytes, const SensorFrameSink& accepted) {
  holder_thread_.check();
  while (!bytes.empty()) {
    switch (state_) {
      case Scan::kHeader: {
        const std::size_t at = bytes.find(static_cast<char>(kSensorFrameHeader));
        if (at == std::string_view::npos) return;
        frame_[0] = bytes[at];
        bytes.remove_prefix(at + 1);
        state_ = Scan::kLength;
        break;
      }
      case Scan::kLength:
        frame_[1] = bytes.front();
        bytes.remove_prefix(1);
        have_ = 2;
        want_ = std::size_t{static_cast<uint8_t>(frame_[1])} + 3;
        state_ = Scan::kBody;
        break;
      case Scan::kBody: {
        const std::size_t take = std::min(want_ - have_, bytes.size());
        std::copy_n(bytes.data(), take, frame_.data() + have_);
        bytes.remove_prefix(take);
        have_ += take;
        if (have_ < want_) return;
        state_ = Scan::kHeader;
        check({frame_.data(), want_}, accepted);
        break;
      }
    }
  }
}

void SensorStreamer::check(std::string_view frame, const SensorFrameSink& accepted) {
  uint8_t sum = 0;
  for (char c : frame) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  if (sum != 0) {
    logger_->logf("sensor checksum failed: {}", hex_lower(frame));
    return;
  }
  if (resting_) return;  // it arrived within the interval
  auto now = clock_.now();
  if (last_accepted_ && now < *last_accepted_ + min_interval_.chrono()) return;
  last_accepted_ = now;

  std::optional<SensorSample> sample;
  if (parsed_) sample = decode_sensor_sample(frame, clock_);
  accepted(frame);
  if (sample) parsed_->try_push(*sample);
  resting_ = min_interval_.chrono() > std::chrono::nanoseconds::zero();
}

void SensorStreamer::end_rest(const SensorFrameSink& accepted) {
  std::array<char, kReadSize> buf;
  for (int i = 0; i < kDrainReads; ++i) {
    auto got = r_->read_ready(buf.data(), buf.size());
    if (!got || *got == 0) break;
    scan({buf.data(), *got}, accepted);
    if (*got < buf.size()) break;
  }
  resting_ = false;
}

bool SensorStreamer::lend_if_asked(std::stop_token stop) {
  std::function<void(uint64_t)> granted;
  uint64_t lease = 0;
  {
    MutexLock lock(lend_mu_);
    if (holder_ != Holder::kAsked) return true;
    holder_ = Holder::kLent;
    granted = std::move(granted_);
    granted_ = nullptr;
    lease = ++lease_;
    r_->hold_reopening(true);
  }
  // The borrower's thread is the scan's from its first take.
  holder_thread_.detach();
  last_bytes_ = std::chrono::steady_clock::now();  // a frame under way goes on
  granted(lease);
  granted = nullptr;  // what it holds goes before the wait
  {
    MutexLock lock(lend_mu_);
    if (!lend_cv_.wait(lend_mu_, stop,
                       [this]() REQUIRES(lend_mu_) { return holder_ != Holder::kLent; }))
      return false;
  }
  holder_thread_.bind_to_current();
  // The borrower may have given the port back in the middle of a rest.
  if (resting_) end_rest(queue_raw_);
  return true;
}

void SensorStreamer::borrow(std::function<void(uint64_t lease)> granted) {
  MutexLock lock(lend_mu_);
  granted_ = std::move(granted);
  if (holder_ == Holder::kThread) holder_ = Holder::kAsked;  // else once the lease ends
}

void SensorStreamer::give_back(uint64_t lease) {
  {
    MutexLock lock(lend_mu_);
    if (lease != lease_ || holder_ != Holder::kLent) return;
    r_->hold_reopening(false);
    holder_ = granted_ ? Holder::kAsked : Holder::kThread;
  }
  lend_cv_.notify_all();
}

SensorStreamer::Take SensorStreamer::take(const SensorFrameSink& accepted) {
  holder_thread_.check();
  if (resting_) end_rest(accepted);  // the rest is over
  std::array<char, kReadSize> buf;
  auto got = r_->read_ready(buf.data(), buf.size());
  if (!got) {
    drop_partial();
    return Take::kFailed;
  }
  if (*got == 0) return Take::kWait;
  // The bytes of one frame follow each other closely; a silence as long as
  // the thread's read time-out inside a frame drops it, as there.
  const auto now = std::chrono::steady_clock::now();
  if (state_ != Scan::kHeader && now - last_bytes_ > kSerialReadTimeout) drop_partial();
  last_bytes_ = now;
  scan({buf.data(), *got}, accepted);
  if (resting_) return Take::kRest;
  // A short read took all there was; bytes that come later wake the watch.
  return *got < buf.size() ? Take::kWait : Take::kAgain;
}

}  // namespace trundled
