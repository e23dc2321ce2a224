/*
 * Holds the tables that tie JSON keys to the members of the configuration records, and the two
 * walks that turn a table into JSON. A model_of specialisation builds its table once and returns a
 * reference to it; a field that is itself a record points to the function returning that record's
 * table, so a walk starting at Config's table descends into the nested ones. encode_record reads a
 * live record through its table and writes values, while record_schema needs no record and writes
 * types and limits.
 */
#include "rover/trundled/config/model.h"

namespace trundled::config_model {
namespace {

constexpr Limits kNonEmpty{.non_empty = true};

// The maximum stays unset, so member_schema writes no "maximum". An integer member is still held
// to the int32 range by the strict decoder.
constexpr Limits at_least(int64_t minimum) { return Limits{.minimum = minimum}; }

// Both ends are allowed values: between(1, 8) accepts 1 and 8 and refuses 0 and 9.
constexpr Limits between(int64_t minimum, int64_t maximum) {
  return Limits{.minimum = minimum, .maximum = maximum};
}

}  // namespace

// In this and the tables below, the string is the key used in the file, and record_schema makes
// each key required and refuses unknown ones. Adding, renaming or removing an entry therefore
// makes files written with the former set of keys fail the schema check.
template <>
const RecordModel& model_of<BRCConfig>() {
  // The static is built on the first call, safely even with concurrent callers, and lives until
  // the process ends. The strict decoder keeps pointers to the table and its fields while it
  // parses, so the table must not change or move once built.
  static const RecordModel model{{
      field<&BRCConfig::Enabled>("enabled"),
      field<&BRCConfig::GpioPin>("gpioPin"),
      field<&BRCConfig::GpioChip>("gpioChip"),
      field<&BRCConfig::PulseEvery>("pulseEvery"),
      field<&BRCConfig::PulseWidth>("pulseWidth"),
  }};
  return model;
}

template <>
const RecordModel& model_of<CameraServoConfig>() {
  static const RecordModel model{{
      field<&CameraServoConfig::Enabled>("enabled"),
      field<&CameraServoConfig::Pin>("pin"),
      field<&CameraServoConfig::FreqHz>("freqHz"),
      field<&CameraServoConfig::CycleLen>("cycleLen"),
      field<&CameraServoConfig::MinPulseUs>("minPulseUs"),
      field<&CameraServoConfig::MaxPulseUs>("maxPulseUs"),
      field<&CameraServoConfig::MinAngle>("minAngle"),
      field<&CameraServoConfig::MaxAngle>("maxAngle"),
      field<&CameraServoConfig::HomeAngle>("homeAngle"),
      field<&CameraServoConfig::NudgeDegrees>("nudgeDegrees"),
      field<&CameraServoConfig::AllowRawPulse>("allowRawPulse"),
      field<&CameraServoConfig::Invert>("invert"),
  }};
  return model;
}

template <>
const RecordModel& model_of<GPIOToggleConfig>() {
  static const RecordModel model{{
      field<&GPIOToggleConfig::Enabled>("enabled"),
      field<&GPIOToggleConfig::GpioPin>("gpioPin"),
      field<&GPIOToggleConfig::GpioChip>("gpioChip"),
      field<&GPIOToggleConfig::InitialOn>("initialOn"),
      field<&GPIOToggleConfig::ActiveLow>("activeLow"),
  }};
  return model;
}

// Nested tables are fetched through a function pointer only when a walk reaches them, so the order
// in which the specialisations are defined does not matter.
template <>
const RecordModel& model_of<PiGPIOConfig>() {
  static const RecordModel model{{
      field<&PiGPIOConfig::Enabled>("enabled"),
      field<&PiGPIOConfig::Brc>("brc"),
      field<&PiGPIOConfig::CameraServo>("cameraServo"),
      field<&PiGPIOConfig::Headlight>("headlight"),
      field<&PiGPIOConfig::Laser>("laser"),
  }};
  return model;
}

// A baud of 0 fails the schema and 1 passes; device carries no limit here, so an empty text passes
// the schema.
template <>
const RecordModel& model_of<SerialConfig>() {
  static const RecordModel model{{
      field<&SerialConfig::Device>("device"),
      field<&SerialConfig::Baud>("baud", at_least(1)),
  }};
  return model;
}

template <>
const RecordModel& model_of<BatteryConfig>() {
  static const RecordModel model{{
      field<&BatteryConfig::Full>("full"),
      field<&BatteryConfig::Warn>("warn"),
      field<&BatteryConfig::Urgent>("urgent"),
  }};
  return model;
}

// Only profile has a schema limit here, that of not being empty; the other members are checked by
// the schema for type alone.
template <>
const RecordModel& model_of<VideoMediaConfig>() {
  static const RecordModel model{{
      field<&VideoMediaConfig::Profile>("profile", kNonEmpty),
      field<&VideoMediaConfig::Enabled>("enabled"),
      field<&VideoMediaConfig::Device>("device"),
      field<&VideoMediaConfig::InputFormat>("inputFormat"),
      field<&VideoMediaConfig::Width>("width"),
      field<&VideoMediaConfig::Height>("height"),
      field<&VideoMediaConfig::Fps>("fps"),
      field<&VideoMediaConfig::Bitrate>("bitrate"),
      field<&VideoMediaConfig::Inverted>("inverted"),
      field<&VideoMediaConfig::SensorMode>("sensorMode"),
  }};
  return model;
}

template <>
const RecordModel& model_of<AudioCaptureConfig>() {
  static const RecordModel model{{
      field<&AudioCaptureConfig::Profile>("profile", kNonEmpty),
      field<&AudioCaptureConfig::Enabled>("enabled"),
      field<&AudioCaptureConfig::SampleRate>("sampleRate"),
      field<&AudioCaptureConfig::Channels>("channels"),
      field<&AudioCaptureConfig::Bitrate>("bitrate"),
  }};
  return model;
}

template <>
const RecordModel& model_of<AudioPlaybackConfig>() {
  static const RecordModel model{{
      field<&AudioPlaybackConfig::Profile>("profile", kNonEmpty),
      field<&AudioPlaybackConfig::Enabled>("enabled"),
      field<&AudioPlaybackConfig::Normalize>("normalize"),
      field<&AudioPlaybackConfig::NormalizeFilter>("normalizeFilter"),
  }};
  return model;
}

// The range 1 to 65535 covers the TCP port numbers without 0, so a port of 0 or 65536 is refused.
template <>
const RecordModel& model_of<MediaConfig>() {
  static const RecordModel model{{
      field<&MediaConfig::RtspPort>("rtspPort", between(1, 65535)),
      field<&MediaConfig::Video>("video"),
      field<&MediaConfig::AudioCapture>("audioCapture"),
      field<&MediaConfig::AudioPlayback>("audioPlayback"),
  }};
  return model;
}

// The three device names must not be empty, while the default engine and voice have no such limit
// in this table.
template <>
const RecordModel& model_of<AudioConfig>() {
  static const RecordModel model{{
      field<&AudioConfig::InputDevice>("inputDevice", kNonEmpty),
      field<&AudioConfig::OutputDevice>("outputDevice", kNonEmpty),
      field<&AudioConfig::MixerCard>("mixerCard", kNonEmpty),
      field<&AudioConfig::OutputSampleRate>("outputSampleRate", between(8000, 192000)),
      field<&AudioConfig::OutputChannels>("outputChannels", between(1, 8)),
      field<&AudioConfig::TtsEnabled>("ttsEnabled"),
      field<&AudioConfig::DefaultEngine>("defaultEngine"),
      field<&AudioConfig::DefaultVoice>("defaultVoice"),
      field<&AudioConfig::DefaultPitch>("defaultPitch"),
  }};
  return model;
}

template <>
const RecordModel& model_of<HornConfig>() {
  static const RecordModel model{{
      field<&HornConfig::Enabled>("enabled"),
      field<&HornConfig::Volume>("volume"),
      field<&HornConfig::SampleRate>("sampleRate"),
      field<&HornConfig::Channels>("channels"),
      field<&HornConfig::SineGain>("sineGain"),
      field<&HornConfig::SawGain>("sawGain"),
      field<&HornConfig::MaxDuration>("maxDuration"),
  }};
  return model;
}

template <>
const RecordModel& model_of<AutoSideBrushConfig>() {
  static const RecordModel model{{
      field<&AutoSideBrushConfig::Enabled>("enabled"),
      field<&AutoSideBrushConfig::Speed>("speed"),
  }};
  return model;
}

template <>
const RecordModel& model_of<PrivateSafetyConfig>() {
  static const RecordModel model{{
      field<&PrivateSafetyConfig::SpeedLimitEnabled>("speedLimitEnabled"),
      field<&PrivateSafetyConfig::SpeedLimitMaxWheelSpeed>("speedLimitMaxWheelSpeed"),
      field<&PrivateSafetyConfig::HardOvercurrentEnabled>("hardOvercurrentEnabled"),
      field<&PrivateSafetyConfig::OvercurrentStopMs>("overcurrentStopMs"),
      field<&PrivateSafetyConfig::HardBumpEnabled>("hardBumpEnabled"),
      field<&PrivateSafetyConfig::BumpBackoffSpeed>("bumpBackoffSpeed"),
      field<&PrivateSafetyConfig::BumpBackoffMs>("bumpBackoffMs"),
      field<&PrivateSafetyConfig::CliffEnabled>("cliffEnabled"),
      field<&PrivateSafetyConfig::CliffBackoffSpeed>("cliffBackoffSpeed"),
      field<&PrivateSafetyConfig::CliffBackoffMs>("cliffBackoffMs"),
      field<&PrivateSafetyConfig::VirtualWallEnabled>("virtualWallEnabled"),
      field<&PrivateSafetyConfig::VirtualWallBackoffSpeed>("virtualWallBackoffSpeed"),
      field<&PrivateSafetyConfig::VirtualWallBackoffMs>("virtualWallBackoffMs"),
      field<&PrivateSafetyConfig::TriggerCooldownMs>("triggerCooldownMs"),
  }};
  return model;
}

template <>
const RecordModel& model_of<PrivateConfig>() {
  static const RecordModel model{{
      field<&PrivateConfig::Enabled>("enabled"),
      field<&PrivateConfig::Safety>("safety"),
  }};
  return model;
}

// This is the root table: schema generation starts from it, and the strict decoder puts it in its
// first frame.
template <>
const RecordModel& model_of<Config>() {
  static const RecordModel model{{
      field<&Config::PiGpio>("piGpio"),
      field<&Config::Name>("name", kNonEmpty),
      field<&Config::Description>("description"),
      field<&Config::Color>("color"),
      field<&Config::ServerURL>("serverUrl", kNonEmpty),
      field<&Config::Serial>("serial"),
      field<&Config::Battery>("battery"),
      field<&Config::MaxWheelSpeed>("maxWheelSpeed", between(1, 500)),
      field<&Config::Media>("media"),
      field<&Config::Audio>("audio"),
      field<&Config::Horn>("horn"),
      field<&Config::AutoSideBrush>("autoSideBrush"),
      field<&Config::Private>("private"),
  }};
  return model;
}

// The record arrives as a bare pointer, so nothing checks that it matches the model; the encode
// template pairs the two correctly by taking both from one type.
Json encode_record(const RecordModel& model, const void* record) {
  Json out = Json::object();
  for (const FieldModel& f : model.fields) {
    // The reference is used only until the next field is added, because adding a member may move
    // the earlier ones.
    Json& v = out[std::string(f.key)];
    // The type given to in<> must be the one from which field() derived the kind, since the cast
    // behind it is unchecked.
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
        // Durations are written as text, the form that the strict decoder hands to parse_duration.
        v = format_duration(f.in<Duration>(record));
        break;
      case Kind::kRecord:
        // Recursion takes the nested record's own table together with the address of that member
        // inside the current record.
        v = encode_record(f.record(), f.const_member(record));
        break;
    }
  }
  return out;
}

