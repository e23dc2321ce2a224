/*
 * Plays the device end of a pseudo-terminal from one background thread, which reads the master
 * side and writes a fixed frame to it on a 15 ms schedule. Each piece read is stored with its
 * arrival time, and queries search that record from other threads. Two mutexes split the state:
 * one covers the terminal, held for a whole pass of the loop, the other covers the recorded
 * pieces.
 */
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
  // Makes all bytes add up to 0 modulo 256: the others sum to 19 + 85 + 100 + 21 + 34 = 259, so
  // this one is 253 and the total 512.
  f.push_back(static_cast<char>(-sum & 0xff));
  return f;
}

StandInRobot::StandInRobot(BytesSeen seen) : link_(dir_.file("robot")), seen_(std::move(seen)) {
  open_terminal();
  thread_ = std::thread([this] { run(); });
}

void StandInRobot::open_terminal() {
  pty_ = std::make_unique<PtyPair>();
  keep_.reset(::open(pty_->slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!keep_.valid()) throw std::runtime_error("cannot open " + pty_->slave());
  termios raw{};
  ::tcgetattr(keep_.get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(keep_.get(), TCSANOW, &raw);
  ::fcntl(pty_->master(), F_SETFL, ::fcntl(pty_->master(), F_GETFL) | O_NONBLOCK);
  // Replaces the link in one step: the path never names nothing while
  // plugged.
  const std::string next = link_ + ".next";
  ::unlink(next.c_str());
  if (::symlink(pty_->slave().c_str(), next.c_str()) != 0 ||
      ::rename(next.c_str(), link_.c_str()) != 0)
    throw std::runtime_error("cannot link " + link_);
}

// Waits for the loop's current pass to end, so the master is never closed under a poll or read.
void StandInRobot::unplug() {
  std::lock_guard lock(port_mu_);
  keep_.reset();
  pty_.reset();
}

void StandInRobot::plug() {
  std::lock_guard lock(port_mu_);
  if (!pty_) open_terminal();
}

StandInRobot::~StandInRobot() {
  done_ = true;
  thread_.join();
}

void StandInRobot::run() {
  const std::string frame = sensor_frame();
  auto next = Steady::now();
  while (!done_) {
    std::unique_lock lock(port_mu_);
    if (!pty_) {
      lock.unlock();
      std::this_thread::sleep_for(15ms);
      // Restarts the schedule, so that no burst of overdue frames follows a replug.
      next = Steady::now();
      continue;
    }
    const int master = pty_->master();
    pollfd p{master, static_cast<short>(draining_ ? POLLIN : 0), 0};
    // Rounded up, as 0.4 ms cut to 0 would make the loop spin until the frame is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Steady::now());
    if (::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 15))) > 0 &&
        (p.revents & POLLIN) != 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      const auto now = Steady::now();
      if (n > 0) {
        const std::string_view piece(buf, static_cast<std::size_t>(n));
        // Runs with the port lock held, so the callback must not call plug() or unplug().
        if (seen_) seen_(now, piece);
        std::lock_guard lock(mu_);
        pieces_.emplace_back(now, std::string(piece));
      }
    }
    if (Steady::now() >= next) {
      // A full terminal buffer (the daemon not reading) drops the frame.
      if (streaming_) {
        ssize_t ignored = ::write(master, frame.data(), frame.size());
        (void)ignored;
      }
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

std::optional<StandInRobot::Steady::time_point> StandInRobot::arrival(
    std::string_view bytes, Steady::time_point since, std::chrono::milliseconds within) const {
  std::optional<Steady::time_point> found;
  auto look = [&] {
    std::lock_guard lock(mu_);
    std::string seen;
    for (const auto& [at, piece] : pieces_) {
      if (at < since) continue;
      // Joined because a read may split a message: for "abc" read as "ab" then "c", the time
      // returned is that of "c".
      seen += piece;
      if (seen.find(bytes) != std::string::npos) {
        found = at;
        return true;
      }
    }
    return false;
  };
  if (within > std::chrono::milliseconds::zero())
    eventually(look, within);
  else
    look();
  return found;
}

}  // namespace trundled::testing
