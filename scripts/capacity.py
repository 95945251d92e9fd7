#!/usr/bin/env python3
"""How many players one game server holds, loopback only.

For each player count of --steps (50, 100, 200, 400, 800, ... by default) it
starts a coordinator, one game server with its statistics file on and one
Veltra_swarm process driving that many players, waits until the server counts
them all, and measures a window (--window seconds):

- ticks per second (the statistics file's "FPS") and the tick time: the CPU
  time of the server's main thread per tick, read from /proc once a second
  (p50 and p99 over the window's seconds: means of one second each, not of
  single ticks; the CPU time comes from /proc's schedstat, in nanoseconds);
- the server's CPU in % of one core, split into the main thread (ticks) and
  the rest (the I/O thread; the console thread sleeps);
- bytes per player per second into and out of the server (traffic with the
  clients, statistics file);
- UDP broadcast datagrams dropped, in % of those the server meant to send
  ("Dropped UDP Pgk" against "UDP pkg sent CS" plus the dropped);
- the delay from a control leaving a player to the first update of its ship
  that shows it (p50, p99; the swarm measures it, at frame granularity);
- the swarm's own CPU per player.

It stops after the first step at which the server no longer holds the tick
rate (fewer than --min-ticks ticks a second; the scheduler's 33 ms period
gives 29.4 at best, and a machine busy with other work takes some of that) or
drops more than 1 % of its UDP broadcasts. The table
goes to docs/capacity.md and the plot to docs/capacity.png (--out).

With --servers 2 it runs one step (the first of --steps) on two servers
instead: server 0 is split along x at the start, half the players wander
across the border and half sit at their team's spawn, and it reports the
hand-overs per second besides the figures of both servers.

Every program's output and statistics stay in runs/capacity-<time>/. Only
processes started here are signalled, each by its own pid.

    python3 scripts/capacity.py                          # 50, 100, 200, ...
    python3 scripts/capacity.py --steps 50,100 --window 10
    python3 scripts/capacity.py --servers 2 --steps 200
"""

import argparse
import datetime
import json
import os
import re
import signal
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the clone for the shared helpers
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import provenance  # noqa: E402
from localrun import ROOT, LocalCluster, cpu_seconds, mean, prepare_run, read_rows  # noqa: E402

