/*
 * Turns errno values into Errors and owns the shared cancel and deadline errors. errno_error puts
 * a context before the Error that errno_cause hands out, whose text comes from errno_text.
 * Error::is compares state pointers, so causes must be the same objects on every call;
 * function-local statics provide that.
 */
#include "rover/trundled/base/error.h"

#include <array>
#include <cctype>
#include <cstring>

namespace trundled {

namespace {

// glibc offers either the GNU or the XSI strerror_r; both overloads cover them.
[[maybe_unused]] const char* strerror_result(const char* gnu, const char*) { return gnu; }
[[maybe_unused]] const char* strerror_result(int xsi, const char* buf) {
  // Null makes errno_text fall back to "errno N".
  return xsi == 0 ? buf : nullptr;
}

constexpr int kCachedErrnos = 256;

}  // namespace

std::string errno_text(int err) {
  char buf[256] = {};
  const char* text = strerror_result(strerror_r(err, buf, sizeof buf), buf);
  std::string out = text != nullptr ? text : "errno " + std::to_string(err);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error errno_cause(int err) {
  static const std::array<Error, kCachedErrnos> kCauses = [] {
    std::array<Error, kCachedErrnos> all;
    for (int i = 0; i < kCachedErrnos; ++i) all[i] = Error(errno_text(i));
    return all;
  }();
  // A value outside 0 to 255 gets a fresh Error on each call, so two of them never match by
  // identity.
  if (err >= 0 && err < kCachedErrnos) return kCauses[err];
  // Values outside the table are not expected from the OS.
  return Error(errno_text(err));
}

Error errno_error(std::string_view op, std::string_view path, int err) {
  std::string context(op);
  // With an empty path the text is just "op: reason".
  if (!path.empty()) {
    context += ' ';
    context += path;
  }
  return Error::wrap(context, errno_cause(err));
}

Error canceled_error() {
  static const Error kCanceled("context canceled", Error::Condition::kCanceled);
  return kCanceled;
}

Error deadline_error() {
  static const Error kDeadline("context deadline exceeded", Error::Condition::kDeadline);
  return kDeadline;
}

}  // namespace trundled
