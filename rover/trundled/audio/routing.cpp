/*
 * Builds an ALSA configuration as text, writes it to a file and points the process environment at
 * that file. The steps of configure_audio run in order and the first failure ends them, so
 * ALSA_CONFIG_PATH is set only after the whole text has been written. Playback goes from a plug
 * device through its softvol stage into the shared dmix, while capture bypasses the mix.
 */
#include "rover/trundled/audio/routing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "rover/trundled/base/files.h"
#include "rover/trundled/base/text.h"
#include "rover/trundled/base/unique_fd.h"

namespace trundled {

namespace {

// One software volume stage (eight lines) and the plug device in front of it.
void append_stage(std::string& out, std::string_view stage, std::string_view control,
                  const std::string& card) {
  out += fmt::format("pcm.rover_{}_volume {{\n", stage);
  out += " type softvol\n";
  out += " slave.pcm \"rover_mix\"\n";
  out += fmt::format(" control {{ name {} card {} }}\n", quote(control), card);
  out += " min_dB -60.0\n";
  out += " max_dB 12.0\n";
  out += "}\n";
  // For stage "horn" this is rover_horn in front of rover_horn_volume. The plug converts the
  // format, rate and channels a program plays.
  out += fmt::format("pcm.rover_{0} {{ type plug slave.pcm \"rover_{0}_volume\" }}\n", stage);
}

Error write_file_private(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno_error("open", path, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than offered, so `done` advances by what was taken and the loop
    // offers the rest.
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (int err = fd.close()) return errno_error("close", path, err);
  return {};
}

}  // namespace

std::string audio_configuration(const AudioConfig& audio) {
  const std::string card = quote(audio.mixer_card);
  std::string out;
  out.reserve(1500);
  // ALSA_CONFIG_PATH replaces the library's default configuration file, so the stock definitions
  // have to be included here.
  out += "</usr/share/alsa/alsa.conf>\n";
  out += fmt::format("pcm.rover_capture {{ type plug slave.pcm {} }}\n", quote(audio.input_device));
  out += "pcm.rover_mix {\n";
  out += " type dmix\n";
  out += " ipc_key 70601\n";
  // ALSA adds the user id to the key, so programs share one mix when they run as the same user.
  out += " ipc_key_add_uid true\n";
  out += fmt::format(" slave {{ pcm {} format S16_LE rate {} channels {} }}\n",
                     quote(audio.output_device), audio.output_sample_rate, audio.output_channels);
  out += "}\n";
  append_stage(out, "tts", "TTSMaster", card);
  append_stage(out, "horn", "HornMaster", card);
  append_stage(out, "forward", "ForwardMaster", card);
  out +=
      "pcm.!default { type asym playback.pcm \"rover_tts\" capture.pcm \"rover_capture\" "
      "}\n";
  out += fmt::format("ctl.!default {{ type hw card {} }}\n", card);
  return out;
}

Error configure_audio(const AudioConfig& audio, const std::string& dir) {
  const std::string text = audio_configuration(audio);
  if (Error err = make_dirs(dir, 0755)) return err;
  const std::string path = dir + "/asound.conf";
  if (Error err = write_file_private(path, text)) return err;
  if (::setenv("ALSA_CONFIG_PATH", path.c_str(), 1) != 0)
    return errno_error("setenv", "ALSA_CONFIG_PATH", errno);
  return {};
}

}  // namespace trundled
