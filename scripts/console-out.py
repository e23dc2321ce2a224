#!/usr/bin/env python3
"""Reads what rover-console printed (one JSON line per message a rover sent)
for the life-cycle tests (scripts/rover-server.sh, scripts/board-test).

  console-out.py FILE MARK seen PATH TYPE [KEY=VALUE...]
      exit 0 when a message of TYPE on PATH after line MARK has those
      (dotted) keys' values, else 1
  console-out.py FILE MARK count PATH TYPE
      how many messages of TYPE on PATH came after MARK
  console-out.py FILE MARK states
      the update states after MARK, in order, one word each
  console-out.py FILE MARK last-acked PREFIX
      the highest N of an id "PREFIXN" acknowledged "ok" on the management
      path after MARK (0 when none was)
"""
import json
import sys


def messages(out, mark):
    """(path, message) of each line after MARK; a line still being written is
    skipped."""
    with open(out) as f:
        lines = f.readlines()[int(mark):]
    for line in lines:
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        yield entry.get("path"), entry.get("msg") or {}


def value(msg, key):
    for part in key.split("."):
        msg = msg.get(part) if isinstance(msg, dict) else None
    return msg


def main(out, mark, verb, *args):
    found = messages(out, mark)
    if verb == "seen":
        path, kind, *wants = args
        pairs = [w.split("=", 1) for w in wants]
        return 0 if any(p == path and m.get("type") == kind and
                        all(str(value(m, k)) == v for k, v in pairs)
                        for p, m in found) else 1
    if verb == "count":
        path, kind = args
        print(sum(p == path and m.get("type") == kind for p, m in found))
    elif verb == "states":
        print(" ".join(m["status"]["state"] for _, m in found if m.get("type") == "updateStatus"))
    elif verb == "last-acked":
        (prefix,) = args
        best = 0
        for p, m in found:
            ident = str(m.get("id", ""))
            if (p == "/rover/management" and m.get("type") == "ack" and m.get("status") == "ok"
                    and ident.startswith(prefix) and ident[len(prefix):].isdigit()):
                best = max(best, int(ident[len(prefix):]))
        print(best)
    else:
        sys.exit(f"console-out.py: unknown verb {verb}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
