#pragma once
// A write buffer in front of a pipe: data reaches the sink in writes of
// exactly the buffer's size, and whatever is left at flush.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "rover/trundled/base/error.h"

namespace trundled {

class BufferedWriter {
 public:
  using Sink = std::function<Error(std::string_view)>;
  BufferedWriter(Sink sink, std::size_t capacity);

  // A write larger than an empty buffer goes to the sink directly. Once the
  // sink failed, every later write and flush returns that error.
  Error write(std::string_view data);
  Error flush();

 private:
  Sink sink_;
  std::string buf_;
  std::size_t capacity_;
  Error failed_;
};

}  // namespace trundled
