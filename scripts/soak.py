#!/usr/bin/env python3
"""A long run to watch memory: a coordinator, two game servers and players
firing on 127.0.0.1 for a fixed time (default 30 minutes, 50 players), with
the resident memory (RSS) of the coordinator and of each server sampled every
minute. Server 0 is told to report overload once, so the world is split and
players are handed over for the rest of the run. Not a test: it prints the
samples and the growth from the second sample (after start-up) to the last.

    python3 scripts/soak.py                          # 30 min, 50 players
    python3 scripts/soak.py --minutes 5 --players 20

Only processes started here are signalled, each by its own pid.
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from localrun import ROOT, LocalCluster, prepare_run  # noqa: E402


def rss_kib(pid):
    """Resident set size of a process in KiB, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def main():
    parser = argparse.ArgumentParser(description="Memory of the servers and the coordinator over a long run.")
    parser.add_argument("--minutes", type=float, default=30, help="length of the run (default 30)")
    parser.add_argument("--players", type=int, default=50, help="headless players, all firing (default 50)")
    parser.add_argument("--bot-fps", type=float, default=20, help="frames per second of each player")
    parser.add_argument("--sample-every", type=float, default=60, help="seconds between samples (default 60)")
    parser.add_argument("--build-dir", default=os.environ.get("VELTRA_BUILD_DIR", os.path.join(ROOT, "build")))
    parser.add_argument("--run-dir", default=None, help="folder for this run (default runs/soak-<time>)")
    args = parser.parse_args()
    if args.minutes <= 0 or args.players < 1 or args.sample_every <= 0:
        parser.error("need a positive length, at least one player and a positive sample interval")
    bin_dir, run_dir, stopping = prepare_run("soak", args, ("Coordinator", "Veltra_server", "Veltra_bot"))
    cluster = LocalCluster(bin_dir, run_dir, 2, int(args.minutes) + 3, stopping)
    try:
        cluster.start(coordinator_args=["--log", "0"], server_args=["--log", "0"])
        cluster.start_wanderers(args.players, args.bot_fps, "-600,-300,-300,600,300,300", fire_every=1,
                                first_seed=2000)
        coordinator, servers = cluster.coordinator, cluster.servers
        time.sleep(5)
        servers[0].send("highcpu")
        watched = [("coordinator", coordinator.proc.pid)] + [("server-%d" % i, s.proc.pid)
                                                            for i, s in enumerate(servers)]
        samples = []
        start = time.time()
        while not stopping.is_set():
            minute = (time.time() - start) / 60.0
            row = [rss_kib(pid) for _, pid in watched]
            samples.append((minute, row))
            print("soak: %5.1f min  " % minute + "  ".join(
                "%s %s KiB" % (name, value) for (name, _), value in zip(watched, row)), flush=True)
            if minute >= args.minutes:
                break
            if minute > 0.5:
                servers[0].send("averagecpu")
            stopping.wait(args.sample_every)
    finally:
        cluster.stop()
    if len(samples) >= 3:
        first, last = samples[1][1], samples[-1][1]
        for (name, _), a, b in zip(watched, first, last):
            if a is not None and b is not None:
                print("soak: %s RSS %d KiB after start-up, %d KiB at the end (%+d KiB)" % (name, a, b, b - a))
    return 0


if __name__ == "__main__":
    sys.exit(main())
