"""Small run folders written by hand, for the report's tests."""

import json
import os

STAT_NAMES = [
    "Timestamp", "TCP pkg sent CS", "TCP pkg rcvd CS", "UDP pkg sent CS", "UDP pkg rcvd CS",
    "TCP bw sent CS", "TCP bw rcvd CS", "UDP bw sent CS", "UDP bw rcvd CS",
    "TCP pkg sent SS", "TCP pkg rcvd SS", "UDP pkg sent SS", "UDP pkg rcvd SS",
    "TCP bw sent SS", "TCP bw rcvd SS", "UDP bw sent SS", "UDP bw rcvd SS",
    "TCP pkg sent", "TCP pkg rcvd", "UDP pkg sent", "UDP pkg rcvd",
    "TCP bw sent", "TCP bw rcvd", "UDP bw sent", "UDP bw rcvd",
    "Players", "Watchers", "Projectiles", "CPU", "MEMORY", "FPS", "Latency",
    "Position X", "Position Y", "Position Z", "Srv change", "Srv connect", "Respawn rate",
    "Num Replicas", "Dropped UDP Pgk", "Projectile ctrl", "Players ctrl",
]


def stats_text(rows):
    """A server's statistics file; each row is {column: value}, the rest 0."""
    lines = ["".join("%-15s," % n for n in STAT_NAMES)]
    for row in rows:
        lines.append(",".join("%15s" % row.get(n, 0) for n in STAT_NAMES))
    return "\n".join(lines) + "\n"


def map_block(time_ms, servers):
    """One split-log block; servers is {id: [(region id, min, max, population)]}."""
    text = "########\n%d\n" % time_ms
    for sid, regions in servers.items():
        text += "\t%d\n" % sid
        for rid, lo, hi, pop in regions:
            text += "\t\t%d (%f,%f,%f) (%f,%f,%f) %d \n" % ((rid,) + tuple(lo) + tuple(hi) + (pop,))
    return text


WHOLE = ((-1000, -1000, -1000), (1000, 1000, 1000))
WEST = ((-1000, -1000, -1000), (0, 1000, 1000))
EAST = ((0, -1000, -1000), (1000, 1000, 1000))


def write(folder, name, text):
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)


def make_run(folder, handovers=(1, 0), gap="640ms"):
    """Two servers: server 0 owns the world, then splits with server 1, then
    server 1 is killed and its half goes back to server 0. Two players."""
    os.makedirs(folder, exist_ok=True)
    write(folder, "server-0.csv", stats_text([
        {"Timestamp": 1000, "Players": 2, "CPU": 0, "FPS": 30},
        {"Timestamp": 2000, "Players": 2, "CPU": 99, "FPS": 30},
        {"Timestamp": 3000, "Players": 1, "CPU": 50, "FPS": 29.5, "Players ctrl": 0},
        {"Timestamp": 4000, "Players": 2, "CPU": 50, "FPS": 30, "Players ctrl": 1},
    ]))
    write(folder, "server-1.csv", stats_text([
        {"Timestamp": 1100, "Players": 0},
        {"Timestamp": 2100, "Players": 0},
        {"Timestamp": 3100, "Players": 1, "Players ctrl": 1, "Num Replicas": 3},
    ]))
    write(folder, "splitlog.txt",
          map_block(500, {1: [], 0: [(1,) + WHOLE + (0,)]}) +
          map_block(2500, {1: [(2,) + EAST + (1,)], 0: [(3,) + WEST + (1,)]}) +
          map_block(3600, {0: [(3,) + WEST + (1,), (2,) + EAST + (0,)]}))
    write(folder, "commands.txt", "".join(
        "22:00:00.000 %s: /b/%s --port %d\n" % (name, program, port) for name, program, port in (
            ("coordinator", "Coordinator", 19999), ("server-0", "Veltra_server", 20000),
            ("server-1", "Veltra_server", 20001), ("bot-00", "Veltra_bot", 20000), ("bot-01", "Veltra_bot", 20000))))
    write(folder, "events.csv", "run_s,synced_ms,action,detail\n0.00,700,start,scenario fixture\n"
                                "1.80,2400,overload,server 0 (hotspot owner)\n3.00,3550,kill,server 1\n")
    for k, (count, x) in enumerate(zip(handovers, (300, -300))):
        lines = ["# Veltra_bot --name bot-%02d" % k, "id:0:[0] bot: welcome id:%x qport:1" % (k + 2)]
        for t in (900, 1900, 2900, 3900):
            lines.append("id:%x:[%d] bot: at (%f,%f,%f)" % (k + 2, t + k * 10, x, 10.0, -50.0))
        if count:
            lines.append("id:%x:[2700] bot: master is now 127.0.0.1:20001 (hand-over 1)" % (k + 2))
        lines.append("id:%x:[4100] bot summary: id:%x master:127.0.0.1:20000 handovers:%d objects:3 team:red "
                     "frames:100 updates:40 played:4.0s cpu:0.10s (2.5%%) own-samples:12 own-update-gap:900ms "
                     "handover-gap:%s pos:(%f,10,-50) exit:stopped by signal"
                     % (k + 2, k + 2, count, gap if count else "none", x))
        write(folder, "bot-%02d.out" % k, "\n".join(lines) + "\n")
    return folder


