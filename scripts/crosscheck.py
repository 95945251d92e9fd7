#!/usr/bin/env python3
"""Cross-checks of one run: the same quantity counted in two independent ways.

    python3 scripts/crosscheck.py runs/<run>

compares, and prints each pair with its difference and bound:

- the servers' traffic columns (statistics files: UDP bytes and datagrams,
  TCP bytes, sent and received, summed over the servers) with a packet
  capture of the run (experiment.py --capture: tcpdump on the loopback;
  bytes are TCP and UDP payload), up to the moment each server took the
  rates of its last statistics row (last_rates_window); within 1 % plus what
  the capture saw while that moment could have been. A row's rate is turned
  back into a count with the length of the interval the server took it over
  (interval_ms). A server's TCP is that
  of the connections the experiment saw it hold (sockets.json: port pairs,
  its own connections to the coordinator and other servers included). The
  pongs a server sends go out at once on the I/O thread, outside its counted
  send queues: they are shown apart, not compared;
- the hand-overs the servers counted ("Hand-over out" lines) with those the
  players saw (their summaries' hand-over counts); the same;
- the players the servers counted in their last statistics row before the
  run's end with the players still running then; within one player in ten
  (a player in the middle of a hand-over is counted by one server, both or
  none, at rows up to a second apart);
- each server's own view of its regions at the end (its "Adding region"
  lines after each region update) with the coordinator's split log's last
  map; no region may differ.

A pair whose data the run folder does not hold (no capture, no outputs) is
left out with the reason. Exit status 0 when every pair is within its bound,
1 otherwise, 2 when the folder cannot be read.
"""

import collections
import glob
import json
import math
import os
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the clone for the shared helpers
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture as captures  # noqa: E402
import report  # noqa: E402

TRAFFIC_BOUND_PCT = 1.0
# How far the capture's clock (put on the coordinator's synced clock from its
# output) and a server's synced clock may disagree, in ms.
CLOCK_MARGIN_MS = 20.0
# No interval holds more ticks than this (30 a second, well over a second).
MAX_TICKS_PER_INTERVAL = 600
PLAYERS_BOUND_FRACTION = 0.1
# (statistics column, protocol, direction, "bytes" or "packets")
TRAFFIC = [
    ("UDP bw sent", "udp", "sent", "bytes"),
    ("UDP pkg sent", "udp", "sent", "packets"),
    ("TCP bw sent", "tcp", "sent", "bytes"),
    ("UDP bw rcvd", "udp", "rcvd", "bytes"),
    ("UDP pkg rcvd", "udp", "rcvd", "packets"),
    ("TCP bw rcvd", "tcp", "rcvd", "bytes"),
]
HANDOVER_OUT = re.compile(r"^id:[0-9a-f]+:\[\d+\] Hand-over out \(")
SERVER_LISTED = re.compile(r"^id:[0-9a-f]+:\[\d+\] Adding/Updating server (\d+)$")
REGION_ADDED = re.compile(r"^id:[0-9a-f]+:\[\d+\] Adding region (\d+) \(min:\((\S+)\) max:\((\S+)\)\) to server (\d+)$")


def pair(what, first, a, second, b, bound, within, unit=""):
    """One cross-check: the two counts, their difference and the bound."""
    difference = None if a is None or b is None else b - a
    return {"what": what, "first": first, "a": a, "second": second, "b": b, "difference": difference,
            "bound": bound, "within": within, "unit": unit}


RATE_COLUMNS = [c for c, _, _, _ in TRAFFIC]


def interval_ms(fps):
    """How long the interval behind a row's rates was, in whole milliseconds.
    The server takes its rates at the first tick once more than 1000 ms have
    passed on its millisecond clock: fps = ticks * 1000 / interval, written
    with the float's seven digits, so the pair (ticks, interval) is found
    again as the one with the shortest interval over 1000 ms that gives this
    fps. A tick that stalled leaves fewer ticks than floor(fps) + 1; the
    search finds those intervals too."""
    if not fps or fps <= 0:
        return 1000.0
    for ticks in range(1, MAX_TICKS_PER_INTERVAL + 1):
        elapsed = round(ticks * 1000.0 / fps)
        if elapsed > 1000 and abs(ticks * 1000.0 / elapsed - fps) <= 1e-5 * fps:
            return float(elapsed)
    return (math.floor(fps) + 1) * 1000.0 / fps


