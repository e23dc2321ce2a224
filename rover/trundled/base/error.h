#pragma once
// Errors are values: an Error carries a text and, when it wraps another error,
// that cause. A default-constructed Error means "no error".
//
// `is()` looks for an error among an error and its causes by identity, except
// for the two conditions that every wait reports, canceled_error() and
// deadline_error(): those are recognised by the condition they carry, so that
// the ones the TLS module makes with its own copy of this library count too.
//
// Error and Result are [[nodiscard]]: a call whose error nobody looks at does
// not compile. Where dropping one is right, say so at the call with
// `.ignore()` and a comment giving the reason (`grep -n '\.ignore()'` finds
// them all).

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace trundled {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : state_(std::make_shared<State>(State{std::move(message), {}, Condition::kNone})) {}

  // "context: cause". The cause stays reachable through cause().
  static Error wrap(std::string_view context, const Error& cause) {
    Error e;
    e.state_ = std::make_shared<State>(
        State{std::string(context) + ": " + cause.message(), cause.state_, Condition::kNone});
    return e;
  }

  // An error with a text of its own that still carries `cause`, for texts in
  // which the cause is not simply the tail ("exit status 1 (output)").
  static Error with_cause(std::string message, const Error& cause) {
    Error e;
    e.state_ = std::make_shared<State>(State{std::move(message), cause.state_, Condition::kNone});
    return e;
  }

  // True when this value holds an error (like a non-nil Go error).
  explicit operator bool() const { return state_ != nullptr; }

  const std::string& message() const {
    static const std::string kEmpty;
    return state_ ? state_->message : kEmpty;
  }

  // The wrapped cause, or an empty Error.
  Error cause() const {
    Error e;
    if (state_) e.state_ = state_->cause;
    return e;
  }

  // Drops this error on purpose; the caller says why in a comment.
  void ignore() const {}

  // True when `other` is this error or one of its causes (identity, not
  // text); for canceled_error() and deadline_error(), when this error or a
  // cause stands for the same condition, whichever copy made it.
  bool is(const Error& other) const {
    if (!other.state_) return false;
    const Condition condition = other.state_->condition;
    for (const State* s = state_.get(); s != nullptr; s = s->cause.get())
      if (s == other.state_.get() || (condition != Condition::kNone && s->condition == condition))
        return true;
    return false;
  }

 private:
  // What an error made by canceled_error() or deadline_error() stands for.
  enum class Condition : unsigned char { kNone, kCanceled, kDeadline };
  struct State {
    std::string message;
    std::shared_ptr<const State> cause;
    Condition condition;
  };
  Error(std::string message, Condition condition)
      : state_(std::make_shared<State>(State{std::move(message), {}, condition})) {}
  friend Error canceled_error();
  friend Error deadline_error();

  std::shared_ptr<const State> state_;
};

// A value or an error. Converts to true when it holds a value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return v_.index() == 0; }
  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const {
    static const Error kNone;
    return v_.index() == 1 ? std::get<1>(v_) : kNone;
  }

  // Drops this result (value or error) on purpose; the caller says why.
  void ignore() const {}

 private:
  std::variant<T, Error> v_;
};

// An error built from errno in the form "op path: reason", as the OS reports
// it ("open /x: no such file or directory").
Error errno_error(std::string_view op, std::string_view path, int err);
// Just the reason text for an errno value, lower-case first letter.
std::string errno_text(int err);
// What a wait returns when its stop token was stopped ("context canceled")
// or its deadline passed ("context deadline exceeded"). Each carries its
// condition, so `err.is(canceled_error())` holds for it and for anything that
// wraps it or carries it as a cause, whatever the text says, and also for
// the TLS module's own copy of it.
Error canceled_error();
Error deadline_error();

// The cause that errno_error wraps: one shared Error per errno value, so that
// callers can ask `error.is(errno_cause(ENOENT))`.
Error errno_cause(int err);

}  // namespace trundled
