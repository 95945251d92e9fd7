#!/usr/bin/env python3
"""Splitting experiment: runs one scenario (scenarios/*.toml).

Starts one coordinator, the scenario's game servers and its groups of
headless players (Veltra_bot), and plays its timed events: a server told to
report overload or underload, a server killed or joining, a group of players
leaving, the hotspot moving. Without --scenario it runs scenarios/hotspot.toml:
most players converge on a hotspot whose owner is made to report overload, so
the coordinator splits its regions onto free servers and the players in moved
regions are handed over.

Once a second it prints a summary: servers, regions per server, players per
server (by each player's current master), hand-overs so far. Every program's
output, the statistics files, the split log, a copy of the scenario, the exact
command lines and the events played stay in one run folder, whose path is
printed at the start and at the end; then scripts/report.py draws the run
into it (report.html).

Only processes started here are ever signalled, each by its own pid; they are
all stopped on the way out, Ctrl-C included.
"""

import argparse
import datetime
import json
import os
import re
import shlex
import shutil
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the clone for the shared helpers
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import provenance  # noqa: E402
import capture as captures  # noqa: E402
import scenario as scenarios  # noqa: E402
import splitlog  # noqa: E402
from launcher import Hosts, Program, free_port, stop_all  # noqa: E402,F401
from localrun import ROOT, prepare_run  # noqa: E402

DEFAULT_SCENARIO = os.path.join(ROOT, "scenarios", "hotspot.toml")
# The overloaded border for "no splitting": no load figure reaches it.
NEVER_OVERLOADED = "4294967295"
# The prefix of every diagnostic line: node id and synced time in ms.
PREFIX = re.compile(r"^id:[0-9a-f]+:\[(\d+)\] ")


class Tracker:
    """What the outputs say: every player's master and the hand-overs."""

    MASTER = re.compile(r"bot: master is now (\S+) \(hand-over (\d+)\)")
    SUMMARY = re.compile(r"bot summary: .*exit:(.*)$")
    SWARM = re.compile(r"swarm: t:\S+ span:\S+ players:(\d+) alive:(\d+) ships:\d+ handovers:(\d+)")

    def __init__(self):
        self.lock = threading.Lock()
        self.master_of = {}      # bot name -> "host:port"
        self.handovers = {}      # bot name -> count
        self.exits = {}          # bot name -> exit reason
        self.swarms = {}         # swarm name -> (players started, alive, hand-overs), as its last line said

    def bot_line(self, program, line):
        if program.name.startswith("swarm-"):
            # A swarm's players are not told apart here: its own counts are.
            m = self.SWARM.search(line)
            if m:
                with self.lock:
                    self.swarms[program.name] = tuple(int(m.group(k)) for k in (1, 2, 3))
            return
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


# The newest map of the split log and how many it holds.
read_split_log = splitlog.newest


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


def netns_tag(text):
    if not re.fullmatch(r"[A-Za-z0-9]{1,10}", text):
        raise argparse.ArgumentTypeError("1 to 10 letters or digits")
    return text


def pattern_argv(group, target, route):
    """The flight pattern's options, the same for a bot and a swarm."""
    argv = ["--pattern", group["pattern"]]
    if group["pattern"] in ("fly-to", "orbit"):
        argv += ["--target", "%g,%g,%g" % tuple(target)]
        if route:
            argv += ["--route", ";".join("%g:%g,%g,%g" % ((t,) + tuple(p)) for t, p in route)]
        if group["pattern"] == "orbit":
            argv += ["--radius", "%g" % group["radius"]]
    elif group["pattern"] == "wander":
        argv += ["--box", ",".join("%g" % v for v in group["box"])]
    return argv


def bot_argv(bin_dir, group, index, name, seed, port, host, target, route):
    argv = [os.path.join(bin_dir, "Veltra_bot"), "--host", host, "--port", str(port), "--name", name,
            "--seed", str(seed), "--fps", "%g" % group["fps"],
            "--fire", "1" if group["fire_every"] and index % group["fire_every"] == 0 else "0"]
    return argv + pattern_argv(group, target, route)


