// roomba-sim: a robot vacuum speaking the Open Interface on a pseudo-terminal.
// It records the commands it receives, streams sensor frames after a Stream
// command, models the home base and charging, and can misbehave on request.
// See README.md beside this file.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rover/trundled/base/flags.h"
#include "rover/trundled/base/text.h"
#include "tools/sim-common/sim_pty.h"

namespace trundled {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

volatile sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

// Sizes of the single sensor packets 7..58, in the order the group packets
// carry them.
constexpr int kFirstPacket = 7;
constexpr int kLastPacket = 58;
// The sizes add up to the 80 bytes that group100() fills. packet_offset() sums them, so a wrong
// entry shifts each packet after it, and a missing one would still compile, with a zero at the
// end.
constexpr std::array<int, kLastPacket - kFirstPacket + 1> kPacketSizes = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 7..18
    2, 2,                                // 19 distance, 20 angle
    1,                                   // 21 charging state
    2, 2, 1, 2, 2,     // 22 voltage, 23 current, 24 temperature, 25 charge, 26 capacity
    2, 2, 2, 2, 2,     // 27..31 wall and cliff signals
    1, 2,              // 32, 33 unused
    1, 1, 1, 1, 1,     // 34 sources, 35 mode, 36 song, 37 playing, 38 stream count
    2, 2, 2, 2, 2, 2,  // 39..44 velocities, radius, encoder counts
    1,                 // 45 light bumper
    2, 2, 2, 2, 2, 2,  // 46..51 light bump signals
    1, 1,              // 52, 53 IR opcodes
    2, 2, 2, 2,        // 54..57 motor currents
    1,                 // 58 stasis
};

// Offset of a packet within group 100: packet 21 starts at 12 + 2 + 2 = 16. An id of 59 gives 80,
// which packet_range() needs as the end of packet 58.
int packet_offset(int id) {
  int off = 0;
  for (int p = kFirstPacket; p < id; ++p) off += kPacketSizes[p - kFirstPacket];
  return off;
}

// Group packets as ranges of single packets.
struct Group {
  // Both `first` and `last` belong to the group.
  int id, first, last;
};
constexpr Group kGroups[] = {{0, 7, 26},    {1, 7, 16},    {2, 17, 20},  {3, 21, 26},
                             {4, 27, 34},   {5, 35, 42},   {6, 7, 42},   {100, 7, 58},
                             {101, 43, 58}, {106, 46, 51}, {107, 54, 58}};

// The byte range of packet `id` inside the 80-byte group 100, if known.
std::optional<std::pair<int, int>> packet_range(int id) {
  // The end of the returned range is exclusive: group 3 covers packets 21 to 26 and gives 16 to
  // 26, ten bytes. Group ids lie outside 7..58, so the order of the two lookups does not matter.
  for (const auto& g : kGroups)
    if (g.id == id) return std::pair{packet_offset(g.first), packet_offset(g.last + 1)};
  if (id >= kFirstPacket && id <= kLastPacket)
    return std::pair{packet_offset(id), packet_offset(id + 1)};
  return std::nullopt;
}

struct Options {
  std::string log_path;
  std::string raw_path;
  std::string link;
  std::chrono::nanoseconds interval = 15ms;
  std::chrono::nanoseconds dock_delay = 2s;
  double charge = 2000;
  double capacity = 2696;
  double charge_rate = 20;  // mAh per second while charging
};

// The simulated state without any input or output: time comes in as arguments, and Sim passes
// received bytes to receive(), advances the model with tick() and fetches what to send from
// frame(). The public fields are set directly by main_sim() and Sim::control().
class Robot {
 public:
  explicit Robot(const Options& o) : opt_(o), charge_(o.charge), capacity_(o.capacity) {}

  // Scenario state.
  bool on_base = false;
  bool contact_ok = true;  // false: on the base but not charging
  bool stuck = false;      // a bad contact that Seek Dock does not fix
  bool oi_on = true;       // false while silent: waits for Start, then Stream
  // Works once: frame() clears it after spoiling a checksum. While nothing is streamed it stays
  // set and hits the first frame that follows.
  bool corrupt_next = false;
  // Read by Sim::send_frame(); the frames themselves do not change.
  bool garbage = false;

  // Cancels a Seek Dock under way too, since its end in tick() would set the contact again.
  void dock() {
    on_base = true;
    contact_ok = true;
    stuck = false;
    seek_done_.reset();
  }
  void undock() {
    on_base = false;
    seek_done_.reset();
  }
  void set_charge(double mah) { charge_ = std::clamp(mah, 0.0, capacity_); }
  // Forgetting the stream list is what makes Start alone insufficient: after it, a new Stream
  // command must name the packets again.
  void go_silent() {
    oi_on = false;
    stream_.clear();
  }

