/*
 * Gathers small writes into blocks for a sink callback and remembers the sink's first error in
 * failed_.
 */
#include "rover/trundled/base/buffered_writer.h"

#include <algorithm>

namespace trundled {

BufferedWriter::BufferedWriter(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
  buf_.reserve(capacity_);
}

Error BufferedWriter::write(std::string_view data) {
  // With capacity 4 and "ab" held, writing "cdefghi" sends "abcd", then "efghi" directly. Data
  // that exactly fills the buffer stays there until a later write or flush.
  while (!failed_ && data.size() > capacity_ - buf_.size()) {
    if (buf_.empty()) {
      failed_ = sink_(data);
      return failed_;
    }
    const std::size_t room = capacity_ - buf_.size();
    buf_.append(data.substr(0, room));
    data.remove_prefix(room);
    failed_ = flush();
  }
  if (failed_) return failed_;
  buf_.append(data);
  return {};
}

Error BufferedWriter::flush() {
  if (failed_) return failed_;
  if (buf_.empty()) return {};
  failed_ = sink_(buf_);
  buf_.clear();
  return failed_;
}

}  // namespace trundled
