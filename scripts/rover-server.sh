# The control server of the life-cycle tests, sourced by scripts/service-test
# and scripts/board-test: rover-console on a free port of this machine's
# loopback, fed through a FIFO (a line goes to the control connection,
# "mgmt <json>" to the management one); what the rover sends is one JSON line
# each in $run/console.out. The caller sets `run` (a directory of its own) and
# defines robot_saw PATTERN (true once the robot simulator's log has a line
# matching PATTERN).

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
# a message of TYPE on PATH after MARK whose (dotted) keys have those values.
mark() { wc -l <"$run/console.out"; }
seen() {
  python3 - "$run/console.out" "$@" <<'PY'
import json, sys
out, mark, path, kind, *wants = sys.argv[1:]
def value(msg, key):
    for part in key.split("."):
        msg = msg.get(part) if isinstance(msg, dict) else None
    return msg
for line in open(out).readlines()[int(mark):]:
    try:
        entry = json.loads(line)
    except ValueError:  # a line still being written
        continue
    msg = entry.get("msg") or {}
    if entry.get("path") != path or msg.get("type") != kind:
        continue
    if all(str(value(msg, w.split("=", 1)[0])) == w.split("=", 1)[1] for w in wants):
        sys.exit(0)
sys.exit(1)
PY
}
# count_since MARK PATH TYPE: how many messages of TYPE on PATH came after MARK.
count_since() {
  python3 - "$run/console.out" "$@" <<'PY'
import json, sys
out, mark, path, kind = sys.argv[1:]
count = 0
for line in open(out).readlines()[int(mark):]:
    try:
        entry = json.loads(line)
    except ValueError:  # a line still being written
        continue
    count += entry.get("path") == path and (entry.get("msg") or {}).get("type") == kind
print(count)
PY
}
# The update states the server saw after MARK, in order, one word each.
states_since() {
  python3 - "$run/console.out" "$1" <<'PY'
import json, sys
for line in open(sys.argv[1]).readlines()[int(sys.argv[2]):]:
    try:
        msg = json.loads(line).get("msg") or {}
    except ValueError:  # a line still being written
        continue
    if msg.get("type") == "updateStatus":
        print(msg["status"]["state"], end=" ")
PY
}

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
