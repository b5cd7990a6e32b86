#!/usr/bin/python3
"""Whether the demo's run succeeded, from the fake controller's record.

    check_demo.py RECORD.json ACTION...

Exits 0 when every named action was submitted and none of the submitted
actions failed; otherwise prints why on standard error and exits 1. The
agent's exit status says that an action failed; what it submitted says which
one and why.
"""

import json
import sys


def problems(record, expected):
    subs = record.get("submissions")
    if not isinstance(subs, list):
        return ["the controller recorded no submissions"]
    out = []
    for s in subs:
        if not isinstance(s, dict):
            continue
        if s.get("state") != "completed":
            name = s.get("action_name") or "?"
            bench = s.get("benchmark_id") or "?"
            out.append(f"{bench} action {name} {s.get('state') or 'ended without a state'}: "
                       f"{s.get('error') or 'no error text'}")
    seen = {s.get("action_name") for s in subs if isinstance(s, dict)}
    for action in expected:
        if action not in seen:
            out.append(f"the agent never submitted the {action} action")
    return out


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(argv[1]) as f:
            record = json.load(f)
    except (OSError, ValueError) as e:
        sys.stderr.write(f"demo failed: cannot read the controller's record: {e}\n")
        return 1
    found = problems(record if isinstance(record, dict) else {}, argv[2:])
    for p in found:
        sys.stderr.write(f"demo failed: {p}\n")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
