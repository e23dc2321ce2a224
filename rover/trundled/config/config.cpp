/*
 * Supplies the built-in configuration and turns configuration records into JSON. DefaultConfig
 * fills a complete Config, the ToJSON overloads pass a whole record or one section to
 * config_model::encode, and ConfigText joins that with json_pretty to form the text of the
 * configuration file.
 */
#include "rover/trundled/config/config.h"

#include <chrono>

#include "rover/trundled/config/model.h"

namespace trundled {

using namespace std::chrono_literals;

// Fields not set here keep the initial values from config.h; the derived URLs and Server thus stay
// empty. Designated initializers must follow the member order of their struct, so reordering
// members there means reordering them here.
Config DefaultConfig() {
  Config c;

  // The group's flag is off although Brc and Headlight below have their own flags on; both levels
  // are stored as given.
  c.PiGpio.Enabled = false;
  c.PiGpio.Brc = {
      .Enabled = true, .GpioPin = 4, .GpioChip = "gpiochip0", .PulseEvery = 60s, .PulseWidth = 1s};
  // At 50 Hz a period lasts 20,000 microseconds, so both pulse limits fit well inside it.
  // HomeAngle must stay between MinAngle and MaxAngle.
  c.PiGpio.CameraServo = {.Enabled = false,
                          .Pin = 12,
                          .FreqHz = 50,
                          .CycleLen = 20000,
                          .MinPulseUs = 900,
                          .MaxPulseUs = 2100,
                          .MinAngle = -15,
                          .MaxAngle = 30,
                          .HomeAngle = 0,
                          .NudgeDegrees = 2,
                          .AllowRawPulse = false,
                          .Invert = false};
  // On an active-low line, off is the high level; Laser below is active high, so its off is the
  // low level.
  c.PiGpio.Headlight = {.Enabled = true,
                        .GpioPin = 22,
                        .GpioChip = "gpiochip0",
                        .InitialOn = false,
                        .ActiveLow = true};
  c.PiGpio.Laser = {.Enabled = false,
                    .GpioPin = 27,
                    .GpioChip = "gpiochip0",
                    .InitialOn = false,
                    .ActiveLow = false};

  c.Name = "rover";
  c.Description = "";
  c.Color = "";
  c.ServerURL = "ws://localhost:8080/rover";
  c.Serial = {.Device = "/dev/ttyUSB0", .Baud = 115200};
  // The thresholds descend: full 2068, warn 1700, urgent 1650.
  c.Battery = {.Full = 2068, .Warn = 1700, .Urgent = 1650};
  c.MaxWheelSpeed = 500;

  c.Media.RtspPort = 8554;
  c.Media.Video = {.Profile = "v4l2",
                   .Enabled = false,
                   .Device = "/dev/video0",
                   .InputFormat = "mjpeg",
                   .Width = 640,
                   .Height = 480,
                   .Fps = 30,
                   .Bitrate = 2000000,
                   .Inverted = false,
                   .SensorMode = ""};
  c.Media.AudioCapture = {
      .Profile = "alsa", .Enabled = false, .SampleRate = 48000, .Channels = 2, .Bitrate = 510000};
  // The filter text is an FFmpeg chain applied left to right: dynaudnorm evens out the loudness,
  // then alimiter caps the peaks at 0.85.
  c.Media.AudioPlayback = {
      .Profile = "alsa",
      .Enabled = false,
      .Normalize = true,
      .NormalizeFilter = "dynaudnorm=f=75:g=15:m=10:p=0.9,alimiter=limit=0.85:level=disabled"};

  // "hw:0,0" is ALSA card 0, device 0, so MixerCard names the same card and should change along
  // with the devices.
  c.Audio = {.InputDevice = "hw:0,0",
             .OutputDevice = "hw:0,0",
             .MixerCard = "0",
             .OutputSampleRate = 48000,
             .OutputChannels = 2,
             .TtsEnabled = false,
             .DefaultEngine = "flite",
             .DefaultVoice = "rms",
             .DefaultPitch = 50};

  c.Horn = {.Enabled = false,
            .Volume = 0.25,
            .SampleRate = 48000,
            .Channels = 1,
            .SineGain = 1,
            .SawGain = 0.7,
            .MaxDuration = 10s};

  c.AutoSideBrush = {.Enabled = true, .Speed = 20};

  c.Private.Enabled = false;
  // VirtualWallEnabled is the only protection switched on here, while Private.Enabled itself is
  // off. The speed limit of 250 is half of MaxWheelSpeed, and the cooldown of 800 ms is longer
  // than each back-off time.
  c.Private.Safety = {.SpeedLimitEnabled = false,
                      .SpeedLimitMaxWheelSpeed = 250,
                      .HardOvercurrentEnabled = false,
                      .OvercurrentStopMs = 300,
                      .HardBumpEnabled = false,
                      .BumpBackoffSpeed = 250,
                      .BumpBackoffMs = 350,
                      .CliffEnabled = false,
                      .CliffBackoffSpeed = 250,
                      .CliffBackoffMs = 500,
                      .VirtualWallEnabled = true,
                      .VirtualWallBackoffSpeed = 250,
                      .VirtualWallBackoffMs = 500,
                      .TriggerCooldownMs = 800};
  return c;
}

// Each overload encodes its section alone, in the same form it has inside the whole configuration.
Json ToJSON(const Config& config) { return config_model::encode(config); }
Json ToJSON(const CameraServoConfig& servo) { return config_model::encode(servo); }
Json ToJSON(const GPIOToggleConfig& toggle) { return config_model::encode(toggle); }
Json ToJSON(const AudioConfig& audio) { return config_model::encode(audio); }
Json ToJSON(const HornConfig& horn) { return config_model::encode(horn); }
Json ToJSON(const BatteryConfig& battery) { return config_model::encode(battery); }
Json ToJSON(const PrivateConfig& priv) { return config_model::encode(priv); }
Json ToJSON(const MediaConfig& media) { return config_model::encode(media); }

std::string ConfigText(const Config& config) { return json_pretty(ToJSON(config)); }

}  // namespace trundled
