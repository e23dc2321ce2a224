#pragma once
// One description of every configuration record: its JSON keys in member order,
// the kind of each member, its limits, and where the member lives in the
// record. The JSON encoding, the strict decoder and the JSON Schema are all
// walks over these tables, so the three cannot drift apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/config/config.h"

namespace trundled::config_model {

enum class Kind { kText, kInteger, kNumber, kSwitch, kDuration, kRecord };

// Schema constraints of one member.
struct Limits {
  std::optional<int64_t> minimum;
  std::optional<int64_t> maximum;
  bool non_empty = false;  // text of at least one character
};

struct RecordModel;

struct FieldModel {
  std::string_view key;
  Kind kind;
  Limits limits;
  // The member's address inside a record of the owning type.
  void* (*member)(void* record);
  const void* (*const_member)(const void* record);
  // For kRecord: the model of the member's record type.
  const RecordModel& (*record)() = nullptr;

  template <class T>
  T& in(void* record) const {
    return *static_cast<T*>(member(record));
  }
  template <class T>
  const T& in(const void* record) const {
    return *static_cast<const T*>(const_member(record));
  }
};

struct RecordModel {
  std::vector<FieldModel> fields;

  const FieldModel* find(std::string_view key) const {
    for (const FieldModel& f : fields)
      if (f.key == key) return &f;
    return nullptr;
  }
};

// The model of each record type of the configuration.
template <class T>
const RecordModel& model_of();
template <>
const RecordModel& model_of<Config>();
template <>
const RecordModel& model_of<PiGPIOConfig>();
template <>
const RecordModel& model_of<BRCConfig>();
template <>
const RecordModel& model_of<CameraServoConfig>();
template <>
const RecordModel& model_of<GPIOToggleConfig>();
template <>
const RecordModel& model_of<SerialConfig>();
template <>
const RecordModel& model_of<BatteryConfig>();
template <>
const RecordModel& model_of<MediaConfig>();
template <>
const RecordModel& model_of<VideoMediaConfig>();
template <>
const RecordModel& model_of<AudioCaptureConfig>();
template <>
const RecordModel& model_of<AudioPlaybackConfig>();
template <>
const RecordModel& model_of<AudioConfig>();
template <>
const RecordModel& model_of<HornConfig>();
template <>
const RecordModel& model_of<AutoSideBrushConfig>();
template <>
const RecordModel& model_of<PrivateConfig>();
template <>
const RecordModel& model_of<PrivateSafetyConfig>();

template <class P>
struct MemberPointerTraits;
template <class C, class M>
struct MemberPointerTraits<M C::*> {
  using Owner = C;
  using Member = M;
};

// Builds the descriptor of member `M` under `key`; the kind follows from the
// member's type.
template <auto M>
FieldModel field(std::string_view key, Limits limits = {}) {
  using Owner = typename MemberPointerTraits<decltype(M)>::Owner;
  using Member = typename MemberPointerTraits<decltype(M)>::Member;
  FieldModel f{key, Kind::kRecord, limits,
               [](void* r) -> void* { return &(static_cast<Owner*>(r)->*M); },
               [](const void* r) -> const void* { return &(static_cast<const Owner*>(r)->*M); }};
  if constexpr (std::is_same_v<Member, std::string>) {
    f.kind = Kind::kText;
  } else if constexpr (std::is_same_v<Member, int32_t>) {
    f.kind = Kind::kInteger;
  } else if constexpr (std::is_same_v<Member, double>) {
    f.kind = Kind::kNumber;
  } else if constexpr (std::is_same_v<Member, bool>) {
    f.kind = Kind::kSwitch;
  } else if constexpr (std::is_same_v<Member, Duration>) {
    f.kind = Kind::kDuration;
  } else {
    f.record = &model_of<Member>;
  }
  return f;
}

// The JSON form of a record: every member in model order.
Json encode_record(const RecordModel& model, const void* record);

template <class T>
Json encode(const T& record) {
  return encode_record(model_of<T>(), &record);
}

// The JSON Schema object of a record (draft-07, nested records inline).
Json record_schema(const RecordModel& model);

}  // namespace trundled::config_model