def rate_rows(columns):
    """Indices of the rows that carry rates not written before: a row written
    before the next rate was taken repeats the one before (every rate column
    the same) and is left out."""
    rows, previous = [], None
    for k in range(len(columns["Timestamp"])):
        rates = tuple(columns[c][k] for c in RATE_COLUMNS) + (columns["FPS"][k],)
        if rates != previous:
            rows.append(k)
        previous = rates
    return rows


def integrated(columns, name, until_ms):
    """What a per-second column adds up to over the rows up to `until_ms`:
    each rate times the length of its interval (interval_ms), each rate once."""
    total = 0.0
    for k in rate_rows(columns):
        if columns["Timestamp"][k] > until_ms:
            break
        rate = columns[name][k]
        if rate is not None:
            total += rate * interval_ms(columns["FPS"][k]) / 1000.0
    return total


def last_rates_window(columns, margin_ms=CLOCK_MARGIN_MS):
    """(earliest, latest) synced time at which the server took the rates of its
    last row. The rows are written by a task of their own, up to a second
    after the rates they show were taken; the rates follow each other by
    their intervals (interval_ms), so every new rate bounds the last: taken
    after the row before the one that first shows it, by the time that row
    was written. `margin_ms` widens each bound for the clocks' disagreement.
    When the bounds contradict each other (the server's clock was set in
    between), the last new rate's own bounds are taken."""
    times, fps = columns["Timestamp"], columns["FPS"]
    rows = [k for k in rate_rows(columns) if fps[k] is not None and fps[k] > 0]
    if not rows:
        return None
    earliest, latest, after = -math.inf, math.inf, 0.0
    for k in reversed(rows):
        before = times[k - 1] if k > 0 else -math.inf
        earliest = max(earliest, before + after - margin_ms)
        latest = min(latest, times[k] + after + margin_ms)
        after += interval_ms(fps[k])
    if earliest > latest:
        k = rows[-1]
        earliest, latest = (times[k - 1] if k > 0 else -math.inf) - margin_ms, times[k] + margin_ms
    return earliest, latest


PONG = 0x3A


def is_pong(payload, head):
    """A datagram that is one Pong frame (2-byte length, type byte, body)."""
    return len(head) >= 3 and head[2] == PONG and payload == 2 + (head[0] | head[1] << 8)


def ports_of_run(run_dir):
    """{server id: its listening port} from commands.txt."""
    ports = {}
    with open(os.path.join(run_dir, "commands.txt"), errors="replace") as f:
        for line in f:
            m = re.match(r"^\S+ server-(\d+): .*?--port (\d+)", line)
            if m:
                ports[int(m.group(1))] = int(m.group(2))
    return ports