def add_respawn(folder):
    """bot-01 dies at 2.5 s and is placed anew at the red spawn: its next
    position is far off, and its summary (as a player prints it that still
    counted a respawn among its ordinary samples) carries the respawn both as
    a new master's first sample and as an ordinary sample's jump."""
    path = os.path.join(folder, "bot-01.out")
    with open(path) as f:
        text = f.read()
    text = text.replace("[2910] bot: at (-300.000000,10.000000,-50.000000)",
                        "[2910] bot: at (480.000000,0.000000,0.000000)")
    text = text.replace(" pos:", " handover-jumps:0.40u,340.00u relocations:1 sample-jump-p50:0.30u "
                                 "sample-jump-p99:588.90u pos:")
    write(folder, "bot-01.out", text)
    path = os.path.join(folder, "bot-00.out")
    with open(path) as f:
        text = f.read()
    write(folder, "bot-00.out", text.replace(" pos:", " relocations:0 sample-jump-p50:0.20u sample-jump-p99:0.90u "
                                                      "pos:"))
    return folder


PROVENANCE = {"commit": "0123abcd4567", "dirty": True, "build_type": "RelWithDebInfo", "cores": 2,
              "load_avg": 3.25, "load_avg_max": 4.5, "load_samples": 3, "date": "2026-12-13 15:00 UTC"}


def add_record(folder, made=PROVENANCE, seed=None):
    """The run.json an experiment writes: the scenario and how the run was made."""
    scenario = {"name": "fixture", "duration": 4, "hotspot": {"at": [0, 10, -50]}}
    if seed is not None:
        scenario["seed"] = seed
    write(folder, "run.json", json.dumps({"command": ["experiment.py"], "scenario": scenario, "provenance": made}))
    return folder


def box_text(box):
    lo, hi = box
    return "(min:(%f,%f,%f) max:(%f,%f,%f))" % (tuple(lo) + tuple(hi))


def add_server_outputs(folder, handovers_out=1, last_update=((3, WEST), (2, EAST))):
    """What the two servers printed of the maps and hand-overs: server 0 is
    told of every map of make_run (of the last one, the regions in
    `last_update`) and lets `handovers_out` players go; server 1 takes one."""
    lines = ["# Veltra_server --server-id 0"]
    for t, maps in ((500, {1: [], 0: [(1, WHOLE)]}), (2500, {1: [(2, EAST)], 0: [(3, WEST)]}),
                    (3600, {0: list(last_update)})):
        lines.append("id:0:[%d] Got region update" % t)
        for sid, regions in maps.items():
            lines.append("id:0:[%d] Adding/Updating server %d" % (t, sid))
            for rid, box in regions:
                lines.append("id:0:[%d] Adding region %d %s to server %d" % (t, rid, box_text(box), sid))
    lines += ["id:0:[2690] Hand-over out (id:2 qport:2) last-control:2680"] * handovers_out
    write(folder, "server-0.out", "\n".join(lines) + "\n")
    write(folder, "server-1.out", "# Veltra_server --server-id 1\n"
                                  "id:1:[2700] Hand-over in (id:2 qport:2) first-control:2700\n")
    return folder
