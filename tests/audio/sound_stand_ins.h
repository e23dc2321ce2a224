#pragma once
// Stand-in aplay, flite and espeak first on PATH for the whole test program.
// Each run writes its arguments, one per line, to "<name>.<pid>.argv" in the
// stand-ins' directory; aplay keeps its input in "aplay.<pid>.raw" and, when
// that input ended normally, writes "aplay.<pid>.done"; while "aplay-holds"
// exists it reads nothing, as a player that plays in real time fills its
// pipe. flite and espeak exit
// with status 3 and the output "bad voice" while "engine-fails" exists, and
// wait while "engine-holds" exists.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rover/trundled/base/buffered_writer.h"
#include "tests/support/support.h"

namespace trundled::testing {

// A writer whose sink keeps every byte in `bytes` and the size of each of
// its writes in `writes`.
struct CollectingWriter {
  explicit CollectingWriter(std::size_t capacity)
      : out(
            [this](std::string_view d) {
              bytes.append(d);
              writes.push_back(d.size());
              return Error();
            },
            capacity) {}
  CollectingWriter(const CollectingWriter&) = delete;
  CollectingWriter& operator=(const CollectingWriter&) = delete;
  std::string bytes;
  std::vector<std::size_t> writes;
  BufferedWriter out;
};

class SoundStandIns {
 public:
  static SoundStandIns& get() {
    static SoundStandIns instance;
    return instance;
  }
  const TempDir& dir() const { return dir_; }

  // Runs of `name` so far, oldest first, as the pid part of their files.
  std::vector<std::string> runs(const std::string& name) const {
    std::vector<std::pair<std::string, std::string>> found;  // (start order, pid)
    for (const std::string& f : list_dir(dir_.path())) {
      const std::string prefix = name + ".";
      if (f.rfind(prefix, 0) != 0 || !f.ends_with(".argv")) continue;
      const std::string pid = f.substr(prefix.size(), f.size() - prefix.size() - 5);
      found.emplace_back(slurp(dir_.file(name + "." + pid + ".order")), pid);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return std::stoll(a.first) < std::stoll(b.first);
    });
    std::vector<std::string> pids;
    for (auto& [order, pid] : found) pids.push_back(pid);
    return pids;
  }
  std::vector<std::string> argv(const std::string& name, const std::string& pid) const {
    std::vector<std::string> args;
    std::istringstream in(slurp(dir_.file(name + "." + pid + ".argv")));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  std::string raw(const std::string& pid) const {
    return slurp(dir_.file("aplay." + pid + ".raw"));
  }
  bool done(const std::string& pid) const {
    return std::ifstream(dir_.file("aplay." + pid + ".done")).good();
  }
  // Removes every record of earlier runs.
  void clear() {
    for (const std::string& f : list_dir(dir_.path()))
      if (f.find('.') != std::string::npos && f != "counter") std::remove(dir_.file(f).c_str());
  }
  void flag(const std::string& name, bool on) {
    if (on)
      dir_.write(name, "");
    else
      std::remove(dir_.file(name).c_str());
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  SoundStandIns() {
    const std::string d = "'" + dir_.path() + "'";
    // A start counter keeps the order of runs (pids need not grow).
    const std::string record = "n=$(( $(cat " + d + "/counter 2>/dev/null || echo 0) + 1 ))\n" +
                               "echo $n > " + d + "/counter\n";
    dir_.script("aplay", record + "echo $n > " + d + "/aplay.$$.order\n" +
                             "printf '%s\\n' \"$@\" > " + d + "/aplay.$$.argv\n" + "while [ -e " +
                             d + "/aplay-holds ]; do sleep 0.01; done\n" + "cat > " + d +
                             "/aplay.$$.raw && echo ok > " + d + "/aplay.$$.done\n");
    for (const char* engine : {"flite", "espeak"}) {
      const std::string name = engine;
      dir_.script(name, record + "echo $n > " + d + "/" + name + ".$$.order\n" +
                            "printf '%s\\n' \"$@\" > " + d + "/" + name + ".$$.argv\n" +
                            "while [ -e " + d + "/engine-holds ]; do sleep 0.01; done\n" +
                            "if [ -e " + d +
                            "/engine-fails ]; then echo 'bad voice'; exit 3; fi\n");
    }
    const char* path = std::getenv("PATH");
    setenv("PATH", (dir_.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  TempDir dir_;
};

}  // namespace trundled::testing
