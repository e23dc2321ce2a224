#include "rover/trundled/config/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <utility>

#include "rover/trundled/base/text.h"
#include "rover/trundled/base/url.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kDefaultRtspPort = 8554;
constexpr const char* kDefaultGpioChip = "gpiochip0";
constexpr const char* kDefaultNormalizeFilter =
    "dynaudnorm=f=75:g=15:m=10:p=0.9,alimiter=limit=0.85:level=disabled";

// "#" and exactly six hexadecimal digits.
bool is_hex_color(std::string_view text) {
  // The length test comes first, so text[0] is not read from an empty view.
  if (text.size() != 7 || text[0] != '#') return false;
  // The cast matters because std::isxdigit is undefined for negative char values, which non-ASCII
  // bytes can produce.
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Zero and negative values are treated alike: 0 and -5 both become the fallback, while 1 is kept.
// T is deduced from both arguments, so the field and its fallback must have the same type.
template <class T>
void default_if_below_one(T& value, T fallback) {
  if (value < 1) value = fallback;
}

Error validate_toggle(GPIOToggleConfig& toggle) {
  if (!toggle.enabled) return Error();
  if (toggle.gpio_pin < 1) return Error("gpioPin must be > 0");
  if (toggle.gpio_chip.empty()) toggle.gpio_chip = kDefaultGpioChip;
  return Error();
}

Error validate_media(const Config& config, MediaConfig& media) {
  default_if_below_one(media.rtsp_port, kDefaultRtspPort);

  VideoMediaConfig& video = media.video;
  video.input_format = to_lower(trim(video.input_format));
  default_if_below_one(video.width, 640);
  default_if_below_one(video.height, 480);
  default_if_below_one(video.fps, 30);
  default_if_below_one(video.bitrate, 2000000);
  const std::string& host = config.server.host;
  Result<std::string> url = rtsp_url(host, config.name, media.rtsp_port);
  if (!url) return Error::wrap("video", Error::wrap("derive publishUrl", url.error()));
  video.publish_url = *url;

  AudioCaptureConfig& capture = media.audio_capture;
  default_if_below_one(capture.sample_rate, 48000);
  default_if_below_one(capture.channels, 2);
  default_if_below_one(capture.bitrate, 510000);
  url = rtsp_url(host, config.name + "-audio", media.rtsp_port);
  if (!url) return Error::wrap("audioCapture", Error::wrap("derive publishUrl", url.error()));
  capture.publish_url = *url;

  AudioPlaybackConfig& playback = media.audio_playback;
  if (playback.normalize_filter.empty()) playback.normalize_filter = kDefaultNormalizeFilter;
  url = rtsp_url(host, config.name + "-fwd", media.rtsp_port);
  if (!url) return Error::wrap("audioPlayback", Error::wrap("derive forwardUrl", url.error()));
  playback.forward_url = *url;
  return Error();
}

Error validate_pi_gpio(PiGPIOConfig& gpio) {
  if (Error e = validate_servo_config(gpio.camera_servo)) return Error::wrap("cameraServo", e);
  if (Error e = validate_toggle(gpio.headlight)) return Error::wrap("headlight", e);
  if (Error e = validate_toggle(gpio.laser)) return Error::wrap("laser", e);
  const BRCConfig& brc = gpio.brc;
  if (brc.enabled &&
      (brc.gpio_pin < 0 || brc.pulse_every <= Duration() || brc.pulse_width <= Duration()))
    return Error("piGpio.brc: nonnegative pin and positive pulse durations required");
  return Error();
}

void apply_speech_defaults(AudioConfig& audio) {
  if (audio.default_engine.empty()) audio.default_engine = "flite";
  if (audio.default_voice.empty()) audio.default_voice = "rms";
  default_if_below_one(audio.default_pitch, 50);
}

void apply_horn_defaults(HornConfig& horn) {
  if (horn.volume <= 0) horn.volume = 0.25;
  if (horn.volume > 1) horn.volume = 1;
  default_if_below_one(horn.sample_rate, 48000);
  default_if_below_one(horn.channels, 1);
  if (horn.sine_gain <= 0) horn.sine_gain = 1;
  if (horn.saw_gain <= 0) horn.saw_gain = 0.7;
  if (horn.max_duration <= Duration()) horn.max_duration = 1200ms;
}

bool is_single_line_identifier(std::string_view value) {
  // The explicit length 3 is needed because the literal starts with a NUL: built from the pointer
  // alone, the view would be empty and match nothing.
  return !value.empty() &&
         value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

Error validate_audio_routing(const AudioConfig& audio) {
  const std::pair<const char*, const std::string*> values[] = {
      {"inputDevice", &audio.input_device},
      {"outputDevice", &audio.output_device},
      {"mixerCard", &audio.mixer_card},
  };
  for (const auto& [key, value] : values) {
    if (!is_single_line_identifier(*value))
      return Error(fmt::format("audio.{} must be a nonempty single-line ALSA identifier", key));
  }
  return {};
}

Error validate_servo_config(CameraServoConfig& servo) {
  if (!servo.enabled) return Error();
  if (servo.pin < 1) return Error("pin must be > 0");
  if (servo.freq_hz < 1) return Error("freqHz must be > 0");
  if (servo.cycle_len < 1) return Error("cycleLen must be > 0");
  if (servo.min_pulse_us <= 0 || servo.max_pulse_us <= 0)
    return Error("minPulseUs/maxPulseUs invalid");
  if (servo.min_pulse_us == servo.max_pulse_us)
    return Error("minPulseUs/maxPulseUs cannot be equal");
  if (servo.max_pulse_us < servo.min_pulse_us) {
    // Reversed limits: the same angles still give the same pulses.
    std::swap(servo.min_pulse_us, servo.max_pulse_us);
    servo.invert = !servo.invert;
  }
  if (!(servo.min_angle < servo.max_angle)) return Error("minAngle must be less than maxAngle");
  servo.home_angle = std::clamp(servo.home_angle, servo.min_angle, servo.max_angle);
  if (servo.nudge_degrees <= 0) servo.nudge_degrees = 2;
  return Error();
}

Error validate_config(Config& config) {
  if (config.name.empty()) return Error("missing name");

  Result<std::string> color = normalize_hex_color(config.color);
  if (!color) return color.error();
  config.color = *color;

  Result<ServerEndpoints> server = derive_server_endpoints(config.server_url);
  if (!server) return server.error();
  config.server = std::move(*server);
  if (config.serial.device.empty() || config.serial.baud == 0)
    return Error("serial device/baud required");
  if (config.battery.full == 0) return Error("battery thresholds required");
  if (config.max_wheel_speed < 1 || config.max_wheel_speed > 500)
    return Error("maxWheelSpeed must be 1-500, got " + std::to_string(config.max_wheel_speed));
  if (config.pi_gpio.brc.gpio_chip.empty()) config.pi_gpio.brc.gpio_chip = kDefaultGpioChip;
  default_if_below_one(config.media.rtsp_port, kDefaultRtspPort);

  if (Error e = validate_media(config, config.media)) return Error::wrap("media", e);

  if (config.pi_gpio.enabled) {
    if (Error e = validate_pi_gpio(config.pi_gpio)) return e;
  }

  if (Error e = validate_audio_routing(config.audio)) return e;
  apply_speech_defaults(config.audio);
  apply_horn_defaults(config.horn);

  int32_t& speed = config.auto_side_brush.speed;
  if (speed != 0) speed = std::clamp(speed, -127, 127);
  return Error();
}

Result<std::string> normalize_hex_color(std::string_view color) {
  const std::string_view trimmed = trim(color);
  if (trimmed.empty()) return std::string();
  if (!is_hex_color(trimmed)) return Error("color must be #RRGGBB, got " + quote(color));
  return to_upper(trimmed);
}

Result<ServerEndpoints> derive_server_endpoints(std::string_view server_url) {
  const Error bad("serverUrl must be ws://host[:port]/rover or wss://host[:port]/rover");
  Result<Url> u = parse_url(server_url);
  if (!u) return bad;
  if (u->hostname.empty() || (u->scheme != "ws" && u->scheme != "wss") || u->path != "/rover" ||
      u->has_query || u->has_fragment)
    return bad;
  ServerEndpoints server;
  server.management = management_endpoint(*u);
  server.host = u->hostname;
  server.control = std::move(*u);
  return server;
}

// Starts from a copy, so the scheme and host carry over. path and raw_path are set together to
// keep the two forms in agreement.
Url management_endpoint(const Url& control) {
  Url management = control;
  management.path = management.raw_path = std::string(kManagementPath);
  management.opaque.clear();
  management.fragment.clear();
  management.raw_fragment.clear();
  management.has_fragment = false;
  return management;
}

Result<std::string> rtsp_url(std::string_view host, std::string_view stream_name, int rtsp_port) {
  if (stream_name.empty()) return Error("missing stream name for publishUrl");
  if (host.empty()) return Error("serverUrl missing host");
  if (rtsp_port < 1) rtsp_port = kDefaultRtspPort;
  const std::string port = std::to_string(rtsp_port);
  const std::string host_part = host.find(':') != std::string_view::npos
                                    ? "[" + std::string(host) + "]:" + port
                                    : std::string(host) + ":" + port;
  return "rtsp://" + host_part + "/" + escape_path_segment(stream_name);
}

nlohmann::json Config::media_metadata() const {
  // Through the text form, as a generic object: members end up in key order.
  nlohmann::json metadata = nlohmann::json::parse(json_compact(to_json(media)));
  metadata["video"]["publishUrl"] = media.video.publish_url;
  metadata["audioCapture"]["publishUrl"] = media.audio_capture.publish_url;
  metadata["audioPlayback"]["forwardUrl"] = media.audio_playback.forward_url;
  return metadata;
}

}  // namespace trundled
