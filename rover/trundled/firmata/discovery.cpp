/*
 * Finds accessory boards on the machine's serial ports and collects them in a PeripheralManager.
 * Each candidate path is opened, given a pause, drained and asked for its firmware name; a failure
 * up to there skips that candidate with a log line. Once the name matches, the device counts as
 * ours, and a failure in its further set-up closes the manager and ends discovery with an error.
 * Listing, opening and pausing come in through PeripheralDiscoveryOptions, so the sequence can run
 * without real ports.
 */
#include "rover/trundled/firmata/discovery.h"

#include <fmt/format.h>
#include <glob.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

Result<std::vector<std::string>> glob_sorted(const char* pattern) {
  glob_t g{};
  const int rc = ::glob(pattern, 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  // No match is a normal result, an empty list, on a machine without such devices. The glob memory
  // is released before either return.
  if (rc != 0 && rc != GLOB_NOMATCH) return Error(fmt::format("glob {}: failed", pattern));
  std::sort(out.begin(), out.end());
  return out;
}

// Reads until a read brings nothing within its wait, for at most `limit`.
Error drainPeripheralSerial(SerialPort& port, std::stop_token stop, Duration limit) {
  char buf[256];
  const auto end = std::chrono::steady_clock::now() + limit.chrono();
  // The time limit ends the drain for a device that never falls silent. It is checked between
  // reads, so the last read may run past it. Reaching the limit or a stop is not an error.
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
    auto n = port.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
  }
  return {};
}

// Computed at the call, so each query gets the full timeout however long the earlier ones took.
FirmataClient::Deadline deadline_after(Duration d) {
  return std::chrono::steady_clock::now() + d.chrono();
}

}  // namespace

// Resolves symbolic links, so two names of one device compare equal. If that fails, for example
// because the path does not exist, the absolute path is tidied by text alone: /dev/../dev/ttyX
// becomes /dev/ttyX.
std::string canonicalDevicePath(const std::string& path) {
  // Kept empty, because uniquePeripheralCandidates takes an empty path as nothing to exclude.
  if (path.empty()) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (!ec) return abs.lexically_normal().string();
  return std::filesystem::path(path).lexically_normal().string();
}

std::vector<std::string> uniquePeripheralCandidates(const std::vector<std::string>& paths,
                                                    const std::string& excluded) {
  const std::string skip = canonicalDevicePath(excluded);
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const std::string c = canonicalDevicePath(p);
    // Compares resolved names but returns the path as given. If /dev/serial/by-id/a links to
    // /dev/ttyUSB0 and both are listed, the first one stays and the other is dropped; excluding
    // either name removes both.
    if ((!skip.empty() && c == skip) || !seen.insert(c).second) continue;
    out.push_back(p);
  }
  return out;
}

