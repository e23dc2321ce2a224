#include "rover/trundled/robot/sensor_stream.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

enum class ReadStatus { kOk, kTimeout, kFailed };

// Byte-wise reads through one 4096-byte buffer, so that a frame costs few
// system calls. It also tells which bytes arrived before a moment the caller
// marks: stale() holds when everything consumed so far had arrived by then.
class BufferedReader {
 public:
  explicit BufferedReader(SerialPort& port) : port_(port) {}

  ReadStatus byte(uint8_t& out) {
    if (pos_ == end_) {
      if (ReadStatus s = fill(); s != ReadStatus::kOk) return s;
    }
    out = static_cast<uint8_t>(buf_[pos_++]);
    ++consumed_;
    return ReadStatus::kOk;
  }

  // Takes in what the port already holds and marks everything received so
  // far as having arrived before now.
  void mark_arrived() {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
              buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
    end_ -= pos_;
    pos_ = 0;
    if (auto got = port_.read_ready(buf_.data() + end_, buf_.size() - end_); got && *got > 0) {
      const std::size_t n = std::min(*got, buf_.size() - end_);
      end_ += n;
      received_ += n;
    }
    arrived_ = received_;
  }

  bool stale() const { return consumed_ <= arrived_; }

  ReadStatus exactly(char* dst, std::size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        if (ReadStatus s = fill(); s != ReadStatus::kOk) return s;
      }
      std::size_t take = std::min(n, end_ - pos_);
      std::copy_n(buf_.data() + pos_, take, dst);
      pos_ += take;
      consumed_ += take;
      dst += take;
      n -= take;
    }
    return ReadStatus::kOk;
  }

 private:
  ReadStatus fill() {
    auto got = port_.read(buf_.data(), buf_.size());
    if (!got) return ReadStatus::kFailed;
    if (*got == 0) return ReadStatus::kTimeout;
    pos_ = 0;
    end_ = std::min(*got, buf_.size());
    received_ += end_;
    return ReadStatus::kOk;
  }

  SerialPort& port_;
  std::array<char, 4096> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  uint64_t consumed_ = 0;  // bytes handed out since the start
  uint64_t received_ = 0;  // bytes taken from the port since the start
  uint64_t arrived_ = 0;   // received_ at the last mark_arrived()
};

}  // namespace

std::optional<SensorSample> decodeSensorSample(std::string_view frame, const Clock& clock) {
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

SensorStreamer::SensorStreamer(std::shared_ptr<SerialPort> r, std::shared_ptr<RawFrameQueue> rawOut,
                               std::shared_ptr<SensorSampleQueue> parsed,
                               std::shared_ptr<Logger> logger, Duration min_interval,
                               const Clock& clock, Duration error_pause)
    : r_(std::move(r)),
      rawOut_(std::move(rawOut)),
      parsed_(std::move(parsed)),
      logger_(std::move(logger)),
      min_interval_(min_interval),
      clock_(clock),
      error_pause_(error_pause) {}

void SensorStreamer::Run(std::stop_token stop) {
  BufferedReader in(*r_);
  std::optional<Clock::time_point> last_accepted;
  // Frames are read and checked here; only an accepted one becomes a string
  // of its own (three of four are dropped).
  std::array<char, 255 + 3> buf;

  // A failed read (not a time-out) rests a little: a port that disappeared
  // fails at once, and retrying without a pause would spin.
  auto after_failure = [&](ReadStatus s) {
    if (s == ReadStatus::kFailed && !stop.stop_requested()) sleep_for(stop, error_pause_.chrono());
  };

  while (!stop.stop_requested()) {
    uint8_t b = 0;
    if (ReadStatus s = in.byte(b); s != ReadStatus::kOk) {
      after_failure(s);
      continue;
    }
    if (b != kSensorFrameHeader) continue;

    uint8_t n = 0;
    if (ReadStatus s = in.byte(n); s != ReadStatus::kOk) {
      after_failure(s);
      continue;
    }
    buf[0] = static_cast<char>(kSensorFrameHeader);
    buf[1] = static_cast<char>(n);
    if (ReadStatus s = in.exactly(buf.data() + 2, std::size_t{n} + 1); s != ReadStatus::kOk) {
      after_failure(s);
      continue;
    }
    const std::string_view frame(buf.data(), std::size_t{n} + 3);

    uint8_t sum = 0;
    for (char c : frame) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    if (sum != 0) {
      logger_->logf("sensor checksum failed: {}", hex_lower(frame));
      continue;
    }

    // A frame that was already waiting when the rest below ended arrived
    // within the interval.
    if (in.stale()) continue;
    auto now = clock_.now();
    if (last_accepted && now < *last_accepted + min_interval_.chrono()) continue;
    last_accepted = now;

    std::optional<SensorSample> sample;
    if (parsed_) sample = decodeSensorSample(frame, clock_);
    if (rawOut_) rawOut_->try_push(std::string(frame));
    if (sample) parsed_->try_push(*sample);

    // Every frame of the next interval is dropped anyway: rest through it
    // instead of waking for each (the robot sends one every 15 ms), then
    // check what queued up meanwhile, checksums included, and drop it.
    if (min_interval_.chrono() <= std::chrono::nanoseconds::zero()) continue;
    if (!sleep_for(stop, min_interval_.chrono())) return;
    in.mark_arrived();
  }
}

}  // namespace trundled
