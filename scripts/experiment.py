#!/usr/bin/env python3
"""Local splitting experiment on this machine, loopback only.

Starts one coordinator, several game servers and a few dozen headless players
(Veltra_bot). Most players converge on a hotspot; the server that owns it is
made to report overload (through its console, or by the servers' fake CPU
figure of 20 per controlled player), so the coordinator splits its regions onto
free servers and the players in moved regions are handed over.

Once a second it prints a summary: servers, regions per server, players per
server (by each player's current master), hand-overs so far. Every program's
output, the statistics files and the split log stay in one run folder, whose
path is printed at the start and at the end.

Only processes started here are ever signalled, each by its own pid; they are
all stopped on the way out, Ctrl-C included.
"""

import argparse
import datetime
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Lowest and highest port the programs take (ports travel as signed 16-bit values).
PORT_LOW, PORT_HIGH = 10000, 32767


def free_port(taken):
    """A port free for TCP and UDP on 127.0.0.1 and not in `taken`."""
    for _ in range(500):
        port = random.randint(PORT_LOW, PORT_HIGH)
        if port in taken:
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                t.bind(("127.0.0.1", port))
                u.bind(("127.0.0.1", port))
            taken.add(port)
            return port
        except OSError:
            continue
    raise RuntimeError("no free port in %d-%d" % (PORT_LOW, PORT_HIGH))


