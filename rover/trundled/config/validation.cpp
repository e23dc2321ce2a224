/*
 * Checks a decoded configuration and completes it in place. validateConfig takes the sections in a
 * fixed order and returns at the first broken rule, so a rejected record can be left partly
 * changed. The server URL is split into endpoints before the media section is handled, because the
 * RTSP addresses are built from the host found there. Many numbers below their minimum are
 * replaced by defaults, while identity, serial, wheel speed and ALSA routing problems are errors.
 * MediaMetadata later reports the media section together with the derived addresses.
 */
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

// A disabled toggle passes unchecked, so its pin may be 0 and its chip name may stay empty. Code
// that reads these fields has to look at Enabled first.
Error validate_toggle(GPIOToggleConfig& toggle) {
  if (!toggle.Enabled) return Error();
  if (toggle.GpioPin < 1) return Error("gpioPin must be > 0");
  if (toggle.GpioChip.empty()) toggle.GpioChip = kDefaultGpioChip;
  return Error();
}

// `media` is the caller's mutable view of config.Media; the name and host are read from `config`,
// whose Server must already be filled in. A rover named "r1" gets the streams "r1", "r1-audio" and
// "r1-fwd", and the suffixes keep the three paths apart. The derived URLs replace whatever the
// record held before.
Error validate_media(const Config& config, MediaConfig& media) {
  default_if_below_one(media.RtspPort, kDefaultRtspPort);

  VideoMediaConfig& video = media.Video;
  // Makes " MJPEG " and "mjpeg" equal for later comparisons. An empty format stays empty, as no
  // default is applied here.
  video.InputFormat = to_lower(trim(video.InputFormat));
  default_if_below_one(video.Width, 640);
  default_if_below_one(video.Height, 480);
  default_if_below_one(video.Fps, 30);
  default_if_below_one(video.Bitrate, 2000000);
  const std::string& host = config.Server.Host;
  Result<std::string> url = rtsp_url(host, config.Name, media.RtspPort);
  if (!url) return Error::wrap("video", Error::wrap("derive publishUrl", url.error()));
  video.PublishURL = *url;

  AudioCaptureConfig& capture = media.AudioCapture;
  default_if_below_one(capture.SampleRate, 48000);
  default_if_below_one(capture.Channels, 2);
  default_if_below_one(capture.Bitrate, 510000);
  url = rtsp_url(host, config.Name + "-audio", media.RtspPort);
  if (!url) return Error::wrap("audioCapture", Error::wrap("derive publishUrl", url.error()));
  capture.PublishURL = *url;

  AudioPlaybackConfig& playback = media.AudioPlayback;
  if (playback.NormalizeFilter.empty()) playback.NormalizeFilter = kDefaultNormalizeFilter;
  url = rtsp_url(host, config.Name + "-fwd", media.RtspPort);
  if (!url) return Error::wrap("audioPlayback", Error::wrap("derive forwardUrl", url.error()));
  playback.ForwardURL = *url;
  return Error();
}

Error validate_pi_gpio(PiGPIOConfig& gpio) {
  if (Error e = validateServoConfig(gpio.CameraServo)) return Error::wrap("cameraServo", e);
  if (Error e = validate_toggle(gpio.Headlight)) return Error::wrap("headlight", e);
  if (Error e = validate_toggle(gpio.Laser)) return Error::wrap("laser", e);
  const BRCConfig& brc = gpio.Brc;
  // Pin 0 is accepted here, unlike for the servo and the toggles, which require at least 1. Both
  // durations must be above zero, and nothing is defaulted.
  if (brc.Enabled &&
      (brc.GpioPin < 0 || brc.PulseEvery <= Duration() || brc.PulseWidth <= Duration()))
    return Error("piGpio.brc: nonnegative pin and positive pulse durations required");
  return Error();
}

void apply_speech_defaults(AudioConfig& audio) {
  if (audio.DefaultEngine.empty()) audio.DefaultEngine = "flite";
  if (audio.DefaultVoice.empty()) audio.DefaultVoice = "rms";
  default_if_below_one(audio.DefaultPitch, 50);
}

