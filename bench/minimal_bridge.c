/* The least a rover bridge must do on its hot path, in plain C on one thread,
 * as the yardstick of the load run (bench_control_load -bridge): it opens the
 * robot's serial port, asks for the sensor stream, forwards each accepted
 * sensor frame to the control server as a "sensor" message, drives the wheels
 * on each "driveDirect" command and acknowledges it, exactly as trundled does
 * on that path. Nothing else: no hello, no management channel, no
 * configuration, no safety timers.
 *
 *   bench_minimal_bridge ws://host:port/path /dev/pts/N
 *
 * The WebSocket client is the smallest that works against the control server:
 * HTTP upgrade (the 101 answer is checked, its accept key is not), masked
 * client frames, text, ping, pong and close, with TCP_NODELAY on its socket
 * (each message leaves when written). */

#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kHeader = 19, kFrameLen = 88, kMaxWheelSpeed = 500 };
enum { kText = 1, kClose = 8, kPing = 9, kPong = 10 };

static int sock = -1;
static int serial = -1;
static uint32_t mask_state;

static void die(const char* what) {
  fprintf(stderr, "minimal_bridge: %s: %s\n", what, strerror(errno));
  exit(1);
}

static int64_t now_ms(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void write_all(int fd, const void* data, size_t len) {
  const char* p = data;
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd w = {fd, POLLOUT, 0};
      poll(&w, 1, 100);
      continue;
    }
    if (n <= 0) die("write");
    p += n;
    len -= (size_t)n;
  }
}

static size_t base64(const unsigned char* in, size_t len, char* out) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    uint32_t v = (uint32_t)in[i] << 16;
    if (i + 1 < len) v |= (uint32_t)in[i + 1] << 8;
    if (i + 2 < len) v |= in[i + 2];
    out[o++] = abc[v >> 18 & 63];
    out[o++] = abc[v >> 12 & 63];
    out[o++] = i + 1 < len ? abc[v >> 6 & 63] : '=';
    out[o++] = i + 2 < len ? abc[v & 63] : '=';
  }
  return o;
}

/* One masked client frame, FIN set. */
static void ws_send(int opcode, const char* data, size_t len) {
  unsigned char head[14];
  size_t h = 0;
  head[h++] = (unsigned char)(0x80 | opcode);
  if (len < 126) {
    head[h++] = (unsigned char)(0x80 | len);
  } else if (len < 65536) {
    head[h++] = 0x80 | 126;
    head[h++] = (unsigned char)(len >> 8);
    head[h++] = (unsigned char)len;
  } else {
    head[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) head[h++] = (unsigned char)((uint64_t)len >> (8 * i));
  }
  mask_state ^= mask_state << 13; /* xorshift: the mask only has to vary */
  mask_state ^= mask_state >> 17;
  mask_state ^= mask_state << 5;
  unsigned char* key = head + h;
  memcpy(key, &mask_state, 4);
  h += 4;
  char buf[1024];
  char* out = len + h <= sizeof buf ? buf : malloc(len + h);
  if (out == NULL) die("malloc");
  memcpy(out, head, h);
  for (size_t i = 0; i < len; ++i) out[h + i] = (char)(data[i] ^ key[i & 3]);
  write_all(sock, out, h + len);
  if (out != buf) free(out);
}

static void ws_connect(const char* url) {
  char host[256], port[16] = "80", path[512] = "/";
  if (strncmp(url, "ws://", 5) != 0) {
    fprintf(stderr, "minimal_bridge: only ws:// URLs: %s\n", url);
    exit(2);
  }
  const char* h = url + 5;
  size_t hl = strcspn(h, ":/");
  if (hl == 0 || hl >= sizeof host) exit(2);
  memcpy(host, h, hl);
  host[hl] = '\0';
  const char* rest = h + hl;
  if (*rest == ':') {
    size_t pl = strcspn(++rest, "/");
    if (pl == 0 || pl >= sizeof port) exit(2);
    memcpy(port, rest, pl);
    port[pl] = '\0';
    rest += pl;
  }
  if (*rest == '/') snprintf(path, sizeof path, "%s", rest);

  struct addrinfo hints = {0}, *ai;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &ai) != 0) die("getaddrinfo");
  sock = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || connect(sock, ai->ai_addr, ai->ai_addrlen) != 0) die("connect");
  freeaddrinfo(ai);
  /* Each acknowledgement and sensor message goes out when it is written, not
   * held back by Nagle's algorithm until the server acknowledges the segment
   * before it (which a server's delayed ACK holds for up to 40 ms). */
  int on = 1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) die("TCP_NODELAY");

  unsigned char nonce[16];
  int rnd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (rnd < 0 || read(rnd, nonce, sizeof nonce) != (ssize_t)sizeof nonce) die("urandom");
  close(rnd);
  memcpy(&mask_state, nonce, 4);
  mask_state |= 1; /* xorshift must not start at zero */
  char key[25];
  key[base64(nonce, sizeof nonce, key)] = '\0';
  char req[1024];
  int n = snprintf(req, sizeof req,
                   "GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n",
                   path, host, port, key);
  write_all(sock, req, (size_t)n);
  /* Read the answer byte by byte up to its blank line, so that no frame that
   * follows it is swallowed. */
  char resp[4096];
  size_t got = 0;
  while (got < 4 || memcmp(resp + got - 4, "\r\n\r\n", 4) != 0) {
    if (got == sizeof resp - 1 || read(sock, resp + got, 1) != 1) die("handshake");
    ++got;
  }
  resp[got] = '\0';
  if (strncmp(resp, "HTTP/1.1 101", 12) != 0) {
    fprintf(stderr, "minimal_bridge: upgrade refused: %.*s\n", (int)strcspn(resp, "\r"), resp);
    exit(1);
  }
}

