#!/usr/bin/env python3
"""Figures of a local run, loopback only.

Starts a coordinator, one or more game servers with statistics on and a number
of headless players (Veltra_bot) on server 0, waits until the players are in,
then measures for a fixed window:

- the server's ticks per second ("FPS" column of its statistics file) and its
  tick time: the CPU time of the server's main thread per tick (the main thread
  runs the ticks and sleeps in between, the I/O thread only moves bytes), read
  from /proc at the start and the end of the window;
- the CPU of the whole server process (main and I/O thread) in % of one core;
- bytes and packets per second in and out of the server (statistics file,
  traffic with the clients and with the other servers and the coordinator),
  and per player.

With two or more servers and --split-at, server 0 is told to report overload
(its console's `highcpu`) at that second of the window, so the coordinator
moves part of its regions to a free server and the players there are handed
over; the players wander across the whole world, so more hand-overs follow at
the borders. At the end every player prints its summary; the longest gap
between updates of its own ship, overall and near a hand-over, is collected.

Every program's output and the statistics files stay in the run folder. Only
processes started here are signalled, each by its own pid.

    python3 scripts/measure.py                       # 1 server, 50 players, 30 s
    python3 scripts/measure.py --servers 2 --split-at 8 --players 30
"""

import argparse
import os
import re
import statistics
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the clone for the shared helpers
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import handover_times  # noqa: E402
from localrun import ROOT, LocalCluster, cpu_seconds, mean, prepare_run, read_rows  # noqa: E402

SUMMARY = re.compile(r"bot summary: .* handovers:(\d+) .* own-samples:(\d+) own-update-gap:(\S+) "
                     r"handover-gap:(\S+) .*exit:(.*)$")
JUMPS = re.compile(r"bot summary: .* handover-jumps:(\S+) handover-first-sample:(\S+) ")
SAMPLES = re.compile(r"bot summary: .* relocations:(\d+) sample-jump-p50:(\S+) sample-jump-p99:(\S+) ")


def milliseconds(text):
    return int(text[:-2]) if text.endswith("ms") else None


