#!/usr/bin/env python3
"""Report of one experiment run: plots, region-map pictures, a page.

    python3 scripts/report.py runs/<time>

reads the run folder (the servers' and the coordinator's statistics files,
the split log, every player's output (a swarm's players from its summary
lines), the events the experiment played) and
writes into <run>/report/:

- timeline.png and one plot-<quantity>.png per quantity, all on the synced
  clock (seconds since the coordinator started): per server players,
  replicas, projectiles, reported load, ticks per second, client and server
  traffic, dropped UDP packets and control take-overs; the coordinator's
  respawns; the load imbalance (max / mean players per running server);
- frames/map-NNN.png: the region map after every change in the split log,
  top (x-z) and side (x-y) views cut through the hotspot's start, boxes
  coloured by owning server, players as dots in their master's colour where
  their positions are known; contact-sheet.png and regions.gif
  of all frames;
- gaps.png: histogram of the players' update gaps around hand-overs (and of
  any other per-hand-over figure their summaries carry);
- report.html (opens in a browser, no server needed) and summary.json with
  the figures of its summary table.

A malformed file stops the report with "<file>:<line>: <what>"; nothing is
drawn from a file that cannot be read as it should be.
"""

import csv
import glob
import html
import json
import math
import os
import re
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Patch, Rectangle  # noqa: E402
from PIL import Image  # noqa: E402

sys.dont_write_bytecode = True  # no __pycache__ in the clone for the shared helpers
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import handover_times  # noqa: E402
import provenance  # noqa: E402
import splitlog  # noqa: E402

# A file the report cannot use; str() is "<file>:<line>: <what>".
ReportError = splitlog.MalformedFile
read_split_log = splitlog.read

WORLD = splitlog.WORLD
STAT_COLUMNS = 42
# Counts and rates are never negative; these columns may be (FPS is -1 before
# the first second).
LOWEST = {"Timestamp": -math.inf, "FPS": -1.0, "Position X": -math.inf, "Position Y": -math.inf,
          "Position Z": -math.inf}
# The coordinator's overloaded border unless the scenario sets one.
DEFAULT_BORDER = 90.0
# A server without a statistics row for this long is gone (killed, or stopped).
ROW_GONE_S = 2.5
# A player's exits that are not losses: stopped by the experiment or done.
NORMAL_EXITS = ("stopped by signal", "duration reached")


# ---------------------------------------------------------------- reading

def read_stats(path):
    """A statistics file: {column name: [value or None]} in row order.

    Blank fields (the coordinator leaves the server's columns blank) are None.
    A header repeated by a later run appending to the file is skipped. A last
    line without its newline is a row cut short by a kill and is left out."""
    with open(path, newline="") as f:
        text = f.read()
    # The last piece is empty after a final newline, or a row cut short.
    lines = text.split("\n")[:-1]
    header = None
    columns = None
    for number, line in enumerate(lines, 1):
        if not line.strip():
            raise ReportError(path, number, "empty line")
        fields = next(csv.reader([line]))
        if fields[0].strip() == "Timestamp":
            names = [f.strip() for f in fields]
            if names and names[-1] == "":
                names = names[:-1]
            if len(names) != STAT_COLUMNS:
                raise ReportError(path, number, "header has %d columns, not %d" % (len(names), STAT_COLUMNS))
            if header is None:
                header = names
                columns = {n: [] for n in header}
            elif names != header:
                raise ReportError(path, number, "a second header that differs from the first")
            continue
        if header is None:
            raise ReportError(path, number, "a row before the header")
        if len(fields) != STAT_COLUMNS:
            raise ReportError(path, number, "row has %d fields, not %d" % (len(fields), STAT_COLUMNS))
        for name, field in zip(header, fields):
            field = field.strip()
            if field == "":
                columns[name].append(None)
                continue
            try:
                value = float(field)
            except ValueError:
                raise ReportError(path, number, "column '%s' holds %r, not a number" % (name, field)) from None
            if not math.isfinite(value):
                raise ReportError(path, number, "column '%s' holds %r" % (name, field))
            if value < LOWEST.get(name, 0.0):
                raise ReportError(path, number, "column '%s' holds %r, below its least value %g" % (
                    name, field, LOWEST.get(name, 0.0)))
            columns[name].append(value)
    if header is None:
        raise ReportError(path, 1 if lines else None, "no header line (an empty statistics file)")
    return columns


PREFIX = re.compile(r"^id:[0-9a-f]+:\[(\d+)\] ")
AT = re.compile(r"bot: at \((\S+),(\S+),(\S+)\)\s*$")
MASTER = re.compile(r"bot: master is now (\S+) \(hand-over (\d+)\)")
BASE_KEYS = {"id", "master", "handovers", "objects", "team", "frames", "updates", "played", "cpu",
             "own-samples", "own-update-gap", "handover-gap", "pos", "exit", "relocations"}
MS = re.compile(r"^(\d+(?:\.\d+)?)ms$")
NUMBER_LIST = re.compile(r"^-?\d+(?:\.\d+)?(?:ms|u|s)?(?:,-?\d+(?:\.\d+)?(?:ms|u|s)?)*$")


def parse_summary(text, path, number):
    """A player's summary line as {key: value text}; tolerant of keys it does
    not know, strict about the ones it reads."""
    fields = {}
    rest = text
    m = re.search(r"(?:^| )exit:(.*)$", rest)
    if m:
        fields["exit"] = m.group(1).strip()
        rest = rest[:m.start()]
    for token in rest.split():
        if ":" in token:
            key, value = token.split(":", 1)
            if key and key not in fields:
                fields[key] = value
    if "handovers" in fields and not re.fullmatch(r"\d+", fields["handovers"]):
        raise ReportError(path, number, "handovers:%s is not a count" % fields["handovers"])
    for key in ("own-update-gap", "handover-gap"):
        if key in fields and fields[key] != "none" and not MS.match(fields[key]):
            raise ReportError(path, number, "%s:%s is neither 'none' nor a time in ms" % (key, fields[key]))
    return fields


