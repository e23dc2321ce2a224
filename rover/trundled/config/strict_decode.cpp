/*
 * Fills a Config directly from the events of the nlohmann SAX parser, guided by the model tables.
 * key() selects the pending field, the next value event must suit its kind and stores into the
 * innermost open record, and nested objects push and pop frames. The first mismatch records an
 * error and returns false, which stops the parser. Limits and absent keys are not checked here, so
 * callers must run the schema check as well.
 */
#include "rover/trundled/config/strict_decode.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "rover/trundled/base/text.h"
#include "rover/trundled/config/model.h"

namespace trundled {
namespace {

using config_model::FieldModel;
using config_model::Kind;
using config_model::RecordModel;

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "text";
    case Kind::kInteger:
      return "integer";
    case Kind::kNumber:
      return "number";
    case Kind::kSwitch:
      return "switch";
    case Kind::kDuration:
      return "duration";
    case Kind::kRecord:
      return "record";
  }
  return "";
}

// Walks the parser's events straight into the record, so that numbers are
// judged by the text they were written in (5.0 is not an integer).
class RecordDecoder : public nlohmann::json_sax<Json> {
 public:
  explicit RecordDecoder(Config& config) : config_(config) {}

  const Error& error() const { return error_; }

  bool null() override { return mismatch("null"); }

  bool boolean(bool value) override {
    if (!pending_ || pending_->kind != Kind::kSwitch) return mismatch("boolean");
    target<bool>() = value;
    return done_with_value();
  }

  bool number_integer(number_integer_t value) override {
    return integer(value >= std::numeric_limits<int32_t>::min() &&
                       value <= std::numeric_limits<int32_t>::max(),
                   static_cast<double>(value), std::to_string(value));
  }

  bool number_unsigned(number_unsigned_t value) override {
    return integer(value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()),
                   static_cast<double>(value), std::to_string(value));
  }

  bool number_float(number_float_t value, const string_t& text) override {
    // Numbers written as 5.0 or 1e3 arrive here, so an integer member refuses them even though the
    // schema check accepts them.
    if (!pending_ || pending_->kind != Kind::kNumber) return mismatch("number " + text);
    target<double>() = value;
    return done_with_value();
  }

  bool string(string_t& value) override {
    if (pending_ && pending_->kind == Kind::kText) {
      target<std::string>() = value;
      return done_with_value();
    }
    if (pending_ && pending_->kind == Kind::kDuration) {
      Result<Duration> d = parse_duration(value);
      if (!d) return fail(d.error());
      target<Duration>() = *d;
      return done_with_value();
    }
    return mismatch("string");
  }

  bool binary(binary_t&) override { return mismatch("binary data"); }

  bool start_object(std::size_t) override {
    if (stack_.empty() && !root_done_) {
      stack_.push_back(Frame{&config_model::model_of<Config>(), &config_, ""});
      return true;
    }
    if (!pending_ || pending_->kind != Kind::kRecord) return mismatch("object");
    // The member's address is taken from the enclosing record on top of the stack, and must be
    // worked out before pending_ is cleared.
    stack_.push_back(Frame{&pending_->record(), pending_->member(stack_.back().record), path_});
    pending_ = nullptr;
    return true;
  }

  bool key(string_t& name) override {
    const Frame& top = stack_.back();
    pending_ = top.model->find(name);
    if (!pending_) return fail(Error("json: unknown field " + quote(name)));
    // Built from the frame's own path, so path_ needs no restoring when an object ends: "rtspPort"
    // inside "media" gives "media.rtspPort".
    path_ = top.path.empty() ? name : top.path + "." + name;
    return true;
  }

  bool end_object() override {
    stack_.pop_back();
    // From here on, any further content is reported as "expected one JSON object".
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  bool start_array(std::size_t) override { return mismatch("array"); }
  bool end_array() override { return true; }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (!error_) error_ = root_done_ ? Error("expected one JSON object") : Error(ex.what());
    return false;
  }

 private:
  struct Frame {
    const RecordModel* model;
    void* record;
    std::string path;
  };

  template <class T>
  T& target() {
    return pending_->in<T>(stack_.back().record);
  }

  bool integer(bool fits_int32, double as_double, const std::string& text) {
    // A number member also takes whole numbers, and the int32 range does not apply to it.
    if (pending_ && pending_->kind == Kind::kNumber) {
      target<double>() = as_double;
      return done_with_value();
    }
    if (!pending_ || pending_->kind != Kind::kInteger || !fits_int32)
      return mismatch("number " + text);
    // No precision is lost through the double, which holds every int32 value exactly; the range
    // was tested above.
    target<int32_t>() = static_cast<int32_t>(as_double);
    return done_with_value();
  }

  bool done_with_value() {
    pending_ = nullptr;
    return true;
  }

  bool mismatch(const std::string& what) {
    if (stack_.empty()) {
      if (root_done_) return fail(Error("expected one JSON object"));
      return fail(Error("json: cannot decode " + what + " into the configuration record"));
    }
    const char* kind = pending_ ? kind_name(pending_->kind) : "record";
    return fail(Error("json: cannot decode " + what + " into " + kind + " field " + quote(path_)));
  }

  bool fail(Error e) {
    // The first error is kept, because later ones may only follow from it.
    if (!error_) error_ = std::move(e);
    return false;
  }

  Config& config_;
  std::vector<Frame> stack_;
  // Set by key() and cleared once its value is stored or its object is opened, so one key takes
  // one value.
  const FieldModel* pending_ = nullptr;
  std::string path_;
  bool root_done_ = false;
  Error error_;
};

}  // namespace

Result<Config> decode_config_strict(std::string_view bytes) {
  Config config;
  RecordDecoder decoder(config);
  try {
    const bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &decoder);
    // The decoder's own error is asked for first, since it is more exact than the parser's plain
    // false.
    if (decoder.error()) return decoder.error();
    if (!ok) return Error("expected one JSON object");
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return config;
}

}  // namespace trundled
