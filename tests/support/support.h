#pragma once
// Small helpers shared by the tests.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rover/trundled/base/log.h"
#include "rover/trundled/base/unique_fd.h"

namespace trundled::testing {

// A logger whose lines (without prefix, time or newline) are kept for checks.
class CapturedLog {
 public:
  CapturedLog();
  std::shared_ptr<Logger> logger() const { return logger_; }
  std::vector<std::string> lines() const;
  // True when some line contains `needle`.
  bool contains(const std::string& needle) const;

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Logger> logger_;
};

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (mode 0644 unless given) and returns its path.
  std::string write(const std::string& name, const std::string& content, int mode = 0644) const;
  // Writes an executable shell script and returns its path.
  std::string script(const std::string& name, const std::string& body) const;

 private:
  std::string path_;
};

// Runs `fn` as an unprivileged user: in a forked child that drops to
// nobody (65534) when the tests run as root, directly otherwise. Returns what
// `fn` returned (or -1 when the child failed). Keeps permission checks
// meaningful for tests that CI runs as root.
int run_unprivileged(const std::function<int()>& fn);

// Bytes from a list of values 0..255 (negative values as two's complement).
inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A pseudo-terminal pair: the test plays the device on the master side.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  const std::string& slave() const { return slave_; }
  int master() const { return master_.get(); }
  void close_master();
  // Reads what the other side wrote until `want` bytes came or `limit` passed.
  std::string read_master(std::size_t want,
                          std::chrono::milliseconds limit = std::chrono::seconds(1));

 private:
  UniqueFd master_;
  std::string slave_;
};

// A terminal whose output is stopped, as by Ctrl-S or Scroll Lock on a
// console: it takes no bytes until the object goes. `device()` is its path.
class StoppedTerminal {
 public:
  StoppedTerminal();
  ~StoppedTerminal();
  StoppedTerminal(const StoppedTerminal&) = delete;
  StoppedTerminal& operator=(const StoppedTerminal&) = delete;
  const std::string& device() const { return pty_.slave(); }

 private:
  PtyPair pty_;
  UniqueFd fd_;
};

// Seconds since `start` on the steady clock.
double seconds_since(std::chrono::steady_clock::time_point start);

// Checks `done` every 5 ms until it holds or `limit` has passed; returns its
// last answer.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// True while the process runs; one that has ended (even a zombie that
// whoever inherited it has not reaped yet) counts as gone.
bool process_alive(int pid);

// Names of the files in a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

// A self-signed certificate and its key (PEM files in `dir`), made with the
// openssl program. `alt_names` is a subjectAltName value such as
// "IP:127.0.0.1,DNS:localhost".
struct TestCert {
  std::string cert, key;
};
TestCert make_test_cert(const TempDir& dir, const std::string& name, const std::string& alt_names);

}  // namespace trundled::testing
