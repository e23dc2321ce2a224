// rover-console: a reference control server on loopback. Prints every message
// a rover sends as one JSON line on standard output and sends the commands
// typed on standard input to the rover. Serves the operator console page at
// "/" for a browser.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "rover/trundled/base/flags.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/text.h"
#include "tools/rover-console/console_server.h"

namespace trundled {
namespace {

// Shared by the main thread, the command thread and the server thread, which runs the message and
// connection handlers. One lock covers both streams, so a line and its newline are never split by
// another thread's output.
std::mutex out_mu;

void print_line(FILE* stream, const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Text that parses as JSON is nested under "msg"; other text goes under "text" and binary data
// under "binary", unparsed. For example, the text {"a":1} gives "msg":{"a":1}, while hello gives
// "text":"hello".
std::string message_line(const ConsoleServer::Message& m) {
  Json line = Json::object();
  line["path"] = m.path;
  auto parsed = json_parse(m.data);
  if (!m.binary && parsed)
    line["msg"] = std::move(*parsed);
  else
    line[m.binary ? "binary" : "text"] = m.data;
  // Rover data may not be valid UTF-8. The replace handler substitutes the bad bytes, where the
  // strict default would throw on the server thread.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Sends one typed line: "mgmt <json>" to the management connection, anything
// else to the control connection, as typed.
void send_line(ConsoleServer& server, std::string_view line) {
  line = trim(line);
  if (line.empty()) return;
  std::string_view path = ConsoleServer::kControlPath;
  if (line.substr(0, 5) == "mgmt ") {
    path = ConsoleServer::kManagementPath;
    line = trim(line.substr(5));
  }
  auto id = server.current_connection(path);
  if (!id) return print_line(stderr, fmt::format("rover-console: no {} connection", path));
  if (Error e = server.send_text(*id, std::string(line)))
    print_line(stderr, fmt::format("rover-console: send to {}: {}", path, e.message()));
}

// Reads standard input line by line until it ends or `wake` becomes readable.
void read_commands(ConsoleServer& server, int wake) {
  std::string pending;
  char buf[4096];
  bool input_open = true;
  while (true) {
    // poll ignores a negative descriptor. After end of input the loop therefore sleeps on `wake`
    // alone instead of spinning on a standard input that stays readable.
    pollfd fds[2] = {{input_open ? 0 : -1, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before input, so shutdown wins over commands still waiting to be read.
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      // A last line without a newline is still sent.
      if (!pending.empty()) send_line(server, pending);
      pending.clear();
      input_open = false;  // keep serving until a signal
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    // One read may hold several lines or part of one: "a\nb" sends "a" and keeps "b" for the next
    // read.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      // The view points into `pending`, so the erase must come after the send.
      send_line(server, std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
}

int run(int argc, char** argv) {
  FlagSet flags("rover-console");
  std::string* listen = flags.add_string("listen", "127.0.0.1:8080",
                                         "address and port to listen on (port 0 picks a free one)");
  std::string* cert = flags.add_string("cert", "", "PEM certificate chain; with -key serves wss");
  std::string* key = flags.add_string("key", "", "PEM private key for -cert");
  std::string* token = flags.add_string(
      "token", "",
      "access token every request must carry (made at start when listening beyond loopback)");
  flags.parse_or_exit(argc, argv);

  ConsoleServer::Options options;
  auto colon = listen->rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    try {
      size_t used = 0;
      port = std::stoi(listen->substr(colon + 1), &used);
      if (used != listen->size() - colon - 1) port = -1;
    } catch (const std::exception&) {
      port = -1;
    }
  }
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "rover-console: invalid -listen %s: want host:port\n",
                 quote(*listen).c_str());
    return 2;
  }
  options.host = listen->substr(0, colon);
  if (options.host.size() > 1 && options.host.front() == '[' && options.host.back() == ']')
    options.host = options.host.substr(1, options.host.size() - 2);
  options.port = static_cast<uint16_t>(port);
  options.cert_file = *cert;
  options.key_file = *key;
  options.page = true;
  if (token->find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~") !=
      std::string::npos) {
    std::fprintf(stderr, "rover-console: invalid -token: letters, digits and -._~ only\n");
    return 2;
  }
  options.token = *token;
  // Beyond loopback anyone on the network could reach the rover: every
  // request then needs the token.
  if (options.token.empty() && !ConsoleServer::loopback(options.host)) {
    auto made = ConsoleServer::new_token();
    if (!made) {
      std::fprintf(stderr, "rover-console: %s\n", made.error().message().c_str());
      return 1;
    }
    options.token = std::move(*made);
  }

  // SIGINT and SIGTERM are taken with sigwait below, on this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto server = ConsoleServer::start(options);
  if (!server) {
    std::fprintf(stderr, "rover-console: %s\n", server.error().message().c_str());
    return 1;
  }
  ConsoleServer& s = **server;
  s.on_message([](const ConsoleServer::Message& m) { print_line(stdout, message_line(m)); });
  s.on_connection([](int id, const std::string& path, bool opened) {
    print_line(stderr, fmt::format("rover-console: connection {} on {} {}", id, path,
                                   opened ? "opened" : "ended"));
  });
  s.on_notice([](const std::string& text) { print_line(stderr, "rover-console: " + text); });
  s.on_refused([](int status, const std::string& path) {
    print_line(stderr, fmt::format("rover-console: answered {} to {}", status, quote(path)));
  });
  print_line(stderr, fmt::format("rover-console: listening on {}", s.url("")));
  if (!options.token.empty())
    print_line(stderr,
               "rover-console: every request needs the access token: rovers as the password "
               "of their serverUrl (ws://rover:TOKEN@host:port/rover), browsers through the "
               "page's address");
  std::string page = s.url("/");
  page.replace(0, page.find(':'), options.cert_file.empty() ? "http" : "https");
  // The only line that shows the token.
  if (!options.token.empty()) page += "?token=" + options.token;
  print_line(stderr, fmt::format("rover-console: console page at {}", page));

  int wake[2];
  if (pipe(wake) != 0) {
    std::perror("rover-console: pipe");
    return 1;
  }
  std::thread commands([&s, &wake] { read_commands(s, wake[0]); });
  int received = 0;
  sigwait(&signals, &received);
  (void)!::write(wake[1], "x", 1);
  commands.join();
  server->reset();
  return 0;
}

}  // namespace
}  // namespace trundled

int main(int argc, char** argv) { return trundled::run(argc, argv); }