def gap_ms(value):
    if value is None or value == "none":
        return None
    return float(MS.match(value).group(1))


def read_player(path):
    """A player's output: positions [(synced s, (x, y, z))], hand-overs
    [(synced s, master)], its summary fields (or None)."""
    positions, handovers, summary = [], [], None
    with open(path, errors="replace") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("#"):
                continue
            prefix = PREFIX.match(line)
            t = int(prefix.group(1)) / 1000.0 if prefix else None
            body = line[prefix.end():] if prefix else line
            if body.startswith("bot: at "):
                m = AT.match(body)
                try:
                    point = tuple(float(v) for v in m.groups()) if m else None
                except ValueError:
                    point = None
                if point is None or t is None or not all(math.isfinite(v) for v in point):
                    raise ReportError(path, number, "a position line that cannot be read: %r" % line)
                positions.append((t, point))
            elif body.startswith("bot: master is now "):
                m = MASTER.match(body)
                if not m or t is None:
                    raise ReportError(path, number, "a hand-over line that cannot be read: %r" % line)
                handovers.append((t, m.group(1)))
            elif body.startswith("bot summary: "):
                summary = parse_summary(body[len("bot summary: "):], path, number)
                summary["_line"] = number
    return positions, handovers, summary


SWARM_PLACE = re.compile(r"swarm: player (\d+) at \((\S+),(\S+),(\S+)\) master (\S+)\s*$")


def read_swarm(path):
    """A swarm's output: its players' summary fields, in the order it
    printed them (the order they logged in), and where each player was
    {index: ([(synced s, (x, y, z))], [(synced s, master)])}, its master
    noted each time it changed."""
    summaries = []
    places = {}
    with open(path, errors="replace") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            prefix = PREFIX.match(line)
            body = line[prefix.end():] if prefix else line
            if body.startswith("bot summary: "):
                summary = parse_summary(body[len("bot summary: "):], path, number)
                summary["_line"] = number
                summaries.append(summary)
            elif body.startswith("swarm: player "):
                m = SWARM_PLACE.match(body)
                try:
                    point = tuple(float(v) for v in m.group(2, 3, 4)) if m else None
                except ValueError:
                    point = None
                if point is None or prefix is None or not all(math.isfinite(v) for v in point):
                    raise ReportError(path, number, "a player's place that cannot be read: %r" % line)
                t = int(prefix.group(1)) / 1000.0
                positions, masters = places.setdefault(int(m.group(1)), ([], []))
                positions.append((t, point))
                if not masters or masters[-1][1] != m.group(5):
                    masters.append((t, m.group(5)))
    return summaries, places


def read_events(path):
    """The events the experiment played: [(synced s, action, detail)]."""
    events = []
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    if not rows or rows[0] != ["run_s", "synced_ms", "action", "detail"]:
        raise ReportError(path, 1, "expected the header run_s,synced_ms,action,detail")
    for number, row in enumerate(rows[1:], 2):
        if len(row) != 4:
            raise ReportError(path, number, "expected 4 fields, found %d" % len(row))
        try:
            events.append((int(row[1]) / 1000.0, row[2], row[3]))
        except ValueError:
            raise ReportError(path, number, "synced_ms %r is not a whole number" % row[1]) from None
    return events


class Run:
    """Everything read from one run folder."""

    def __init__(self, run_dir):
        self.dir = run_dir
        if not os.path.isdir(run_dir):
            raise ReportError(run_dir, None, "no such run folder")
        self.servers = {}
        for path in sorted(glob.glob(os.path.join(run_dir, "server-*.csv"))):
            m = re.search(r"server-(\d+)\.csv$", path)
            if m:
                self.servers[int(m.group(1))] = read_stats(path)
        coordinator = os.path.join(run_dir, "coordinator.csv")
        self.coordinator = read_stats(coordinator) if os.path.exists(coordinator) else None
        split_log = os.path.join(run_dir, "splitlog.txt")
        if not os.path.exists(split_log):
            raise ReportError(split_log, None, "missing: a run folder holds the coordinator's split log")
        self.maps = read_split_log(split_log)
        # Which server listens on which port, where each player logged in,
        # and how many players each swarm was to drive.
        self.server_of_port = {}
        self.first_port = {}
        swarm_sizes = {}
        commands = os.path.join(run_dir, "commands.txt")
        if os.path.exists(commands):
            with open(commands, errors="replace") as f:
                for line in f:
                    m = re.match(r"^\S+ (server-(\d+)|bot-\d+): .*?--port (\d+)", line)
                    if m and m.group(2) is not None:
                        self.server_of_port[int(m.group(3))] = int(m.group(2))
                    elif m:
                        self.first_port[m.group(1)] = int(m.group(3))
                    m = re.match(r"^\S+ (swarm-[A-Za-z0-9_-]+): .*?--players (\d+)", line)
                    if m:
                        swarm_sizes[m.group(1)] = int(m.group(2))
        self.players = {}
        for path in sorted(glob.glob(os.path.join(run_dir, "bot-*.out"))):
            name = os.path.basename(path)[:-4]
            self.players[name] = read_player(path)
        # A swarm's players are named after it and their place in it; those
        # it was to drive but that have no summary (a swarm that died) are
        # players without one.
        for path in sorted(glob.glob(os.path.join(run_dir, "swarm-*.out"))):
            name = os.path.basename(path)[:-4]
            summaries, places = read_swarm(path)
            for k in range(max([swarm_sizes.get(name, 0), len(summaries)] + [i + 1 for i in places])):
                positions, masters = places.get(k, ([], []))
                self.players["%s-%04d" % (name, k)] = (positions, masters,
                                                       summaries[k] if k < len(summaries) else None)
        events = os.path.join(run_dir, "events.csv")
        self.events = read_events(events) if os.path.exists(events) else []
        self.scenario_name = None
        self.seed = None  # of the players' random choices
        # The region maps are cut through the hotspot's start, else the centre.
        self.cuts = (0.0, 0.0)
        # Commit, build, cores, load and date of the run (experiment.py
        # records them); unknown for a run folder written before.
        self.provenance = provenance.unknown()
        # The coordinator's overloaded border the scenario chose (its own
        # default without one; a run without splitting is measured against
        # the border it would have had), and the seconds of play.
        self.border = DEFAULT_BORDER
        self.duration = None
        run_json = os.path.join(run_dir, "run.json")
        if os.path.exists(run_json):
            try:
                with open(run_json) as f:
                    record = json.load(f)
                scenario = record["scenario"]
                if isinstance(record.get("provenance"), dict):
                    self.provenance = dict(provenance.unknown(), **record["provenance"])
                self.scenario_name = scenario["name"]
                self.seed = scenario.get("seed")
                at = scenario["hotspot"]["at"]
                self.cuts = (float(at[1]), float(at[2]))
                self.border = float(scenario.get("coordinator", {}).get("overloaded", self.border))
                self.duration = float(scenario["duration"]) if "duration" in scenario else None
            except (ValueError, KeyError, TypeError, IndexError) as e:
                raise ReportError(run_json, None, "cannot be read: %s" % e) from None
        if not self.servers and not self.maps:
            raise ReportError(run_dir, None, "no statistics file and no region map: not a run folder")

    def master_at(self, name, handovers, t):
        """The server that was the player's master at t, if known."""
        port = self.first_port.get(name)
        for ht, master in handovers:
            if ht <= t:
                port = int(master.rsplit(":", 1)[1]) if master.rsplit(":", 1)[-1].isdigit() else None
        return self.server_of_port.get(port)

    def all_server_ids(self):
        ids = set(self.servers)
        for m in self.maps:
            ids.update(m["servers"])
        return sorted(ids)

    def map_at(self, t):
        """The map in force at synced time t (None before the first)."""
        current = None
        for m in self.maps:
            if m["time"] / 1000.0 <= t:
                current = m
        return current