def traffic_pairs(run, run_dir):
    """The statistics files' traffic against the capture, summed over the servers."""
    pcap = os.path.join(run_dir, "capture.pcap")
    sockets = os.path.join(run_dir, "sockets.json")
    record = os.path.join(run_dir, "run.json")
    if not os.path.exists(pcap):
        return [], "no capture.pcap (run the experiment with --capture)"
    offset = None
    if os.path.exists(record):
        with open(record) as f:
            offset = json.load(f).get("clock_offset_ms")
    if offset is None:
        return [], "run.json holds no clock offset: the capture cannot be put on the synced clock"
    with open(sockets) as f:
        connections = {int(k.split("-")[1]): {tuple(c) for c in v if isinstance(c, list) and len(c) == 2}
                       for k, v in json.load(f).items() if k.startswith("server-")}
    listening = ports_of_run(run_dir)
    servers = [sid for sid in sorted(run.servers) if sid in listening]
    # Each server's capture is cut where it took its last rates: what it saw
    # for sure before that, and what it saw while that moment could have been.
    window = {}
    for sid in servers:
        last = max(run.servers[sid]["Timestamp"])
        window[sid] = last_rates_window(run.servers[sid]) or (last, last)
    counted = collections.Counter()
    unsure = collections.Counter()
    udp_port = {listening[sid]: sid for sid in servers}
    # A TCP segment belongs to the server whose connection has its ports.
    tcp_connection = {}
    for sid in servers:
        for local, remote in connections.get(sid, set()):
            if remote:
                tcp_connection[(local, remote)] = sid
    pongs = 0
    for t, proto, sport, dport, payload, head in captures.read_pcap(pcap):
        synced = t * 1000.0 + offset
        if proto == "udp" and is_pong(payload, head) and sport in udp_port and \
                synced <= window[udp_port[sport]][0]:
            # Answered on the I/O thread at once, outside the send queues
            # and their counters: seen, but not what the columns count.
            pongs += 1
            continue
        if proto == "udp":
            owners = ((udp_port.get(sport), "sent"), (udp_port.get(dport), "rcvd"))
        else:
            owners = ((tcp_connection.get((sport, dport)), "sent"), (tcp_connection.get((dport, sport)), "rcvd"))
        for sid, direction in owners:
            if sid is None or synced > window[sid][1]:
                continue
            into = counted if synced <= window[sid][0] else unsure
            into[(sid, proto, direction, "bytes")] += payload
            into[(sid, proto, direction, "packets")] += 1
    pairs = []
    for column, proto, direction, kind in TRAFFIC:
        stats = sum(integrated(run.servers[sid], column, math.inf) for sid in servers)
        sure = sum(counted[(sid, proto, direction, kind)] for sid in servers)
        maybe = sum(unsure[(sid, proto, direction, kind)] for sid in servers)
        # Compared with the capture up to the middle of the unsure spell; the
        # statistics may lie anywhere from none of it to all of it.
        seen = sure + maybe / 2.0
        pct = 100.0 * (seen - stats) / seen if seen else (0.0 if not stats else None)
        slack = seen * TRAFFIC_BOUND_PCT / 100.0 + maybe / 2.0
        bound = "%g %%" % TRAFFIC_BOUND_PCT + (" + %d %s seen while the last rates were taken" % (maybe / 2, kind)
                                                if maybe else "")
        pairs.append(pair("%s (%s, all servers)" % (column, kind), "statistics files", round(stats),
                          "capture", round(seen), bound, pct is not None and abs(seen - stats) <= slack, kind))
        pairs[-1]["difference_pct"] = None if pct is None else round(pct, 3)
        pairs[-1]["unsure"] = maybe
    pairs.append(pair("pongs the servers sent (not counted by their columns, left out above)", "statistics files",
                      None, "capture", pongs, "–", True, "packets"))
    return pairs, None


def server_outputs(run_dir):
    outputs = {}
    for path in sorted(glob.glob(os.path.join(run_dir, "server-*.out"))):
        m = re.search(r"server-(\d+)\.out$", path)
        if m:
            with open(path, errors="replace") as f:
                outputs[int(m.group(1))] = f.read().splitlines()
    return outputs


def handover_pair(run, outputs):
    servers = sum(1 for lines in outputs.values() for line in lines if HANDOVER_OUT.match(line))
    players = sum(int(summary.get("handovers", "0")) for _, _, summary in run.players.values() if summary)
    return pair("hand-overs", "servers' 'Hand-over out' lines", servers, "players' summaries", players, "equal",
                servers == players)


def end_of_run_ms(run, run_dir):
    """The synced time the run's play ended (the start event plus the duration)."""
    with open(os.path.join(run_dir, "run.json")) as f:
        duration = json.load(f)["scenario"]["duration"]
    starts = [t for t, action, _ in run.events if action == "start"]
    return (starts[0] + duration) * 1000.0 if starts else None


