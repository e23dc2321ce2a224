# The control server of the life-cycle tests, sourced by scripts/service-test
# and scripts/board-test: rover-console on a free port of this machine's
# loopback, fed through a FIFO (a line goes to the control connection,
# "mgmt <json>" to the management one); what the rover sends is one JSON line
# each in $run/console.out. The caller sets `run` (a directory of its own) and
# `tool` (its name), and defines robot_saw PATTERN (true once the robot
# simulator's log has a line matching PATTERN) and prop NAME (a property of
# trundled.service where it runs).

# start_server CONSOLE_BIN: starts the server on a free port and sets `port`
# and `server_pid`; started again after stop_server, it takes the same port and
# appends to the same output, so marks stay valid.
start_server() {
  rm -f "$run/console.in" && mkfifo "$run/console.in"
  : >"$run/console.err"
  [ -n "${port-}" ] || : >"$run/console.out"
  "$1" -listen 127.0.0.1:"${port:-0}" <"$run/console.in" >>"$run/console.out" 2>"$run/console.err" &
  server_pid=$!
  exec {server_fd}>"$run/console.in"
  local i
  for i in $(seq 50); do
    port=$(sed -n 's/.*listening on ws:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$run/console.err")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  cat "$run/console.err" >&2
  return 1
}

# stop_server: ends the server (its port is taken again by the next start).
stop_server() {
  exec {server_fd}>&-
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

send() { printf '%s\n' "$1" >&"$server_fd"; }

# wait_for SECONDS COMMAND...: until COMMAND succeeds, tried every 0.2 s (and
# once more at the end) for at most SECONDS, however long each try takes.
wait_for() {
  local deadline=$((SECONDS + $1))
  while true; do
    "${@:2}" && return 0
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# mark: where the server's output stands now; seen MARK PATH TYPE [KEY=VALUE...]:
# a message of TYPE on PATH after MARK whose (dotted) keys have those values;
# count_since MARK PATH TYPE: how many of them came after MARK; states_since
# MARK: the update states the server saw after MARK, in order, one word each.
mark() { wc -l <"$run/console.out"; }
console_reader=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/console-out.py
console_out() { "$console_reader" "$run/console.out" "$@"; }
seen() { console_out "$1" seen "${@:2}"; }
count_since() { console_out "$1" count "${@:2}"; }
states_since() { console_out "$1" states; }

# drives: a drive command acknowledged "ok" and on the robot's wire, each
# with speeds of its own.
drive_n=0
drives() {
  local at id
  at=$(mark)
  drive_n=$((drive_n + 1))
  id="d$drive_n"
  send "{\"type\":\"driveDirect\",\"id\":\"$id\",\"driveDirect\":{\"left\":$((100 + drive_n)),\"right\":$((100 + drive_n))}}"
  wait_for 2 seen "$at" /rover ack "id=$id" status=ok &&
    wait_for 2 robot_saw "drive_direct right=$((100 + drive_n)) left=$((100 + drive_n))"
}

# management COMMAND-JSON ID: sends it; true when acknowledged "ok".
management() {
  local at
  at=$(mark)
  send "mgmt $1"
  wait_for 10 seen "$at" /rover/management ack "id=$2" status=ok
}

# The service where the rover runs: active and running; restarted PID: so, with
# a main process other than PID.
running() { [ "$(prop ActiveState)/$(prop SubState)" = active/running ]; }
restarted() { [ "$(prop MainPID)" != "$1" ] && running; }

row() { echo "$tool: $1"; }