void apply_horn_defaults(HornConfig& horn) {
  // A volume of 0 or less means "not set" and becomes 0.25, so it does not mute the horn; 1.5 is
  // cut to 1.
  if (horn.Volume <= 0) horn.Volume = 0.25;
  if (horn.Volume > 1) horn.Volume = 1;
  default_if_below_one(horn.SampleRate, 48000);
  default_if_below_one(horn.Channels, 1);
  if (horn.SineGain <= 0) horn.SineGain = 1;
  if (horn.SawGain <= 0) horn.SawGain = 0.7;
  if (horn.MaxDuration <= Duration()) horn.MaxDuration = 1200ms;
}

bool is_single_line_identifier(std::string_view value) {
  // The explicit length 3 is needed because the literal starts with a NUL: built from the pointer
  // alone, the view would be empty and match nothing.
  return !value.empty() &&
         value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

Error validateAudioRouting(const AudioConfig& audio) {
  const std::pair<const char*, const std::string*> values[] = {
      {"inputDevice", &audio.InputDevice},
      {"outputDevice", &audio.OutputDevice},
      {"mixerCard", &audio.MixerCard},
  };
  for (const auto& [key, value] : values) {
    if (!is_single_line_identifier(*value))
      return Error(fmt::format("audio.{} must be a nonempty single-line ALSA identifier", key));
  }
  return {};
}

// A disabled servo is neither checked nor changed. The equality test stands before the swap, so
// the pulse limits are strictly ascending afterwards.
Error validateServoConfig(CameraServoConfig& servo) {
  if (!servo.Enabled) return Error();
  if (servo.Pin < 1) return Error("pin must be > 0");
  if (servo.FreqHz < 1) return Error("freqHz must be > 0");
  if (servo.CycleLen < 1) return Error("cycleLen must be > 0");
  if (servo.MinPulseUs <= 0 || servo.MaxPulseUs <= 0) return Error("minPulseUs/maxPulseUs invalid");
  if (servo.MinPulseUs == servo.MaxPulseUs) return Error("minPulseUs/maxPulseUs cannot be equal");
  if (servo.MaxPulseUs < servo.MinPulseUs) {
    // Reversed limits: the same angles still give the same pulses.
    std::swap(servo.MinPulseUs, servo.MaxPulseUs);
    // Toggled, not set, since the record may already be inverted. Limits 2000/1000 with Invert
    // false become 1000/2000 with Invert true; with Invert true they become 1000/2000 with Invert
    // false.
    servo.Invert = !servo.Invert;
  }
  if (!(servo.MinAngle < servo.MaxAngle)) return Error("minAngle must be less than maxAngle");
  // std::clamp is undefined when the lower bound exceeds the upper, so the angle check above has
  // to stay ahead of it. With limits -30 and 30, a home angle of 45 becomes 30.
  servo.HomeAngle = std::clamp(servo.HomeAngle, servo.MinAngle, servo.MaxAngle);
  if (servo.NudgeDegrees <= 0) servo.NudgeDegrees = 2;
  return Error();
}

Error validateConfig(Config& config) {
  if (config.Name.empty()) return Error("missing name");

  Result<std::string> color = normalizeHexColor(config.Color);
  if (!color) return color.error();
  config.Color = *color;

  Result<ServerEndpoints> server = derive_server_endpoints(config.ServerURL);
  if (!server) return server.error();
  // Has to precede validate_media, which takes the host from config.Server.
  config.Server = std::move(*server);
  if (config.Serial.Device.empty() || config.Serial.Baud == 0)
    return Error("serial device/baud required");
  if (config.Battery.Full == 0) return Error("battery thresholds required");
  // The upper bound also keeps the limit well inside int16_t, the type the drive commands are
  // narrowed to.
  if (config.MaxWheelSpeed < 1 || config.MaxWheelSpeed > 500)
    return Error("maxWheelSpeed must be 1-500, got " + std::to_string(config.MaxWheelSpeed));
  // Filled in even when the GPIO section or the BRC part is disabled, unlike the toggles' chip
  // name.
  if (config.PiGpio.Brc.GpioChip.empty()) config.PiGpio.Brc.GpioChip = kDefaultGpioChip;
  default_if_below_one(config.Media.RtspPort, kDefaultRtspPort);

  if (Error e = validate_media(config, config.Media)) return Error::wrap("media", e);

  if (config.PiGpio.Enabled) {
    if (Error e = validate_pi_gpio(config.PiGpio)) return e;
  }

  // Runs whatever else is enabled, so the three ALSA names are required in every accepted
  // configuration.
  if (Error e = validateAudioRouting(config.Audio)) return e;
  apply_speech_defaults(config.Audio);
  apply_horn_defaults(config.Horn);

  // The reference makes the clamp write back into the record. The range matches a motor duty sent
  // as one signed byte, so 200 becomes 127.
  int32_t& speed = config.AutoSideBrush.Speed;
  if (speed != 0) speed = std::clamp(speed, -127, 127);
  return Error();
}

// Empty or blank input is valid and gives an empty string. " #a1b2c3 " gives "#A1B2C3", while the
// error quotes the text as it was before trimming.
Result<std::string> normalizeHexColor(std::string_view color) {
  const std::string_view trimmed = trim(color);
  if (trimmed.empty()) return std::string();
  if (!is_hex_color(trimmed)) return Error("color must be #RRGGBB, got " + quote(color));
  return to_upper(trimmed);
}

// Each way of failing gives the same message, which spells out the accepted form. The path must
// match exactly, so "/rover/" is refused.
Result<ServerEndpoints> derive_server_endpoints(std::string_view serverURL) {
  const Error bad("serverUrl must be ws://host[:port]/rover or wss://host[:port]/rover");
  Result<Url> u = parse_url(serverURL);
  if (!u) return bad;
  if (u->hostname.empty() || (u->scheme != "ws" && u->scheme != "wss") || u->path != "/rover" ||
      u->has_query || u->has_fragment)
    return bad;
  ServerEndpoints server;
  // The management URL and the host are copied out of *u before the last assignment moves it away,
  // so these lines cannot be reordered freely.
  server.Management = management_endpoint(*u);
  server.Host = u->hostname;
  server.Control = std::move(*u);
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

// An empty name or host is an error, but a port below 1 falls back to 8554.
Result<std::string> rtsp_url(std::string_view host, std::string_view streamName, int rtspPort) {
  if (streamName.empty()) return Error("missing stream name for publishUrl");
  if (host.empty()) return Error("serverUrl missing host");
  if (rtspPort < 1) rtspPort = kDefaultRtspPort;
  const std::string port = std::to_string(rtspPort);
  // A colon in the host means an IPv6 literal, which needs brackets to separate it from the port.
  // The host is expected without brackets of its own.
  const std::string hostPart = host.find(':') != std::string_view::npos
                                   ? "[" + std::string(host) + "]:" + port
                                   : std::string(host) + ":" + port;
  // Escaping keeps a name with a space or slash within one path segment.
  return "rtsp://" + hostPart + "/" + escape_path_segment(streamName);
}

nlohmann::json Config::MediaMetadata() const {
  // Through the text form, as a generic object: members end up in key order.
  nlohmann::json media = nlohmann::json::parse(json_compact(ToJSON(Media)));
  // operator[] creates a missing member, so the URLs appear whatever ToJSON wrote. They are filled
  // in by validate_media, so validateConfig has to run first.
  media["video"]["publishUrl"] = Media.Video.PublishURL;
  media["audioCapture"]["publishUrl"] = Media.AudioCapture.PublishURL;
  media["audioPlayback"]["forwardUrl"] = Media.AudioPlayback.ForwardURL;
  return media;
}

}  // namespace trundled
