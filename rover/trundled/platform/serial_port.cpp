#include "rover/trundled/platform/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/unique_fd.h"

namespace trundled {
namespace {

struct BaudRate {
  int bits_per_second;
  speed_t speed;
};

constexpr BaudRate kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

std::optional<speed_t> termios_speed(int baud) {
  for (const auto& b : kBaudRates)
    if (b.bits_per_second == baud) return b.speed;
  return std::nullopt;
}

// Raw 8N1 at `speed`, reads that never block in the driver.
Error configure_port(int fd, const std::string& device, speed_t speed) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return errno_error("configure", device, errno);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0)
    return errno_error("configure", device, errno);
  return {};
}

Result<UniqueFd> open_port(const std::string& device, speed_t speed) {
  UniqueFd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno_error("open", device, errno);
  if (Error e = configure_port(fd.get(), device, speed)) return e;
  return fd;
}

// The port's file descriptor stays open while any reader or writer is inside
// a call; close() raises the wake-up event, waits for them to leave and only
// then closes the descriptor, so that nobody ever touches a reused number.
class TermiosSerialPort : public SerialPort {
 public:
  TermiosSerialPort(std::string device, UniqueFd fd, UniqueFd wake_fd, int timeout_ms, int baud,
                    speed_t speed, bool reopen)
      : device_(std::move(device)),
        fd_(std::move(fd)),
        wake_fd_(std::move(wake_fd)),
        timeout_ms_(timeout_ms),
        baud_(baud),
        speed_(speed),
        reopen_(reopen) {}
  // An owner that wanted the close's outcome has closed the port already.
  ~TermiosSerialPort() override { close().ignore(); }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (!enter()) return closed_error("read");
    reopen_if_hung_up();
    Result<std::size_t> r = read_entered(buf, n, timeout_ms_);
    leave();
    return r;
  }

  Result<std::size_t> read_ready(char* buf, std::size_t n) override {
    if (!enter()) return closed_error("read");
    Result<std::size_t> r = read_entered(buf, n, 0);
    leave();
    return r;
  }

  Result<std::size_t> write(std::string_view bytes) override {
    if (!enter()) return closed_error("write");
    reopen_if_hung_up();
    Result<std::size_t> r = write_entered(bytes);
    leave();
    return r;
  }

  Error close() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_.get(), &one, sizeof one);
    (void)ignored;
    idle_.wait(mu_, [this]() REQUIRES(mu_) { return users_ == 0; });
    Error err;
    if (int close_err = fd_.close()) err = errno_error("close", device_, close_err);
    wake_fd_.reset();
    return err;
  }

  int descriptor() const override { return fd_.get(); }

  // Taking the reopening's lock: no reopening is under way once this returns.
  void hold_reopening(bool held) override EXCLUDES(reopen_mu_) {
    MutexLock lock(reopen_mu_);
    reopen_held_ = held;
  }

 private:
  bool enter() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }

  void leave() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--users_ == 0 && closed_) idle_.notify_all();
  }

  // Called inside a read or write: the descriptor stays open meanwhile.
  // dup3 puts the new device behind the same number in one step, so a reader
  // or writer using it sees the old file or the new one, never a reused
  // number.
  void reopen_if_hung_up() EXCLUDES(reopen_mu_) {
    if (!hung_up_.load() || reopen_held_.load()) return;
    MutexLock lock(reopen_mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!hung_up_.load() || reopen_held_.load() || now < next_reopen_) return;
    next_reopen_ = now + kSerialReopenPause;
    auto fresh = open_port(device_, speed_);
    if (!fresh) return;
    if (::dup3(fresh->get(), fd_.get(), O_CLOEXEC) < 0) return;
    hung_up_ = false;
  }

  // The device went away (EIO, or a hang-up): with `reopen_`, later calls
  // look for it again.
  Error hung_up(Error e) {
    if (reopen_) hung_up_ = true;
    return e;
  }

  Error closed_error(std::string_view op) const {
    return Error(std::string(op) + " " + device_ + ": port closed");
  }

  // Waits for `events` on the port or for close(). Returns the port's revents
  // (0 on time-out), or an error when the port was closed meanwhile.
  Result<short> wait(short events, int timeout_ms) {
    pollfd fds[2] = {{fd_.get(), events, 0}, {wake_fd_.get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) return short{0};
      return errno_error("poll", device_, errno);
    }
    if (fds[1].revents != 0) return closed_error(events == POLLIN ? "read" : "write");
    return fds[0].revents;
  }

  Result<std::size_t> read_entered(char* buf, std::size_t n, int timeout_ms) {
    if (timeout_ms == 0) {
      // Bytes that already arrived take one call. Nothing read is ambiguous
      // (a hung-up port reads as nothing too): the poll below tells.
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got < 0 && errno == EIO) return hung_up(errno_error("read", device_, errno));
    }
    using Steady = std::chrono::steady_clock;
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      int wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
      auto revents = wait(POLLIN, wait_ms);
      if (!revents) return revents.error();
      if (*revents != 0) {
        ssize_t got = ::read(fd_.get(), buf, n);
        if (got > 0) return static_cast<std::size_t>(got);
        if (got < 0 && errno == EIO) return hung_up(errno_error("read", device_, errno));
        if (got < 0 && errno != EAGAIN && errno != EINTR)
          return errno_error("read", device_, errno);
        if (got == 0 && (*revents & (POLLHUP | POLLERR)) != 0)
          return hung_up(Error("read " + device_ + ": device hung up"));
      }
      if (wait_ms == 0) return std::size_t{0};
    }
  }

  Result<std::size_t> write_entered(std::string_view bytes) {
    using Steady = std::chrono::steady_clock;
    const Duration limit = serial_write_limit(bytes.size(), baud_);
    const auto deadline = Steady::now() + limit.chrono();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t put = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (put > 0) {
        done += static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EIO) return hung_up(errno_error("write", device_, errno));
      if (put < 0 && errno != EAGAIN) return errno_error("write", device_, errno);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
      if (left.count() <= 0)
        return Error::with_cause(
            fmt::format("write {}: timed out after {} ({} of {} bytes written)", device_,
                        format_duration(limit), done, bytes.size()),
            deadline_error());
      auto revents = wait(POLLOUT, static_cast<int>(left.count()));
      if (!revents) return revents.error();
      if ((*revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (*revents & POLLOUT) == 0)
        return hung_up(Error("write " + device_ + ": device hung up"));
    }
    return done;
  }

  const std::string device_;
  UniqueFd fd_;
  UniqueFd wake_fd_;
  const int timeout_ms_;
  const int baud_;
  const speed_t speed_;
  const bool reopen_;
  // Atomic: read without the lock on every read and write, which reopen only
  // after a hang-up. fd_ is guarded by users_: close() closes it only when
  // nobody is inside a call.
  std::atomic<bool> hung_up_{false};
  std::atomic<bool> reopen_held_{false};  // changed under reopen_mu_
  Mutex reopen_mu_;                       // also one reopening at a time
  std::chrono::steady_clock::time_point next_reopen_ GUARDED_BY(reopen_mu_) = {};
  Mutex mu_;
  CondVar idle_;
  int users_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

Duration serial_write_limit(std::size_t bytes, int baud) {
  const int64_t bits = static_cast<int64_t>(bytes + kSerialDriverBuffer) * 10;
  return Duration(std::chrono::nanoseconds(bits * 1'000'000'000 / std::max(baud, 1)) +
                  kSerialWriteMargin);
}

Result<std::unique_ptr<SerialPort>> open_serial_port(const std::string& device, int baud,
                                                     Duration read_timeout, bool reopen) {
  auto speed = termios_speed(baud);
  if (!speed) return Error("unsupported baud rate " + std::to_string(baud));
  if (read_timeout.ns < 0) return Error("negative serial read time-out");

  auto fd = open_port(device, *speed);
  if (!fd) return fd.error();

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return errno_error("eventfd", device, errno);
  // Round a partial millisecond up so that a tiny time-out still waits.
  int timeout_ms = static_cast<int>((read_timeout.ns + 999999) / 1000000);
  return std::unique_ptr<SerialPort>(std::make_unique<TermiosSerialPort>(
      device, std::move(*fd), std::move(wake), timeout_ms, baud, *speed, reopen));
}

}  // namespace trundled