def swarm_argv(bin_dir, group, name, seed, port, host, target, route):
    """One Veltra_swarm process for a whole group: player k takes seed + k,
    as the group's k-th player of its own would; every player says where it
    is and its master once a second, and prints its summary line at the
    end."""
    argv = [os.path.join(bin_dir, "Veltra_swarm"), "--host", host, "--port", str(port), "--name", name,
            "--seed", str(seed), "--fps", "%g" % group["fps"], "--players", str(group["count"]),
            "--ramp", "%g" % group["ramp"], "--fire-every", str(group["fire_every"]),
            "--fire", "0", "--per-player", "true", "--report", "5", "--positions", "1"]
    return argv + pattern_argv(group, target, route)


def server_argv(bin_dir, s, sid, port, coord_address, coord_port, stats, timelimit_min):
    argv = [os.path.join(bin_dir, "Veltra_server"), "--server-id", str(sid), "--port", str(port),
            "--coord-host", coord_address, "--coord-port", str(coord_port),
            "--stats", stats, "--timelimit", timelimit_min,
            "--interest-radius", "%g" % s["servers"].get("interest_radius", 0)]
    if s["load"] == "measured":
        argv += ["--load", "measured"]
    return argv


class Run:
    """One run of a scenario: the programs, the events and the run folder."""

    def __init__(self, s, bin_dir, run_dir, hosts, stopping):
        self.s = s
        self.bin_dir = bin_dir
        self.run_dir = run_dir
        self.hosts = hosts
        self.stopping = stopping
        self.programs = []
        self.servers = {}          # id -> Program
        self.server_ports = {}     # id -> port
        self.address_to_server = {}
        self.bots = {}             # group name -> [Program]
        self.tracker = Tracker()
        self.taken = set()
        self.split_log = os.path.join(run_dir, "splitlog.txt")
        self.commands = open(os.path.join(run_dir, "commands.txt"), "w", buffering=1)
        self.events = open(os.path.join(run_dir, "events.csv"), "w", buffering=1)
        self.events.write("run_s,synced_ms,action,detail\n")
        self.coordinator_started = None
        self.clock_lock = threading.Lock()
        self.clock_offset = None   # coordinator's synced ms minus wall-clock ms
        self.start = None
        self.hotspot = list(s["hotspot"]["at"])
        self.timelimit_min = str(int(s["duration"] // 60) + 3)
        self.client = False        # also start Veltra, the graphical client
        self.secret_args = []      # --secret-file for the coordinator and every server
        self.on_launch = None      # called with every Program started
        self.quiet_s = 0.0         # wait between stopping the players and the rest
        self.record = True         # every server records its objects for Veltra --replay

    def synced_ms(self):
        """The coordinator's synced clock now: from the newest prefix of its
        output lines (which it prints as it writes them), before its first
        line from its start."""
        with self.clock_lock:
            offset = self.clock_offset
        if offset is None:
            return int((time.time() - self.coordinator_started) * 1000)
        return int(time.time() * 1000 + offset)

    def coordinator_line(self, _program, line):
        m = PREFIX.match(line)
        if m:
            # A line read late makes the clock look slow: the largest offset is the best.
            offset = int(m.group(1)) - time.time() * 1000
            with self.clock_lock:
                if self.clock_offset is None or offset > self.clock_offset:
                    self.clock_offset = offset

    def log_event(self, action, detail):
        run_s = time.time() - self.start if self.start else 0.0
        self.events.write("%.2f,%d,%s,%s\n" % (run_s, self.synced_ms(), action, detail.replace(",", ";")))
        print("experiment: [%5.1fs] %s %s" % (run_s, action, detail), flush=True)

    def launch(self, name, place, argv, on_line=None, console=False):
        wrapped, address = self.hosts.place(place, argv, self.run_dir)
        self.commands.write("%s %s: %s\n" % (datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3], name,
                                             shlex.join(wrapped)))
        program = Program(name, wrapped, self.run_dir, on_line, console, terminal=self.hosts.on_terminal(place))
        self.programs.append(program)
        if self.on_launch:
            self.on_launch(program)
        return program, address

    def start_coordinator(self):
        s = self.s
        self.coord_port = free_port(self.taken)
        technique = s["technique"]
        argv = [os.path.join(self.bin_dir, "Coordinator"), "--port", str(self.coord_port),
                "--split-technique", "0" if technique == "matrix" else "1",
                "--split-dimension", str(s["coordinator"]["split_dimension"]),
                "--split-threshold", str(s["coordinator"]["split_threshold"]),
                "--low-cpu", str(s["coordinator"]["underloaded"]),
                "--splitlog", self.split_log, "--stats", os.path.join(self.run_dir, "coordinator.csv"),
                "--timelimit", self.timelimit_min]
        argv += ["--hi-cpu", NEVER_OVERLOADED if technique == "none" else str(s["coordinator"]["overloaded"])]
        argv += self.secret_args
        self.coordinator_started = time.time()
        _, self.coord_address = self.launch("coordinator", s["coordinator"]["host"], argv, self.coordinator_line)

    def start_server(self, sid, place):
        port = free_port(self.taken)
        argv = server_argv(self.bin_dir, self.s, sid, port, self.coord_address, self.coord_port,
                           os.path.join(self.run_dir, "server-%d.csv" % sid), self.timelimit_min) + self.secret_args
        if self.record:
            argv += ["--record", os.path.join(self.run_dir, "record-%d.bin" % sid)]
        program, address = self.launch("server-%d" % sid, place, argv, console=True)
        self.servers[sid] = program
        self.server_ports[sid] = port
        self.address_to_server["%s:%d" % (address, port)] = sid
        self.server0_address = self.server0_address if sid else address
        return program

    def start_group(self, group, first_number):
        """Starts the group's players; they log in to server 0."""
        now = time.time() - self.start
        target, route = (self.hotspot, scenarios.hotspot_route(self.s, now)[1]) \
            if group.get("target") == "hotspot" else (group.get("target"), [])
        started = self.bots.setdefault(group["name"], [])
        if group["swarm"]:
            name = "swarm-%s" % group["name"]
            argv = swarm_argv(self.bin_dir, group, name, self.s["seed"] + first_number, self.server_ports[0],
                              self.server0_address, target, route)
            program, _ = self.launch(name, group["host"], argv, self.tracker.bot_line)
            program.group = group["name"]
            started.append(program)
            self.log_event("group", "%s: %d players (%s, one swarm)" % (group["name"], group["count"],
                                                                       group["pattern"]))
            return
        for k in range(group["count"]):
            if self.stopping.is_set():
                break
            number = first_number + k
            name = "bot-%02d" % number
            argv = bot_argv(self.bin_dir, group, k, name, self.s["seed"] + number, self.server_ports[0],
                            self.server0_address, target, route)
            program, _ = self.launch(name, group["host"], argv, self.tracker.bot_line)
            program.group = group["name"]
            started.append(program)
            with self.tracker.lock:
                self.tracker.master_of[name] = "%s:%d" % (self.server0_address, self.server_ports[0])
                self.tracker.handovers.setdefault(name, 0)
            time.sleep(0.05)
        self.log_event("group", "%s: %d players (%s)" % (group["name"], group["count"], group["pattern"]))

    def start_client(self):
        """Veltra, the graphical client, as one more player on server 0, if there is a display."""
        if not os.environ.get("DISPLAY"):
            self.log_event("client", "not started: no DISPLAY")
            return
        argv = [os.path.join(self.bin_dir, "Veltra"), "--host", self.server0_address,
                "--port", str(self.server_ports[0])]
        self.launch("client", "local", argv)
        self.log_event("client", "Veltra on server 0")

    def resolve_server(self, which):
        if which != "hotspot":
            return which
        regions, _ = read_split_log(self.split_log)
        return owner_of(self.hotspot, regions)

    def play(self, event):
        action = event["action"]
        if action in scenarios.CONSOLE_OF:
            sid = self.resolve_server(event["server"])
            ok = sid in self.servers and self.servers[sid].send(scenarios.CONSOLE_OF[action])
            self.log_event(action, "server %s%s" % (sid, "" if ok else " (not reachable)"))
        elif action == "kill":
            sid = self.resolve_server(event["server"])
            if sid in self.servers and self.servers[sid].running():
                self.log_event("kill", "server %d" % sid)
                self.servers[sid].kill()
            else:
                self.log_event("kill", "server %s (not running)" % sid)
        elif action == "join":
            program = self.start_server(event["server"], event["host"])
            if self.s["load"] == "fake":
                program.send("toggleFakeCPU")
            self.log_event("join", "server %d" % event["server"])
        elif action == "leave":
            going = [p for p in self.bots.get(event["group"], []) if p.running()]
            if event["count"] > 0:
                going = going[:event["count"]]
            for p in going:
                p.interrupt()
            for p in going:
                p.stop(grace=3)
            self.log_event("leave", "%s: %d players" % (event["group"], len(going)))
        elif action == "move-hotspot":
            self.hotspot = list(event["to"])
            self.log_event("move-hotspot", "%g %g %g" % tuple(self.hotspot))

    def print_status(self, elapsed, maps, regions):
        masters, handovers, exits = self.tracker.snapshot()
        players = {sid: 0 for sid in self.servers}
        for bot, master in masters.items():
            if bot in exits:
                continue
            sid = self.address_to_server.get(master)
            if sid is not None:
                players[sid] = players.get(sid, 0) + 1
        alive = sum(1 for p in self.servers.values() if p.running())
        parts = ["s%d:%dr/%dp" % (sid, len(regions.get(sid, [])), players[sid]) for sid in sorted(self.servers)]
        with self.tracker.lock:
            swarms = list(self.tracker.swarms.values())
        swarmed = "  swarm players %d/%d alive, %d hand-overs" % (
            sum(s[1] for s in swarms), sum(s[0] for s in swarms), sum(s[2] for s in swarms)) if swarms else ""
        print("[%5.1fs] servers %d/%d  maps %d  %s  hand-overs %d  bots ended %d%s" % (
            elapsed, alive, len(self.servers), maps, "  ".join(parts), handovers, len(exits), swarmed), flush=True)

    def run(self):
        s = self.s
        self.start_coordinator()
        time.sleep(0.5)
        hosts = s["servers"]["hosts"]
        self.server0_address = None
        for sid in range(s["servers"]["count"]):
            self.start_server(sid, hosts[min(sid, len(hosts) - 1)])

        # Server 0 owns the whole world once the coordinator has given it.
        deadline = time.time() + 15
        while time.time() < deadline and not self.stopping.is_set():
            regions, _ = read_split_log(self.split_log)
            if regions.get(0):
                break
            time.sleep(0.2)
        if s["load"] == "fake":
            for p in self.servers.values():
                p.send("toggleFakeCPU")

        self.start = time.time()
        self.log_event("start", "scenario %s" % s["name"])
        if self.client:
            self.start_client()
        pending_groups = sorted(s["groups"], key=lambda g: g["start"])
        first_numbers = {}
        number = 0
        for g in s["groups"]:
            first_numbers[g["name"]] = number
            number += g["count"]
        pending_events = list(s["events"])
        # The same rule with no splitting: the owner stays overloaded, nobody relieves it.
        auto = s["hotspot"]["overload"]
        overloaded = None        # the server told 'highcpu' by the hotspot rule
        maps_at_overload = 0
        next_overload = self.start + s["warmup"]
        next_status = self.start
        while not self.stopping.is_set():
            now = time.time()
            elapsed = now - self.start
            if elapsed >= s["duration"]:
                break
            while pending_groups and pending_groups[0]["start"] <= elapsed:
                g = pending_groups.pop(0)
                self.start_group(g, first_numbers[g["name"]])
            while pending_events and pending_events[0]["at"] <= elapsed:
                self.play(pending_events.pop(0))
            regions, maps = read_split_log(self.split_log)
            if auto:
                if overloaded is not None and maps > maps_at_overload:
                    # The map changed: the split happened; let the owner calm down.
                    self.servers[overloaded].send("averagecpu")
                    overloaded = None
                    next_overload = now + max(float(s["hotspot"]["every"]), s["warmup"] / 2)
                if overloaded is None and now >= next_overload:
                    owner = owner_of(self.hotspot, regions)
                    free = [i for i, p in self.servers.items() if not regions.get(i) and p.running()]
                    if owner in self.servers and free and self.servers[owner].send("highcpu"):
                        overloaded = owner
                        maps_at_overload = maps
                        self.log_event("overload", "server %d (hotspot owner)" % owner)
                    else:
                        next_overload = now + float(s["hotspot"]["every"])
            if now >= next_status:
                self.print_status(elapsed, maps, regions)
                next_status += 1.0
            self.stopping.wait(0.2)
        if self.stopping.is_set():
            print("experiment: interrupted", flush=True)

    def finish(self):
        stop_all(self.programs, quiet_s=self.quiet_s)
        if self.coordinator_started is not None:
            self.log_event("stop", "all programs stopped")
        self.commands.close()
        self.events.close()
        masters, handovers, exits = self.tracker.snapshot()
        _, maps = read_split_log(self.split_log)
        reasons = {}
        for reason in exits.values():
            reasons[reason] = reasons.get(reason, 0) + 1
        print("experiment: %d region maps logged, %d hand-overs, bot exits: %s" % (
            maps, handovers, ", ".join("%s x%d" % kv for kv in sorted(reasons.items())) or "none"), flush=True)


def arguments(argv=None):
    parser = argparse.ArgumentParser(description="Splitting experiment: runs a scenario (coordinator, servers, "
                                                 "headless players, timed events) and reports on it.")
    parser.add_argument("--scenario", default=DEFAULT_SCENARIO,
                        help="scenario file (default scenarios/hotspot.toml)")
    parser.add_argument("--duration", type=float, help="seconds of play (default: the scenario's)")
    parser.add_argument("--servers", type=int, help="game servers at the start (default: the scenario's)")
    parser.add_argument("--players", type=int,
                        help="headless players, shared over the scenario's groups in its proportions")
    parser.add_argument("--technique", choices=scenarios.TECHNIQUES,
                        help="the coordinator's split technique, or none: no splitting at all")
    parser.add_argument("--load", choices=scenarios.LOADS,
                        help="console: servers are told their load (the hotspot's owner 'highcpu'); "
                             "fake: every server reports 20 per controlled player; "
                             "measured: every server measures its own (Veltra_server --load measured)")
    parser.add_argument("--hotspot", type=parse_point, help="x,y,z where the hotspot starts")
    parser.add_argument("--warmup", type=float, help="seconds before the first overload")
    parser.add_argument("--seed", type=int,
                        help="player n takes seed + n for its random choices (default: the scenario's, 1000); "
                             "the same seed repeats the same choices")
    parser.add_argument("--interest-radius", type=float,
                        help="servers tell a player only of what is within this of its ship (default: the "
                             "scenario's, 0 = everything)")
    parser.add_argument("--secret-file", default=None,
                        help="cluster secret file given to the coordinator and every server: their logins "
                             "prove it (make one with: head -c 32 /dev/urandom > cluster.key)")
    parser.add_argument("--capture", action="store_true",
                        help="capture the run's packets on the loopback with tcpdump into capture.pcap, for "
                             "scripts/crosscheck.py (needs root, tcpdump and every program local)")
    parser.add_argument("--no-report", action="store_true", help="do not draw the report at the end")
    parser.add_argument("--no-record", action="store_true",
                        help="servers do not record their objects into the run folder (as the scenario's "
                             "[servers] record = false; record-<server>.bin, "
                             "played back by Veltra --replay RUN_FOLDER)")
    parser.add_argument("--client", action="store_true",
                        help="also start Veltra, the graphical client, on server 0 (needs DISPLAY)")
    parser.add_argument("--netns-tag", default=None, type=netns_tag,
                        help="prefix of the network namespaces made for \"netns\" places (default vx<pid>)")
    parser.add_argument("--ssh-config", default=None,
                        help="ssh configuration file for \"ssh:<host>\" places (ssh -F: key, port, known "
                             "hosts); default: ssh's own")
    parser.add_argument("--build-dir", default=os.environ.get("VELTRA_BUILD_DIR", os.path.join(ROOT, "build")))
    parser.add_argument("--run-dir", default=None, help="folder for this run (default runs/<time>)")
    args = parser.parse_args(argv)
    try:
        s = scenarios.load(args.scenario)
        s = scenarios.override(s, duration=args.duration, servers=args.servers, players=args.players,
                               technique=args.technique, load=args.load, hotspot=args.hotspot,
                               warmup=args.warmup, interest_radius=args.interest_radius, seed=args.seed)
    except scenarios.ScenarioError as e:
        parser.exit(2, "experiment: %s\n" % e)
    except ValueError as e:
        parser.error(str(e))
    if args.secret_file is not None and not (os.path.isfile(args.secret_file) and
                                             os.access(args.secret_file, os.R_OK) and
                                             os.path.getsize(args.secret_file) > 0):
        parser.error("--secret-file %s: not a readable, non-empty file" % args.secret_file)
    if args.ssh_config is not None and not os.path.isfile(args.ssh_config):
        parser.error("--ssh-config %s: no such file" % args.ssh_config)
    if args.capture:
        why = captures.unavailable()
        if why:
            parser.error("--capture: %s" % why)
        if any(place != "local" for _, place, _ in scenarios.hosts_of(s)):
            parser.error("--capture: every program must run locally (the capture is of the loopback)")
    if s["technique"] != "none" and s["servers"]["count"] < 2 and not any(
            e["action"] == "join" for e in s["events"]):
        parser.error("splitting needs at least 2 servers (or --technique none)")
    return args, s


def servers_record(s, args):
    """Whether the servers record their objects into the run folder: as the
    scenario says (yes by default), unless --no-record."""
    return s["servers"]["record"] and not args.no_record


def main(argv=None):
    args, s = arguments(argv)
    programs = ("Coordinator", "Veltra_server") + tuple(sorted({"Veltra_swarm" if g["swarm"] else "Veltra_bot"
                                                              for g in s["groups"] if g["count"]}))
    bin_dir, run_dir, stopping = prepare_run("experiment", args, programs,
                                             folder=datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
    shutil.copyfile(args.scenario, os.path.join(run_dir, "scenario.toml"))
    record = {"command": [sys.executable] + sys.argv if argv is None else ["experiment.py"] + list(argv),
              "scenario_file": os.path.abspath(args.scenario), "scenario": s}

    def write_record():
        with open(os.path.join(run_dir, "run.json"), "w") as f:
            json.dump(record, f, indent=1)

    write_record()
    made = provenance.start(os.path.abspath(args.build_dir))
    capture = None

    hosts = Hosts(args.netns_tag, ["-F", os.path.abspath(args.ssh_config)] if args.ssh_config else [])
    run = None
    status = 0
    try:
        if args.capture:
            capture = captures.Capture(run_dir)
        run = Run(s, bin_dir, run_dir, hosts, stopping)
        if capture:
            run.on_launch = capture.watch
            # The servers' last rows then hold all the players' traffic.
            run.quiet_s = captures.QUIET_S
        run.client = args.client
        run.record = servers_record(s, args)
        if args.secret_file:
            run.secret_args = ["--secret-file", os.path.abspath(args.secret_file)]
        run.run()
    except (OSError, RuntimeError) as e:
        # A program that cannot be placed or started: say so, stop the rest.
        print("experiment: %s" % e, flush=True)
        stopping.set()
        status = 1
    finally:
        if run is not None:
            run.finish()
            record["clock_offset_ms"] = run.clock_offset
        if capture is not None:
            for error in capture.stop():
                print("experiment: capture: %s" % error, flush=True)
                status = 1
        # The load while the programs ran, for every figure drawn from the run.
        record["provenance"] = provenance.finish(made)
        write_record()
        for error in hosts.close():
            print("experiment: cleaning up: %s" % error, flush=True)
            status = 1
        print("experiment: statistics, split log and outputs are in %s" % run_dir, flush=True)
    if not args.no_report and not stopping.is_set():
        try:
            import report
        except ImportError as e:
            print("experiment: no report: %s (scripts/setup.sh installs Debian's python3-matplotlib and "
                  "python3-pil for /usr/bin/python3)" % e, flush=True)
            return 1
        try:
            page = report.make_report(run_dir)
            print("experiment: report %s" % page, flush=True)
        except report.ReportError as e:
            print("experiment: no report: %s" % e, flush=True)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