# ---------------------------------------------------------------- figures

def colour_of(sid):
    cmap = plt.get_cmap("tab10")
    return cmap(sid % 10)


def times_of(columns):
    return [t / 1000.0 for t in columns["Timestamp"]]


def sum_columns(columns, names):
    return [sum(columns[n][i] or 0.0 for n in names) for i in range(len(columns["Timestamp"]))]


# (file key, title, unit, how the values come from a server's columns)
SERVER_QUANTITIES = [
    ("players", "Players controlled", "players", lambda c: c["Players"]),
    ("replicas", "Replicas", "objects", lambda c: c["Num Replicas"]),
    ("projectiles", "Projectiles", "objects", lambda c: c["Projectiles"]),
    ("load", "Reported load (CPU figure)", "%", lambda c: c["CPU"]),
    ("tps", "Ticks per second", "ticks/s", lambda c: c["FPS"]),
    ("client-out", "Traffic out to clients (TCP+UDP)", "kB/s",
     lambda c: [v / 1000 for v in sum_columns(c, ["TCP bw sent CS", "UDP bw sent CS"])]),
    ("server-out", "Traffic out to servers and coordinator (TCP+UDP)", "kB/s",
     lambda c: [v / 1000 for v in sum_columns(c, ["TCP bw sent SS", "UDP bw sent SS"])]),
    ("traffic-in", "Traffic in, clients and servers together (TCP+UDP)", "kB/s",
     lambda c: [v / 1000 for v in sum_columns(c, ["TCP bw rcvd", "UDP bw rcvd"])]),
    ("dropped-udp", "Dropped UDP packets", "packets/s", lambda c: c["Dropped UDP Pgk"]),
    ("take-overs", "Control take-overs (players + projectiles)", "per s",
     lambda c: sum_columns(c, ["Players ctrl", "Projectile ctrl"])),
]


def highest_load_series(run):
    """Per whole second of the synced clock: the highest load figure any
    server reported."""
    per_second = {}
    for c in run.servers.values():
        for t, load in zip(times_of(c), c["CPU"]):
            if load is not None:
                second = int(t)
                per_second[second] = max(per_second.get(second, load), load)
    return [{"t": second, "load": per_second[second]} for second in sorted(per_second)]


def lowest_ticks_series(run):
    """Per whole second of the synced clock: the lowest ticks per second any
    server reported (the first row's -1 left out)."""
    per_second = {}
    for c in run.servers.values():
        for t, fps in zip(times_of(c), c["FPS"]):
            if fps is not None and fps >= 0:
                second = int(t)
                per_second[second] = min(per_second.get(second, fps), fps)
    return [{"t": second, "tps": per_second[second]} for second in sorted(per_second)]


def imbalance_series(run):
    """Per whole second of the synced clock: max / mean players over the
    servers running then (those with a statistics row in that second, free
    ones included: capacity left idle counts as imbalance)."""
    per_second = {}
    for sid, c in run.servers.items():
        for t, p in zip(times_of(c), c["Players"]):
            if p is not None:
                per_second.setdefault(int(t), {})[sid] = p
    series = []
    for second in sorted(per_second):
        counts = list(per_second[second].values())
        mean = sum(counts) / len(counts)
        if mean > 0:
            series.append((second, max(counts) / mean, max(counts), len(counts)))
    return series


def mark_events(ax, run, label=False):
    for m in run.maps:
        ax.axvline(m["time"] / 1000.0, color="0.75", linestyle=":", linewidth=0.8)
    for t, action, detail in run.events:
        if action in ("start", "stop", "group"):
            continue
        ax.axvline(t, color="tab:red", linestyle="--", linewidth=0.8, alpha=0.7)
        if label:
            ax.text(t, 1.0, " " + action, transform=ax.get_xaxis_transform(), rotation=90, va="top",
                    fontsize=7, color="tab:red")


def draw_quantity(ax, run, key, title, unit, getter):
    for sid in sorted(run.servers):
        c = run.servers[sid]
        values = getter(c)
        points = [(t, v) for t, v in zip(times_of(c), values) if v is not None]
        if points:
            ax.plot([p[0] for p in points], [p[1] for p in points], color=colour_of(sid), linewidth=1.2,
                    label="server %d" % sid)
    ax.set_title(title, fontsize=9, loc="left")
    ax.set_ylabel(unit, fontsize=8)
    ax.tick_params(labelsize=7)
    ax.grid(True, alpha=0.3)


