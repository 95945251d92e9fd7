#!/usr/bin/env python3
"""What one Veltra_swarm costs: 300 players against one server, loopback only.

Starts a coordinator and one game server (from --server-build, so that runs
of different swarms meet the same server) and one Veltra_swarm (--swarm),
lets the players play --duration seconds, and prints the swarm's own 5 s
windows in which every player plays (starting 7 s or more into the run, so
the ramp is left out): MB/s received, % of a core, % per player, ms of CPU
per MB received, objects known, and the load average at the end.

Kinds of run (--mode):
- wander: every player wanders over the whole world, every 10th fires, R = 300;
- idle: every player sits still, none fires, R = 0 (every ship in view);
- r1: the same at R = 1 (each player hears of its own ship only).

With --perf FILE the swarm is recorded (`perf record -g`) for 10 s once all
players are in. Only processes started here are signalled, by their own pid.

    python3 scripts/swarmcost.py --mode wander
    python3 scripts/swarmcost.py --mode idle --swarm /tmp/old/Veltra_swarm
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the clone for the shared helpers
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launcher import free_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINDOW = re.compile(r"swarm: t:(\S+)s span:(\S+)s players:(\d+) alive:(\d+) .* in:(\S+)kB/s out:(\S+)kB/s "
                    r"objects:(\S+) cpu:(\S+)% per-player:(\S+)% cpu-per-MB:(\S+)ms")
RADIUS = {"wander": "300", "idle": "0", "r1": "1"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server-build", default=os.path.join(ROOT, "build"),
                        help="build folder whose bin/ holds Coordinator and Veltra_server")
    parser.add_argument("--swarm", default=os.path.join(ROOT, "build", "bin", "Veltra_swarm"))
    parser.add_argument("--mode", choices=sorted(RADIUS), default="wander")
    parser.add_argument("--players", type=int, default=300)
    parser.add_argument("--duration", type=float, default=22.0)
    parser.add_argument("--perf", default="", help="record the swarm with perf into this file")
    parser.add_argument("--run-dir", default="", help="where the programs' output goes (default: a new temporary folder)")
    args = parser.parse_args()

    run_dir = args.run_dir or tempfile.mkdtemp(prefix="swarmcost-")
    # The programs run in the run folder: paths given relative to here must still find them.
    args.swarm = os.path.abspath(args.swarm)
    os.makedirs(run_dir, exist_ok=True)
    bin_dir = os.path.join(os.path.abspath(args.server_build), "bin")
    taken = set()
    coord_port, server_port = free_port(taken), free_port(taken)
    programs = []

    def launch(name, argv):
        out = open(os.path.join(run_dir, name + ".out"), "w")
        proc = subprocess.Popen(argv, cwd=run_dir, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        programs.append(proc)
        return proc

    launch("coordinator", [os.path.join(bin_dir, "Coordinator"), "--port", str(coord_port), "--timelimit", "3",
                           "--log", "false"])
    time.sleep(0.5)
    launch("server", [os.path.join(bin_dir, "Veltra_server"), "--server-id", "0", "--port", str(server_port),
                      "--coord-port", str(coord_port), "--timelimit", "3", "--interest-radius", RADIUS[args.mode]])
    time.sleep(2.0)
    argv = [args.swarm, "--port", str(server_port), "--players", str(args.players), "--ramp", "50",
            "--target", "0,0,0", "--radius", "300", "--fps", "20", "--duration", "%g" % args.duration,
            "--report", "5"]
    if args.mode == "wander":
        argv += ["--pattern", "wander", "--box", "-950,-950,-950,950,950,950", "--fire-every", "10"]
    else:
        argv += ["--pattern", "idle", "--fire-every", "0"]
    swarm = launch("swarm", argv)
    recorder = None
    try:
        if args.perf:
            time.sleep(args.players / 50.0 + 3.0)
            recorder = subprocess.Popen(["perf", "record", "-g", "-o", args.perf, "-p", str(swarm.pid), "--",
                                         "sleep", "10"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            swarm.wait(timeout=args.duration + args.players / 50.0 + 60.0)
        except subprocess.TimeoutExpired:
            swarm.kill()
        if recorder:
            recorder.wait()
    finally:
        for proc in programs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in programs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    with open(os.path.join(run_dir, "swarm.out")) as f:
        for line in f:
            m = WINDOW.search(line)
            if not m:
                continue
            t, span, players, alive = float(m.group(1)), float(m.group(2)), int(m.group(3)), int(m.group(4))
            if players != args.players or alive != args.players or span < 4.5 or t - span < 7.0:
                continue
            print("%s in=%.2fMB/s cpu=%s%% per-player=%s%% ms/MB=%s objects=%s load=%s" % (
                args.mode, float(m.group(5)) / 1000.0, m.group(8), m.group(9), m.group(10), m.group(7), load),
                flush=True)
    print("swarmcost: output in %s" % run_dir)


if __name__ == "__main__":
    main()