namespace {

// An integer field with between(1, 65535) becomes type "integer", maximum 65535 and minimum 1. A
// record field returns at once with its full nested schema and gets no limits of its own.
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
    // Records have already returned above; naming the case without a default lets a compiler point
    // out a Kind added later.
    case Kind::kRecord:
      break;
  }
  // The test is for presence and not for value, so a limit of 0 would still be written.
  if (f.limits.maximum) s["maximum"] = *f.limits.maximum;
  if (f.limits.minimum) s["minimum"] = *f.limits.minimum;
  if (f.limits.non_empty) s["minLength"] = 1;
  // The schema asks only for a string here, so text that is not a duration passes it and is
  // refused later, when the strict decoder calls parse_duration.
  if (f.kind == Kind::kDuration) s["description"] = "Duration, for example 250ms, 1s, or 1m.";
  return s;
}

}  // namespace

// The battery table, for example, yields the properties full, warn and urgent, and a required list
// with the same three names.
Json record_schema(const RecordModel& model) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const FieldModel& f : model.fields) {
    properties[std::string(f.key)] = member_schema(f);
    required.push_back(std::string(f.key));
  }
  Json s = Json::object();
  s["properties"] = std::move(properties);
  // Together with the required list, this means that an object must hold exactly the keys of its
  // table.
  s["additionalProperties"] = false;
  s["type"] = "object";
  s["required"] = std::move(required);
  return s;
}

}  // namespace trundled::config_model