def players_pair(run, run_dir):
    end = end_of_run_ms(run, run_dir)
    if end is None:
        return None
    counted = 0
    for c in run.servers.values():
        rows = [(t, p) for t, p in zip(c["Timestamp"], c["Players"]) if t <= end and p is not None]
        if rows:
            counted += rows[-1][1]
    alive = sum(1 for _, _, summary in run.players.values()
                if summary and summary.get("exit") in report.NORMAL_EXITS)
    bound = max(1, round(PLAYERS_BOUND_FRACTION * alive))
    return pair("players", "servers' last statistics rows", int(counted), "players running at the end", alive,
                "± %d" % bound, abs(counted - alive) <= bound)


def regions_pair(run, outputs):
    """Servers whose own view of their regions differs from the split log's last map."""
    if not run.maps:
        return None
    last = run.maps[-1]["servers"]
    logged_all, seen_all = set(), set()
    for sid, lines in sorted(outputs.items()):
        if not last.get(sid):
            continue  # a server that holds nothing at the end (or left) has nothing to agree on
        view = {}
        for line in lines:
            m = SERVER_LISTED.match(line)
            if m:
                view[int(m.group(1))] = set()
                continue
            m = REGION_ADDED.match(line)
            if m:
                lo = tuple(round(float(v), 3) for v in m.group(2).split(","))
                hi = tuple(round(float(v), 3) for v in m.group(3).split(","))
                view.setdefault(int(m.group(4)), set()).add((lo, hi))
        logged_all |= {(sid, tuple(round(v, 3) for v in r["min"]), tuple(round(v, 3) for v in r["max"]))
                       for r in last[sid]}
        seen_all |= {(sid,) + box for box in view.get(sid, set())}
    differ = len(logged_all ^ seen_all)
    result = pair("regions at the end", "split log's last map", len(logged_all), "servers' own views",
                  len(seen_all), "no region differs", differ == 0, "regions")
    result["regions_differing"] = differ
    return result


def check(run_dir):
    """(the pairs, [(what is left out, why)])."""
    run = report.Run(run_dir)
    pairs, left_out = [], []
    traffic, why = traffic_pairs(run, run_dir)
    pairs += traffic
    if why:
        left_out.append(("traffic", why))
    outputs = server_outputs(run_dir)
    if outputs and run.players:
        pairs.append(handover_pair(run, outputs))
    else:
        left_out.append(("hand-overs", "no server or player outputs"))
    players = players_pair(run, run_dir) if run.players and os.path.exists(os.path.join(run_dir, "run.json")) \
        else None
    if players:
        pairs.append(players)
    else:
        left_out.append(("players", "no player outputs, run.json or start event"))
    regions = regions_pair(run, outputs) if outputs else None
    if regions:
        pairs.append(regions)
    else:
        left_out.append(("regions", "no server outputs or no map"))
    return pairs, left_out


def text_of(p):
    difference = "–" if p["difference"] is None else "%+d" % p["difference"]
    if p.get("difference_pct") is not None:
        difference += " (%+.3f %%)" % p["difference_pct"]
    return "%-40s %s %s, %s %s: difference %s, bound %s: %s" % (
        p["what"], p["first"], p["a"], p["second"], p["b"], difference, p["bound"],
        "within" if p["within"] else "OUTSIDE")


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(argv) == 2 else 2
    try:
        pairs, left_out = check(argv[1])
    except (report.ReportError, OSError, ValueError, KeyError) as e:
        print("crosscheck: %s" % e, file=sys.stderr)
        return 2
    for p in pairs:
        print("crosscheck: " + text_of(p))
    for what, why in left_out:
        print("crosscheck: %s left out: %s" % (what, why))
    outside = [p for p in pairs if not p["within"]]
    print("crosscheck: %d pairs, %d outside their bound" % (len(pairs), len(outside)))
    with open(os.path.join(argv[1], "crosscheck.json"), "w") as f:
        json.dump({"pairs": pairs, "left_out": left_out}, f, indent=1)
    return 1 if outside else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