  // In the Open Interface's numbering 0 is not charging, 2 is full charging and 3 is trickle
  // charging, used here once the battery has reached its capacity.
  uint8_t charging_state() const {
    if (!on_base || !contact_ok) return 0;
    return charge_ < capacity_ ? 2 : 3;
  }
  // Value 2 is the home base bit. It ignores the contact, so a robot with a bad contact reports
  // the base as present but a charging state of 0.
  uint8_t charge_sources() const { return on_base ? 2 : 0; }

  // Feeds received bytes; returns the decoded command lines.
  std::vector<std::string> receive(const char* data, std::size_t n, Clock::time_point now) {
    // Bytes go in one at a time and the length is asked for after each, because Song and Stream
    // carry their own counts. pending_ lasts between calls, so a command split over two reads
    // completes in the second.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) {
      pending_.push_back(static_cast<uint8_t>(data[i]));
      if (auto need = command_length(); need && pending_.size() >= *need) {
        lines.push_back(execute(now));
        pending_.clear();
      }
    }
    return lines;
  }

  void tick(std::chrono::nanoseconds dt, Clock::time_point now) {
    double seconds = std::chrono::duration<double>(dt).count();
    // The seek ends before the battery is updated, so charging begins within this same tick.
    if (seek_done_ && now >= *seek_done_) {
      seek_done_.reset();
      on_base = true;
      contact_ok = !stuck;
      mode_ = 1;
    }
    if (charging_state() == 2) {
      charge_ = std::min(capacity_, charge_ + opt_.charge_rate * seconds);
    } else if (!on_base) {
      // current_ma() is negative off the base and the second minus sign turns it into a loss: -180
      // mA for 20 s takes off 1 mAh. On the base with a bad contact neither branch runs and the
      // charge stands still.
      charge_ = std::max(0.0, charge_ - current_ma() * -seconds / 3600.0);
    }
  }

  // The frame of the requested packets, or empty when not streaming.
  std::string frame() {
    if (!oi_on || stream_.empty()) return {};
    // Taken once per frame, so all packets in it describe the same moment.
    std::array<uint8_t, 80> group = group100();
    std::string f;
    f.push_back(19);
    f.push_back(0);
    for (uint8_t id : stream_) {
      auto range = packet_range(id);
      if (!range) continue;
      f.push_back(static_cast<char>(id));
      for (int i = range->first; i < range->second; ++i) f.push_back(static_cast<char>(group[i]));
    }
    // The count covers ids and data, but neither the header, itself nor the checksum. Streaming
    // packet 21 alone while charging gives 19 2 21 2, which sums to 44, so the checksum is 212 and
    // the whole frame adds up to 0 modulo 256.
    f[1] = static_cast<char>(f.size() - 2);
    uint8_t sum = 0;
    for (char c : f) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    f.push_back(static_cast<char>(-sum));
    if (corrupt_next) {
      // One more than the right value, so the receiver's sum comes out as 1 instead of 0.
      f.back() = static_cast<char>(f.back() + 1);
      corrupt_next = false;
    }
    return f;
  }

  std::string status() const {
    return fmt::format(
        "status on_base={} charging_state={} charge_sources={} charge={} capacity={} oi={} "
        "streaming={} left={} right={}",
        on_base, charging_state(), charge_sources(), static_cast<int>(charge_),
        static_cast<int>(capacity_), oi_on, !stream_.empty(), left_, right_);
  }

 private:
  // Total length of the command at the front of pending_, which must not be empty, or nothing
  // while its count byte is still to come. A Song with two notes needs 3 + 2 * 2 = 7 bytes.
  std::optional<std::size_t> command_length() const {
    switch (pending_[0]) {
      case 128:  // Start
      case 143:  // Seek Dock
        return 1;
      case 141:  // Play
        return 2;
      case 144:  // PWM Motors
        return 4;
      case 145:  // Drive Direct
        return 5;
      case 140:  // Song: slot, count, count notes
        if (pending_.size() < 3) return std::nullopt;
        return 3 + 2 * std::size_t{pending_[2]};
      case 148:  // Stream: count, ids
        if (pending_.size() < 2) return std::nullopt;
        return 2 + std::size_t{pending_[1]};
      default:
        // An unknown opcode counts as one byte, logged as "raw"; the byte after it is then taken
        // as an opcode.
        return 1;
    }
  }

  // High byte first: FF 38 is -200.
  static int16_t be16(uint8_t hi, uint8_t lo) { return static_cast<int16_t>((hi << 8) | lo); }

  std::string execute(Clock::time_point now) {
    // receive() calls this with a complete command, so the fixed indexes below are in range.
    const auto& p = pending_;
    switch (p[0]) {
      case 128:
        oi_on = true;
        mode_ = 1;
        return "start";
      case 143:
        mode_ = 1;
        // A robot that already has contact stays where it is. Otherwise it is off the base until
        // tick() passes seek_done_, and a `stuck` robot returns with its contact still bad.
        if (!(on_base && contact_ok)) {
          on_base = false;  // backs off the base and drives back onto it
          seek_done_ = now + opt_.dock_delay;
        }
        return "seek_dock";
      case 141:
        return fmt::format("play {}", p[1]);
      case 144:
        main_ = static_cast<int8_t>(p[1]);
        side_ = static_cast<int8_t>(p[2]);
        vacuum_ = static_cast<int8_t>(p[3]);
        return fmt::format("pwm_motors {} {} {}", main_, side_, vacuum_);
      case 145:
        right_ = be16(p[1], p[2]);
        left_ = be16(p[3], p[4]);
        // Any movement leaves the base and gives up a running seek. A stop, both speeds 0, does
        // neither, so a client may send it to a docked robot without undocking it.
        if (right_ != 0 || left_ != 0) {
          on_base = false;
          seek_done_.reset();
        }
        return fmt::format("drive_direct right={} left={}", right_, left_);
      case 140: {
        std::string line = fmt::format("song {}", p[1]);
        // Note and duration pairs start at byte 3, after the opcode, slot and count.
        for (std::size_t i = 3; i + 1 < p.size(); i += 2)
          line += fmt::format(" {}/{}", p[i], p[i + 1]);
        return line;
      }
      case 148: {
        std::string line = "stream";
        for (std::size_t i = 2; i < p.size(); ++i) line += fmt::format(" {}", p[i]);
        if (oi_on)
          stream_.assign(p.begin() + 2, p.end());
        else
          line += " (ignored: waiting for start)";
        return line;
      }
      default:
        return fmt::format("raw 0x{:02x}", p[0]);
    }
  }

  // Positive flows into the battery. Both wheels at 200 draw 180 + 100 + 100 and give -380. Sent
  // as packet 23 and used by tick() for the drain, whereas charging follows charge_rate instead.
  double current_ma() const {
    switch (charging_state()) {
      case 2:
        return 1500;
      case 3:
        return 60;
      default:
        return -(180 + std::abs(left_) / 2.0 + std::abs(right_) / 2.0);
    }
  }

  std::array<uint8_t, 80> group100() const {
    // Starts as zeros, so packets that are not set below report 0.
    std::array<uint8_t, 80> g{};
    auto put8 = [&](int id, int v) { g[packet_offset(id)] = static_cast<uint8_t>(v); };
    auto put16 = [&](int id, int v) {
      // Going through int16_t keeps negative values in two's complement, high byte first: -380 is
      // sent as FE 84.
      auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
      g[packet_offset(id)] = static_cast<uint8_t>(u >> 8);
      g[packet_offset(id) + 1] = static_cast<uint8_t>(u & 0xff);
    };
    double level = capacity_ > 0 ? charge_ / capacity_ : 0;
    int state = charging_state();
    put8(7, 0);                                    // no bumps, no wheel drops
    for (int id = 9; id <= 12; ++id) put8(id, 0);  // no cliffs
    put8(21, state);
    // In millivolts: half full and charging gives 14200 + 1200 + 400 = 15800.
    put16(22, static_cast<int>(14200 + 2400 * level + (state == 2 ? 400 : 0)));
    put16(23, static_cast<int>(current_ma()));
    put8(24, state == 2 ? 31 : 26);
    put16(25, static_cast<int>(charge_));
    put16(26, static_cast<int>(capacity_));
    for (int id = 28; id <= 31; ++id) put16(id, 2600);  // floor under the cliff sensors
    put8(34, charge_sources());
    put8(35, oi_on ? mode_ : 0);
    put8(38, static_cast<int>(stream_.size()));
    put16(39, (left_ + right_) / 2);
    put16(40, 0x7fff);  // straight
    put16(41, right_);
    put16(42, left_);
    put16(56, main_ != 0 ? 300 : 0);
    put16(57, side_ != 0 ? 60 : 0);
    return g;
  }

  const Options opt_;
  double charge_;
  double capacity_;
  // Set while a Seek Dock is under way: the moment the robot reaches the base.
  std::optional<Clock::time_point> seek_done_;
  std::vector<uint8_t> pending_;
  // Packet ids in the order requested; empty means no streaming.
  std::vector<uint8_t> stream_;
  int mode_ = 1;
  int left_ = 0, right_ = 0;
  int main_ = 0, side_ = 0, vacuum_ = 0;
};

