// The output pump: run_program and run_streaming feed a child its input and
// take its output in one poll loop on the calling thread.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "rover/trundled/base/poll_wait.h"
#include "rover/trundled/base/process_spawn.h"
#include "rover/trundled/base/subprocess.h"

namespace trundled {

using namespace process;

namespace {

// A running child of the pump: killed and reaped if the call unwinds early.
class RunningChild {
 public:
  RunningChild(pid_t pid, bool group) : pid_(pid), group_(group) {}
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    if (!reaped_) {
      kill();
      reap(pid_);
    }
  }
  pid_t pid() const { return pid_; }
  void kill() const { send_kill(pid_, group_); }
  ProcessExit finish() {
    reaped_ = true;
    return reap(pid_);
  }

 private:
  pid_t pid_;
  bool group_;
  bool reaped_ = false;
};

// One of a child's output pipes and where its bytes go (nowhere without a taker).
struct OutputPipe {
  UniqueFd fd;
  std::function<void(std::string_view)> take;
};

// What pump() does with a started child.
struct PumpPlan {
  std::vector<OutputPipe> outputs;  // at most two
  UniqueFd input;                   // to the child's standard input; closed once all is written
  std::string_view input_data;
  std::optional<Duration> limit;  // a child still running after it is killed ("timed out")
  Duration output_grace;          // how long output is still read after the child has ended
  bool kill_group_after = false;  // kill the group once more before reaping the child
};

// The one loop behind run_program and run_streaming. Feeds the child its
// input and hands its output to the takers as it arrives, one read per pipe
// and wake-up (so that a child that never stops writing cannot keep the loop
// from its stop and time checks). Kills the child's group on stop or overrun.
// Once the child has ended, reads what its background children still write
// for at most output_grace, then reaps the child.
ProcessExit pump(RunningChild& child, std::stop_token stop, PumpPlan plan) {
  for (OutputPipe& out : plan.outputs) set_nonblocking(out.fd.get());
  set_nonblocking(plan.input.get());

  UniqueFd exit_fd(open_pidfd(child.pid()));
  StopWake wake(stop);
  std::optional<SteadyClock::time_point> kill_at;
  if (plan.limit) kill_at = SteadyClock::now() + plan.limit->chrono();
  std::optional<SteadyClock::time_point> give_up_at;  // set once the child has ended
  bool killed = false;
  bool timed_out = false;
  std::size_t input_done = 0;
  std::array<char, 16384> buf;
  auto output_open = [&] {
    return std::any_of(plan.outputs.begin(), plan.outputs.end(),
                       [](const OutputPipe& out) { return out.fd.valid(); });
  };

  for (;;) {
    if (!killed && (stop.stop_requested() || (kill_at && SteadyClock::now() >= *kill_at))) {
      timed_out = !stop.stop_requested();
      child.kill();
      killed = true;
    }
    if (!give_up_at && has_exited(child.pid()))
      give_up_at = SteadyClock::now() + plan.output_grace.chrono();
    if (give_up_at && (!output_open() || SteadyClock::now() >= *give_up_at)) break;

    std::array<pollfd, 5> fds{};
    std::array<int, 2> out_slot{-1, -1};
    nfds_t n = 0;
    int in_slot = -1;
    for (std::size_t i = 0; i < plan.outputs.size() && i < out_slot.size(); ++i) {
      if (!plan.outputs[i].fd.valid()) continue;
      out_slot[i] = static_cast<int>(n);
      fds[n++] = {plan.outputs[i].fd.get(), POLLIN, 0};
    }
    if (plan.input.valid()) {
      in_slot = static_cast<int>(n);
      fds[n++] = {plan.input.get(), POLLOUT, 0};
    }
    if (!give_up_at && exit_fd.valid()) fds[n++] = {exit_fd.get(), POLLIN, 0};
    if (!killed && wake.fd() >= 0) fds[n++] = {wake.fd(), POLLIN, 0};

    std::optional<SteadyClock::time_point> until = give_up_at;
    if (!killed && kill_at) until = earliest(until, *kill_at);
    bool blind =
        (!give_up_at && !exit_fd.valid()) || (!killed && stop.stop_possible() && wake.fd() < 0);
    if (blind) until = earliest(until, SteadyClock::now() + kFallbackTick);

    if (::poll(fds.data(), n, poll_timeout_ms(until)) < 0 && errno != EINTR) break;

    for (std::size_t i = 0; i < out_slot.size(); ++i) {
      if (out_slot[i] < 0 || fds[static_cast<size_t>(out_slot[i])].revents == 0) continue;
      OutputPipe& out = plan.outputs[i];
      ssize_t r = ::read(out.fd.get(), buf.data(), buf.size());
      if (r > 0) {
        if (out.take) out.take(std::string_view(buf.data(), static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out.fd.reset();  // end of output or a read failure
      }
    }
    if (in_slot >= 0 && fds[static_cast<size_t>(in_slot)].revents != 0) {
      std::string_view rest = plan.input_data.substr(input_done);
      ssize_t w = write_without_sigpipe(plan.input.get(), rest.data(), rest.size());
      if (w > 0) input_done += static_cast<std::size_t>(w);
      if (input_done == plan.input_data.size() || (w < 0 && errno != EAGAIN && errno != EINTR))
        plan.input.reset();  // all written, or the child stopped reading
    }
  }
  for (OutputPipe& out : plan.outputs) out.fd.reset();
  plan.input.reset();
  // Left the loop on a poll failure: make sure the child ends.
  if (!give_up_at) child.kill();
  // The child is not reaped yet, so its group's number cannot have been
  // reused: this reaches only what it left behind.
  if (plan.kill_group_after) child.kill();
  ProcessExit exit = child.finish();
  if (timed_out) {
    exit.error = timed_out_error(*plan.limit);
    exit.timed_out = true;
  }
  return exit;
}

}  // namespace

RunOutput run_program(const ProcessSpec& spec, Duration limit, std::stop_token stop,
                      const RunOptions& options) {
  RunOutput result;
  if (stop.stop_requested()) {
    result.exit.error = Error::with_cause("not started: stopping", canceled_error());
    return result;
  }
  auto out_pipe = make_pipe();
  if (!out_pipe) {
    result.exit.error = out_pipe.error();
    return result;
  }
  std::optional<Pipe> in_pipe;
  if (!options.input.empty()) {
    auto p = make_pipe();
    if (!p) {
      result.exit.error = p.error();
      return result;
    }
    in_pipe = std::move(*p);
  }

  // Standard output and standard error share one pipe, so their order is kept.
  std::array<int, 3> streams{in_pipe ? in_pipe->read.get() : -1, out_pipe->write.get(),
                             out_pipe->write.get()};
  // In a group of its own, so that a kill also takes what it started.
  ProcessSpec grouped = spec;
  grouped.new_process_group = true;
  auto pid = spawn(grouped, streams);
  if (!pid) {
    result.exit.error = pid.error();
    return result;
  }
  RunningChild child(*pid, true);
  out_pipe->write.reset();

  PumpPlan plan;
  auto keep = [&result, cap = options.output_limit](std::string_view chunk) {
    std::size_t room = cap - std::min(cap, result.output.size());
    result.output.append(chunk.substr(0, room));
  };
  plan.outputs.push_back({std::move(out_pipe->read), keep});
  if (in_pipe) {
    in_pipe->read.reset();
    plan.input = std::move(in_pipe->write);
    plan.input_data = options.input;
  }
  plan.limit = limit;
  plan.output_grace = options.output_grace;
  result.exit = pump(child, stop, std::move(plan));
  return result;
}

ProcessExit run_streaming(const ProcessSpec& spec, std::stop_token stop,
                          const StreamOptions& options) {
  ProcessExit exit;
  if (stop.stop_requested()) {
    exit.error = Error::with_cause("not started: stopping", canceled_error());
    return exit;
  }
  auto out_pipe = make_pipe();
  if (!out_pipe) {
    exit.error = out_pipe.error();
    return exit;
  }
  auto err_pipe = make_pipe();
  if (!err_pipe) {
    exit.error = err_pipe.error();
    return exit;
  }
  ProcessSpec grouped = spec;
  grouped.new_process_group = true;
  auto pid = spawn(grouped, {-1, out_pipe->write.get(), err_pipe->write.get()});
  if (!pid) {
    exit.error = pid.error();
    return exit;
  }
  RunningChild child(*pid, true);
  out_pipe->write.reset();
  err_pipe->write.reset();

  PumpPlan plan;
  plan.outputs.push_back({std::move(out_pipe->read), options.on_stdout});
  plan.outputs.push_back({std::move(err_pipe->read), options.on_stderr});
  plan.output_grace = options.output_grace;
  plan.kill_group_after = true;
  return pump(child, stop, std::move(plan));
}

}  // namespace trundled