def draw_respawns(ax, run):
    c = run.coordinator
    if c is not None:
        points = [(t, v) for t, v in zip(times_of(c), c["Respawn rate"]) if v is not None]
        ax.plot([p[0] for p in points], [p[1] for p in points], color="black", linewidth=1.2,
                drawstyle="steps-post", label="coordinator")
    ax.set_title("Coordinator: players respawned", fontsize=9, loc="left")
    ax.set_ylabel("per s", fontsize=8)
    ax.tick_params(labelsize=7)
    ax.grid(True, alpha=0.3)


def draw_imbalance(ax, series):
    if series:
        ax.plot([s[0] for s in series], [s[1] for s in series], color="tab:purple", linewidth=1.2,
                drawstyle="steps-post")
        ax.axhline(1.0, color="0.5", linewidth=0.6)
    ax.set_title("Load imbalance: max / mean players per running server", fontsize=9, loc="left")
    ax.set_ylabel("ratio", fontsize=8)
    ax.tick_params(labelsize=7)
    ax.grid(True, alpha=0.3)


def plot_panels(run, series):
    """The list of (key, drawing function) of every plot."""
    panels = [(key, (lambda ax, k=key, t=title, u=unit, g=getter: draw_quantity(ax, run, k, t, u, g)))
              for key, title, unit, getter in SERVER_QUANTITIES]
    panels.append(("respawns", lambda ax: draw_respawns(ax, run)))
    panels.append(("imbalance", lambda ax: draw_imbalance(ax, series)))
    return panels


def write_plots(run, out, series):
    files = []
    panels = plot_panels(run, series)
    xmax = max([t for c in run.servers.values() for t in times_of(c)] + [m["time"] / 1000.0 for m in run.maps]
               + [1.0])
    legend = [Patch(color=colour_of(sid), label="server %d" % sid) for sid in run.all_server_ids()]
    for key, draw in panels:
        fig, ax = plt.subplots(figsize=(9, 3.2))
        draw(ax)
        mark_events(ax, run, label=True)
        ax.set_xlim(0, xmax)
        ax.set_xlabel("synced time (s since the coordinator started); dotted: region map changed, "
                      "dashed: scenario event", fontsize=7)
        if key != "imbalance" and legend:
            ax.legend(handles=legend, fontsize=7, loc="upper left", ncol=min(len(legend), 6))
        fig.tight_layout(rect=(0, provenance.FOOT, 1, 1))
        provenance.footer(fig, run.provenance)
        name = "plot-%s.png" % key
        fig.savefig(os.path.join(out, name), dpi=100)
        plt.close(fig)
        files.append(name)
    fig, axes = plt.subplots(len(panels), 1, figsize=(10, 1.9 * len(panels)), sharex=True)
    for ax, (key, draw) in zip(axes, panels):
        draw(ax)
        mark_events(ax, run, label=(ax is axes[0]))
    axes[-1].set_xlim(0, xmax)
    axes[-1].set_xlabel("synced time (s since the coordinator started)", fontsize=8)
    if legend:
        fig.legend(handles=legend, loc="upper right", fontsize=8, ncol=min(len(legend), 6))
    fig.tight_layout(rect=(0, 0.012, 1, 0.985))
    provenance.footer(fig, run.provenance)
    fig.savefig(os.path.join(out, "timeline.png"), dpi=80)
    plt.close(fig)
    return ["timeline.png"] + files


def positions_at(run, t, window=1.5):
    """The players' last known positions within `window` seconds before t
    (or just after it, for a map logged before the first position line),
    each with the server that was its master then (None if unknown)."""
    points = []
    for name, (positions, handovers, _) in sorted(run.players.items()):
        best = None
        for pt, p in positions:
            if t - window <= pt <= t + 0.5:
                if best is None or abs(pt - t) < abs(best[0] - t):
                    best = (pt, p)
        if best:
            points.append((best[1], run.master_at(name, handovers, best[0])))
    return points


def fill_colour(sid):
    """The opaque, light fill of server `sid`'s boxes (RGB, 0-1)."""
    c = colour_of(sid)
    return tuple(0.35 * c[k] + 0.65 for k in range(3))


def cut_by(box, axis, at):
    """Whether the plane `axis` = at passes through the box (half-open, so a
    point of the plane lies in exactly one box of a partition)."""
    lo, hi = box["min"][axis], box["max"][axis]
    return lo <= at < hi or (at == hi == WORLD)


def draw_frame(run, index, path):
    m = run.maps[index]
    t = m["time"] / 1000.0
    cut_y, cut_z = run.cuts
    fig, axes = plt.subplots(1, 2, figsize=(10, 5.3))
    # Each view is a cut through the world: boxes stacked along the line of
    # sight would hide each other in a projection.
    views = (("top view (x-z), cut at y = %g" % cut_y, 0, 2, "z", 1, cut_y),
             ("side view (x-y), cut at z = %g" % cut_z, 0, 1, "y", 2, cut_z))
    players = positions_at(run, t)
    shown = set()
    for ax, (title, a, b, label, axis, at) in zip(axes, views):
        for sid in sorted(m["servers"]):
            for r in m["servers"][sid]:
                if not cut_by(r, axis, at):
                    continue
                shown.add(sid)
                lo, hi = r["min"], r["max"]
                ax.add_patch(Rectangle((lo[a], lo[b]), hi[a] - lo[a], hi[b] - lo[b], facecolor=fill_colour(sid),
                                       edgecolor=colour_of(sid), linewidth=1.0))
                ax.text((lo[a] + hi[a]) / 2, (lo[b] + hi[b]) / 2, "s%d" % sid, ha="center", va="center",
                        fontsize=7, color=colour_of(sid))
        if players:
            ax.scatter([p[a] for p, _ in players], [p[b] for p, _ in players], s=16, zorder=3, linewidths=0.8,
                       edgecolors="black", c=[colour_of(sid) if sid is not None else "black" for _, sid in players])
        ax.set_xlim(-WORLD, WORLD)
        ax.set_ylim(-WORLD, WORLD)
        ax.set_aspect("equal")
        ax.set_xlabel("x", fontsize=8)
        ax.set_ylabel(label, fontsize=8)
        ax.set_title(title, fontsize=9)
        ax.tick_params(labelsize=7)
    owners = [sid for sid in sorted(m["servers"]) if m["servers"][sid]]
    regions = sum(len(m["servers"][sid]) for sid in m["servers"])
    fig.suptitle("map %d of %d  ·  t = %.1f s  ·  %d regions on servers %s  ·  %d players (dots in their "
                 "master's colour)" % (
        index + 1, len(run.maps), t, regions, ", ".join(map(str, owners)) or "none", len(players)), fontsize=10)
    handles = [Patch(facecolor=fill_colour(sid), edgecolor=colour_of(sid),
                     label="server %d%s" % (sid, "" if sid in shown else " (off these cuts)")) for sid in owners]
    if handles:
        fig.legend(handles=handles, loc="lower center", ncol=min(len(handles), 8), fontsize=8,
                   bbox_to_anchor=(0.5, 0.03))
    fig.tight_layout(rect=(0, 0.09, 1, 0.95))
    provenance.footer(fig, run.provenance)
    fig.savefig(path, dpi=70)
    plt.close(fig)