static void open_serial(const char* device) {
  serial = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (serial < 0) die(device);
  struct termios tio;
  if (tcgetattr(serial, &tio) != 0) die("tcgetattr");
  cfmakeraw(&tio);
  tio.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  if (tcsetattr(serial, TCSANOW, &tio) != 0) die("tcsetattr");
}

/* --- the robot's side ------------------------------------------------------- */

static unsigned char rx[4096];
static size_t rx_len;
static int64_t last_accepted = -1000;

static void forward_frame(const unsigned char* frame, size_t len) {
  int64_t now = now_ms(CLOCK_MONOTONIC);
  if (now < last_accepted + 50) return; /* at most one frame per 50 ms */
  last_accepted = now;
  char msg[256];
  int n = snprintf(msg, sizeof msg, "{\"type\":\"sensor\",\"ts\":%lld,\"data\":\"",
                   (long long)now_ms(CLOCK_REALTIME));
  n += (int)base64(frame, len, msg + n);
  msg[n++] = '"';
  msg[n++] = '}';
  ws_send(kText, msg, (size_t)n);
}

/* Frames are found by header and length; a frame with a bad checksum is
 * dropped whole, its bytes are not searched again. */
static void on_serial(void) {
  ssize_t n = read(serial, rx + rx_len, sizeof rx - rx_len);
  if (n <= 0) return;
  rx_len += (size_t)n;
  size_t at = 0;
  for (;;) {
    while (at < rx_len && rx[at] != kHeader) ++at;
    if (rx_len - at < 2 || rx_len - at < (size_t)rx[at + 1] + 3) break;
    size_t len = (size_t)rx[at + 1] + 3;
    unsigned sum = 0;
    for (size_t i = 0; i < len; ++i) sum += rx[at + i];
    if ((sum & 0xff) == 0) forward_frame(rx + at, len);
    at += len;
  }
  memmove(rx, rx + at, rx_len - at);
  rx_len -= at;
}

/* --- the server's side ------------------------------------------------------ */