int fail(const std::string& what) { return sim::fail("roomba-sim", what); }

class Sim {
 public:
  Sim(const Options& o, Robot& robot) : opt_(o), robot_(robot) {}
  ~Sim() {
    if (log_) std::fclose(log_);
    if (raw_) std::fclose(raw_);
    if (!opt_.link.empty()) ::unlink(opt_.link.c_str());
  }

  int run() {
    if (!opt_.log_path.empty() && !(log_ = std::fopen(opt_.log_path.c_str(), "w")))
      return fail("open " + opt_.log_path);
    if (!opt_.raw_path.empty() && !(raw_ = std::fopen(opt_.raw_path.c_str(), "wb")))
      return fail("open " + opt_.raw_path);
    if (int rc = open_pty(); rc != 0) return rc;
    std::printf("pty %s\n", slave_name_.c_str());
    std::fflush(stdout);
    loop();
    return 0;
  }

 private:
  int open_pty() {
    sim::SimPty pty;
    if (int rc = pty.open("roomba-sim", opt_.link); rc != 0) return rc;
    // Both ends must outlive the local SimPty. The slave stays open for the tcflush() in
    // send_frame(), and it keeps the master from seeing a hang-up when a client closes. The master
    // is made non-blocking so that a full buffer gives EAGAIN instead of stopping the loop.
    master_ = std::move(pty.master);
    slave_ = std::move(pty.slave);
    slave_name_ = pty.name;
    ::fcntl(master_.get(), F_SETFL, ::fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
    return 0;
  }

  void loop() {
    auto next = Clock::now() + opt_.interval;
    auto last_tick = Clock::now();
    bool stdin_open = true;
    std::string input;
    while (!g_quit) {
      auto now = Clock::now();
      // A due frame goes before poll(), and the time is then read again, so past this block `next`
      // lies in the future and the wait is positive.
      if (now >= next) {
        robot_.tick(now - last_tick, now);
        last_tick = now;
        send_frame();
        next += opt_.interval;
        // Normally the schedule moves by whole intervals and does not drift. With 15 ms, a frame
        // due at 100 but handled at 160 would next be due at 115, so it is set to 175 instead.
        if (next < now) next = now + opt_.interval;  // do not pile up missed frames
        continue;
      }
      // Rounded up: rounding down would turn the last fraction of a millisecond into 0 and make
      // the loop spin until the frame is due.
      int wait_ms =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
      pollfd fds[2] = {{master_.get(), POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
      if (::poll(fds, 2, wait_ms) < 0) continue;  // EINTR: the signal flag is checked above
      if (fds[0].revents & POLLIN) read_commands();
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        stdin_open = sim::read_command_lines(input, [this](const std::string& l) { control(l); });
      }
    }
  }

  void read_commands() {
    char buf[1024];
    ssize_t n = ::read(master_.get(), buf, sizeof buf);
    if (n <= 0) return;
    // Written before decoding, so the raw file also holds the bytes of a command that is still
    // incomplete.
    if (raw_) {
      std::fwrite(buf, 1, static_cast<std::size_t>(n), raw_);
      std::fflush(raw_);
    }
    for (const auto& line : robot_.receive(buf, static_cast<std::size_t>(n), Clock::now())) {
      // The commands have already taken effect inside receive(); without a log file just the text
      // is dropped.
      if (!log_) continue;
      std::fprintf(log_, "%s\n", line.c_str());
      std::fflush(log_);
    }
  }

  void send_frame() {
    std::string out;
    if (robot_.garbage) {
      // Noise between frames; never the header byte, so every frame stays findable.
      std::uniform_int_distribution<int> len(1, 8), byte(0, 255);
      for (int i = len(rng_); i > 0; --i) {
        int b = byte(rng_);
        out.push_back(static_cast<char>(b == 19 ? 0 : b));
      }
    }
    std::string f = robot_.frame();
    // Noise goes out together with a frame, so a robot that is not streaming sends nothing at all.
    if (f.empty()) return;
    out += f;
    ssize_t n = ::write(master_.get(), out.data(), out.size());
    if (n < 0 && errno == EAGAIN) {
      // Nobody reads: forget the stale frames so that the next reader gets fresh ones.
      ::tcflush(slave_.get(), TCIFLUSH);
    }
  }

  void control(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    bool ok = true;
    if (cmd == "dock") {
      robot_.dock();
    } else if (cmd == "undock") {
      robot_.undock();
    } else if (cmd == "nocharge" || cmd == "stuck") {
      // dock() has to come first, because it restores the contact and clears `stuck`. After
      // "nocharge" a Seek Dock mends the contact; after "stuck" it does not.
      robot_.dock();
      robot_.contact_ok = false;
      robot_.stuck = cmd == "stuck";
    } else if (cmd == "charge" && !arg.empty()) {
      // Text that is not a number reads as 0 and empties the battery; values beyond the capacity
      // are clamped.
      robot_.set_charge(std::atof(arg.c_str()));
    } else if (cmd == "silent") {
      robot_.go_silent();
    } else if (cmd == "corrupt") {
      robot_.corrupt_next = true;
    } else if (cmd == "garbage" && (arg == "on" || arg == "off")) {
      robot_.garbage = arg == "on";
    } else if (cmd == "status") {
      std::printf("%s\n", robot_.status().c_str());
    } else if (cmd == "quit") {
      g_quit = 1;
    } else {
      ok = false;
    }
    sim::answer_command(line, ok);
  }

  const Options opt_;
  Robot& robot_;
  FILE* log_ = nullptr;
  FILE* raw_ = nullptr;
  UniqueFd master_;
  UniqueFd slave_;
  std::string slave_name_;
  // The fixed seed makes the noise the same in each run.
  std::mt19937 rng_{12345};
};

int main_sim(int argc, char** argv) {
  FlagSet flags("roomba-sim");
  auto* log_path =
      flags.add_string("log", "", "write each received command, decoded, to this file");
  auto* raw_path = flags.add_string("raw", "", "write the raw received bytes to this file");
  auto* link = flags.add_string("link", "", "also make this path a symbolic link to the pty");
  auto* interval = flags.add_duration("interval", Duration(15ms), "time between sensor frames");
  auto* dock_delay =
      flags.add_duration("dock-delay", Duration(2s), "simulated drive of a Seek Dock");
  auto* docked = flags.add_bool("docked", false, "start on the home base, charging");
  auto* nocharge = flags.add_bool("nocharge", false,
                                  "start on the home base without charging (Seek Dock fixes it)");
  auto* stuck = flags.add_bool("stuck", false,
                               "start on the home base without charging, even after Seek Dock");
  auto* silent = flags.add_bool("silent", false, "start silent: stream only after Start + Stream");
  auto* garbage = flags.add_bool("garbage", false, "send garbage bytes between frames");
  auto* charge = flags.add_int("charge", 2000, "battery charge in mAh");
  auto* capacity = flags.add_int("capacity", 2696, "battery capacity in mAh");
  auto* rate = flags.add_int("charge-rate", 20, "mAh gained per second while charging");
  auto rest = flags.parse_or_exit(argc, argv);
  if (!rest.empty()) {
    std::fprintf(stderr, "roomba-sim: unexpected argument %s\n%s", rest[0].c_str(),
                 flags.usage().c_str());
    return 2;
  }
  // With an interval of 0 a frame would be due on every round, and loop() would never get to
  // poll() for commands.
  if (interval->ns <= 0 || *capacity <= 0) {
    std::fprintf(stderr, "roomba-sim: -interval and -capacity must be positive\n");
    return 2;
  }

  Options o;
  o.log_path = *log_path;
  o.raw_path = *raw_path;
  o.link = *link;
  o.interval = interval->chrono();
  o.dock_delay = dock_delay->chrono();
  o.capacity = *capacity;
  o.charge = std::clamp<double>(*charge, 0, *capacity);
  o.charge_rate = *rate;

  Robot robot(o);
  // Same order as in Sim::control(): dock() resets the contact and `stuck`, so the flags are
  // applied after it.
  if (*docked || *nocharge || *stuck) robot.dock();
  if (*nocharge || *stuck) robot.contact_ok = false;
  robot.stuck = *stuck;
  if (*silent) robot.go_silent();
  robot.garbage = *garbage;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Declared after `robot`, and so destroyed before the object it refers to.
  Sim sim(o, robot);
  return sim.run();
}

}  // namespace
}  // namespace trundled

int main(int argc, char** argv) { return trundled::main_sim(argc, argv); }
