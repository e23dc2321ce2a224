/*
 * Keeps at most one speech program alive and talks to it in lines of JSON over its pipes. speak
 * starts the program if none is held, writes a request and reads a single line as its answer. One
 * mutex covers that whole exchange, so requests from several threads queue up and can't receive
 * each other's answers. cmd_ and scanner_ are set together by start_locked and cleared together by
 * stop_locked.
 */
#include "rover/trundled/audio/voxhelm.h"

#include <algorithm>

#include "rover/trundled/base/json.h"
#include "rover/trundled/base/json_reader.h"

namespace trundled {

namespace {

// A line of the program's output longer than this ends the reading.
constexpr std::size_t kMaxLine = 65536;

struct VoxhelmResponse {
  bool ok = false;
  bool ready = false;
  std::string error;
};

Result<VoxhelmResponse> decode_response(const std::string& line) {
  auto parsed = json_parse(line);
  if (!parsed) return parsed.error();
  VoxhelmResponse r;
  // `ok` stays false here, so both callers treat such a line as a refusal with an empty error
  // text.
  if (parsed->is_null()) return r;  // a null line decodes to nothing at all
  if (!parsed->is_object()) return Error("voxhelm line is not a JSON object");
  Error failure;
  ObjectReader reader(*parsed, "", &failure);
  reader.flag("ok", r.ok);
  reader.flag("ready", r.ready);
  reader.text("error", r.error);
  if (failure) return failure;
  return r;
}

}  // namespace

VoxhelmDaemon::VoxhelmDaemon(std::shared_ptr<Logger> log, VoxhelmOptions options)
    : log_(std::move(log)), opts_(std::move(options)) {}

VoxhelmDaemon::~VoxhelmDaemon() { shutdown(); }

std::string VoxhelmDaemon::request_line(const std::string& text, const std::string& voice,
                                        double pitch, double speed) {
  Json request = {{"pitch", json_number(pitch)},
                  {"speed", json_number(speed)},
                  {"text", text},
                  {"voice", voice}};
  return json_compact(request) + "\n";
}

Error VoxhelmDaemon::start(std::stop_token stop) {
  MutexLock lock(mu_);
  // No deadline of the caller's applies, so ready_timeout alone bounds the wait.
  return start_locked(std::move(stop), Deadline::max());
}

Error VoxhelmDaemon::start_locked(std::stop_token stop, Deadline deadline) {
  // A program that ended by itself is noticed when a request to it fails.
  if (cmd_) return {};
  ProcessSpec spec;
  spec.argv = {opts_.program};
  // In a group of its own, so that a kill also takes whatever it started.
  spec.new_process_group = true;
  spec.kill_group = true;
  Subprocess::Pipes pipes;
  pipes.stdin_pipe = true;
  pipes.stdout_pipe = true;
  pipes.inherit_stderr = true;
  auto started = Subprocess::start(spec, pipes);
  if (!started) return Error::wrap("start voxhelm daemon", started.error());
  // From here on cmd_ is set, so a failure below must go through stop_locked. Otherwise the next
  // call would return early at the top and take a program that never became ready for a usable
  // one.
  cmd_.emplace(std::move(*started));
  scanner_.emplace(cmd_->stdout_fd(), kMaxLine);

  const Deadline ready_by =
      std::min(deadline, std::chrono::steady_clock::now() + opts_.ready_timeout.chrono());
  ChildLineReader::Line first = scanner_->read_line(stop, ready_by);
  Error failure;
  switch (first.status) {
    case ChildLineReader::Status::kLine: {
      auto ready = decode_response(first.line);
      if (!ready)
        failure = Error::wrap("decode voxhelm ready", ready.error());
      else if (!ready->ok)
        failure = Error("voxhelm daemon not ready: " + ready->error);
      break;
    }
    case ChildLineReader::Status::kEnd:
      failure = Error("voxhelm daemon exited before ready");
      break;
    case ChildLineReader::Status::kTimedOut:
      // The caller's deadline, or our own bound on the wait.
      failure =
          ready_by == deadline
              ? deadline_error()
              : Error("voxhelm daemon not ready within " + format_duration(opts_.ready_timeout));
      break;
    case ChildLineReader::Status::kStopped:
      failure = canceled_error();
      break;
  }
  if (failure) {
    stop_locked();
    return failure;
  }
  if (log_) log_->log("voxhelm daemon started");
  return {};
}

Error VoxhelmDaemon::speak(std::stop_token stop, Deadline deadline, const std::string& text,
                           const std::string& voice, double pitch, double speed) {
  MutexLock lock(mu_);
  // Starting counts against the same deadline as speaking, so a slow start leaves less time for
  // the answer. `stop` is copied because the read below needs it again.
  if (Error err = start_locked(stop, deadline)) return err;
  const std::string line = request_line(text, voice, pitch, speed);
  // A failed write is not retried: this utterance is lost, and the next call starts a new program.
  if (Error err = write_to_child(cmd_->stdin_fd(), line)) {
    stop_locked();
    return Error::wrap("write voxhelm request", err);
  }
  ChildLineReader::Line answer = scanner_->read_line(stop, deadline);
  Error failure;
  switch (answer.status) {
    case ChildLineReader::Status::kLine: {
      auto response = decode_response(answer.line);
      if (!response) {
        failure = Error::wrap("decode voxhelm response", response.error());
        // Leaves the switch and reaches stop_locked below, since after an unreadable answer the
        // two sides may no longer agree on which line belongs to which request.
        break;
      }
      if (response->ok) return {};
      // The program stays: it answered, it only could not speak this one.
      return Error("voxhelm failed: " + response->error);
    }
    case ChildLineReader::Status::kEnd:
      failure = Error("voxhelm daemon stopped");
      break;
    case ChildLineReader::Status::kTimedOut:
      failure = deadline_error();
      break;
    case ChildLineReader::Status::kStopped:
      failure = canceled_error();
      break;
  }
  // After a timeout or a stop the answer may still be on its way. If the program were kept, the
  // next request would read that late line as its own answer.
  stop_locked();
  return failure;
}

void VoxhelmDaemon::shutdown() {
  MutexLock lock(mu_);
  stop_locked();
}

void VoxhelmDaemon::stop_locked() {
  // The reader uses a descriptor that cmd_ owns, so it goes first. With nothing running these
  // steps do nothing, which lets shutdown be called repeatedly.
  scanner_.reset();
  if (cmd_) cmd_->close_stdin();
  // Destroying the handle kills the program's group (SIGKILL) and reaps it.
  cmd_.reset();
}

}  // namespace trundled