class Program:
    """One started program; its output goes to a file and to `on_line`."""

    def __init__(self, name, argv, run_dir, on_line=None, console=False):
        self.name = name
        self.log_path = os.path.join(run_dir, name + ".out")
        self.log = open(self.log_path, "w", buffering=1)
        self.log.write("# " + " ".join(argv) + "\n")
        self.on_line = on_line
        self.proc = subprocess.Popen(
            argv, cwd=run_dir,
            stdin=subprocess.PIPE if console else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, bufsize=1,
            # Own process group: a Ctrl-C on the terminal reaches the script,
            # which then stops each program itself.
            start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            if self.on_line:
                try:
                    self.on_line(self, line)
                except Exception as e:  # keep reading whatever a handler does
                    self.log.write("# experiment: line handler failed: %s\n" % e)
        self.log.flush()

    def send(self, text):
        """A line for the program's console; False when it no longer reads."""
        if self.proc.stdin is None or self.proc.poll() is not None:
            return False
        try:
            self.proc.stdin.write(text + "\n")
            self.proc.stdin.flush()
            return True
        except (BrokenPipeError, OSError):
            return False

    def running(self):
        return self.proc.poll() is None

    def stop(self, grace):
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                try:
                    self.proc.kill()
                except ProcessLookupError:
                    pass
                self.proc.wait()
        self.reader.join(timeout=2)
        self.log.close()


def stop_all(programs):
    """Stops every program started, newest first: players first (they print
    their summaries), then servers, then the coordinator."""
    for p in reversed(programs):
        if p.name.startswith("bot-"):
            p.stop(grace=3)
    for p in reversed(programs):
        if not p.name.startswith("bot-"):
            p.stop(grace=3)


class Tracker:
    """What the outputs say: every player's master and the hand-overs."""

    MASTER = re.compile(r"bot: master is now (\S+) \(hand-over (\d+)\)")
    SUMMARY = re.compile(r"bot summary: .*exit:(.*)$")

    def __init__(self):
        self.lock = threading.Lock()
        self.master_of = {}      # bot name -> "host:port"
        self.handovers = {}      # bot name -> count
        self.exits = {}          # bot name -> exit reason

    def bot_line(self, program, line):
        m = self.MASTER.search(line)
        if m:
            with self.lock:
                self.master_of[program.name] = m.group(1)
                self.handovers[program.name] = int(m.group(2))
            return
        m = self.SUMMARY.search(line)
        if m:
            with self.lock:
                self.exits[program.name] = m.group(1).strip()

    def snapshot(self):
        with self.lock:
            return dict(self.master_of), sum(self.handovers.values()), dict(self.exits)


def read_split_log(path):
    """The newest map of the split log: {server id: [(min, max)]}, and how many maps it holds."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return {}, 0
    blocks = text.split("########\n")
    maps = [b for b in blocks if b.strip()]
    if not maps:
        return {}, 0
    servers = {}
    current = None
    for line in maps[-1].splitlines()[1:]:
        if line.startswith("\t\t") and current is not None:
            nums = re.findall(r"-?\d+(?:\.\d+)?(?:e[-+]?\d+)?", line)
            # region id, min x y z, max x y z, population
            if len(nums) >= 7:
                v = [float(n) for n in nums[1:7]]
                servers[current].append((tuple(v[0:3]), tuple(v[3:6])))
        elif line.startswith("\t"):
            try:
                current = int(line.strip())
                servers.setdefault(current, [])
            except ValueError:
                current = None
    return servers, len(maps)


def owner_of(point, regions):
    for sid, boxes in regions.items():
        for lo, hi in boxes:
            if all(lo[i] <= point[i] <= hi[i] for i in range(3)):
                return sid
    return None


def parse_point(text):
    parts = [float(p) for p in text.split(",")]
    if len(parts) != 3:
        raise argparse.ArgumentTypeError("expected x,y,z")
    return tuple(parts)


def main():
    parser = argparse.ArgumentParser(description="Local splitting experiment: coordinator, servers and bots.")
    parser.add_argument("--duration", type=float, default=60, help="seconds of play (default 60)")
    parser.add_argument("--servers", type=int, default=4, help="game servers (default 4)")
    parser.add_argument("--players", type=int, default=30, help="headless players (default 30)")
    parser.add_argument("--technique", choices=["matrix", "tolvar"], default="tolvar",
                        help="the coordinator's split technique (default tolvar)")
    parser.add_argument("--load", choices=["console", "fake"], default="console",
                        help="console: the hotspot's owner is told 'highcpu'; "
                             "fake: every server reports 20 per controlled player (default console)")
    parser.add_argument("--hotspot", type=parse_point, default=(300.0, 0.0, 0.0), help="x,y,z (default 300,0,0)")
    parser.add_argument("--warmup", type=float, default=8, help="seconds before the first overload (default 8)")
    parser.add_argument("--build-dir", default=os.environ.get("VELTRA_BUILD_DIR", os.path.join(ROOT, "build")))
    parser.add_argument("--run-dir", default=None, help="folder for this run (default runs/<time>)")
    args = parser.parse_args()
    if args.servers < 2 or args.players < 1 or args.duration <= 0:
        parser.error("need at least 2 servers, 1 player and a positive duration")

    bin_dir = os.path.join(os.path.abspath(args.build_dir), "bin")
    for program in ("Coordinator", "Veltra_server", "Veltra_bot"):
        if not os.access(os.path.join(bin_dir, program), os.X_OK):
            sys.exit("experiment: %s not built in %s" % (program, bin_dir))

    run_dir = args.run_dir or os.path.join(ROOT, "runs", datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
    run_dir = os.path.abspath(run_dir)
    os.makedirs(run_dir, exist_ok=True)
    print("experiment: run folder %s" % run_dir, flush=True)

    stopping = threading.Event()

    def on_signal(signum, _frame):
        stopping.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    programs = []
    tracker = Tracker()
    taken = set()
    coord_port = free_port(taken)
    server_ports = [free_port(taken) for _ in range(args.servers)]
    port_to_server = {"127.0.0.1:%d" % p: i for i, p in enumerate(server_ports)}
    # A safety net: every program ends by itself a little after the run.
    timelimit_min = str(int(args.duration // 60) + 3)
    split_log = os.path.join(run_dir, "splitlog.txt")
    try:
        coordinator = Program("coordinator", [
            os.path.join(bin_dir, "Coordinator"), "--port", str(coord_port),
            "--split-technique", "0" if args.technique == "matrix" else "1",
            "--splitlog", split_log, "--stats", os.path.join(run_dir, "coordinator.csv"),
            "--timelimit", timelimit_min], run_dir)
        programs.append(coordinator)
        time.sleep(0.5)

        servers = []
        for i, port in enumerate(server_ports):
            s = Program("server-%d" % i, [
                os.path.join(bin_dir, "Veltra_server"), "--server-id", str(i), "--port", str(port),
                "--coord-port", str(coord_port), "--stats", os.path.join(run_dir, "server-%d.csv" % i),
                "--timelimit", timelimit_min], run_dir, console=True)
            servers.append(s)
            programs.append(s)

        # Server 0 owns the whole world once the coordinator has given it.
        deadline = time.time() + 15
        while time.time() < deadline and not stopping.is_set():
            regions, _ = read_split_log(split_log)
            if regions.get(0):
                break
            time.sleep(0.2)
        if args.load == "fake":
            for s in servers:
                s.send("toggleFakeCPU")

        hx, hy, hz = args.hotspot
        converging = max(1, (args.players * 3) // 4)
        for b in range(args.players):
            if stopping.is_set():
                break
            name = "bot-%02d" % b
            argv = [os.path.join(bin_dir, "Veltra_bot"), "--port", str(server_ports[0]), "--name", name,
                    "--seed", str(1000 + b), "--fire", "1" if b % 3 == 0 else "0"]
            if b < converging:
                if b % 2 == 0:
                    argv += ["--pattern", "fly-to", "--target", "%g,%g,%g" % (hx, hy, hz)]
                else:
                    argv += ["--pattern", "orbit", "--target", "%g,%g,%g" % (hx, hy, hz), "--radius", "60"]
            else:
                argv += ["--pattern", "wander", "--box", "-600,-300,-300,600,300,300"]
            programs.append(Program(name, argv, run_dir, tracker.bot_line))
            with tracker.lock:
                tracker.master_of[name] = "127.0.0.1:%d" % server_ports[0]
                tracker.handovers.setdefault(name, 0)
            time.sleep(0.05)

        start = time.time()
        overloaded = None     # the server told 'highcpu'
        maps_at_overload = 0
        next_overload = start + args.warmup
        while not stopping.is_set():
            now = time.time()
            elapsed = now - start
            if elapsed >= args.duration:
                break
            regions, maps = read_split_log(split_log)
            if args.load == "console":
                if overloaded is not None and maps > maps_at_overload:
                    # The map changed: the split happened; let the owner calm down.
                    servers[overloaded].send("averagecpu")
                    overloaded = None
                    next_overload = now + max(5.0, args.warmup / 2)
                if overloaded is None and now >= next_overload:
                    owner = owner_of(args.hotspot, regions)
                    free = [i for i in range(args.servers) if not regions.get(i)]
                    if owner is not None and free and servers[owner].send("highcpu"):
                        overloaded = owner
                        maps_at_overload = maps
                        print("experiment: server %d (hotspot owner) reports overload" % owner, flush=True)
                    else:
                        next_overload = now + 5.0
            masters, handovers, exits = tracker.snapshot()
            players = [0] * args.servers
            for bot, master in masters.items():
                if bot in exits:
                    continue
                sid = port_to_server.get(master)
                if sid is not None:
                    players[sid] += 1
            alive = sum(1 for s in servers if s.running())
            parts = []
            for i in range(args.servers):
                parts.append("s%d:%dr/%dp" % (i, len(regions.get(i, [])), players[i]))
            print("[%5.1fs] servers %d/%d  maps %d  %s  hand-overs %d  bots ended %d" % (
                elapsed, alive, args.servers, maps, "  ".join(parts), handovers, len(exits)), flush=True)
            stopping.wait(1.0)
        if stopping.is_set():
            print("experiment: interrupted", flush=True)
    finally:
        stop_all(programs)
        masters, handovers, exits = tracker.snapshot()
        _, maps = read_split_log(split_log)
        reasons = {}
        for reason in exits.values():
            reasons[reason] = reasons.get(reason, 0) + 1
        print("experiment: %d region maps logged, %d hand-overs, bot exits: %s" % (
            maps, handovers, ", ".join("%s x%d" % kv for kv in sorted(reasons.items())) or "none"), flush=True)
        print("experiment: statistics, split log and outputs are in %s" % run_dir, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
