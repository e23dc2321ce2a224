/*
 * An acceptor thread takes connections one at a time, reads the opening request of each and sorts
 * it by path: the path under test goes into waiting_, another path gets a relay thread or a 404.
 * The test's thread takes from that queue in accept, which sends the handshake answer and hands
 * over a connection the test then drives itself. mu_ guards the queue and the list of relays. The
 * acceptor and the relays poll the read end of the stop pipe, so closing its write end wakes them
 * together.
 */
#include "tests/support/raw_ws_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <tuple>

#include "rover/trundled/base/encoding.h"
#include "tests/support/loopback.h"

namespace trundled::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll.
int left_ms(Clock::time_point deadline) {
  // A deadline already past gives 0, not a negative number, which poll would take as a wait
  // without end.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Writes all of `bytes` by `deadline`; a readable (or closed) `stop` gives up.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline, int stop = -1) {
  while (!bytes.empty()) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
    // Without a stop descriptor only the first entry is polled, and the second keeps its revents
    // of 0. A timeout gives up too, perhaps after part of the bytes has gone out.
    if (::poll(p, stop >= 0 ? 2 : 1, left_ms(deadline)) <= 0 || p[1].revents != 0) return false;
    // MSG_NOSIGNAL makes a write to a closed peer fail here instead of killing the test with
    // SIGPIPE. MSG_DONTWAIT takes only what fits now, so the deadline is checked again before the
    // rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The accept key that answers a request's key.
std::string accept_key(const std::string& key) {
  // The key is joined to the fixed GUID of the WebSocket protocol and hashed with SHA-1, whose 20
  // bytes become 28 characters of base64.
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<char*>(digest), size));
}

// The value of a header of `request`, its name matched without regard to case.
std::string header_value(const std::string& request, std::string_view name) {
  // Only the copy is lowered, so `name` must come in lower case. The value is cut from the
  // original, since a base64 key depends on its case.
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return "";
  // The 3 covers the "\r\n" before the name and the colon after it.
  std::size_t from = at + name.size() + 3;
  const std::size_t end = request.find("\r\n", from);
  while (from < end && request[from] == ' ') ++from;
  return request.substr(from, end - from);
}

// The path of a request line ("GET /rover?x HTTP/1.1" -> "/rover").
std::string request_path(const std::string& request) {
  // Without a space find gives npos, and adding 1 wraps to 0, which is tested for below. In "GET
  // /rover?x HTTP/1.1" from is 4 and end is 10, which cuts out six characters.
  const std::size_t from = request.find(' ') + 1;
  const std::size_t end = request.find_first_of(" ?", from);
  return from == 0 || end == std::string::npos ? "" : request.substr(from, end - from);
}

// The opening request, read within five seconds; empty when none came.
std::string read_request(int fd, int stop) {
  std::string request;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // The blank line may be split between two reads, so the whole text is searched each time. Bytes
  // read past it stay in the request, and the relay passes them on as well.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, left_ms(deadline)) <= 0 || p[1].revents != 0) return "";
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    request.append(buf, static_cast<std::size_t>(n));
  }
  return request;
}

}  // namespace

std::string handshake_answer(const std::string& request, const Handshake& answer) {
  const std::string key = header_value(request, "sec-websocket-key");
  // The wrong accept key is well formed but computed for the key with an "x" added. The greeting
  // follows the blank line directly, so the client may find it in the same read as the headers.
  return answer.version + " 101 Switching Protocols\r\nUpgrade: websocket\r\n" +
         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
         accept_key(answer.right_accept ? key : key + "x") + "\r\n" + answer.extra_headers +
         "\r\n" + answer.greeting;
}

uint16_t ClientFrame::close_code() const {
  if (payload.size() < 2) return 0;
  // Network byte order: 0x03 0xE8 gives 3 * 256 + 232 = 1000. The inner casts keep a byte such as
  // 0xE8 from being sign-extended.
  return static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 |
                               static_cast<uint8_t>(payload[1]));
}

