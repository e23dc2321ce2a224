#pragma once
// Lenient reading of JSON objects from peers: members are found without regard
// to letter case, unknown members are ignored, absent and null members leave
// the target as it was, and the first member of the wrong type is the error.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/base/error.h"
#include "rover/trundled/base/json.h"

namespace trundled {

// Walks one JSON object; the first type mismatch is kept and every later read
// does nothing, so a decoder can read all members and check once at the end.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string path, Error* failure)
      : object_(object), path_(std::move(path)), failure_(failure) {}

  const Json& self() const { return object_; }
  // Where the first mismatch is kept, for readers of array elements.
  Error& failure() const { return *failure_; }

  // The member, or nullptr when it is absent or null.
  const Json* member(std::string_view key) const {
    if (*failure_) return nullptr;
    const Json* v = find_member_ci(object_, key);
    return v != nullptr && !v->is_null() ? v : nullptr;
  }

  void text(std::string_view key, std::string& out) {
    if (const Json* v = member(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        fail(key, "a string");
    }
  }

  void flag(std::string_view key, bool& out) {
    if (const Json* v = member(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        fail(key, "true or false");
    }
  }

  void integer(std::string_view key, int32_t& out) {
    if (const Json* v = member(key)) {
      if (auto n = as_int32(*v))
        out = *n;
      else
        fail(key, "an integer");
    }
  }

  void integer(std::string_view key, std::optional<int32_t>& out) {
    int32_t n = 0;
    if (member(key) == nullptr) return;
    integer(key, n);
    if (!*failure_) out = n;
  }

  void integer(std::string_view key, int64_t& out) {
    if (const Json* v = member(key)) {
      if (v->is_number_integer() &&
          !(v->is_number_unsigned() &&
            v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
        out = v->get<int64_t>();
      else
        fail(key, "an integer");
    }
  }

  void number(std::string_view key, double& out) {
    if (const Json* v = member(key)) {
      if (v->is_number())
        out = v->get<double>();
      else
        fail(key, "a number");
    }
  }

  void number(std::string_view key, std::optional<double>& out) {
    double n = 0;
    if (member(key) == nullptr) return;
    number(key, n);
    if (!*failure_) out = n;
  }

  // A nested object member; `decode` receives a reader for it.
  template <class T, class F>
  void object(std::string_view key, std::optional<T>& out, F decode) {
    const Json* v = member(key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(key, "an object");
    T value;
    ObjectReader inner(*v, path_of(key), failure_);
    decode(inner, value);
    if (!*failure_) out = std::move(value);
  }

  // An array member whose elements are read by `element` (given the element
  // and its path); absent or null reads as empty.
  template <class T, class F>
  void array(std::string_view key, std::vector<T>& out, F element) {
    const Json* v = member(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(key, "an array");
    std::vector<T> list;
    for (std::size_t i = 0; i < v->size() && !*failure_; ++i) {
      T item{};
      element((*v)[i], fmt::format("{}[{}]", path_of(key), i), item);
      list.push_back(std::move(item));
    }
    if (!*failure_) out = std::move(list);
  }

  // What an array of objects makes of a null element: a default element, or
  // the error that any other non-object gets.
  enum class NullElement { kDefault, kRefused };

  // An array member whose elements are objects, each read by `decode` (given
  // a reader for it); absent or null reads as empty.
  template <class T, class F>
  void objects(std::string_view key, std::vector<T>& out, NullElement nulls, F decode) {
    array(key, out, [&](const Json& e, const std::string& path, T& item) {
      if (e.is_null() && nulls == NullElement::kDefault) return;
      if (!e.is_object()) {
        if (!*failure_) *failure_ = Error(fmt::format("\"{}\" must be an object", path));
        return;
      }
      ObjectReader inner(e, path, failure_);
      decode(inner, item);
    });
  }

  void fail(std::string_view key, std::string_view expected) {
    if (!*failure_) *failure_ = Error(fmt::format("\"{}\" must be {}", path_of(key), expected));
  }

  static std::optional<int32_t> as_int32(const Json& v) {
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return static_cast<int32_t>(n);
    } else if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
        return static_cast<int32_t>(n);
    }
    return std::nullopt;
  }

 private:
  std::string path_of(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  const Json& object_;
  std::string path_;
  Error* failure_;
};

// Decodes one message from a peer, which must be exactly one JSON object:
// `read` (given a reader for the object and the value) fills a T. `what`
// names the text in the error when it is not an object.
template <class T, class Read>
Result<T> decode_message(std::string_view text, Read read, std::string_view what = "message") {
  auto parsed = json_parse(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error(fmt::format("{} must be a JSON object", what));
  Error failure;
  T value;
  ObjectReader reader(*parsed, "", &failure);
  read(reader, value);
  if (failure) return failure;
  return value;
}

}  // namespace trundled
