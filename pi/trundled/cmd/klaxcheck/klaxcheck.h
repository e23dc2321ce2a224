#pragma once
// klaxcheck: plays a synthesized sawtooth chord once through aplay to prove
// the horn's sound path before the daemon is involved. Everything comes from
// the command line; it shares no code with the daemon's horn.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/base/buffered_writer.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"

namespace klaxcheck {

using trundled::BufferedWriter;
using trundled::Duration;
using trundled::Error;
using trundled::Result;

// "440, 550,,660" -> 440, 550, 660. Errors: `invalid freq "abc"`,
// "freq must be > 0 (got -5.000)". Blank text gives an empty list.
Result<std::vector<double>> parse_freqs(std::string_view text);

// The whole chord, in blocks of 512 frames (the last one holds the rest),
// each frame one 16-bit little-endian word repeated for every channel.
Error synth_chord(BufferedWriter& out, const std::vector<double>& freqs, int rate, int channels,
                  Duration duration, double volume, Duration attack, Duration release);

// The program: options in `args` (without the program name), messages as
// whole lines to `log`, usage texts to `usage`. Returns the exit status.
int run(const std::vector<std::string>& args, const std::function<void(std::string_view)>& log,
        std::ostream& usage);

}  // namespace klaxcheck
