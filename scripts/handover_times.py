#!/usr/bin/env python3
"""Control dead time of every player hand-over in a run.

The old master prints, when it lets a player go,

    Hand-over out (id:<player> qport:<q>) last-control:<synced ms>

(the synced time of the last control of that player it applied), and the new
master, when it applies the first control after taking the player over,

    Hand-over in (id:<player> qport:<q>) first-control:<synced ms>

Both servers' synced clocks follow the coordinator's, so the difference is the
time the player's controls went unapplied. Each "out" is joined with the first
"in" of the same player on another server that follows it (by the time the
line was printed) before that player's next "out". An "out" without a
joinable "in" (the run ended, the player left, or the old master never applied
a control) is counted as unmatched; an "in" without an "out" is a player
placed by the coordinator (a login or a respawn), no hand-over.

    python3 scripts/handover_times.py runs/<run>       # every *.out of servers
    python3 scripts/handover_times.py a.out b.out

As a module: `dead_times(paths)` gives the joined hand-overs, `summary(values)`
their count, median, 99th percentile and maximum.
"""

import glob
import math
import os
import re
import sys

LINE = re.compile(r"^id:[0-9a-f]+:\[(\d+)\] Hand-over (out|in) \(id:([0-9a-f]+) qport:[0-9a-f]+\) "
                  r"(?:last|first)-control:(\d+|none)")
WRAP = 1 << 32
OUT_FIRST_MS = 100
# The client's snap distance: a sample further than this from where the ship
# was shown places the ship anew (a respawn), it does not move it. Such a
# "jump" belongs in no jump figure.
RELOCATION_UNITS = 10.0


def since(later, earlier):
    """Milliseconds from `earlier` to `later` on the wrapping 32-bit synced clock."""
    d = (later - earlier) % WRAP
    return d - WRAP if d >= WRAP // 2 else d


def read_events(paths):
    """(printed at, kind, player id, control time or None, source) for every hand-over line."""
    events = []
    for path in paths:
        with open(path, errors="replace") as f:
            for line in f:
                m = LINE.match(line)
                if m:
                    control = None if m.group(4) == "none" else int(m.group(4))
                    events.append((int(m.group(1)), m.group(2), m.group(3), control, path))
    return events


def join(events):
    """Joined hand-overs: dicts with player, from, to and dead_ms; plus the number of
    hand-overs out that could not be joined."""
    by_player = {}
    for event in events:
        by_player.setdefault(event[2], []).append(event)
    joined, unmatched = [], 0
    for player, items in by_player.items():
        # Printed times are synced too; sort by them, unwrapped against the
        # first. The new master may take the player over with a control the
        # client sent it beforehand, a millisecond after the old master let
        # go; the two servers' clocks differ by more than that, so an "out"
        # goes before an "in" printed up to OUT_FIRST_MS earlier. No player
        # is handed on again that soon after a take-over.
        base = items[0][0]
        items.sort(key=lambda e: since(e[0], base) - (OUT_FIRST_MS if e[1] == "out" else 0))
        pending = None
        for printed, kind, _, control, source in items:
            if kind == "out":
                if pending is not None:
                    unmatched += 1
                pending = (printed, control, source)
            elif pending is not None and source != pending[2]:
                if pending[1] is not None and control is not None:
                    joined.append({"player": player, "from": pending[2], "to": source,
                                   "dead_ms": since(control, pending[1])})
                else:
                    unmatched += 1
                pending = None
        if pending is not None:
            unmatched += 1
    return joined, unmatched


def percentile(values, fraction):
    """The value below which `fraction` of `values` lie (nearest rank)."""
    ordered = sorted(values)
    if not ordered:
        return None
    rank = max(1, math.ceil(fraction * len(ordered)))
    return ordered[min(rank, len(ordered)) - 1]


def summary(values):
    """Count, median, p99 and maximum of `values` (None for the figures when empty)."""
    return {"count": len(values), "p50": percentile(values, 0.5), "p99": percentile(values, 0.99),
            "max": max(values) if values else None}


def server_outputs(run_dir):
    return sorted(glob.glob(os.path.join(run_dir, "server*.out")))


def dead_times(paths):
    """Joined hand-overs of the given server outputs, and the number unmatched."""
    return join(read_events(paths))


def main(argv):
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__)
        return 1
    paths = []
    for arg in argv:
        paths.extend(server_outputs(arg) if os.path.isdir(arg) else [arg])
    joined, unmatched = dead_times(paths)
    figures = summary([j["dead_ms"] for j in joined])
    print("hand-overs joined: %d, unmatched: %d" % (figures["count"], unmatched))
    if figures["count"]:
        print("control dead time: median %d ms, p99 %d ms, max %d ms" % (figures["p50"], figures["p99"],
                                                                        figures["max"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