std::string ClientRead::describe() const {
  switch (kind) {
    case kEnd:
      return "eof";
    case kReset:
      return "reset";
    case kSilence:
      return "silence";
    case kFrame:
      break;
  }
  // The marks come before the kind: an unmasked, unfinished text frame "hi" reads "unmasked
  // unfinished text hi".
  std::string marks =
      std::string(frame.masked ? "" : "unmasked ") + (frame.fin ? "" : "unfinished ");
  switch (frame.opcode) {
    case 0x1:
      return marks + "text " + frame.payload;
    case 0x2:
      return marks + "binary " + std::to_string(frame.payload.size()) + " bytes";
    case 0x8:
      return marks + "close " + std::to_string(frame.close_code());
    case 0x9:
      return marks + "ping " + frame.payload;
    case 0xA:
      return marks + "pong " + frame.payload;
    default:
      return marks + "opcode " + std::to_string(frame.opcode) + " " + frame.payload;
  }
}

bool RawWsConnection::send(std::string_view bytes, std::chrono::milliseconds limit) {
  return send_all(fd_.get(), bytes, Clock::now() + limit);
}

bool RawWsConnection::send_split(std::string_view bytes, std::size_t piece,
                                 std::chrono::milliseconds pause) {
  // Ten bytes in pieces of 4 go out as 4, 4 and 2 with two pauses between. Each piece has the
  // default limit of send to itself.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(pause);
    if (!send(bytes.substr(at, piece))) return false;
  }
  return true;
}

// Takes a frame from received_ first and reads the socket only when no whole one is there. Several
// frames that came in one read are thus given out by successive calls, and ahead of the end of the
// stream.
ClientRead RawWsConnection::next(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // A whole frame among the bytes read?
    const std::string& r = received_;
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(r[i]); };
    if (r.size() >= 2) {
      const bool masked = (byte(1) & 0x80) != 0;
      uint64_t length = byte(1) & 0x7F;
      // The low seven bits are the length itself up to 125; 126 and 127 mean that it follows in 2
      // or 8 bytes. A masked frame with 126 has a header of 2 + 2 + 4 = 8 bytes.
      const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
      const std::size_t header = 2 + extra + (masked ? 4 : 0);
      if (r.size() >= 2 + extra && extra > 0) {
        length = 0;
        // Most significant byte first: 0x01 0x2C gives 300. While these bytes are still missing,
        // length keeps the marker, but the header test below fails then, so the marker is not used
        // as a length.
        for (std::size_t i = 2; i < 2 + extra; ++i) length = length << 8 | byte(i);
      }
      // Subtracting instead of adding header and length keeps a huge announced length from
      // wrapping round and passing the test.
      if (r.size() >= header && r.size() - header >= length) {
        ClientRead read;
        read.kind = ClientRead::kFrame;
        read.frame.fin = (byte(0) & 0x80) != 0;
        read.frame.opcode = byte(0) & 0x0F;
        read.frame.masked = masked;
        read.frame.payload = r.substr(header, static_cast<std::size_t>(length));
        // The mask key is the last four bytes of the header, so the frame may leave received_ only
        // after this.
        if (masked)
          for (std::size_t i = 0; i < read.frame.payload.size(); ++i)
            read.frame.payload[i] ^= r[header - 4 + i % 4];
        received_.erase(0, header + static_cast<std::size_t>(length));
        return read;
      }
    }
    // After close the frames already read are still given out, and then the end.
    if (!fd_.valid()) return {ClientRead::kEnd, {}};
    pollfd p{fd_.get(), POLLIN, 0};
    // The deadline covers the whole call: a frame arriving in parts does not restart the wait, and
    // its parts stay in received_ for the next call.
    if (::poll(&p, 1, left_ms(deadline)) <= 0) return {ClientRead::kSilence, {}};
    char buf[16384];
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n == 0) return {ClientRead::kEnd, {}};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {ClientRead::kReset, {}};
    received_.append(buf, static_cast<std::size_t>(n));
  }
}

