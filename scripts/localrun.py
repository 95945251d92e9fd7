"""What the measuring scripts share: the run folder, and a coordinator with
its game servers on 127.0.0.1 (LocalCluster) that players are started
against. Only processes started here are ever signalled, each by its own pid.
"""

import datetime
import os
import signal
import sys
import threading
import time

import splitlog
from launcher import Program, free_port, stop_all

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def prepare_run(who, args, programs, folder=None):
    """The folder of the built programs (all of `programs` there, or exit),
    the run folder (made; args.run_dir, or runs/<folder>, by default
    runs/<who>-<time>), and an event set by Ctrl-C or SIGTERM."""
    bin_dir = os.path.join(os.path.abspath(args.build_dir), "bin")
    for program in programs:
        if not os.access(os.path.join(bin_dir, program), os.X_OK):
            sys.exit("%s: %s not built in %s" % (who, program, bin_dir))
    if folder is None:
        folder = who + "-" + datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    run_dir = os.path.abspath(args.run_dir or os.path.join(ROOT, "runs", folder))
    os.makedirs(run_dir, exist_ok=True)
    print("%s: run folder %s" % (who, run_dir), flush=True)
    stopping = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    return bin_dir, run_dir, stopping


def cpu_seconds(stat_path):
    """User plus system CPU seconds from a /proc stat file, or None when it is gone."""
    try:
        with open(stat_path) as f:
            text = f.read()
    except OSError:
        return None
    # The fields after the command name (which may hold blanks) start at "state".
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def read_rows(path):
    """The rows of the newest run in a statistics file as dicts of floats (blank columns left out)."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    header = None
    rows = []
    for line in lines:
        cells = [c.strip() for c in line.split(",")]
        if cells and cells[0] == "Timestamp":
            header = cells
            rows = []
            continue
        if header is None:
            continue
        row = {}
        for name, cell in zip(header, cells):
            try:
                row[name] = float(cell)
            except ValueError:
                pass
        rows.append(row)
    return rows


def mean(rows, column):
    values = [r[column] for r in rows if column in r]
    return sum(values) / len(values) if values else 0.0


class LocalCluster:
    """A coordinator and `servers` game servers (each with its console) on
    127.0.0.1, writing into `run_dir`, and every program started against them.
    With `secret_file` the coordinator and the servers are given it
    (--secret-file): server logins prove the cluster secret.
    `stop()` (or leaving a `with` block) stops them all, players first."""

    def __init__(self, bin_dir, run_dir, servers, timelimit_min, stopping, secret_file=None):
        self.bin_dir = bin_dir
        self.secret_args = ["--secret-file", os.path.abspath(secret_file)] if secret_file else []
        self.run_dir = run_dir
        self.timelimit_min = str(timelimit_min)
        self.stopping = stopping
        taken = set()
        self.coord_port = free_port(taken)
        self.server_ports = [free_port(taken) for _ in range(servers)]
        self.split_log = os.path.join(run_dir, "splitlog.txt")
        self.programs = []
        self.coordinator = None
        self.servers = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def stats(self, sid):
        """Server `sid`'s statistics file (written when started with stats=True)."""
        return os.path.join(self.run_dir, "server-%d.csv" % sid)

    def launch(self, name, argv, on_line=None, console=False):
        program = Program(name, argv, self.run_dir, on_line, console)
        self.programs.append(program)
        return program

    def start(self, coordinator_args=(), server_args=(), stats=False):
        """Starts the coordinator, then the servers, and waits until the
        coordinator has given server 0 the world (15 s at most); False when
        it has not by then (or the run is being stopped)."""
        self.coordinator = self.launch("coordinator", [
            os.path.join(self.bin_dir, "Coordinator"), "--port", str(self.coord_port),
            "--splitlog", self.split_log, "--timelimit", self.timelimit_min] + self.secret_args +
            list(coordinator_args))
        time.sleep(0.5)
        for sid, port in enumerate(self.server_ports):
            argv = [os.path.join(self.bin_dir, "Veltra_server"), "--server-id", str(sid), "--port", str(port),
                    "--coord-port", str(self.coord_port), "--timelimit", self.timelimit_min] + self.secret_args
            if stats:
                argv += ["--stats", self.stats(sid)]
            self.servers.append(self.launch("server-%d" % sid, argv + list(server_args), console=True))
        return self.wait_for_regions(0)

    def regions(self):
        """The newest region map {server id: [(min, max)]} and how many maps the split log holds."""
        return splitlog.newest(self.split_log)

    def wait_for_regions(self, sid, timeout=15):
        """Waits until server `sid` owns a region; False when it does not within `timeout` seconds."""
        deadline = time.time() + timeout
        while not self.stopping.is_set():
            if self.regions()[0].get(sid):
                return True
            if time.time() >= deadline:
                return False
            time.sleep(0.2)
        return False

    def start_wanderers(self, count, fps, box, fire_every, first_seed, on_line=None):
        """`count` headless players bot-00, bot-01, ... on server 0, wandering
        over `box` ("x,y,z,x,y,z"); every `fire_every`-th one fires."""
        for b in range(count):
            if self.stopping.is_set():
                break
            name = "bot-%02d" % b
            self.launch(name, [
                os.path.join(self.bin_dir, "Veltra_bot"), "--port", str(self.server_ports[0]), "--name", name,
                "--seed", str(first_seed + b), "--fps", "%g" % fps, "--fire", "1" if b % fire_every == 0 else "0",
                "--pattern", "wander", "--box", box], on_line)
            time.sleep(0.05)

    def wait_for_players(self, players, timeout, servers=None, give_up=lambda: False):
        """Waits until the servers (all, or the ids in `servers`) count `players`
        in their newest statistics rows, for `timeout` seconds at most or until
        `give_up()`; True when they do."""
        ids = range(len(self.servers)) if servers is None else servers
        deadline = time.time() + timeout
        while not self.stopping.is_set():
            counted = 0
            for sid in ids:
                rows = read_rows(self.stats(sid))
                counted += rows[-1].get("Players", 0) if rows else 0
            if counted >= players:
                return True
            if time.time() >= deadline or give_up():
                return False
            time.sleep(0.5)
        return False

    def stop(self):
        stop_all(self.programs)