def main():
    parser = argparse.ArgumentParser(description="Server tick time, traffic per player and update gaps of a local run.")
    parser.add_argument("--players", type=int, default=50, help="headless players (default 50)")
    parser.add_argument("--servers", type=int, default=1, help="game servers (default 1)")
    parser.add_argument("--duration", type=float, default=30, help="seconds measured (default 30)")
    parser.add_argument("--split-at", type=float, default=None,
                        help="second of the window at which server 0 reports overload (needs 2 or more servers)")
    parser.add_argument("--bot-fps", type=float, default=20,
                        help="frames per second of each player (default 20; controls go out every 50 ms anyway)")
    parser.add_argument("--box", default="-600,-300,-300,600,300,300", help="wander box of the players")
    parser.add_argument("--interest-radius", type=float, default=0,
                        help="servers send each player only what is within this distance (default 0: everything)")
    parser.add_argument("--build-dir", default=os.environ.get("VELTRA_BUILD_DIR", os.path.join(ROOT, "build")))
    parser.add_argument("--run-dir", default=None, help="folder for this run (default runs/measure-<time>)")
    args = parser.parse_args()
    if args.players < 1 or args.servers < 1 or args.duration <= 0:
        parser.error("need at least 1 player, 1 server and a positive duration")
    if args.split_at is not None and args.servers < 2:
        parser.error("--split-at needs a free server: --servers 2 or more")

    bin_dir, run_dir, stopping = prepare_run("measure", args, ("Coordinator", "Veltra_server", "Veltra_bot"))

    summaries = {}
    jumps, first_samples = [], []
    relocations, sample_p50, sample_p99 = [], [], []
    lock = threading.Lock()

    def bot_line(program, line):
        m = SUMMARY.search(line)
        if m:
            with lock:
                summaries[program.name] = m.groups()
        m = JUMPS.search(line)
        if m:
            with lock:
                jumps.extend(float(v.rstrip("u")) for v in m.group(1).split(",") if v != "none")
                first_samples.extend(milliseconds(v) for v in m.group(2).split(",") if v != "none")
        m = SAMPLES.search(line)
        if m:
            with lock:
                relocations.append(int(m.group(1)))
                if m.group(2) != "none":
                    sample_p50.append(float(m.group(2).rstrip("u")))
                    sample_p99.append(float(m.group(3).rstrip("u")))

    timelimit_min = int((args.duration + 60) // 60) + 2
    cluster = LocalCluster(bin_dir, run_dir, args.servers, timelimit_min, stopping)
    stats0 = cluster.stats(0)
    try:
        cluster.start(coordinator_args=["--stats", os.path.join(run_dir, "coordinator.csv")],
                      server_args=["--log", "true", "--interest-radius", "%g" % args.interest_radius], stats=True)
        cluster.start_wanderers(args.players, args.bot_fps, args.box, fire_every=3, first_seed=1000,
                                on_line=bot_line)
        # Wait until server 0 counts every player (or 20 s), then measure.
        cluster.wait_for_players(args.players, 20, servers=[0])
        servers = cluster.servers
        pid = servers[0].proc.pid
        rows_before = len(read_rows(stats0))
        start = time.time()
        cpu_start = cpu_seconds("/proc/%d/stat" % pid)
        main_start = cpu_seconds("/proc/%d/task/%d/stat" % (pid, pid))
        maps_at_start = cluster.regions()[1]
        told = False
        while not stopping.is_set() and time.time() - start < args.duration:
            elapsed = time.time() - start
            if args.split_at is not None and not told and elapsed >= args.split_at:
                told = servers[0].send("highcpu")
                print("measure: server 0 reports overload", flush=True)
            if told and cluster.regions()[1] > maps_at_start:
                servers[0].send("averagecpu")
                maps_at_start = float("inf")
            stopping.wait(1.0)
        window = time.time() - start
        cpu_end = cpu_seconds("/proc/%d/stat" % pid)
        main_end = cpu_seconds("/proc/%d/task/%d/stat" % (pid, pid))
        # The last row may still be about to be written: give it a moment.
        time.sleep(1.2)
        rows = read_rows(stats0)[rows_before:]
    finally:
        cluster.stop()

    if stopping.is_set():
        print("measure: interrupted", flush=True)
        return 1
    if None in (cpu_start, cpu_end, main_start, main_end) or not rows:
        print("measure: server 0 ended or wrote no statistics during the window (see %s)" % run_dir)
        return 1

    players = mean(rows, "Players")
    fps = mean(rows, "FPS")
    ticks = fps * window
    sent = mean(rows, "TCP bw sent") + mean(rows, "UDP bw sent")
    rcvd = mean(rows, "TCP bw rcvd") + mean(rows, "UDP bw rcvd")
    pkg_sent = mean(rows, "TCP pkg sent") + mean(rows, "UDP pkg sent")
    pkg_rcvd = mean(rows, "TCP pkg rcvd") + mean(rows, "UDP pkg rcvd")
    per = max(players, 1.0)
    print("measure: server 0 over %.1f s (%d statistics rows): %.1f players, %.1f projectiles, %.1f replicas" % (
        window, len(rows), players, mean(rows, "Projectiles"), mean(rows, "Num Replicas")))
    print("measure: ticks %.1f/s; tick time (main-thread CPU per tick) %.2f ms" % (
        fps, 1000.0 * (main_end - main_start) / ticks if ticks > 0 else float("nan")))
    print("measure: server CPU %.1f%% of one core (main thread %.1f%%, I/O thread and rest %.1f%%)" % (
        100.0 * (cpu_end - cpu_start) / window, 100.0 * (main_end - main_start) / window,
        100.0 * ((cpu_end - cpu_start) - (main_end - main_start)) / window))
    print("measure: out %.0f B/s (%.0f pkg/s), in %.0f B/s (%.0f pkg/s); per player out %.0f B/s, in %.0f B/s" % (
        sent, pkg_sent, rcvd, pkg_rcvd, sent / per, rcvd / per))
    print("measure: to clients out %.0f B/s per player, from clients in %.0f B/s per player; "
          "dropped UDP %.1f/s" % (
              (mean(rows, "TCP bw sent CS") + mean(rows, "UDP bw sent CS")) / per,
              (mean(rows, "TCP bw rcvd CS") + mean(rows, "UDP bw rcvd CS")) / per,
              mean(rows, "Dropped UDP Pgk")))

    gaps = []
    handover_gaps = []
    handed = 0
    exits = {}
    for name, (handovers, samples, own_gap, handover_gap, reason) in sorted(summaries.items()):
        exits[reason.strip()] = exits.get(reason.strip(), 0) + 1
        if milliseconds(own_gap) is not None:
            gaps.append(milliseconds(own_gap))
        if int(handovers) > 0:
            handed += 1
            if milliseconds(handover_gap) is not None:
                handover_gaps.append(milliseconds(handover_gap))
    print("measure: %d player summaries (exits: %s)" % (
        len(summaries), ", ".join("%s x%d" % kv for kv in sorted(exits.items())) or "none"))
    if gaps:
        print("measure: longest own-update gap per player: median %d ms, max %d ms" % (
            statistics.median(gaps), max(gaps)))
    if handover_gaps:
        print("measure: %d players handed over; longest gap at a hand-over: median %d ms, max %d ms" % (
            handed, statistics.median(handover_gaps), max(handover_gaps)))
    elif args.split_at is not None:
        print("measure: no player was handed over")
    joined, unmatched = handover_times.dead_times(handover_times.server_outputs(run_dir))
    dead = handover_times.summary([j["dead_ms"] for j in joined])
    if dead["count"]:
        print("measure: control dead time over %d hand-overs (%d unmatched): median %d ms, p99 %d ms, max %d ms" % (
            dead["count"], unmatched, dead["p50"], dead["p99"], dead["max"]))
    if jumps:
        j = handover_times.summary(jumps)
        d = handover_times.summary(first_samples)
        print("measure: jump at the new master's first sample over %d hand-overs: median %.2f, p99 %.2f, "
              "max %.2f units; it came %d ms (median), %d ms (p99) after the new master was named" % (
                  j["count"], j["p50"], j["p99"], j["max"], d["p50"], d["p99"]))
    if sum(relocations):
        print("measure: %d samples (a new master's first or an ordinary one) were respawns elsewhere, not "
              "counted as jumps" % sum(relocations))
    if sample_p50:
        print("measure: an ordinary sample moves the ship by: median %.2f units, p99 %.2f units "
              "(medians over players)" % (statistics.median(sample_p50), statistics.median(sample_p99)))
    print("measure: statistics and outputs are in %s" % run_dir, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