SWARM_LINE = re.compile(r"swarm: t:\S+ span:(\S+)s players:(\d+) alive:(\d+) ships:(\d+) handovers:(\d+) "
                        r".* per-player:(\S+)% .* delay-p50:(\d+)ms delay-p99:(\d+)ms delays:(\d+)")


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    rank = max(1, int(-(-fraction * len(ordered) // 1)))
    return ordered[min(rank, len(ordered)) - 1]


def thread_cpu(pid):
    """{tid: CPU seconds} of every thread of a process."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        value = cpu_seconds("/proc/%d/task/%s/stat" % (pid, tid))
        if value is not None:
            out[int(tid)] = value
    return out


def run_seconds(pid, tid):
    """Seconds a thread has run on a CPU (/proc schedstat, nanoseconds), or None when it is gone."""
    try:
        with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        return None


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class SwarmWatch:
    """The swarm's lines, as they come."""

    def __init__(self):
        self.lock = threading.Lock()
        self.lines = []

    def on_line(self, _program, line):
        m = SWARM_LINE.search(line)
        if m:
            with self.lock:
                self.lines.append(m.groups())

    def count(self):
        with self.lock:
            return len(self.lines)

    def at(self, index):
        with self.lock:
            return self.lines[index] if index < len(self.lines) else None


def run_step(args, bin_dir, run_dir, players, stopping):
    """One measured step; a dict of figures, or None when it could not be measured."""
    step_dir = os.path.join(run_dir, "%s-%d" % ("two" if args.servers == 2 else "one", players))
    os.makedirs(step_dir, exist_ok=True)
    timelimit = int((args.window + 180) // 60) + 2
    cluster = LocalCluster(bin_dir, step_dir, args.servers, timelimit, stopping)
    stats = [cluster.stats(i) for i in range(args.servers)]
    watch = SwarmWatch()
    try:
        cluster.start(coordinator_args=["--split-technique", "0", "--split-dimension", "0", "--log", "false"],
                      server_args=["--log", "true", "--interest-radius", "%g" % args.interest_radius], stats=True)
        servers = cluster.servers
        if args.servers == 2:
            # Split server 0 along x before anyone logs in.
            time.sleep(1.0)
            servers[0].send("highcpu")
            cluster.wait_for_regions(1)
            servers[0].send("averagecpu")
            patterns, box = "wander,idle", "-400,-150,-150,400,150,150"
        else:
            patterns, box = "wander,orbit", "-600,-300,-300,600,300,300"
        box = args.box or box
        patterns = args.patterns or patterns

        ramp = max(50.0, players / 10.0)
        niced = ["nice", "-n", str(args.swarm_nice)] if args.swarm_nice else []
        swarm = cluster.launch("bot-swarm", niced + [
            os.path.join(bin_dir, "Veltra_swarm"), "--port", str(cluster.server_ports[0]),
            "--players", str(players), "--ramp", "%g" % ramp, "--pattern", patterns, "--box", box,
            "--target", "0,0,0", "--radius", "300", "--fire-every", str(args.fire_every), "--report", "0",
            "--fps", "%g" % args.fps], watch.on_line)

        # Every player counted by the servers, or give up.
        cluster.wait_for_players(players, players / ramp + 60, give_up=lambda: not swarm.running())
        if stopping.wait(args.warmup):
            return None

        pids = [s.proc.pid for s in servers]
        rows_before = [len(read_rows(path)) for path in stats]
        marks = watch.count()
        swarm.proc.send_signal(signal.SIGUSR1)
        start = time.time()
        cpu_start = [thread_cpu(pid) for pid in pids]
        main_seconds = []  # main-thread CPU of server 0, once a second
        last_main = run_seconds(pids[0], pids[0])
        while not stopping.is_set() and time.time() - start < args.window:
            stopping.wait(1.0)
            now_main = run_seconds(pids[0], pids[0])
            if now_main is not None and last_main is not None:
                main_seconds.append(now_main - last_main)
            last_main = now_main
        swarm.proc.send_signal(signal.SIGUSR1)
        window = time.time() - start
        cpu_end = [thread_cpu(pid) for pid in pids]
        deadline = time.time() + 10
        while watch.count() < marks + 2 and time.time() < deadline:
            time.sleep(0.1)
        time.sleep(1.2)  # the statistics row of the last second
        rows = [read_rows(path)[before:] for path, before in zip(stats, rows_before)]
        load = load_average()
    finally:
        cluster.stop()

    first, line = watch.at(marks), watch.at(marks + 1)
    if stopping.is_set() or not rows[0] or first is None or line is None:
        return None
    _span, _started, alive, _ships, handovers, per_player, delay50, delay99, delays = line
    handed_over = int(handovers) - int(first[4])

    def cpu_of(index, main):
        pid = pids[index]
        total = 0.0
        for tid, end in cpu_end[index].items():
            if (tid == pid) != main:
                continue
            total += end - cpu_start[index].get(tid, 0.0)
        return 100.0 * total / window

    r = rows[0]
    fps = mean(r, "FPS")
    tick_ms = [1000.0 * cpu / fps for cpu in main_seconds] if fps > 0 else []
    counted = mean(r, "Players")
    per = max(counted, 1.0)
    sent_udp = mean(r, "UDP pkg sent CS")
    dropped = mean(r, "Dropped UDP Pgk")
    figures = {
        "players": players,
        "counted": counted,
        "alive": int(alive),
        "ticks": fps,
        "tick_p50": percentile(tick_ms, 0.5),
        "tick_p99": percentile(tick_ms, 0.99),
        "cpu_main": cpu_of(0, True),
        "cpu_io": cpu_of(0, False),
        "in_per_player": (mean(r, "TCP bw rcvd CS") + mean(r, "UDP bw rcvd CS")) / per,
        "out_per_player": (mean(r, "TCP bw sent CS") + mean(r, "UDP bw sent CS")) / per,
        "dropped_pct": 100.0 * dropped / (sent_udp + dropped) if sent_udp + dropped > 0 else 0.0,
        "delay_p50": int(delay50),
        "delay_p99": int(delay99),
        "delay_samples": int(delays),
        "swarm_per_player": float(per_player),
        "projectiles": mean(r, "Projectiles"),
        "load": load,
        "window": window,
    }
    if args.servers == 2:
        figures["handovers_per_s"] = handed_over / window
        figures["counted_1"] = mean(rows[1], "Players") if rows[1] else 0.0
        figures["ticks_1"] = mean(rows[1], "FPS") if rows[1] else 0.0
        figures["cpu_main_1"] = cpu_of(1, True)
        figures["cpu_io_1"] = cpu_of(1, False)
        figures["dropped_1"] = mean(rows[1], "Dropped UDP Pgk") if rows[1] else 0.0
    return figures


COLUMNS = [
    ("players", "players", "%d"),
    ("ticks", "ticks/s", "%.1f"),
    ("tick_p50", "tick p50 ms", "%.2f"),
    ("tick_p99", "tick p99 ms", "%.2f"),
    ("cpu_main", "CPU main %", "%.1f"),
    ("cpu_io", "CPU I/O %", "%.1f"),
    ("out_per_player", "out B/s/player", "%.0f"),
    ("in_per_player", "in B/s/player", "%.0f"),
    ("dropped_pct", "UDP dropped %", "%.2f"),
    ("delay_p50", "control→update p50 ms", "%d"),
    ("delay_p99", "control→update p99 ms", "%d"),
    ("swarm_per_player", "swarm CPU/player %", "%.3f"),
    ("load", "load avg", "%.1f"),
]


def table(results, made=None):
    """The table; headed by how it was made when `made` is given."""
    head = "| " + " | ".join(title for _, title, _ in COLUMNS) + " |"
    rule = "|" + "|".join("---" for _ in COLUMNS) + "|"
    rows = ["| " + " | ".join(fmt % r[key] for key, _, fmt in COLUMNS) + " |" for r in results]
    lines = [head, rule] + rows
    if made is not None:
        lines = ["Measured with %s." % provenance.text(made), ""] + lines
    return "\n".join(lines)


def plot(results, path, cores, min_ticks, made=None):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    players = [r["players"] for r in results]
    fig, axes = plt.subplots(2, 2, figsize=(11, 7.5))
    ax = axes[0][0]
    ax.plot(players, [r["ticks"] for r in results], "o-", label="ticks/s")
    ax.axhline(min_ticks, color="red", linestyle="--", linewidth=1, label="holds above %g" % min_ticks)
    ax.set_ylabel("ticks per second")
    ax.set_ylim(0, 32)
    ax.legend(loc="lower left")
    ax.set_title("tick rate")
    ax = axes[0][1]
    ax.plot(players, [r["cpu_main"] for r in results], "o-", label="main thread")
    ax.plot(players, [r["cpu_io"] for r in results], "s-", label="I/O thread")
    ax.set_ylabel("% of one core")
    ax.set_ylim(bottom=0)
    ax.legend(loc="upper left")
    ax.set_title("server CPU")
    ax = axes[1][0]
    ax.plot(players, [r["tick_p50"] for r in results], "o-", label="tick time p50")
    ax.plot(players, [r["tick_p99"] for r in results], "s-", label="tick time p99")
    ax.axhline(1000.0 / 30, color="red", linestyle="--", linewidth=1, label="33 ms: one tick's period")
    ax.set_ylabel("ms (main-thread CPU per tick)")
    ax.set_yscale("log")
    ax.legend(loc="upper left")
    ax.set_title("tick time")
    ax = axes[1][1]
    ax.plot(players, [r["dropped_pct"] for r in results], "o-", color="tab:red", label="UDP dropped %")
    ax.set_ylabel("% of UDP broadcasts dropped")
    ax.set_ylim(bottom=0, top=max(2.0, max(r["dropped_pct"] for r in results) * 1.1))
    ax2 = ax.twinx()
    ax2.plot(players, [r["delay_p50"] for r in results], "s-", color="tab:green", label="control→update p50")
    ax2.plot(players, [r["delay_p99"] for r in results], "^-", color="tab:olive", label="control→update p99")
    ax2.set_ylabel("ms")
    ax2.set_ylim(bottom=0)
    lines = ax.get_legend_handles_labels()
    lines2 = ax2.get_legend_handles_labels()
    ax.legend(lines[0] + lines2[0], lines[1] + lines2[1], loc="upper left")
    ax.set_title("drops and control delay")
    for row in axes:
        for a in row:
            a.set_xscale("log", base=2)
            a.set_xticks(players)
            a.set_xticklabels([str(p) for p in players])
            a.set_xlabel("players on one server")
            a.grid(True, alpha=0.3)
    fig.suptitle("One Veltra game server under a swarm of players (loopback, %d cores, shared)" % cores)
    fig.tight_layout(rect=(0, 0.02, 1, 1))
    provenance.footer(fig, made)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description="How many players one game server holds.")
    parser.add_argument("--steps", default="50,100,200,400,800,1600,3200",
                        help="player counts, in order (default 50,100,200,...,3200)")
    parser.add_argument("--window", type=float, default=20, help="seconds measured per step (default 20)")
    parser.add_argument("--warmup", type=float, default=3, help="seconds after the last login (default 3)")
    parser.add_argument("--servers", type=int, default=1, choices=(1, 2),
                        help="1: the capacity steps; 2: one step on two servers with players crossing")
    parser.add_argument("--fps", type=float, default=20, help="frames per second of each player (default 20)")
    parser.add_argument("--fire-every", type=int, default=10, help="every n-th player fires (default 10)")
    parser.add_argument("--interest-radius", type=float, default=0,
                        help="servers send each player only what is within this distance (default 0: everything)")
    parser.add_argument("--patterns", default=None,
                        help="the players' flight patterns, shared out in turn (default wander,orbit; "
                             "wander,idle on two servers)")
    parser.add_argument("--box", default=None,
                        help="wander box x,y,z,x,y,z of the players (default: a box around the centre; "
                             "-950,-950,-950,950,950,950 is the whole world)")
    parser.add_argument("--min-ticks", type=float, default=27.0,
                        help="ticks per second the server must hold (default 27; 29.4 at best)")
    parser.add_argument("--max-dropped", type=float, default=1.0, help="%% of UDP broadcasts it may drop (default 1)")
    parser.add_argument("--swarm-nice", type=int, default=0,
                        help="run the swarm at this nice value, so that on a machine with few cores the "
                             "server's threads get a core first and the swarm falls behind instead (default 0)")
    parser.add_argument("--out", default=os.path.join(ROOT, "docs"), help="folder for the table and the plot")
    parser.add_argument("--build-dir", default=os.environ.get("VELTRA_BUILD_DIR", os.path.join(ROOT, "build")))
    parser.add_argument("--run-dir", default=None, help="folder for this run (default runs/capacity-<time>)")
    args = parser.parse_args()
    try:
        steps = [int(s) for s in args.steps.split(",") if s]
    except ValueError:
        parser.error("--steps must be numbers separated by commas")
    if not steps or min(steps) < 1 or args.window <= 0:
        parser.error("need player counts of at least 1 and a positive window")

    bin_dir, run_dir, stopping = prepare_run("capacity", args, ("Coordinator", "Veltra_server", "Veltra_swarm"))
    cores = os.cpu_count() or 1
    started = provenance.start(os.path.abspath(args.build_dir))

    def finish(results):
        """The provenance of the whole measurement, also kept in the run folder."""
        made = provenance.finish(started)
        with open(os.path.join(run_dir, "summary.json"), "w") as f:
            json.dump({"provenance": made, "results": results}, f, indent=1)
        return made

    if args.servers == 2:
        r = run_step(args, bin_dir, run_dir, steps[0], stopping)
        if r is None:
            print("capacity: the step could not be measured (see %s)" % run_dir)
            return 1
        print("capacity: two servers, %d players (%d alive), half crossing x = 0: %.2f hand-overs/s; "
              "server 0: %.1f players, %.1f ticks/s, CPU main %.1f%% I/O %.1f%%, %.2f%% UDP dropped; "
              "server 1: %.1f players, %.1f ticks/s, CPU main %.1f%% I/O %.1f%%, %.1f UDP dropped/s; "
              "control→update p50 %d ms p99 %d ms; load average %.1f on %d cores" % (
                  r["players"], r["alive"], r["handovers_per_s"], r["counted"], r["ticks"], r["cpu_main"],
                  r["cpu_io"], r["dropped_pct"], r["counted_1"], r["ticks_1"], r["cpu_main_1"], r["cpu_io_1"],
                  r["dropped_1"], r["delay_p50"], r["delay_p99"], r["load"], cores), flush=True)
        print("capacity: measured with %s" % provenance.text(finish([r])), flush=True)
        return 0

    results = []
    for players in steps:
        if stopping.is_set():
            break
        print("capacity: %d players ..." % players, flush=True)
        r = run_step(args, bin_dir, run_dir, players, stopping)
        if r is None:
            print("capacity: step %d could not be measured (see %s)" % (players, run_dir), flush=True)
            break
        results.append(r)
        print(table([r]).splitlines()[-1], flush=True)
        if r["ticks"] < args.min_ticks or r["dropped_pct"] > args.max_dropped:
            print("capacity: the server no longer holds %d players" % players, flush=True)
            break
    made = finish(results)
    if not results:
        return 1

    os.makedirs(args.out, exist_ok=True)
    png = os.path.join(args.out, "capacity.png")
    plot(results, png, cores, args.min_ticks, made)
    md = os.path.join(args.out, "capacity.md")
    with open(md, "w") as f:
        f.write("# Capacity of one game server\n\n")
        f.write("`python3 scripts/capacity.py` on %s: %d cores, shared with other work "
                "(load average per step in the last column), %g s per step, players at %g frames/s "
                "flying %s%s, every %d-th firing%s%s.\n\n" % (
                    datetime.date.today().isoformat(), cores, args.window, args.fps,
                    (args.patterns or ("wander,idle" if args.servers == 2 else "wander,orbit")).replace(",", ", "),
                    " in %s" % args.box if args.box else "", args.fire_every,
                    ", interest radius %g" % args.interest_radius if args.interest_radius else "",
                    ", the swarm at nice %d" % args.swarm_nice if args.swarm_nice else ""))
        f.write(table(results, made) + "\n\n![capacity](capacity.png)\n")
    print("capacity: table %s, plot %s" % (md, png), flush=True)
    print(table(results, made), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
