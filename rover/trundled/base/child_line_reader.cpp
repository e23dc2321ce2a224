/*
 * Splits a child's output into lines, polling the pipe together with a descriptor that wakes it on
 * a stop. Bytes read past a line feed stay in buf_ for the next call.
 */
#include "rover/trundled/base/child_line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "rover/trundled/base/poll_wait.h"

namespace trundled {

ChildLineReader::ChildLineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

ChildLineReader::Line ChildLineReader::read_line(std::stop_token stop,
                                                 SteadyClock::time_point deadline) {
  StopWake wake(stop);
  std::array<char, 4096> chunk;
  for (;;) {
    const auto end = buf_.find('\n');
    // Checked before stop and deadline, so a line already buffered is delivered even when time is
    // up.
    if (end != std::string::npos && end <= max_line_) {
      Line got{Status::kLine, buf_.substr(0, end)};
      buf_.erase(0, end + 1);
      return got;
    }
    if (ended_ || buf_.size() > max_line_) {
      // Final for this reader: later calls also report kEnd. Unfinished text without a line feed
      // is not returned.
      ended_ = true;
      return {};
    }
    if (stop.stop_requested()) return {Status::kStopped, {}};
    if (SteadyClock::now() >= deadline) return {Status::kTimedOut, {}};
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    fds[n++] = {fd_, POLLIN, 0};
    if (wake.fd() >= 0) fds[n++] = {wake.fd(), POLLIN, 0};
    std::optional<SteadyClock::time_point> until = deadline;
    // Without a wake descriptor poll can't notice a stop, so it wakes at intervals to check.
    if (wake.fd() < 0 && stop.stop_possible())
      until = earliest(until, SteadyClock::now() + kFallbackTick);
    if (::poll(fds.data(), n, poll_timeout_ms(until)) < 0 && errno != EINTR) ended_ = true;
    // Covers a timeout, an interruption and a failed poll; the top of the loop decides which
    // result follows.
    if (fds[0].revents == 0) continue;
    ssize_t r = ::read(fd_, chunk.data(), chunk.size());
    if (r > 0)
      buf_.append(chunk.data(), static_cast<std::size_t>(r));
    else if (r == 0 || (errno != EAGAIN && errno != EINTR))
      ended_ = true;
  }
}

}  // namespace trundled
