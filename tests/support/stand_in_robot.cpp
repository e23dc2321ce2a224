#include "tests/support/stand_in_robot.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace trundled::testing {

using namespace std::chrono_literals;

std::string sensor_frame() {
  std::string f = {19, 85, 100};
  f.append(80, '\0');
  f += {21, 0, 34, 0};
  int sum = 0;
  for (char c : f) sum += static_cast<unsigned char>(c);
  f.push_back(static_cast<char>(-sum & 0xff));
  return f;
}

StandInRobot::StandInRobot(BytesSeen seen) : seen_(std::move(seen)) {
  keep_.reset(::open(pty_.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!keep_.valid()) throw std::runtime_error("cannot open " + pty_.slave());
  termios raw{};
  ::tcgetattr(keep_.get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(keep_.get(), TCSANOW, &raw);
  ::fcntl(pty_.master(), F_SETFL, ::fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

StandInRobot::~StandInRobot() {
  done_ = true;
  thread_.join();
}

void StandInRobot::run() {
  const std::string frame = sensor_frame();
  auto next = steady::now();
  while (!done_) {
    pollfd p{pty_.master(), static_cast<short>(draining_ ? POLLIN : 0), 0};
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - steady::now());
    if (::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 15))) > 0 &&
        (p.revents & POLLIN) != 0) {
      char buf[4096];
      const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      const auto now = steady::now();
      if (n > 0) {
        const std::string_view piece(buf, static_cast<std::size_t>(n));
        if (seen_) seen_(now, piece);
        std::lock_guard lock(mu_);
        pieces_.emplace_back(now, std::string(piece));
      }
    }
    if (steady::now() >= next) {
      // A full terminal buffer (the daemon not reading) drops the frame.
      ssize_t ignored = ::write(pty_.master(), frame.data(), frame.size());
      (void)ignored;
      next += 15ms;
    }
  }
}

std::string StandInRobot::received() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& [at, piece] : pieces_) all += piece;
  return all;
}

std::optional<StandInRobot::steady::time_point> StandInRobot::arrival(
    std::string_view bytes, steady::time_point since) const {
  std::lock_guard lock(mu_);
  std::string seen;
  for (const auto& [at, piece] : pieces_) {
    if (at < since) continue;
    seen += piece;
    if (seen.find(bytes) != std::string::npos) return at;
  }
  return std::nullopt;
}

}  // namespace trundled::testing
