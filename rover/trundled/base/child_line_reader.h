#pragma once
// Lines from a child program's output, each wait bounded.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

namespace trundled {

// Reads lines from a pipe leading from a child (such as
// Subprocess::stdout_fd()). Each wait ends at a deadline or a stop, whichever
// comes first, so a child that goes quiet never holds the reader.
class ChildLineReader {
 public:
  enum class Status {
    kLine,      // `line` holds the line without its line feed
    kEnd,       // end of output, a read failure, or a line longer than the limit
    kTimedOut,  // the deadline passed
    kStopped,   // the stop token was stopped
  };
  struct Line {
    Status status = Status::kEnd;
    std::string line;
  };
  // Does not own `fd`.
  ChildLineReader(int fd, std::size_t max_line);
  Line read_line(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

 private:
  int fd_;
  std::size_t max_line_;
  std::string buf_;
  bool ended_ = false;
};

}  // namespace trundled