def write_frames(run, out):
    folder = os.path.join(out, "frames")
    os.makedirs(folder, exist_ok=True)
    for old in glob.glob(os.path.join(folder, "map-*.png")):
        os.remove(old)
    names = []
    for i in range(len(run.maps)):
        name = "map-%03d.png" % (i + 1)
        draw_frame(run, i, os.path.join(folder, name))
        names.append("frames/" + name)
    if not names:
        return names, None, None
    images = [Image.open(os.path.join(out, n)).convert("RGB") for n in names]
    w, h = images[0].size
    columns = min(4, math.ceil(math.sqrt(len(images))))
    rows = (len(images) + columns - 1) // columns
    scale = 0.5
    tw, th = int(w * scale), int(h * scale)
    sheet = Image.new("RGB", (columns * tw, rows * th), "white")
    for k, image in enumerate(images):
        sheet.paste(image.resize((tw, th), Image.LANCZOS), ((k % columns) * tw, (k // columns) * th))
    sheet.save(os.path.join(out, "contact-sheet.png"))
    images[0].save(os.path.join(out, "regions.gif"), save_all=True, append_images=images[1:], duration=900,
                   loop=0)
    return names, "contact-sheet.png", "regions.gif"


def control_dead_time(run_dir):
    """The control dead time of the run's hand-overs (scripts/handover_times.py)."""
    joined, unmatched = handover_times.dead_times(handover_times.server_outputs(run_dir))
    figures = handover_times.summary([j["dead_ms"] for j in joined])
    figures["unmatched"] = unmatched
    return figures


def gap_figures(run):
    """{figure name: [values]} of the players' summaries: the update gaps
    around hand-overs, the longest gaps overall, and any other per-hand-over
    figure a summary carries as a list of numbers; and the relocations.

    A distance (unit "u") beyond the client's snap distance is a respawn, not
    a jump, whichever figure it came in (players built before they told the
    two apart put respawns among their ordinary samples): it is left out of
    the figure and counted with the relocations, {"players": the players'
    own count, "left_out": values left out here}."""
    figures = {"handover-gap (ms)": [], "own-update-gap (ms)": []}
    relocations = {"players": 0, "left_out": 0}
    for name, (_, _, summary) in sorted(run.players.items()):
        if not summary:
            continue
        if re.fullmatch(r"\d+", summary.get("relocations", "")):
            relocations["players"] += int(summary["relocations"])
        for key in ("handover-gap", "own-update-gap"):
            v = gap_ms(summary.get(key))
            if v is not None:
                figures["%s (ms)" % key].append(v)
        for key, value in summary.items():
            if key in BASE_KEYS or key.startswith("_") or not NUMBER_LIST.match(value):
                continue
            unit = re.sub(r"[-\d.]", "", value.split(",")[0])
            values = [float(re.sub(r"[a-z]+$", "", v)) for v in value.split(",")]
            if unit == "u":
                kept = [v for v in values if abs(v) <= handover_times.RELOCATION_UNITS]
                relocations["left_out"] += len(values) - len(kept)
                values = kept
            figures.setdefault("%s%s" % (key, " (%s)" % unit if unit else ""), []).extend(values)
    return figures, relocations


def write_histogram(run, out):
    figures, relocations = gap_figures(run)
    figures = {k: v for k, v in figures.items() if v or k.startswith("handover-gap")}
    fig, axes = plt.subplots(1, len(figures), figsize=(4.2 * len(figures), 3.4), squeeze=False)
    for ax, (name, values) in zip(axes[0], figures.items()):
        if values:
            ax.hist(values, bins=min(20, max(5, len(values))), color="tab:blue", edgecolor="white")
            ax.axvline(statistics.median(values), color="tab:red", linewidth=1,
                       label="median %.3g" % statistics.median(values))
            ax.legend(fontsize=7)
        else:
            ax.text(0.5, 0.5, "no player was handed over", ha="center", va="center", transform=ax.transAxes)
        ax.set_title("%s, %d values" % (name, len(values)), fontsize=9)
        ax.set_ylabel("players", fontsize=8)
        ax.tick_params(labelsize=7)
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    provenance.footer(fig, run.provenance)
    fig.savefig(os.path.join(out, "gaps.png"), dpi=90)
    plt.close(fig)
    return "gaps.png", figures, relocations


# ---------------------------------------------------------------- summary

def windows(series, width=10):
    """The mean imbalance of each `width`-second window with values:
    [{"from": s, "mean": ratio}]."""
    buckets = {}
    for t, ratio, _, _ in series:
        buckets.setdefault(t // width * width, []).append(ratio)
    return [{"from": start, "mean": round(statistics.mean(values), 3)} for start, values in sorted(buckets.items())]


def play_window(run):
    """The synced seconds the players played: from the start event to its
    end (start + duration); (None, None) where the run folder does not say."""
    starts = [t for t, action, _ in run.events if action == "start"]
    start = starts[0] if starts else None
    end = start + run.duration if start is not None and run.duration is not None else None
    return start, end


def percentile(values, share):
    """The value below which `share` of the values lie (nearest rank); None
    for no values."""
    if not values:
        return None
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, math.ceil(share * len(ordered)) - 1))]


def splits_and_merges(run, end=None):
    """Map changes after the first map, up to the end of play if given, that
    give regions to more servers (splits) and to fewer (merges, and hand-ons
    of a server that left): (splits, merges, synced s of the last split or
    None). Changes while the programs are being stopped are not counted."""
    splits = merges = 0
    last_split = None
    owners = None
    for m in run.maps:
        if end is not None and m["time"] / 1000.0 > end:
            break
        now = sum(1 for regions in m["servers"].values() if regions)
        if owners is not None and now > owners:
            splits += 1
            last_split = m["time"] / 1000.0
        elif owners is not None and now < owners:
            merges += 1
        owners = now
    return splits, merges, last_split


def overload_spell(run, border, end=None):
    """When the servers' load figures were above the border: {"first_s":
    the first row of any server above it, "cleared_s": the first moment after
    it at which no server was above it any more and none went above it again
    (None: still above at the end), "seconds": cleared minus first, or None,
    "open_s": first to the end for a spell not cleared}. A server without a
    row for ROW_GONE_S counts as gone (its load no longer above). None when no
    load went above the border."""
    rows = sorted((t, sid, load) for sid, c in run.servers.items() for t, load in zip(times_of(c), c["CPU"])
                  if load is not None and (end is None or t <= end))
    if not rows:
        return None
    current = {}     # server -> (time of its last row, load)
    first = cleared = None
    was_over = False

    def over_at(t):
        return any(load > border for seen, load in current.values() if t - seen <= ROW_GONE_S)

    for t, sid, load in rows:
        current[sid] = (t, load)
        over = over_at(t)
        if over and first is None:
            first = t
        if was_over and not over:
            cleared = t
        elif over:
            cleared = None
        was_over = over
    if first is None:
        return None
    last = rows[-1][0] if end is None else end
    return {"first_s": first, "cleared_s": cleared, "seconds": None if cleared is None else cleared - first,
            "open_s": (last - first) if cleared is None else None}


def server_figures(run):
    """The figures of the servers' statistics files that say whether the
    split worked: ticks per second of every server after the last split
    (from the later of the last split and the start of play to the end of
    play), the share of UDP broadcasts dropped there, the overload spell, and
    the imbalance of the load figures over time."""
    start, end = play_window(run)
    splits, merges, last_split = splits_and_merges(run, end)
    known = [t for t in (last_split, start) if t is not None]
    since = max(known) if known else None
    per_server = {}
    sent = dropped = 0.0
    for sid, c in sorted(run.servers.items()):
        ticks = []
        for t, fps, udp, lost in zip(times_of(c), c["FPS"], c["UDP pkg sent CS"], c["Dropped UDP Pgk"]):
            if (since is not None and t < since) or (end is not None and t > end):
                continue
            if fps is not None and fps >= 0:
                ticks.append(fps)
            sent += udp or 0.0
            dropped += lost or 0.0
        if ticks:
            per_server[str(sid)] = {"min": min(ticks), "p5": percentile(ticks, 0.05), "rows": len(ticks)}
    per_second = {}
    for sid, c in run.servers.items():
        for t, load in zip(times_of(c), c["CPU"]):
            if load is not None and (end is None or t <= end):
                per_second.setdefault(int(t), {})[sid] = load
    ratios = []
    for second in sorted(per_second):
        loads = list(per_second[second].values())
        mean = sum(loads) / len(loads)
        if mean > 0:
            ratios.append(max(loads) / mean)
    return {
        "border": run.border,
        "splits": splits,
        "merges": merges,
        "last_split_s": last_split,
        "window_from_s": since,
        "window_to_s": end,
        "ticks_after_split": per_server,
        "ticks_min": min((v["min"] for v in per_server.values()), default=None),
        "ticks_p5": min((v["p5"] for v in per_server.values()), default=None),
        "udp_dropped_pct": 100.0 * dropped / (sent + dropped) if sent + dropped > 0 else None,
        "overload": overload_spell(run, run.border, end),
        "load_imbalance": {"mean": statistics.mean(ratios) if ratios else None,
                           "max": max(ratios) if ratios else None},
    }


def summarise(run, series, figures, relocations):
    ids = run.all_server_ids()
    killed = sorted({int(re.match(r"server (\d+)", d).group(1)) for _, a, d in run.events
                     if a == "kill" and re.match(r"server (\d+)$", d)})
    joined = sorted({int(re.match(r"server (\d+)", d).group(1)) for _, a, d in run.events
                     if a == "join" and re.match(r"server (\d+)", d)})
    handovers = 0
    lost = []
    exits = {}
    for name, (_, _, summary) in sorted(run.players.items()):
        if summary is None:
            lost.append(name)
            exits["no summary"] = exits.get("no summary", 0) + 1
            continue
        handovers += int(summary.get("handovers", "0"))
        reason = summary.get("exit", "unknown")
        exits[reason] = exits.get(reason, 0) + 1
        if reason not in NORMAL_EXITS:
            lost.append(name)
    last = run.maps[-1] if run.maps else None
    ratios = [s[1] for s in series]

    def stats_of(values, counted="players"):
        return {counted: len(values), "median": statistics.median(values) if values else None,
                "max": max(values) if values else None}

    peak = {}
    for sid, c in run.servers.items():
        values = [v for v in c["Players"] if v is not None]
        peak[str(sid)] = max(values) if values else 0
    return {
        "run": os.path.abspath(run.dir),
        "scenario": run.scenario_name,
        "seed": run.seed,
        "provenance": run.provenance,
        "servers": ids,
        "servers_killed": killed,
        "servers_joined": joined,
        "region_maps": len(run.maps),
        "regions_at_end": sum(len(r) for r in last["servers"].values()) if last else 0,
        "regions_max": max((sum(len(r) for r in m["servers"].values()) for m in run.maps), default=0),
        "servers_owning_regions_at_end": sorted(s for s, r in last["servers"].items() if r) if last else [],
        "players": len(run.players),
        "hand_overs": handovers,
        "players_lost": lost,
        "player_exits": exits,
        "handover_gap_ms": stats_of(figures.get("handover-gap (ms)", [])),
        "own_update_gap_ms": stats_of(figures.get("own-update-gap (ms)", [])),
        "other_handover_figures": {k: stats_of(v, "values") for k, v in figures.items()
                                   if k not in ("handover-gap (ms)", "own-update-gap (ms)")},
        "handover_figures_p99": {k: handover_times.percentile(v, 0.99) for k, v in figures.items()
                                 if k not in ("handover-gap (ms)", "own-update-gap (ms)")},
        "control_dead_time_ms": control_dead_time(run.dir),
        "relocations": relocations,
        "peak_players_per_server": peak,
        "imbalance": {"by_10s": windows(series),
                      "mean": statistics.mean(ratios) if ratios else None,
                      "max": max(ratios) if ratios else None,
                      "final": ratios[-1] if ratios else None,
                      "series": [{"t": s[0], "ratio": round(s[1], 3), "max_players": s[2], "servers": s[3]}
                                 for s in series]},
        "most_loaded_server_players": {"mean": statistics.mean(s[2] for s in series) if series else None,
                                       "final": series[-1][2] if series else None},
        "highest_load_series": highest_load_series(run),
        "lowest_ticks_series": lowest_ticks_series(run),
        "server_figures": server_figures(run),
        "maps": [{"t": m["time"] / 1000.0, "servers": {str(k): len(v) for k, v in m["servers"].items()}}
                 for m in run.maps],
        "events": [{"t": t, "action": a, "detail": d} for t, a, d in run.events],
    }


def cross_checks(run_dir):
    """The run's cross-checks (scripts/crosscheck.py): {"pairs", "left_out"},
    or {"error": why} when its files cannot be compared."""
    import crosscheck  # it reads runs through this module
    try:
        pairs, left_out = crosscheck.check(run_dir)
    except (ReportError, OSError, ValueError, KeyError) as e:
        return {"error": str(e)}
    return {"pairs": pairs, "left_out": left_out}


def fmt(value, digits=2):
    if value is None:
        return "–"
    if isinstance(value, float):
        return "%.*f" % (digits, value)
    return str(value)


def write_html(run, out, summary, plots, frames, sheet, gif, gaps):
    rows = [
        ("Scenario", "%s%s" % (summary["scenario"] or "(unknown)",
                               ", players' seed %d" % summary["seed"] if summary["seed"] is not None else "")),
        ("Servers", "%s (killed: %s; joined: %s)" % (", ".join(map(str, summary["servers"])),
                                                     ", ".join(map(str, summary["servers_killed"])) or "none",
                                                     ", ".join(map(str, summary["servers_joined"])) or "none")),
        ("Region maps logged", summary["region_maps"]),
        ("Regions at the end / at most", "%d / %d (servers owning regions: %s)" % (
            summary["regions_at_end"], summary["regions_max"],
            ", ".join(map(str, summary["servers_owning_regions_at_end"])) or "none")),
        ("Players", summary["players"]),
        ("Hand-overs (sum over players)", summary["hand_overs"]),
        ("Players lost", "%d %s" % (len(summary["players_lost"]), ", ".join(summary["players_lost"]))),
        ("Player exits", ", ".join("%s ×%d" % kv for kv in sorted(summary["player_exits"].items()))),
        ("Update gap around hand-overs (median / max ms)", "%s / %s over %d players" % (
            fmt(summary["handover_gap_ms"]["median"], 0), fmt(summary["handover_gap_ms"]["max"], 0),
            summary["handover_gap_ms"]["players"])),
        ("Longest update gap (median / max ms)", "%s / %s" % (
            fmt(summary["own_update_gap_ms"]["median"], 0), fmt(summary["own_update_gap_ms"]["max"], 0))),
        ("Load imbalance, max/mean players per running server (mean / max / final)", "%s / %s / %s" % (
            fmt(summary["imbalance"]["mean"]), fmt(summary["imbalance"]["max"]), fmt(summary["imbalance"]["final"]))),
        ("Load imbalance per 10 s (from: mean)", ", ".join(
            "%gs: %.2f" % (w["from"], w["mean"]) for w in summary["imbalance"]["by_10s"]) or "–"),
        ("Peak players per server", ", ".join("s%s: %d" % (k, v) for k, v in
                                              sorted(summary["peak_players_per_server"].items(),
                                                     key=lambda kv: int(kv[0])))),
    ]
    f = summary["server_figures"]
    spell = f["overload"]
    rows += [
        ("Splits / merges (map changes giving regions to more / fewer servers)", "%d / %d" % (
            f["splits"], f["merges"])),
        ("Ticks per second after the last split, lowest of any server / its 5th percentile", "%s / %s (from %s s "
         "to %s s)" % (fmt(f["ticks_min"], 1), fmt(f["ticks_p5"], 1), fmt(f["window_from_s"], 1),
                       fmt(f["window_to_s"], 1))),
        ("UDP broadcasts dropped there (% of those meant to be sent)", fmt(f["udp_dropped_pct"])),
        ("Load above the overloaded border (%g)" % f["border"],
         "never" if spell is None else "from %.1f s, every server back under it %.1f s later" % (
             spell["first_s"], spell["seconds"]) if spell["seconds"] is not None else
         "from %.1f s to the end of play (%.1f s)" % (spell["first_s"], spell["open_s"])),
        ("Load imbalance, max/mean load figure per running server (mean / max)", "%s / %s" % (
            fmt(f["load_imbalance"]["mean"]), fmt(f["load_imbalance"]["max"]))),
    ]
    dead = summary["control_dead_time_ms"]
    rows.append(("Control dead time at hand-overs, both servers' notes joined (median / p99 / max ms)",
                 "%s / %s / %s over %d hand-overs (%d not joined)" % (
                     fmt(dead["p50"], 0), fmt(dead["p99"], 0), fmt(dead["max"], 0), dead["count"],
                     dead["unmatched"])))
    moved = summary["relocations"]
    rows.append(("Relocations (respawns: samples over %g units off), left out of every jump figure" %
                 handover_times.RELOCATION_UNITS, "%d counted by the players%s" % (
                     moved["players"], ", %d more values left out here" % moved["left_out"]
                     if moved["left_out"] else "")))
    for name, p99 in summary["handover_figures_p99"].items():
        rows.append((name + " (p99)", fmt(p99)))
    for name, s in summary["other_handover_figures"].items():
        rows.append((name + " (median / max)", "%s / %s over %d values" % (fmt(s["median"]), fmt(s["max"]),
                                                                         s["values"])))
    e = html.escape
    parts = ["<!DOCTYPE html><html><head><meta charset='utf-8'><title>Veltra run %s</title>" % e(
        os.path.basename(os.path.abspath(run.dir))),
        "<style>body{font-family:sans-serif;margin:1.5em;max-width:1100px}table{border-collapse:collapse}"
        "td,th{border:1px solid #bbb;padding:3px 8px;text-align:left;font-size:14px}img{max-width:100%}"
        "h2{margin-top:1.5em}.frames img{width:48%}caption{caption-side:top;text-align:left;font-size:12px;white-space:nowrap;"
        "color:#555;padding:2px 0}.made{color:#555;font-size:13px}</style></head><body>",
        "<h1>Run %s</h1>" % e(os.path.abspath(run.dir)),
        "<p class='made'>Measured with %s.</p>" % e(provenance.text(summary["provenance"])),
        "<p>Times are seconds on the synced clock (since the coordinator started). Figures are also in "
        "<a href='summary.json'>summary.json</a>.</p>",
        "<table><caption>%s</caption>" % e(provenance.text(summary["provenance"]))]
    parts += ["<tr><th>%s</th><td>%s</td></tr>" % (e(k), e(str(v))) for k, v in rows]
    parts.append("</table>")
    checks = summary["crosscheck"]
    parts.append("<h2>Cross-checks</h2><p>The same quantity counted two ways (scripts/crosscheck.py).</p>")
    if checks.get("error"):
        parts.append("<p>Not made: %s</p>" % e(checks["error"]))
    else:
        parts.append("<table><caption>%s</caption><tr><th>what</th><th>counted by</th><th></th><th>and by</th>"
                     "<th></th><th>difference</th><th>bound</th><th></th></tr>" % e(
                         provenance.text(summary["provenance"])))
        for p in checks["pairs"]:
            difference = "–" if p["difference"] is None else "%+d" % p["difference"]
            if p.get("difference_pct") is not None:
                difference += " (%+.3f %%)" % p["difference_pct"]
            parts.append("<tr>" + "".join("<td>%s</td>" % e(str(v)) for v in (
                p["what"], p["first"], "–" if p["a"] is None else p["a"], p["second"],
                "–" if p["b"] is None else p["b"], difference, p["bound"],
                "within" if p["within"] else "OUTSIDE")) + "</tr>")
        parts.append("</table>")
        for what, why in checks["left_out"]:
            parts.append("<p>%s: left out, %s.</p>" % (e(what), e(why)))
    if run.events:
        parts.append("<h2>Events</h2><table><caption>%s</caption><tr><th>t (s)</th><th>event</th><th>detail</th>"
                     "</tr>" % e(provenance.text(summary["provenance"])))
        parts += ["<tr><td>%.1f</td><td>%s</td><td>%s</td></tr>" % (t, e(a), e(d)) for t, a, d in run.events]
        parts.append("</table>")
    parts.append("<h2>Region maps</h2>")
    if sheet:
        parts.append("<p>Every change of the map: a top view (x-z) and a side view (x-y), each a cut through "
                     "the world at the hotspot's start (y = %g, z = %g), boxes coloured by owning server; every "
                     "player as a dot in its master server's colour, where its position was known within 1.5 s. "
                     "Animation: <a href='%s'>%s</a>.</p>" % (run.cuts[0], run.cuts[1], gif, gif))
        parts.append("<img src='%s' alt='contact sheet of the region maps'>" % sheet)
        parts.append("<div class='frames'>" + "".join("<a href='%s'><img src='%s' alt='%s'></a>" % (f, f, f)
                                                      for f in frames) + "</div>")
    else:
        parts.append("<p>The split log holds no map.</p>")
    parts.append("<h2>Update gaps of the players</h2><img src='%s' alt='gaps histogram'>" % gaps)
    parts.append("<h2>Over time</h2>")
    parts += ["<p><img src='%s' alt='%s'></p>" % (p, p) for p in plots[1:]]
    parts.append("</body></html>\n")
    path = os.path.join(out, "report.html")
    with open(path, "w") as f:
        f.write("\n".join(parts))
    return path


def make_report(run_dir, out=None):
    """Writes the report of `run_dir` into `out` (default <run>/report);
    returns the path of report.html."""
    run = Run(run_dir)
    out = out or os.path.join(run_dir, "report")
    os.makedirs(out, exist_ok=True)
    series = imbalance_series(run)
    plots = write_plots(run, out, series)
    frames, sheet, gif = write_frames(run, out)
    gaps, figures, relocations = write_histogram(run, out)
    summary = summarise(run, series, figures, relocations)
    summary["crosscheck"] = cross_checks(run_dir)
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    return write_html(run, out, summary, plots, frames, sheet, gif, gaps)


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print("usage: python3 scripts/report.py <run folder>\n\n" + __doc__.split("\n\n", 2)[2].split("\n\nA ")[0])
        return 0 if len(argv) == 2 else 2
    try:
        page = make_report(argv[1])
    except ReportError as e:
        print("report: %s" % e, file=sys.stderr)
        return 1
    print("report: %s" % page)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