ClientRead RawWsConnection::next_where(const std::function<bool(const ClientRead&)>& wanted,
                                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Each round gets only the time that is left. An end, a reset or silence is returned without
    // asking `wanted`, which sees frames only.
    ClientRead read = next(std::chrono::milliseconds(left_ms(deadline)));
    if (read.kind != ClientRead::kFrame || wanted(read)) return read;
  }
}

RawWsServer::RawWsServer(Options options) : options_(std::move(options)) {
  int port = 0;
  listen_fd_.reset(listen_on_loopback(port));
  ::fcntl(listen_fd_.get(), F_SETFD, FD_CLOEXEC);  // the client may be a program the test starts
  port_ = static_cast<uint16_t>(port);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    stop_read_.reset(fds[0]);
    stop_write_.reset(fds[1]);
  }
  // Started last, because the thread uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { run(); });
}

RawWsServer::~RawWsServer() {
  // The order matters: the hang-up on the pipe wakes the threads, and once the acceptor has been
  // joined nothing adds to relays_ any more. The relays do not take mu_, so joining them under the
  // lock cannot deadlock.
  stop_write_.reset();
  acceptor_.join();
  std::lock_guard lock(mu_);
  for (std::thread& t : relays_) t.join();
}

std::string RawWsServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + options_.path;
}

std::unique_ptr<RawWsConnection> RawWsServer::accept(const Handshake& answer,
                                                     std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(mu_);
  UniqueFd fd;
  std::string request;
  while (!fd.valid()) {
    // Waiting releases mu_, so the acceptor can queue a connection meanwhile; one queued before
    // the call is taken at once.
    if (!arrived_.wait_until(lock, deadline, [&] { return !waiting_.empty(); })) return nullptr;
    std::tie(fd, request) = std::move(waiting_.front());
    waiting_.pop_front();
    // A client that gave up waiting for the answer (or has gone) is passed over.
    pollfd p{fd.get(), POLLIN, 0};
    char byte;
    // Peeking leaves early bytes in the socket for next. A result of 0 is the end of the stream.
    if (::poll(&p, 1, 0) == 1 && ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
      fd.reset();
  }
  // Unlocked before sending, which may take seconds while the acceptor needs mu_.
  lock.unlock();
  const std::string reply = handshake_answer(request, answer);
  auto conn = std::make_unique<RawWsConnection>(std::move(fd), std::move(request));
  conn->send(reply);
  return conn;
}

void RawWsServer::run() {
  for (;;) {
    pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    // An interrupted poll leaves both revents at 0 and falls through to another round.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    UniqueFd client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    // Read on this thread, so the next client waits until this request is whole or has failed.
    std::string request = read_request(client.get(), stop_read_.get());
    if (request.empty()) continue;
    std::lock_guard lock(mu_);
    if (request_path(request) == options_.path) {
      waiting_.emplace_back(std::move(client), std::move(request));
      arrived_.notify_all();
    } else if (options_.relay_port != 0) {
      // release gives up ownership here, so that the end of this round does not close the
      // descriptor; the UniqueFd made inside the thread owns it from then on.
      relays_.emplace_back([this, fd = client.release(), request]() mutable {
        relay(UniqueFd(fd), std::move(request));
      });
    } else {
      send_all(client.get(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
               Clock::now() + std::chrono::seconds(1));
    }
  }
}

void RawWsServer::relay(UniqueFd client, std::string request) {
  UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options_.relay_port);
  const int stop = stop_read_.get();
  // The hour only satisfies send_all; in practice `stop` is what ends a send to a peer that no
  // longer reads.
  auto forever = [] { return Clock::now() + std::chrono::hours(1); };
  // The acceptor has already taken the request off the client's socket, so it has to be sent on
  // before the copying starts.
  if (::connect(upstream.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !send_all(upstream.get(), request, forever(), stop))
    return;
  // Either side's end (or the server's) ends both.
  for (;;) {
    pollfd p[3] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0 && errno != EINTR) return;
    if (p[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      char buf[16384];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      // Entry 0 is the client and 1 the upstream, so 1 - i is the other side. Returning closes
      // both through their UniqueFds.
      if (n <= 0 || !send_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)),
                              forever(), stop))
        return;
    }
  }
}

}  // namespace trundled::testing