Result<std::vector<std::string>> listPeripheralCandidates(const std::string& excluded) {
  std::vector<std::string> all;
  // The order matters: the first name of a device survives the removal of duplicates, so by-id
  // names win over ttyUSB and ttyACM numbers, which can change when devices are plugged in again.
  for (const char* pattern : {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
    auto list = glob_sorted(pattern);
    if (!list) return list.error();
    all.insert(all.end(), list->begin(), list->end());
  }
  return uniquePeripheralCandidates(all, excluded);
}

PeripheralDiscoveryOptions defaultPeripheralDiscoveryOptions() {
  PeripheralDiscoveryOptions o;
  o.listCandidates = listPeripheralCandidates;
  o.openPort = [](const std::string& path) -> Result<std::shared_ptr<SerialPort>> {
    auto port = open_serial_port(path, kPeripheralBaud, kPeripheralReadTimeout);
    if (!port) return port.error();
    // Shared, because both the client and the managed board are given the port.
    return std::shared_ptr<SerialPort>(std::move(*port));
  };
  o.pause = [](std::stop_token stop, Duration d) { return sleep_for(stop, d.chrono()); };
  return o;
}

Result<std::shared_ptr<PeripheralManager>> DiscoverPeripheralManager(
    std::stop_token stop, std::string_view robotDevice, std::shared_ptr<Logger> logger) {
  return discoverPeripheralManager(std::move(stop), std::string(robotDevice), std::move(logger),
                                   defaultPeripheralDiscoveryOptions());
}

Result<std::shared_ptr<PeripheralManager>> discoverPeripheralManager(
    std::stop_token stop, const std::string& robotDevice, std::shared_ptr<Logger> logger,
    const PeripheralDiscoveryOptions& options) {
  auto manager = std::make_shared<PeripheralManager>(logger);
  const std::stop_token boardStop = manager->deriveStop(std::move(stop));
  const auto log = [&](const std::string& line) {
    // The logger may be null; discovery then runs silently.
    if (logger) logger->log(line);
  };
  // A port given up on is closed; it is not used again, so a failing close
  // changes nothing and is ignored.
  const auto release = [](SerialPort& port) { port.close().ignore(); };
  // A fatal failure closes the port at hand and the manager with every board so far.
  const auto fail = [&](SerialPort& port, const std::string& context, const Error& err) {
    release(port);
    manager->Close();
    return Error::wrap(context, err);
  };

  auto candidates = options.listCandidates(robotDevice);
  if (!candidates) {
    manager->Close();
    return Error::wrap("list peripheral serial devices", candidates.error());
  }
  // Counts accepted boards, not candidates, and serves as the next board's number, so skipped
  // ports leave no gaps.
  int accepted = 0;
  for (const std::string& path : *candidates) {
    auto port = options.openPort(path);
    if (!port) {
      log(fmt::format("skipping peripheral candidate {}: open failed: {}", path,
                      port.error().message()));
      continue;
    }
    std::shared_ptr<SerialPort> conn = std::move(*port);
    // A false result means the stop was requested; that ends the whole discovery instead of moving
    // on to the next port.
    if (!options.pause(boardStop, options.openPause)) {
      release(*conn);
      manager->Close();
      return canceled_error();
    }
    // Must finish before Start: from then on the client's thread reads the port, and a second
    // reader would take bytes away from it.
    if (Error err = drainPeripheralSerial(*conn, boardStop, options.drainLimit)) {
      release(*conn);
      log(fmt::format("skipping peripheral candidate {}: drain failed: {}", path, err.message()));
      continue;
    }
    auto client = std::make_shared<FirmataClient>(conn);
    client->Start(boardStop);
    auto fw = client->QueryFirmware(boardStop, deadline_after(options.queryTimeout));
    if (!fw) {
      // The port is closed first; the client then goes out of scope at the continue, and its
      // destructor joins the reading thread.
      release(*conn);
      log(fmt::format("skipping peripheral candidate {}: Firmata query failed: {}", path,
                      fw.error().message()));
      continue;
    }
    // The last test that merely skips a device; the failures handled below go through fail.
    if (fw->Name != kPeripheralFirmwareName) {
      release(*conn);
      log(fmt::format("skipping Firmata device {}: firmware {} does not expose rover peripherals",
                      path, quote(fw->Name)));
      continue;
    }
    auto caps = client->QueryCapabilities(boardStop, deadline_after(options.queryTimeout));
    if (!caps)
      return fail(*conn, fmt::format("query capabilities from rover peripheral {}", path),
                  caps.error());
    auto desc = client->Describe(boardStop, deadline_after(options.queryTimeout));
    if (!desc) return fail(*conn, fmt::format("describe rover peripheral {}", path), desc.error());
    auto board = std::make_shared<managedPeripheral>(accepted, path, conn, client, std::move(*desc),
                                                     std::move(*caps));
    board->servoOptions = options.servoOptions;
    // Done before addBoard, so the manager receives a board only after its outputs were set up.
    if (Error err = board->initializeStandardOutputs())
      return fail(*conn, fmt::format("initialize rover peripheral {}", path), err);
    ++accepted;
    manager->addBoard(board);
    // The handler runs on the board's reading task; it holds the queue and
    // the logger, never the manager, whose last owner must not be that task.
    client->SetTerminalErrorHandler([queue = manager->failureQueue(), logger,
                                     id = board->metadata.id,
                                     name = board->metadata.name](const Error& err) {
      // Installed last without losing a failure, since SetTerminalErrorHandler calls the handler
      // at once if the link is already down. The id and name are copies, so the handler does not
      // keep alive the board, which was given this very client. A full queue drops the
      // notification and leaves a log line.
      if (!queue->try_push(PeripheralFailure{id, name, err}) && logger)
        logger->logf("peripheral failure notification queue full for {}: {}", id, err.message());
    });
    const std::string& name = board->metadata.name;
    log(fmt::format("discovered rover peripheral {} on {} with {} generic controls", name, path,
                    board->description.Controls.size()));
  }
  // Finding no board is a success too: the manager is then returned empty.
  return manager;
}

}  // namespace trundled
