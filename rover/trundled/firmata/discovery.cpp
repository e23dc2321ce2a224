/*
 * Finds accessory boards among the serial devices and returns a manager holding those it accepted.
 * Each candidate is opened, left alone for a pause, drained and asked for its firmware name; up to
 * that point a failed open, drain or query just moves on to the next one. Once the name matches, a
 * failure closes that port and the manager and ends the whole search. Listing, opening and pausing
 * go through the options, so a caller can replace them.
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
  // No match is an ordinary result and gives an empty list; other glob failures are errors.
  if (rc != 0 && rc != GLOB_NOMATCH) return Error(fmt::format("glob {}: failed", pattern));
  // Byte order, so ttyUSB10 comes before ttyUSB2. The order matters because boards are numbered as
  // they are accepted.
  std::sort(out.begin(), out.end());
  return out;
}

// Reads until a read brings nothing within its wait, for at most `limit`.
Error drain_peripheral_serial(SerialPort& port, std::stop_token stop, Duration limit) {
  char buf[256];
  const auto end = std::chrono::steady_clock::now() + limit.chrono();
  // The limit keeps a board that never stops sending from holding up the search. It is tested
  // between reads, so the last read may run past it. Reaching the limit or a stop is not reported
  // as an error.
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
    auto n = port.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
  }
  return {};
}

// Turns a duration into a fixed end time counted from now. Calling it anew for each query gives
// each its full time-out.
FirmataClient::Deadline deadline_after(Duration d) {
  return std::chrono::steady_clock::now() + d.chrono();
}

}  // namespace

// Gives different names of one device the same spelling, so they can be compared. realpath()
// follows links but needs an existing path; otherwise the path is made absolute and tidied as
// text, with links left unresolved.
std::string canonical_device_path(const std::string& path) {
  // Empty has to stay empty, because unique_peripheral_candidates() reads it as nothing to
  // exclude.
  if (path.empty()) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (!ec) return abs.lexically_normal().string();
  return std::filesystem::path(path).lexically_normal().string();
}

// Compares resolved paths but returns the names as given. If /dev/serial/by-id/x links to
// /dev/ttyUSB0 and both are listed, the first one is kept; excluding either name removes both.
std::vector<std::string> unique_peripheral_candidates(const std::vector<std::string>& paths,
                                                      const std::string& excluded) {
  const std::string skip = canonical_device_path(excluded);
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const std::string c = canonical_device_path(p);
    if ((!skip.empty() && c == skip) || !seen.insert(c).second) continue;
    out.push_back(p);
  }
  return out;
}

Result<std::vector<std::string>> list_peripheral_candidates(const std::string& excluded) {
  std::vector<std::string> all;
  // The by-id names come first so that they survive the removal of duplicates: they follow the
  // device, while ttyUSB and ttyACM numbers can change when it is plugged in again.
  for (const char* pattern : {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
    auto list = glob_sorted(pattern);
    if (!list) return list.error();
    all.insert(all.end(), list->begin(), list->end());
  }
  return unique_peripheral_candidates(all, excluded);
}

PeripheralDiscoveryOptions default_peripheral_discovery_options() {
  PeripheralDiscoveryOptions o;
  o.list_candidates = list_peripheral_candidates;
  o.open_port = [](const std::string& path) -> Result<std::shared_ptr<SerialPort>> {
    auto port = open_serial_port(path, kPeripheralBaud, kPeripheralReadTimeout);
    if (!port) return port.error();
    // Shared ownership, because the port is passed to both the client and the board.
    return std::shared_ptr<SerialPort>(std::move(*port));
  };
  o.pause = [](std::stop_token stop, Duration d) { return sleep_for(stop, d.chrono()); };
  return o;
}

Result<std::shared_ptr<PeripheralManager>> discover_peripheral_manager(
    std::stop_token stop, std::string_view robot_device, std::shared_ptr<Logger> logger) {
  return discover_peripheral_manager(std::move(stop), std::string(robot_device), std::move(logger),
                                     default_peripheral_discovery_options());
}

Result<std::shared_ptr<PeripheralManager>> discover_peripheral_manager(
    std::stop_token stop, const std::string& robot_device, std::shared_ptr<Logger> logger,
    const PeripheralDiscoveryOptions& options) {
  auto manager = std::make_shared<PeripheralManager>(logger);
  // Reading tasks, pauses and queries below all run under this token, which comes from the manager
  // and not directly from the caller.
  const std::stop_token board_stop = manager->derive_stop(std::move(stop));
  const auto log = [&](const std::string& line) {
    if (logger) logger->log(line);
  };
  // A port given up on is closed; it is not used again, so a failing close
  // changes nothing and is ignored.
  const auto release = [](SerialPort& port) { port.close().ignore(); };
  // A fatal failure closes the port at hand and the manager with every board so far.
  const auto fail = [&](SerialPort& port, const std::string& context, const Error& err) {
    release(port);
    manager->close();
    return Error::wrap(context, err);
  };

  auto candidates = options.list_candidates(robot_device);
  if (!candidates) {
    manager->close();
    return Error::wrap("list peripheral serial devices", candidates.error());
  }
  int accepted = 0;
  for (const std::string& path : *candidates) {
    auto port = options.open_port(path);
    if (!port) {
      log(fmt::format("skipping peripheral candidate {}: open failed: {}", path,
                      port.error().message()));
      continue;
    }
    std::shared_ptr<SerialPort> conn = std::move(*port);
    // A cut-short pause means a stop, which ends the search as canceled instead of skipping to the
    // next candidate.
    if (!options.pause(board_stop, options.open_pause)) {
      release(*conn);
      manager->close();
      return canceled_error();
    }
    // Has to come before client->start(): its reading task would take bytes from the same port and
    // parse leftovers as messages.
    if (Error err = drain_peripheral_serial(*conn, board_stop, options.drain_limit)) {
      release(*conn);
      log(fmt::format("skipping peripheral candidate {}: drain failed: {}", path, err.message()));
      continue;
    }
    auto client = std::make_shared<FirmataClient>(conn);
    client->start(board_stop);
    auto fw = client->query_firmware(board_stop, deadline_after(options.query_timeout));
    if (!fw) {
      // The port is closed first; the client then goes out of scope at `continue`, and its
      // destructor stops and joins the reading task.
      release(*conn);
      log(fmt::format("skipping peripheral candidate {}: Firmata query failed: {}", path,
                      fw.error().message()));
      continue;
    }
    if (fw->name != kPeripheralFirmwareName) {
      release(*conn);
      log(fmt::format("skipping Firmata device {}: firmware {} does not expose rover peripherals",
                      path, quote(fw->name)));
      continue;
    }
    // The board has now identified itself as a rover peripheral, so failures from here on go to
    // fail(). It closes the port itself because the manager does not have this board yet.
    auto caps = client->query_capabilities(board_stop, deadline_after(options.query_timeout));
    if (!caps)
      return fail(*conn, fmt::format("query capabilities from rover peripheral {}", path),
                  caps.error());
    auto desc = client->describe(board_stop, deadline_after(options.query_timeout));
    if (!desc) return fail(*conn, fmt::format("describe rover peripheral {}", path), desc.error());
    auto board = std::make_shared<ManagedPeripheral>(accepted, path, conn, client, std::move(*desc),
                                                     std::move(*caps));
    board->servo_options = options.servo_options;
    if (Error err = board->initialize_standard_outputs())
      return fail(*conn, fmt::format("initialize rover peripheral {}", path), err);
    // Counted after initialization succeeds, so skipped devices leave no gaps: the accepted boards
    // are 0, 1, 2 and so on.
    ++accepted;
    // A link that breaks before the handler below is set is not missed, since setting it reports a
    // recorded failure at once.
    manager->add_board(board);
    // The handler runs on the board's reading task; it holds the queue and
    // the logger, never the manager, whose last owner must not be that task.
    client->set_terminal_error_handler([queue = manager->failure_queue(), logger,
                                        id = board->metadata.id,
                                        name = board->metadata.name](const Error& err) {
      // A failure that finds no room is merely logged here; the client's terminal_error() still
      // holds it.
      if (!queue->try_push(PeripheralFailure{id, name, err}) && logger)
        logger->logf("peripheral failure notification queue full for {}: {}", id, err.message());
    });
    const std::string& name = board->metadata.name;
    log(fmt::format("discovered rover peripheral {} on {} with {} generic controls", name, path,
                    board->description.controls.size()));
  }
  // Finding no board is not an error: the manager is then returned empty.
  return manager;
}

}  // namespace trundled
