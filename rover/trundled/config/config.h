#pragma once
// The configuration model: every key of the JSON file, loaded once, validated,
// then shared read-only. Member order here is the order of the JSON form.

#include <cstdint>
#include <string>
#include <string_view>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/files.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/url.h"

namespace trundled {

struct BRCConfig {
  bool Enabled = false;
  int32_t GpioPin = 0;
  std::string GpioChip;
  Duration PulseEvery;
  Duration PulseWidth;
};

struct CameraServoConfig {
  bool Enabled = false;
  int32_t Pin = 0;
  int32_t FreqHz = 0;
  int32_t CycleLen = 0;
  int32_t MinPulseUs = 0;
  int32_t MaxPulseUs = 0;
  double MinAngle = 0;
  double MaxAngle = 0;
  double HomeAngle = 0;
  double NudgeDegrees = 0;
  bool AllowRawPulse = false;
  bool Invert = false;
};

struct GPIOToggleConfig {
  bool Enabled = false;
  int32_t GpioPin = 0;
  std::string GpioChip;
  bool InitialOn = false;
  bool ActiveLow = false;
};

struct PiGPIOConfig {
  bool Enabled = false;
  BRCConfig Brc;
  CameraServoConfig CameraServo;
  GPIOToggleConfig Headlight;
  GPIOToggleConfig Laser;
};

struct SerialConfig {
  std::string Device;
  int32_t Baud = 0;
};

struct BatteryConfig {
  int32_t Full = 0;
  int32_t Warn = 0;
  int32_t Urgent = 0;
};

struct VideoMediaConfig {
  std::string Profile;
  bool Enabled = false;
  std::string Device;
  std::string InputFormat;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Fps = 0;
  int32_t Bitrate = 0;
  bool Inverted = false;
  std::string SensorMode;
  std::string PublishURL;  // derived at load; not part of the JSON form
};

struct AudioCaptureConfig {
  std::string Profile;
  bool Enabled = false;
  int32_t SampleRate = 0;
  int32_t Channels = 0;
  int32_t Bitrate = 0;
  std::string PublishURL;  // derived at load; not part of the JSON form
};

struct AudioPlaybackConfig {
  std::string Profile;
  bool Enabled = false;
  bool Normalize = false;
  std::string NormalizeFilter;
  std::string ForwardURL;  // derived at load; not part of the JSON form
};

struct MediaConfig {
  int32_t RtspPort = 0;
  VideoMediaConfig Video;
  AudioCaptureConfig AudioCapture;
  AudioPlaybackConfig AudioPlayback;
};

struct AudioConfig {
  std::string InputDevice;
  std::string OutputDevice;
  std::string MixerCard;
  int32_t OutputSampleRate = 0;
  int32_t OutputChannels = 0;
  bool TtsEnabled = false;
  std::string DefaultEngine;
  std::string DefaultVoice;
  int32_t DefaultPitch = 0;
};

struct HornConfig {
  bool Enabled = false;
  double Volume = 0;
  int32_t SampleRate = 0;
  int32_t Channels = 0;
  double SineGain = 0;
  double SawGain = 0;
  Duration MaxDuration;
};

struct AutoSideBrushConfig {
  bool Enabled = false;
  int32_t Speed = 0;
};

struct PrivateSafetyConfig {
  bool SpeedLimitEnabled = false;
  int32_t SpeedLimitMaxWheelSpeed = 0;
  bool HardOvercurrentEnabled = false;
  int32_t OvercurrentStopMs = 0;
  bool HardBumpEnabled = false;
  int32_t BumpBackoffSpeed = 0;
  int32_t BumpBackoffMs = 0;
  bool CliffEnabled = false;
  int32_t CliffBackoffSpeed = 0;
  int32_t CliffBackoffMs = 0;
  bool VirtualWallEnabled = false;
  int32_t VirtualWallBackoffSpeed = 0;
  int32_t VirtualWallBackoffMs = 0;
  int32_t TriggerCooldownMs = 0;
};

struct PrivateConfig {
  bool Enabled = false;
  PrivateSafetyConfig Safety;
};

// Where the server is reached, derived from "serverUrl" once, when the
// configuration is validated; not part of the JSON form.
struct ServerEndpoints {
  Url Control;       // the control channel: "serverUrl" itself
  Url Management;    // the same server, credentials and query, path "/rover/management"
  std::string Host;  // the host name without port or IPv6 brackets
};

inline constexpr std::string_view kManagementPath = "/rover/management";

struct Config {
  PiGPIOConfig PiGpio;
  std::string Name;
  std::string Description;
  std::string Color;
  std::string ServerURL;
  ServerEndpoints Server;  // derived at load; not part of the JSON form
  SerialConfig Serial;
  BatteryConfig Battery;
  int32_t MaxWheelSpeed = 0;
  MediaConfig Media;
  AudioConfig Audio;
  HornConfig Horn;
  AutoSideBrushConfig AutoSideBrush;
  PrivateConfig Private;

  // The "media" section as announced in the control hello: its JSON form with
  // "publishUrl" added to "video" and "audioCapture" and "forwardUrl" to
  // "audioPlayback"; members in ascending key order.
  nlohmann::json MediaMetadata() const;
};

// A fresh record holding the defaults (derived URLs and endpoints empty).
Config DefaultConfig();

// JSON forms (members in model order, derived URLs left out).
Json ToJSON(const Config& config);
Json ToJSON(const CameraServoConfig& servo);
Json ToJSON(const GPIOToggleConfig& toggle);
Json ToJSON(const AudioConfig& audio);
Json ToJSON(const HornConfig& horn);
Json ToJSON(const BatteryConfig& battery);
Json ToJSON(const PrivateConfig& priv);
Json ToJSON(const MediaConfig& media);

// The configuration file as printed and saved: two-blank indentation, no
// trailing newline.
std::string ConfigText(const Config& config);

// Schema check, strict decoding, validation rules and derived values.
Result<Config> DecodeConfig(std::string_view bytes);
// Reads the file (a read error names the path) and decodes it.
Result<Config> LoadConfig(const std::string& path);

// The configuration JSON Schema as compact text, generated once from the model.
const std::string& ConfigurationSchemaDocument();
// Validates one JSON document against the schema; the validator's error text
// starts with "jsonschema validation failed with".
Error ValidateConfigurationSchema(std::string_view bytes);

// Writes the record to the path, replacing the file in one step (mode 0600),
// and forces it to storage; a directory that could not be synced after the
// file was put in place goes to `unsynced`.
Error SaveConfig(const std::string& path, const Config& config,
                 const UnsyncedDirectory& unsynced = {});

// The endpoints of a server URL of the form ws://host[:port]/rover or
// wss://host[:port]/rover (no query, no fragment); any other URL fails with
// the message that names that form.
Result<ServerEndpoints> derive_server_endpoints(std::string_view serverURL);

// The control URL with its path replaced by "/rover/management"; scheme,
// user-info, host, port and query stay.
Url management_endpoint(const Url& control);

// rtsp://host:port/<escaped name> on the server's host (a host name without
// port or brackets, as in ServerEndpoints).
Result<std::string> rtsp_url(std::string_view host, std::string_view streamName, int rtspPort);
// "#a1b2c3 " -> "#A1B2C3"; "" -> ""; anything else fails.
Result<std::string> normalizeHexColor(std::string_view color);

}  // namespace trundled
