// firmata-sim: an accessory board speaking Firmata on a pseudo-terminal. It
// answers the firmware, capability and describe queries from the command
// line, logs every pin write, and can lose its link on request.
// See README.md beside this file.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rover/trundled/base/flags.h"
#include "rover/trundled/base/text.h"
#include "rover/trundled/firmata/codec.h"
#include "tools/sim-common/sim_pty.h"

namespace trundled {
namespace {

// Runs one poll loop on one thread, feeding bytes from the pty to a Firmata parser and lines from
// standard input to a small command handler. main_sim() turns the flags into Options, and a Board
// owns the log file and the pty. Queries are answered from those options, while pin writes become
// log lines and no pin state is kept. A signal or "quit" only sets g_quit, which the loop tests
// before each pass, so run() returns normally and the Board's destructor still closes the log and
// removes the link.
volatile sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

int fail(const std::string& what) { return sim::fail("firmata-sim", what); }

// "1,3,4;1;;4": pins separated by ';', each with its mode numbers. Resolutions
// follow the usual ones: 1 bit digital, 8 bits PWM, 14 bits servo.
std::string capability_answer(const std::string& table) {
  std::string out;
  std::stringstream pins(table);
  for (std::string pin; std::getline(pins, pin, ';');) {
    std::stringstream modes(pin);
    for (std::string m; std::getline(modes, m, ',');) {
      // A pin without modes still gets its end marker below, so later pins keep their numbers:
      // "1,3;;4" becomes 01 01 03 08 7F, 7F, 04 0E 7F.
      if (trim(m).empty()) continue;
      // The mask keeps the mode a seven-bit data byte, as sysex payloads require. Text that is no
      // number counts as mode 0.
      const int mode = std::atoi(std::string(trim(m)).c_str()) & 0x7F;
      const int res = mode == 3 ? 8 : mode == 4 ? 14 : 1;
      out.push_back(static_cast<char>(mode));
      out.push_back(static_cast<char>(res));
    }
    out.push_back('\x7F');
  }
  return out;
}

struct Options {
  std::string firmware;
  // The contents of the description file, not its path.
  std::string description;
  std::string capabilities;
  std::string log_path;
  std::string link;
};

class Board {
 public:
  explicit Board(Options o) : opt_(std::move(o)) {}
  ~Board() {
    if (log_) std::fclose(log_);
    if (!opt_.link.empty()) ::unlink(opt_.link.c_str());
  }

  int run() {
    // The log is opened before the pty, so a bad path fails before any name is printed. "w"
    // empties the log of an earlier run.
    if (!opt_.log_path.empty() && !(log_ = std::fopen(opt_.log_path.c_str(), "w")))
      return fail("open " + opt_.log_path);
    // The pty first printed is what clients open.
    if (int rc = pty_.open("firmata-sim", opt_.link); rc != 0) return rc;
    std::printf("pty %s\n", pty_.name.c_str());
    // Standard output into a pipe is block buffered; without the flush a program waiting for the
    // name would not see it.
    std::fflush(stdout);
    loop();
    return 0;
  }