static const char* skip_ws(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

/* Past one JSON string (p at its opening quote); NULL when unterminated. */
static const char* skip_string(const char* p, const char* end) {
  for (++p; p < end; ++p) {
    if (*p == '\\')
      ++p;
    else if (*p == '"')
      return p + 1;
  }
  return NULL;
}

/* Past one JSON value of any kind (no validation beyond nesting). */
static const char* skip_value(const char* p, const char* end) {
  p = skip_ws(p, end);
  if (p < end && *p == '"') return skip_string(p, end);
  int depth = 0;
  for (; p < end; ++p) {
    if (*p == '"') {
      if ((p = skip_string(p, end)) == NULL) return NULL;
      --p;
    } else if (*p == '{' || *p == '[') {
      ++depth;
    } else if (*p == '}' || *p == ']') {
      if (depth-- == 0) return p;
      if (depth == 0) return p + 1;
    } else if (depth == 0 && (*p == ',')) {
      return p;
    }
  }
  return depth == 0 ? p : NULL;
}

static int key_is(const char* key, size_t len, const char* want) {
  return strlen(want) == len && strncasecmp(key, want, len) == 0;
}

/* Calls member(name, value) for each member of the object at p; returns 0 on
 * malformed text. */
typedef void (*member_fn)(void* ctx, const char* key, size_t klen, const char* v, const char* end);
static int each_member(const char* p, const char* end, member_fn member, void* ctx) {
  p = skip_ws(p, end);
  if (p == end || *p++ != '{') return 0;
  for (;;) {
    p = skip_ws(p, end);
    if (p < end && *p == '}') return 1;
    if (p == end || *p != '"') return 0;
    const char* key = p + 1;
    if ((p = skip_string(p, end)) == NULL) return 0;
    size_t klen = (size_t)(p - 1 - key);
    p = skip_ws(p, end);
    if (p == end || *p++ != ':') return 0;
    p = skip_ws(p, end);
    const char* vend = skip_value(p, end);
    if (vend == NULL) return 0;
    member(ctx, key, klen, p, vend);
    p = skip_ws(vend, end);
    if (p < end && *p == ',') ++p;
  }
}

struct command {
  const char* id;
  size_t id_len;
  int drive;
  long left, right;
};

static void wheel_member(void* ctx, const char* key, size_t klen, const char* v, const char* end) {
  struct command* c = ctx;
  (void)end;
  if (key_is(key, klen, "left")) c->left = strtol(v, NULL, 10);
  if (key_is(key, klen, "right")) c->right = strtol(v, NULL, 10);
}

static void command_member(void* ctx, const char* key, size_t klen, const char* v,
                           const char* end) {
  struct command* c = ctx;
  if (key_is(key, klen, "id") && *v == '"') {
    c->id = v + 1;
    c->id_len = (size_t)(end - v - 2);
  } else if (key_is(key, klen, "driveDirect") && *v == '{') {
    c->drive = each_member(v, end, wheel_member, c);
  }
}

static long clamp(long v) {
  return v < -kMaxWheelSpeed ? -kMaxWheelSpeed : v > kMaxWheelSpeed ? kMaxWheelSpeed : v;
}

static void on_command(const char* text, size_t len) {
  struct command c = {0};
  if (!each_member(text, text + len, command_member, &c) || c.id_len == 0) return;
  const char* status = "\"status\":\"error\",\"error\":\"only driveDirect here\"";
  if (c.drive) {
    long right = clamp(c.right), left = clamp(c.left);
    unsigned char drive[5] = {145, (unsigned char)(right >> 8), (unsigned char)right,
                              (unsigned char)(left >> 8), (unsigned char)left};
    write_all(serial, drive, sizeof drive);
    status = "\"status\":\"ok\"";
  }
  char ack[512];
  int n = snprintf(ack, sizeof ack, "{\"type\":\"ack\",\"id\":\"%.*s\",%s}", (int)c.id_len, c.id,
                   status);
  if (n > 0 && (size_t)n < sizeof ack) ws_send(kText, ack, (size_t)n);
}

static unsigned char in[65536 + 16];
static size_t in_len;
static char message[65536];
static size_t message_len;

/* Server frames are unmasked; a text message may come in fragments. */
static void on_socket(void) {
  ssize_t n = read(sock, in + in_len, sizeof in - in_len);
  if (n <= 0) exit(n == 0 ? 0 : 1);
  in_len += (size_t)n;
  size_t at = 0;
  for (;;) {
    if (in_len - at < 2) break;
    unsigned char* f = in + at;
    int fin = f[0] & 0x80, opcode = f[0] & 0x0f;
    uint64_t len = f[1] & 0x7f;
    size_t h = 2;
    if (len == 126) {
      if (in_len - at < 4) break;
      len = (uint64_t)f[2] << 8 | f[3];
      h = 4;
    } else if (len == 127) {
      if (in_len - at < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | f[2 + i];
      h = 10;
    }
    if (len > sizeof message) {
      fprintf(stderr, "minimal_bridge: message too long\n");
      exit(1);
    }
    if (in_len - at < h + len) break;
    const char* payload = (const char*)f + h;
    at += h + (size_t)len;
    if (opcode == kPing) {
      ws_send(kPong, payload, (size_t)len);
    } else if (opcode == kClose) {
      ws_send(kClose, payload, len < 2 ? (size_t)len : 2);
      exit(0);
    } else if (opcode == kText || opcode == 0) {
      if (opcode == kText) message_len = 0;
      if (message_len + len > sizeof message) exit(1);
      memcpy(message + message_len, payload, (size_t)len);
      message_len += (size_t)len;
      if (fin) on_command(message, message_len);
    }
  }
  memmove(in, in + at, in_len - at);
  in_len -= at;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ws://host:port/path serial-device\n", argv[0]);
    return 2;
  }
  open_serial(argv[2]);
  ws_connect(argv[1]);
  const unsigned char stream[] = {148, 3, 100, 21, 34}; /* packets 100, 21, 34 */
  write_all(serial, stream, sizeof stream);
  struct pollfd fds[2] = {{sock, POLLIN, 0}, {serial, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[0].revents) on_socket();
    if (fds[1].revents & POLLIN) on_serial();
  }
}
