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
  bool enabled = false;
  int32_t gpio_pin = 0;
  std::string gpio_chip;
  Duration pulse_every;
  Duration pulse_width;
};

struct CameraServoConfig {
  bool enabled = false;
  int32_t pin = 0;
  int32_t freq_hz = 0;
  int32_t cycle_len = 0;
  int32_t min_pulse_us = 0;
  int32_t max_pulse_us = 0;
  double min_angle = 0;
  double max_angle = 0;
  double home_angle = 0;
  double nudge_degrees = 0;
  bool allow_raw_pulse = false;
  bool invert = false;
};

struct GPIOToggleConfig {
  bool enabled = false;
  int32_t gpio_pin = 0;
  std::string gpio_chip;
  bool initial_on = false;
  bool active_low = false;
};

struct PiGPIOConfig {
  bool enabled = false;
  BRCConfig brc;
  CameraServoConfig camera_servo;
  GPIOToggleConfig headlight;
  GPIOToggleConfig laser;
};

struct SerialConfig {
  std::string device;
  int32_t baud = 0;
};

struct BatteryConfig {
  int32_t full = 0;
  int32_t warn = 0;
  int32_t urgent = 0;
};

struct VideoMediaConfig {
  std::string profile;
  bool enabled = false;
  std::string device;
  std::string input_format;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int32_t bitrate = 0;
  bool inverted = false;
  std::string sensor_mode;
  std::string publish_url;  // derived at load; not part of the JSON form
};

struct AudioCaptureConfig {
  std::string profile;
  bool enabled = false;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bitrate = 0;
  std::string publish_url;  // derived at load; not part of the JSON form
};

struct AudioPlaybackConfig {
  std::string profile;
  bool enabled = false;
  bool normalize = false;
  std::string normalize_filter;
  std::string forward_url;  // derived at load; not part of the JSON form
};

struct MediaConfig {
  int32_t rtsp_port = 0;
  VideoMediaConfig video;
  AudioCaptureConfig audio_capture;
  AudioPlaybackConfig audio_playback;
};

struct AudioConfig {
  std::string input_device;
  std::string output_device;
  std::string mixer_card;
  int32_t output_sample_rate = 0;
  int32_t output_channels = 0;
  bool tts_enabled = false;
  std::string default_engine;
  std::string default_voice;
  int32_t default_pitch = 0;
};

struct HornConfig {
  bool enabled = false;
  double volume = 0;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  double sine_gain = 0;
  double saw_gain = 0;
  Duration max_duration;
};

struct AutoSideBrushConfig {
  bool enabled = false;
  int32_t speed = 0;
};

struct PrivateSafetyConfig {
  bool speed_limit_enabled = false;
  int32_t speed_limit_max_wheel_speed = 0;
  bool hard_overcurrent_enabled = false;
  int32_t overcurrent_stop_ms = 0;
  bool hard_bump_enabled = false;
  int32_t bump_backoff_speed = 0;
  int32_t bump_backoff_ms = 0;
  bool cliff_enabled = false;
  int32_t cliff_backoff_speed = 0;
  int32_t cliff_backoff_ms = 0;
  bool virtual_wall_enabled = false;
  int32_t virtual_wall_backoff_speed = 0;
  int32_t virtual_wall_backoff_ms = 0;
  int32_t trigger_cooldown_ms = 0;
};

struct PrivateConfig {
  bool enabled = false;
  PrivateSafetyConfig safety;
};

// Where the server is reached, derived from "serverUrl" once, when the
// configuration is validated; not part of the JSON form.
struct ServerEndpoints {
  Url control;       // the control channel: "serverUrl" itself
  Url management;    // the same server, credentials and query, path "/rover/management"
  std::string host;  // the host name without port or IPv6 brackets
};

inline constexpr std::string_view kManagementPath = "/rover/management";

struct Config {
  PiGPIOConfig pi_gpio;
  std::string name;
  std::string description;
  std::string color;
  std::string server_url;
  ServerEndpoints server;  // derived at load; not part of the JSON form
  SerialConfig serial;
  BatteryConfig battery;
  int32_t max_wheel_speed = 0;
  MediaConfig media;
  AudioConfig audio;
  HornConfig horn;
  AutoSideBrushConfig auto_side_brush;
  PrivateConfig private_settings;

  // The "media" section as announced in the control hello: its JSON form with
  // "publishUrl" added to "video" and "audioCapture" and "forwardUrl" to
  // "audioPlayback"; members in ascending key order.
  nlohmann::json media_metadata() const;
};

// A fresh record holding the defaults (derived URLs and endpoints empty).
Config default_config();

// JSON forms (members in model order, derived URLs left out).
Json to_json(const Config& config);
Json to_json(const CameraServoConfig& servo);
Json to_json(const GPIOToggleConfig& toggle);
Json to_json(const AudioConfig& audio);
Json to_json(const HornConfig& horn);
Json to_json(const BatteryConfig& battery);
Json to_json(const PrivateConfig& priv);
Json to_json(const MediaConfig& media);

// The configuration file as printed and saved: two-blank indentation, no
// trailing newline.
std::string config_text(const Config& config);

// Schema check, strict decoding, validation rules and derived values.
Result<Config> decode_config(std::string_view bytes);
// Reads the file (a read error names the path) and decodes it.
Result<Config> load_config(const std::string& path);

// The configuration JSON Schema as compact text, generated once from the model.
const std::string& configuration_schema_document();
// Validates one JSON document against the schema; the validator's error text
// starts with "jsonschema validation failed with".
Error validate_configuration_schema(std::string_view bytes);

// Writes the record to the path, replacing the file in one step (mode 0600),
// and forces it to storage; a directory that could not be synced after the
// file was put in place goes to `unsynced`.
Error save_config(const std::string& path, const Config& config,
                  const UnsyncedDirectory& unsynced = {});

// The endpoints of a server URL of the form ws://host[:port]/rover or
// wss://host[:port]/rover (no query, no fragment); any other URL fails with
// the message that names that form.
Result<ServerEndpoints> derive_server_endpoints(std::string_view server_url);

// The control URL with its path replaced by "/rover/management"; scheme,
// user-info, host, port and query stay.
Url management_endpoint(const Url& control);

// rtsp://host:port/<escaped name> on the server's host (a host name without
// port or brackets, as in ServerEndpoints).
Result<std::string> rtsp_url(std::string_view host, std::string_view stream_name, int rtsp_port);
// "#a1b2c3 " -> "#A1B2C3"; "" -> ""; anything else fails.
Result<std::string> normalize_hex_color(std::string_view color);

}  // namespace trundled
