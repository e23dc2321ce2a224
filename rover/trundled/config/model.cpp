/*
 * Describes each configuration record as a table of fields, and derives both the JSON form and the
 * JSON Schema from those tables. Each model_of specialization ties C++ members to their keys and
 * limits. encode_record walks a table to read values out of a record, while record_schema walks
 * the same table without any record. Both recurse where a field is itself a record, so calling
 * them with the model of Config covers the whole tree. Because the two share one table, the
 * written keys and the accepted keys cannot drift apart.
 */
#include "rover/trundled/config/model.h"

namespace trundled::config_model {
namespace {

// Becomes minLength 1 in the schema: "" fails, while a single blank still passes.
constexpr Limits kNonEmpty{.non_empty = true};

// Leaves the maximum unset, so member_schema writes a minimum alone.
constexpr Limits at_least(int64_t minimum) { return Limits{.minimum = minimum}; }

// Both ends are allowed: between(1, 500) accepts 1 and 500 and rejects 0 and 501.
constexpr Limits between(int64_t minimum, int64_t maximum) {
  return Limits{.minimum = minimum, .maximum = maximum};
}

}  // namespace

// The pattern for all specializations below: the table is a function-local static, built on the
// first call and kept until the program ends, so the returned reference stays usable. The order of
// entries is the order of the JSON members. A new struct member without an entry here is neither
// written nor accepted.
template <>
const RecordModel& model_of<BRCConfig>() {
  static const RecordModel kModel{{
      field<&BRCConfig::enabled>("enabled"),
      field<&BRCConfig::gpio_pin>("gpioPin"),
      field<&BRCConfig::gpio_chip>("gpioChip"),
      field<&BRCConfig::pulse_every>("pulseEvery"),
      field<&BRCConfig::pulse_width>("pulseWidth"),
  }};
  return kModel;
}

// No entry has limits, so the schema checks types only. A minAngle above maxAngle, for instance,
// passes it.
template <>
const RecordModel& model_of<CameraServoConfig>() {
  static const RecordModel kModel{{
      field<&CameraServoConfig::enabled>("enabled"),
      field<&CameraServoConfig::pin>("pin"),
      field<&CameraServoConfig::freq_hz>("freqHz"),
      field<&CameraServoConfig::cycle_len>("cycleLen"),
      field<&CameraServoConfig::min_pulse_us>("minPulseUs"),
      field<&CameraServoConfig::max_pulse_us>("maxPulseUs"),
      field<&CameraServoConfig::min_angle>("minAngle"),
      field<&CameraServoConfig::max_angle>("maxAngle"),
      field<&CameraServoConfig::home_angle>("homeAngle"),
      field<&CameraServoConfig::nudge_degrees>("nudgeDegrees"),
      field<&CameraServoConfig::allow_raw_pulse>("allowRawPulse"),
      field<&CameraServoConfig::invert>("invert"),
  }};
  return kModel;
}

template <>
const RecordModel& model_of<GPIOToggleConfig>() {
  static const RecordModel kModel{{
      field<&GPIOToggleConfig::enabled>("enabled"),
      field<&GPIOToggleConfig::gpio_pin>("gpioPin"),
      field<&GPIOToggleConfig::gpio_chip>("gpioChip"),
      field<&GPIOToggleConfig::initial_on>("initialOn"),
      field<&GPIOToggleConfig::active_low>("activeLow"),
  }};
  return kModel;
}

// Apart from enabled, the entries are nested records. headlight and laser share the
// GPIOToggleConfig model but keep separate values.
template <>
const RecordModel& model_of<PiGPIOConfig>() {
  static const RecordModel kModel{{
      field<&PiGPIOConfig::enabled>("enabled"),
      field<&PiGPIOConfig::brc>("brc"),
      field<&PiGPIOConfig::camera_servo>("cameraServo"),
      field<&PiGPIOConfig::headlight>("headlight"),
      field<&PiGPIOConfig::laser>("laser"),
  }};
  return kModel;
}

// A baud of 0, the struct's initial value, is below the minimum, so an unset SerialConfig does not
// pass.
template <>
const RecordModel& model_of<SerialConfig>() {
  static const RecordModel kModel{{
      field<&SerialConfig::device>("device"),
      field<&SerialConfig::baud>("baud", at_least(1)),
  }};
  return kModel;
}

template <>
const RecordModel& model_of<BatteryConfig>() {
  static const RecordModel kModel{{
      field<&BatteryConfig::full>("full"),
      field<&BatteryConfig::warn>("warn"),
      field<&BatteryConfig::urgent>("urgent"),
  }};
  return kModel;
}

// publish_url has no entry on purpose: it is derived at load. As unknown keys are rejected, a file
// that contains "publishUrl" fails the schema check.
template <>
const RecordModel& model_of<VideoMediaConfig>() {
  static const RecordModel kModel{{
      field<&VideoMediaConfig::profile>("profile", kNonEmpty),
      field<&VideoMediaConfig::enabled>("enabled"),
      field<&VideoMediaConfig::device>("device"),
      field<&VideoMediaConfig::input_format>("inputFormat"),
      field<&VideoMediaConfig::width>("width"),
      field<&VideoMediaConfig::height>("height"),
      field<&VideoMediaConfig::fps>("fps"),
      field<&VideoMediaConfig::bitrate>("bitrate"),
      field<&VideoMediaConfig::inverted>("inverted"),
      field<&VideoMediaConfig::sensor_mode>("sensorMode"),
  }};
  return kModel;
}

template <>
const RecordModel& model_of<AudioCaptureConfig>() {
  static const RecordModel kModel{{
      field<&AudioCaptureConfig::profile>("profile", kNonEmpty),
      field<&AudioCaptureConfig::enabled>("enabled"),
      field<&AudioCaptureConfig::sample_rate>("sampleRate"),
      field<&AudioCaptureConfig::channels>("channels"),
      field<&AudioCaptureConfig::bitrate>("bitrate"),
  }};
  return kModel;
}

template <>
const RecordModel& model_of<AudioPlaybackConfig>() {
  static const RecordModel kModel{{
      field<&AudioPlaybackConfig::profile>("profile", kNonEmpty),
      field<&AudioPlaybackConfig::enabled>("enabled"),
      field<&AudioPlaybackConfig::normalize>("normalize"),
      field<&AudioPlaybackConfig::normalize_filter>("normalizeFilter"),
  }};
  return kModel;
}

template <>
const RecordModel& model_of<MediaConfig>() {
  static const RecordModel kModel{{
      field<&MediaConfig::rtsp_port>("rtspPort", between(1, 65535)),
      field<&MediaConfig::video>("video"),
      field<&MediaConfig::audio_capture>("audioCapture"),
      field<&MediaConfig::audio_playback>("audioPlayback"),
  }};
  return kModel;
}

// The limits apply whatever ttsEnabled says. The default engine and voice may be empty as far as
// the schema goes.
template <>
const RecordModel& model_of<AudioConfig>() {
  static const RecordModel kModel{{
      field<&AudioConfig::input_device>("inputDevice", kNonEmpty),
      field<&AudioConfig::output_device>("outputDevice", kNonEmpty),
      field<&AudioConfig::mixer_card>("mixerCard", kNonEmpty),
      field<&AudioConfig::output_sample_rate>("outputSampleRate", between(8000, 192000)),
      field<&AudioConfig::output_channels>("outputChannels", between(1, 8)),
      field<&AudioConfig::tts_enabled>("ttsEnabled"),
      field<&AudioConfig::default_engine>("defaultEngine"),
      field<&AudioConfig::default_voice>("defaultVoice"),
      field<&AudioConfig::default_pitch>("defaultPitch"),
  }};
  return kModel;
}

template <>
const RecordModel& model_of<HornConfig>() {
  static const RecordModel kModel{{
      field<&HornConfig::enabled>("enabled"),
      field<&HornConfig::volume>("volume"),
      field<&HornConfig::sample_rate>("sampleRate"),
      field<&HornConfig::channels>("channels"),
      field<&HornConfig::sine_gain>("sineGain"),
      field<&HornConfig::saw_gain>("sawGain"),
      field<&HornConfig::max_duration>("maxDuration"),
  }};
  return kModel;
}

template <>
const RecordModel& model_of<AutoSideBrushConfig>() {
  static const RecordModel kModel{{
      field<&AutoSideBrushConfig::enabled>("enabled"),
      field<&AutoSideBrushConfig::speed>("speed"),
  }};
  return kModel;
}

template <>
const RecordModel& model_of<PrivateSafetyConfig>() {
  static const RecordModel kModel{{
      field<&PrivateSafetyConfig::speed_limit_enabled>("speedLimitEnabled"),
      field<&PrivateSafetyConfig::speed_limit_max_wheel_speed>("speedLimitMaxWheelSpeed"),
      field<&PrivateSafetyConfig::hard_overcurrent_enabled>("hardOvercurrentEnabled"),
      field<&PrivateSafetyConfig::overcurrent_stop_ms>("overcurrentStopMs"),
      field<&PrivateSafetyConfig::hard_bump_enabled>("hardBumpEnabled"),
      field<&PrivateSafetyConfig::bump_backoff_speed>("bumpBackoffSpeed"),
      field<&PrivateSafetyConfig::bump_backoff_ms>("bumpBackoffMs"),
      field<&PrivateSafetyConfig::cliff_enabled>("cliffEnabled"),
      field<&PrivateSafetyConfig::cliff_backoff_speed>("cliffBackoffSpeed"),
      field<&PrivateSafetyConfig::cliff_backoff_ms>("cliffBackoffMs"),
      field<&PrivateSafetyConfig::virtual_wall_enabled>("virtualWallEnabled"),
      field<&PrivateSafetyConfig::virtual_wall_backoff_speed>("virtualWallBackoffSpeed"),
      field<&PrivateSafetyConfig::virtual_wall_backoff_ms>("virtualWallBackoffMs"),
      field<&PrivateSafetyConfig::trigger_cooldown_ms>("triggerCooldownMs"),
  }};
  return kModel;
}

template <>
const RecordModel& model_of<PrivateConfig>() {
  static const RecordModel kModel{{
      field<&PrivateConfig::enabled>("enabled"),
      field<&PrivateConfig::safety>("safety"),
  }};
  return kModel;
}

// The root of the tree. The server member is left out because it is derived from serverUrl. The
// key "private" is a C++ keyword, so its member has the longer name private_settings.
template <>
const RecordModel& model_of<Config>() {
  static const RecordModel kModel{{
      field<&Config::pi_gpio>("piGpio"),
      field<&Config::name>("name", kNonEmpty),
      field<&Config::description>("description"),
      field<&Config::color>("color"),
      field<&Config::server_url>("serverUrl", kNonEmpty),
      field<&Config::serial>("serial"),
      field<&Config::battery>("battery"),
      field<&Config::max_wheel_speed>("maxWheelSpeed", between(1, 500)),
      field<&Config::media>("media"),
      field<&Config::audio>("audio"),
      field<&Config::horn>("horn"),
      field<&Config::auto_side_brush>("autoSideBrush"),
      field<&Config::private_settings>("private"),
  }};
  return kModel;
}

// The record pointer carries no type, so it must point to an object of the very struct the model
// describes; the compiler cannot catch a mismatch, and each member would be read from the wrong
// place.
Json encode_record(const RecordModel& model, const void* record) {
  Json out = Json::object();
  for (const FieldModel& f : model.fields) {
    // Indexing inserts a null member under the key at once, which fixes its position; the switch
    // then fills it. The reference is used only before the next insertion into out. A kind without
    // a case would leave null in the output.
    Json& v = out[std::string(f.key)];
    switch (f.kind) {
      case Kind::kText:
        v = f.in<std::string>(record);
        break;
      case Kind::kInteger:
        v = f.in<int32_t>(record);
        break;
      case Kind::kNumber:
        v = json_number(f.in<double>(record));
        break;
      case Kind::kSwitch:
        v = f.in<bool>(record);
        break;
      case Kind::kDuration:
        // Durations are written as text, matching the string type that member_schema gives them.
        v = format_duration(f.in<Duration>(record));
        break;
      case Kind::kRecord:
        // Recurses with the nested model and the address of the nested member. pulseEvery, for
        // example, is reached through three calls: Config, then piGpio, then brc.
        v = encode_record(f.record(), f.const_member(record));
        break;
    }
  }
  return out;
}

namespace {

// Calls record_schema for a nested record, which calls back here for its fields. The recursion
// ends at plain values, since structs cannot contain themselves.
Json member_schema(const FieldModel& f) {
  if (f.kind == Kind::kRecord) return record_schema(f.record());
  // Members in the fixed relative order: type, maximum, minimum, minLength,
  // description.
  Json s = Json::object();
  switch (f.kind) {
    case Kind::kText:
    case Kind::kDuration:
      s["type"] = "string";
      break;
    case Kind::kInteger:
      s["type"] = "integer";
      break;
    case Kind::kNumber:
      s["type"] = "number";
      break;
    case Kind::kSwitch:
      s["type"] = "boolean";
      break;
    // Records have already returned above; the case only keeps the switch complete.
    case Kind::kRecord:
      break;
  }
  // Tests whether a limit is set, not its value, so a limit of 0 would still be written. rtspPort
  // gives type integer, maximum 65535, minimum 1.
  if (f.limits.maximum) s["maximum"] = *f.limits.maximum;
  if (f.limits.minimum) s["minimum"] = *f.limits.minimum;
  if (f.limits.non_empty) s["minLength"] = 1;
  if (f.kind == Kind::kDuration) s["description"] = "Duration, for example 250ms, 1s, or 1m.";
  return s;
}

}  // namespace

// Every field is listed as required and other keys are refused, at each level of nesting. Adding a
// field to a model therefore makes existing files fail until they contain the new key, and
// removing one makes files that still have it fail.
Json record_schema(const RecordModel& model) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const FieldModel& f : model.fields) {
    properties[std::string(f.key)] = member_schema(f);
    required.push_back(std::string(f.key));
  }
  Json s = Json::object();
  // Both collections are complete by now, so they are moved rather than copied.
  s["properties"] = std::move(properties);
  s["additionalProperties"] = false;
  s["type"] = "object";
  s["required"] = std::move(required);
  return s;
}

}  // namespace trundled::config_model