 private:
  void loop() {
    bool stdin_open = true;
    std::string input;
    while (!g_quit) {
      // poll() skips a negative descriptor, so a closed standard input does not wake the loop over
      // and over. The 200 ms limit bounds the wait when a signal lands between the g_quit test and
      // the poll.
      pollfd fds[2] = {{pty_.master.get(), POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
      if (::poll(fds, 2, 200) < 0) continue;  // EINTR: the flag is checked above
      if (pty_.master.valid() && (fds[0].revents & POLLIN)) read_commands();
      // A closed pipe may report POLLHUP without POLLIN, and it takes a read to find the end of
      // input.
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        stdin_open = sim::read_command_lines(input, [this](const std::string& l) { control(l); });
      }
    }
  }

  void read_commands() {
    char buf[1024];
    ssize_t n = ::read(pty_.master.get(), buf, sizeof buf);
    if (n <= 0) return;
    auto fed = parser_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    // Messages completed by this chunk are handled before its error is logged.
    for (const auto& m : fed.messages) handle(m);
    if (fed.error) log("error " + fed.error.message());
  }

  void send(const std::string& bytes) {
    if (pty_.master.valid()) (void)!::write(pty_.master.get(), bytes.data(), bytes.size());
  }

  void handle(const FirmataMessage& m) {
    // Bytes past the end of the payload read as 0, so short messages need no length checks below.
    const auto d = [&](std::size_t i) {
      return i < m.data.size() ? static_cast<int>(static_cast<uint8_t>(m.data[i])) : 0;
    };
    if (!m.sysex) {
      if (m.command == 0xF4) log(fmt::format("mode pin={} mode={}", d(0), d(1)));
      if (m.command == 0xF5) log(fmt::format("digital pin={} value={}", d(0), d(1)));
      return;
    }
    switch (m.command) {
      case 0x79:
        send(firmata_sysex(0x79, std::string("\x02\x05", 2) + encode_firmata7_bit(opt_.firmware)));
        break;
      case 0x6B:
        send(firmata_sysex(0x6C, capability_answer(opt_.capabilities)));
        break;
      case 0x6F: {
        int64_t value = 0;
        // Seven-bit groups arrive lowest first, so the loop runs from the last byte down to index
        // 1; index 0 is the pin. Data 09 68 07 gives pin 9 and (7 << 7) | 0x68 = 1000.
        for (std::size_t i = m.data.size(); i-- > 1;) value = (value << 7) | d(i);
        log(fmt::format("analog pin={} value={}", d(0), value));
        break;
      }
      case 0x70:
        log(fmt::format("servo-config pin={} min={} max={}", d(0), d(1) | (d(2) << 7),
                        d(3) | (d(4) << 7)));
        break;
      case 0x01:
        if (d(0) == 0x01) {
          send(firmata_sysex(0x01, std::string(1, '\x01') + encode_firmata7_bit(opt_.description)));
        } else if (d(0) == 0x02) {
          // substr(1) cannot throw: d(0) was 2, so there is at least one byte.
          auto text = decode_firmata7_bit(std::string_view(m.data).substr(1));
          log("control " + (text ? *text : "undecodable"));
        }
        break;
      default:
        log(fmt::format("sysex 0x{:02x}", m.command));
    }
  }

  void log(const std::string& line) {
    if (!log_) return;
    std::fprintf(log_, "%s\n", line.c_str());
    // Flushed line by line, so whoever follows the file sees each write at once.
    std::fflush(log_);
  }

  // After "unplug" the loop keeps running and taking commands, but nothing here opens the pty
  // again.
  void control(const std::string& line) {
    bool ok = true;
    if (line == "unplug") {
      // The link goes away as a pulled USB cable would.
      pty_.master.reset();
      pty_.slave.reset();
    } else if (line == "quit") {
      g_quit = 1;
    } else {
      ok = false;
    }
    sim::answer_command(line, ok);
  }

  const Options opt_;
  FirmataParser parser_;
  FILE* log_ = nullptr;
  sim::SimPty pty_;
};

int main_sim(int argc, char** argv) {
  FlagSet flags("firmata-sim");
  auto* firmware = flags.add_string("firmware", "Hollowmast", "firmware name to report");
  auto* description =
      flags.add_string("description", "", "file holding the JSON self-description (required)");
  auto* caps = flags.add_string("capabilities", "1,3,4;1,3,4;1,3,4;1,3,4;1,3,4;1,3,4;1,3,4;1,3,4",
                                "pin modes: pins separated by ';', modes by ','");
  auto* log_path = flags.add_string("log", "", "write each pin write to this file");
  auto* link = flags.add_string("link", "", "also make this path a symbolic link to the pty");
  auto rest = flags.parse_or_exit(argc, argv);
  if (!rest.empty() || description->empty()) {
    std::fprintf(stderr, "firmata-sim: -description is required\n%s", flags.usage().c_str());
    return 2;
  }
  std::ifstream in(*description);
  if (!in) return fail("open " + *description);
  std::stringstream text;
  // Read once at startup; later edits to the file do not change the answers.
  text << in.rdbuf();
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  ::signal(SIGPIPE, SIG_IGN);
  Board board(Options{*firmware, text.str(), *caps, *log_path, *link});
  return board.run();
}

}  // namespace
}  // namespace trundled

int main(int argc, char** argv) { return trundled::main_sim(argc, argv); }
