/*
 * Supplies the default configuration and the JSON side of the records. default_config fills a
 * fresh record by hand, the to_json overloads hand a record or one section to
 * config_model::encode, and config_text turns the whole into indented text. The key names live in
 * the field models, not here. main chains the two ends for its print mode, and save_config writes
 * the same text to disk, so a change to a default or an encoder shows in both places.
 */
#include "rover/trundled/config/config.h"

#include <chrono>

#include "rover/trundled/config/model.h"

namespace trundled {

using namespace std::chrono_literals;

// Starts from a record whose members are zero, false or empty, then sets section by section. The
// values are not validated here, so each must be kept within the limits of the field models, or
// the printed default file would fail its own schema check on loading.
Config default_config() {
  Config c;

  // The group switch is off while brc and headlight inside it are on. They are separate keys, so
  // the inner values are written out as they stand.
  c.pi_gpio.enabled = false;
  c.pi_gpio.brc = {.enabled = true,
                   .gpio_pin = 4,
                   .gpio_chip = "gpiochip0",
                   .pulse_every = 60s,
                   .pulse_width = 1s};
  // The angle range is not symmetric about the home angle 0: it reaches 15 degrees one way and 30
  // the other.
  c.pi_gpio.camera_servo = {.enabled = false,
                            .pin = 12,
                            .freq_hz = 50,
                            .cycle_len = 20000,
                            .min_pulse_us = 900,
                            .max_pulse_us = 2100,
                            .min_angle = -15,
                            .max_angle = 30,
                            .home_angle = 0,
                            .nudge_degrees = 2,
                            .allow_raw_pulse = false,
                            .invert = false};
  c.pi_gpio.headlight = {.enabled = true,
                         .gpio_pin = 22,
                         .gpio_chip = "gpiochip0",
                         .initial_on = false,
                         .active_low = true};
  c.pi_gpio.laser = {.enabled = false,
                     .gpio_pin = 27,
                     .gpio_chip = "gpiochip0",
                     .initial_on = false,
                     .active_low = false};

  c.name = "rover";
  c.description = "";
  c.color = "";
  c.server_url = "ws://localhost:8080/rover";
  c.serial = {.device = "/dev/ttyUSB0", .baud = 115200};
  c.battery = {.full = 2068, .warn = 1700, .urgent = 1650};
  // 500 is also the upper limit in the field model, so a higher default needs that limit raised
  // too.
  c.max_wheel_speed = 500;

  c.media.rtsp_port = 8554;
  // publish_url is not named in the initializer and so stays empty. The same holds for
  // audio_capture, and for forward_url in audio_playback.
  c.media.video = {.profile = "v4l2",
                   .enabled = false,
                   .device = "/dev/video0",
                   .input_format = "mjpeg",
                   .width = 640,
                   .height = 480,
                   .fps = 30,
                   .bitrate = 2000000,
                   .inverted = false,
                   .sensor_mode = ""};
  c.media.audio_capture = {
      .profile = "alsa", .enabled = false, .sample_rate = 48000, .channels = 2, .bitrate = 510000};
  c.media.audio_playback = {
      .profile = "alsa",
      .enabled = false,
      .normalize = true,
      .normalize_filter = "dynaudnorm=f=75:g=15:m=10:p=0.9,alimiter=limit=0.85:level=disabled"};

  c.audio = {.input_device = "hw:0,0",
             .output_device = "hw:0,0",
             .mixer_card = "0",
             .output_sample_rate = 48000,
             .output_channels = 2,
             .tts_enabled = false,
             .default_engine = "flite",
             .default_voice = "rms",
             .default_pitch = 50};

  c.horn = {.enabled = false,
            .volume = 0.25,
            .sample_rate = 48000,
            .channels = 1,
            .sine_gain = 1,
            .saw_gain = 0.7,
            .max_duration = 10s};

  c.auto_side_brush = {.enabled = true, .speed = 20};

  // The outer switch is off although virtual_wall_enabled is on within safety, so both have to be
  // read together.
  c.private_settings.enabled = false;
  c.private_settings.safety = {.speed_limit_enabled = false,
                               .speed_limit_max_wheel_speed = 250,
                               .hard_overcurrent_enabled = false,
                               .overcurrent_stop_ms = 300,
                               .hard_bump_enabled = false,
                               .bump_backoff_speed = 250,
                               .bump_backoff_ms = 350,
                               .cliff_enabled = false,
                               .cliff_backoff_speed = 250,
                               .cliff_backoff_ms = 500,
                               .virtual_wall_enabled = true,
                               .virtual_wall_backoff_speed = 250,
                               .virtual_wall_backoff_ms = 500,
                               .trigger_cooldown_ms = 800};
  return c;
}

// Sections without an overload, such as SerialConfig, reach JSON only as part of a larger record.
Json to_json(const Config& config) { return config_model::encode(config); }
Json to_json(const CameraServoConfig& servo) { return config_model::encode(servo); }
Json to_json(const GPIOToggleConfig& toggle) { return config_model::encode(toggle); }
Json to_json(const AudioConfig& audio) { return config_model::encode(audio); }
Json to_json(const HornConfig& horn) { return config_model::encode(horn); }
Json to_json(const BatteryConfig& battery) { return config_model::encode(battery); }
Json to_json(const PrivateConfig& priv) { return config_model::encode(priv); }
Json to_json(const MediaConfig& media) { return config_model::encode(media); }

std::string config_text(const Config& config) { return json_pretty(to_json(config)); }

}  // namespace trundled
