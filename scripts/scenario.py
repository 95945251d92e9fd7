"""Scenario files: one experiment described in TOML.

A scenario names the servers, the split technique, the duration, groups of
headless players and timed events. Every mistake is reported as
"<file>:<line>: <what>" so that a researcher finds it at once; nothing is
guessed. The shipped scenarios are in scenarios/; scenarios/README.md
describes every key.
"""

import copy
import re
import tomllib

TECHNIQUES = ("matrix", "tolvar", "none")
LOADS = ("console", "fake", "measured")
PATTERNS = ("fly-to", "orbit", "wander", "idle")
# Players of a group of their own processes, and of a swarm (one process).
MAX_BOTS = 500
MAX_SWARM = 5000
# Player n (counted over all groups from 0) takes seed + n for its random
# choices; the players' own option takes at most this (0 would mean "from
# the process id", which no run could repeat).
MAX_SEED = 2 ** 31 - 1
DEFAULT_SEED = 1000
ACTIONS = ("overload", "underload", "average", "kill", "join", "leave", "move-hotspot")
# The console command that sets a server's load figure, per action.
CONSOLE_OF = {"overload": "highcpu", "underload": "lowcpu", "average": "averagecpu"}
WORLD = 1000.0


class ScenarioError(Exception):
    """A scenario that cannot be run; str() is "<file>:<line>: <what>"."""

    def __init__(self, path, line, what):
        self.path, self.line, self.what = path, line, what
        super().__init__("%s:%s: %s" % (path, line if line else "?", what))


class _Lines:
    """Where each key of the file stands: (table, index, key) -> line number.

    Top-level keys have table "" and index None; keys of [servers] have
    ("servers", None, key); keys of the k-th [[groups]] ("groups", k, key).
    """

    HEADER = re.compile(r"^\s*(\[\[?)\s*([A-Za-z0-9_.-]+)\s*\]\]?\s*(#.*)?$")
    KEY = re.compile(r"^\s*([A-Za-z0-9_-]+)\s*=")

    def __init__(self, text):
        self.keys = {}
        self.tables = {}
        counts = {}
        table, index = "", None
        for number, line in enumerate(text.splitlines(), 1):
            m = self.HEADER.match(line)
            if m:
                table = m.group(2)
                if m.group(1) == "[[":
                    index = counts.get(table, 0)
                    counts[table] = index + 1
                else:
                    index = None
                self.tables[(table, index)] = number
                continue
            m = self.KEY.match(line)
            if m:
                self.keys.setdefault((table, index, m.group(1)), number)

    def of(self, table, index=None, key=None):
        if key is not None and (table, index, key) in self.keys:
            return self.keys[(table, index, key)]
        return self.tables.get((table, index))


class _Checker:
    def __init__(self, path, lines):
        self.path, self.lines = path, lines

    def fail(self, table, index, key, what):
        raise ScenarioError(self.path, self.lines.of(table, index, key), what)

    def where(self, table, index, key):
        name = key if not table else ("%s.%s" % (table, key) if index is None else "%s[%d].%s" % (table, index, key))
        return name

    def known(self, data, allowed, table, index=None):
        for key in data:
            if key not in allowed:
                self.fail(table, index, key, "unknown key '%s' (known: %s)" % (
                    self.where(table, index, key), ", ".join(sorted(allowed))))

    def number(self, data, key, table, index=None, default=None, low=None, high=None, integer=False):
        if key not in data:
            if default is None:
                self.fail(table, index, None, "missing key '%s'" % self.where(table, index, key))
            return default
        value = data[key]
        kinds = (int,) if integer else (int, float)
        if isinstance(value, bool) or not isinstance(value, kinds):
            self.fail(table, index, key, "'%s' must be %s, not %r" % (
                self.where(table, index, key), "a whole number" if integer else "a number", value))
        if (low is not None and value < low) or (high is not None and value > high):
            bounds = "from %s" % low if high is None else ("up to %s" % high if low is None else
                                                           "from %s to %s" % (low, high))
            self.fail(table, index, key, "'%s' must be %s, not %r" % (self.where(table, index, key), bounds, value))
        return value

    def choice(self, data, key, choices, table, index=None, default=None):
        if key not in data:
            if default is None:
                self.fail(table, index, None, "missing key '%s'" % self.where(table, index, key))
            return default
        value = data[key]
        if value not in choices:
            self.fail(table, index, key, "'%s' must be one of %s, not %r" % (
                self.where(table, index, key), ", ".join(choices), value))
        return value

    def point(self, data, key, table, index=None, default=None):
        if key not in data:
            if default is None:
                self.fail(table, index, None, "missing key '%s'" % self.where(table, index, key))
            return default
        value = data[key]
        if (not isinstance(value, list) or len(value) != 3 or
                any(isinstance(v, bool) or not isinstance(v, (int, float)) for v in value)):
            self.fail(table, index, key, "'%s' must be [x, y, z], not %r" % (self.where(table, index, key), value))
        if any(abs(v) > WORLD for v in value):
            self.fail(table, index, key, "'%s' lies outside the world (-1000 to 1000): %r" % (
                self.where(table, index, key), value))
        return [float(v) for v in value]

    def host(self, data, key, table, index=None):
        value = data.get(key, "local")
        if not isinstance(value, str) or not re.fullmatch(r"local|netns(:[A-Za-z0-9]{1,8})?|ssh:[A-Za-z0-9@._-]+",
                                                          value):
            self.fail(table, index, key, "'%s' must be \"local\", \"netns\", \"netns:<name>\" (up to 8 letters "
                      "or digits) or \"ssh:<host>\", not %r" % (self.where(table, index, key), value))
        return value


def parse(text, path="<scenario>"):
    """The scenario in `text` as a plain dict with every default filled in."""
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        m = re.search(r"\(at line (\d+), column \d+\)", str(e))
        raise ScenarioError(path, int(m.group(1)) if m else None, "not TOML: %s" % e) from None
    lines = _Lines(text)
    c = _Checker(path, lines)
    c.known(data, ("name", "description", "duration", "technique", "load", "warmup", "seed", "coordinator",
                   "servers", "hotspot", "groups", "events"), "")
    s = {}
    s["name"] = data.get("name", "unnamed")
    if not isinstance(s["name"], str) or not re.fullmatch(r"[A-Za-z0-9_.-]{1,40}", s["name"]):
        c.fail("", None, "name", "'name' must be 1 to 40 letters, digits, '.', '_' or '-'")
    s["description"] = str(data.get("description", ""))
    s["duration"] = c.number(data, "duration", "", low=1, high=3600)
    s["technique"] = c.choice(data, "technique", TECHNIQUES, "", default="tolvar")
    s["load"] = c.choice(data, "load", LOADS, "", default="console")
    s["warmup"] = c.number(data, "warmup", "", default=8, low=0)
    s["seed"] = c.number(data, "seed", "", default=DEFAULT_SEED, low=1, high=MAX_SEED, integer=True)

    coordinator = data.get("coordinator", {})
    if not isinstance(coordinator, dict):
        c.fail("", None, "coordinator", "'coordinator' must be a table")
    c.known(coordinator, ("host", "split_dimension", "split_threshold", "overloaded", "underloaded"), "coordinator")
    s["coordinator"] = {
        "host": c.host(coordinator, "host", "coordinator"),
        "split_dimension": c.number(coordinator, "split_dimension", "coordinator", default=0, low=0, high=2,
                                    integer=True),
        "split_threshold": c.number(coordinator, "split_threshold", "coordinator", default=0, low=0, integer=True),
        # The coordinator's load borders: above the first a server is
        # overloaded and split, at or below the second it is merged.
        "overloaded": c.number(coordinator, "overloaded", "coordinator", default=90, low=1, high=100, integer=True),
        "underloaded": c.number(coordinator, "underloaded", "coordinator", default=20, low=0, high=99,
                                integer=True),
    }
    if s["coordinator"]["underloaded"] >= s["coordinator"]["overloaded"]:
        c.fail("coordinator", None, "underloaded", "'coordinator.underloaded' (%d) must be below "
               "'coordinator.overloaded' (%d)" % (s["coordinator"]["underloaded"], s["coordinator"]["overloaded"]))

    servers = data.get("servers")
    if not isinstance(servers, dict):
        raise ScenarioError(path, lines.of("servers") or lines.of("", None, "servers"),
                            "missing table [servers] with count = <number of servers>")
    c.known(servers, ("count", "hosts", "interest_radius", "record"), "servers")
    count = c.number(servers, "count", "servers", low=1, high=64, integer=True)
    interest_radius = c.number(servers, "interest_radius", "servers", default=0, low=0)
    hosts = servers.get("hosts", ["local"])
    if not isinstance(hosts, list) or not hosts:
        c.fail("servers", None, "hosts", "'servers.hosts' must be a list of places, one per server id "
               "(the last one repeats)")
    if not isinstance(servers.get("record", True), bool):
        c.fail("servers", None, "record", "'servers.record' must be true or false")
    s["servers"] = {"count": count, "interest_radius": interest_radius,
                    "hosts": [c.host({"hosts": h}, "hosts", "servers") for h in hosts],
                    "record": servers.get("record", True)}

    hotspot = data.get("hotspot", {})
    if not isinstance(hotspot, dict):
        c.fail("", None, "hotspot", "'hotspot' must be a table")
    c.known(hotspot, ("at", "overload", "every"), "hotspot")
    s["hotspot"] = {
        "at": c.point(hotspot, "at", "hotspot", default=[300.0, 0.0, 0.0]),
        "overload": bool(hotspot.get("overload", False)),
        "every": c.number(hotspot, "every", "hotspot", default=5, low=1),
    }
    if not isinstance(hotspot.get("overload", False), bool):
        c.fail("hotspot", None, "overload", "'hotspot.overload' must be true or false")

    groups = data.get("groups")
    if not isinstance(groups, list) or not groups:
        raise ScenarioError(path, lines.of("", None, "groups"),
                            "no player groups: add at least one [[groups]] table")
    s["groups"] = []
    names = set()
    for i, g in enumerate(groups):
        c.known(g, ("name", "count", "pattern", "target", "radius", "box", "fire_every", "start", "fps",
                    "host", "swarm", "ramp"), "groups", i)
        swarm = g.get("swarm", False)
        if not isinstance(swarm, bool):
            c.fail("groups", i, "swarm", "'groups[%d].swarm' must be true or false" % i)
        if "ramp" in g and not swarm:
            c.fail("groups", i, "ramp", "'groups[%d].ramp' is only for a swarm (swarm = true)" % i)
        name = g.get("name", "group%d" % i)
        if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9_-]{1,20}", name):
            c.fail("groups", i, "name", "'groups[%d].name' must be 1 to 20 letters, digits, '_' or '-'" % i)
        if name in names:
            c.fail("groups", i, "name", "two groups are called '%s'" % name)
        names.add(name)
        group = {
            "name": name,
            "count": c.number(g, "count", "groups", i, low=0, high=MAX_SWARM if swarm else MAX_BOTS, integer=True),
            "pattern": c.choice(g, "pattern", PATTERNS, "groups", i),
            "radius": c.number(g, "radius", "groups", i, default=60, low=1),
            "fire_every": c.number(g, "fire_every", "groups", i, default=0, low=0, integer=True),
            "start": c.number(g, "start", "groups", i, default=0, low=0),
            "fps": c.number(g, "fps", "groups", i, default=20 if swarm else 60, low=1, high=500),
            "host": c.host(g, "host", "groups", i),
            "swarm": swarm,
        }
        if swarm:
            group["ramp"] = c.number(g, "ramp", "groups", i, default=50, low=0.1, high=1000)
        if group["pattern"] in ("fly-to", "orbit"):
            if g.get("target") == "hotspot":
                group["target"] = "hotspot"
            else:
                if "target" in g and not isinstance(g["target"], list):
                    c.fail("groups", i, "target", "'groups[%d].target' must be [x, y, z] or \"hotspot\"" % i)
                group["target"] = c.point(g, "target", "groups", i)
        elif "target" in g:
            c.fail("groups", i, "target", "'groups[%d].target' is only for fly-to and orbit" % i)
        box = g.get("box", [-600, -300, -300, 600, 300, 300])
        if (not isinstance(box, list) or len(box) != 6 or
                any(isinstance(v, bool) or not isinstance(v, (int, float)) for v in box) or
                any(box[k] > box[k + 3] for k in range(3)) or any(abs(v) > WORLD for v in box)):
            c.fail("groups", i, "box", "'groups[%d].box' must be [minx, miny, minz, maxx, maxy, maxz] inside "
                   "the world with min <= max" % i)
        group["box"] = [float(v) for v in box]
        if group["start"] >= s["duration"]:
            c.fail("groups", i, "start", "'groups[%d].start' (%g) is not before the end of the run (%g)" % (
                i, group["start"], s["duration"]))
        s["groups"].append(group)
    if sum(g["count"] for g in s["groups"]) < 1:
        c.fail("groups", 0, "count", "the groups hold no player")

    events = data.get("events", [])
    if not isinstance(events, list):
        c.fail("", None, "events", "'events' must be [[events]] tables")
    s["events"] = []
    servers_ever = set(range(count))
    for i, e in enumerate(events):
        c.known(e, ("at", "action", "server", "group", "count", "to", "host"), "events", i)
        event = {"at": c.number(e, "at", "events", i, low=0), "action": c.choice(e, "action", ACTIONS, "events", i),
                 "_index": i}
        if event["at"] >= s["duration"]:
            c.fail("events", i, "at", "'events[%d].at' (%g) is not before the end of the run (%g)" % (
                i, event["at"], s["duration"]))
        action = event["action"]
        needs = {"overload": ("server",), "underload": ("server",), "average": ("server",), "kill": ("server",),
                 "join": ("server",), "leave": ("group",), "move-hotspot": ("to",)}[action]
        optional = {"leave": ("count",), "join": ("host",)}.get(action, ())
        for key in e:
            if key not in ("at", "action") + needs + optional:
                c.fail("events", i, key, "'%s' does not apply to action '%s'" % (key, action))
        if "server" in needs:
            server = e.get("server")
            if action != "join" and server == "hotspot":
                # The server that owns the hotspot when the event comes.
                event["server"] = "hotspot"
            else:
                event["server"] = c.number(e, "server", "events", i, low=0, high=999, integer=True)
                if action == "join":
                    if event["server"] in servers_ever:
                        c.fail("events", i, "server", "server %d joins but already exists" % event["server"])
                    servers_ever.add(event["server"])
                    event["host"] = c.host(e, "host", "events", i)
                elif event["server"] not in servers_ever:
                    c.fail("events", i, "server", "no server %d (servers are 0 to %d and those that joined)" % (
                        event["server"], count - 1))
        if action == "leave":
            group = e.get("group")
            if group not in names:
                c.fail("events", i, "group", "no group called %r" % (group,))
            event["group"] = group
            event["count"] = c.number(e, "count", "events", i, default=-1, low=1, integer=True)
            if event["count"] != -1 and next(g for g in s["groups"] if g["name"] == group)["swarm"]:
                c.fail("events", i, "count", "group '%s' is a swarm: it leaves as a whole (no 'count')" % group)
        if action == "move-hotspot":
            event["to"] = c.point(e, "to", "events", i)
        s["events"].append(event)
    s["events"].sort(key=lambda ev: ev["at"])
    check_placement(s, path, lines)
    for event in s["events"]:
        del event["_index"]
    return s


def hosts_of(s):
    """Every (program, place, where the file says so) of the scenario."""
    places = [("coordinator", s["coordinator"]["host"], ("coordinator", None, "host"))]
    hosts = s["servers"]["hosts"]
    for i in range(s["servers"]["count"]):
        places.append(("server-%d" % i, hosts[min(i, len(hosts) - 1)], ("servers", None, "hosts")))
    for k, e in enumerate(s["events"]):
        if e["action"] == "join":
            places.append(("server-%d" % e["server"], e["host"], ("events", e.get("_index", k), "host")))
    for i, g in enumerate(s["groups"]):
        places.append(("group " + g["name"], g["host"], ("groups", i, "host")))
    return places


def check_placement(s, path="<scenario>", lines=None):
    """Programs in network namespaces reach only other namespaces: all or none."""
    places = hosts_of(s)
    kinds = {place.split(":")[0] for _, place, _ in places}
    if "netns" in kinds and kinds != {"netns"}:
        where = next(w for _, place, w in places if place.startswith("netns"))
        raise ScenarioError(path, lines.of(*where) if lines else None,
                            "a program in a network namespace reaches only other namespaces: place every "
                            "program with \"netns\" or none")


def load(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise ScenarioError(path, None, "cannot read: %s" % e.strerror) from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ScenarioError(path, None, "not UTF-8 text") from None
    return parse(text, path)


def override(s, duration=None, servers=None, players=None, technique=None, load=None, hotspot=None, warmup=None,
             interest_radius=None, seed=None):
    """A copy of `s` with the experiment's command-line choices put in."""
    s = copy.deepcopy(s)
    if seed is not None:
        if not 1 <= seed <= MAX_SEED:
            raise ValueError("seed must be from 1 to %d" % MAX_SEED)
        s["seed"] = seed
    if interest_radius is not None:
        if interest_radius < 0:
            raise ValueError("interest radius must not be negative")
        s["servers"]["interest_radius"] = interest_radius
    if duration is not None:
        if duration <= 0:
            raise ValueError("duration must be positive")
        s["duration"] = duration
        s["events"] = [e for e in s["events"] if e["at"] < duration]
    if servers is not None:
        if servers < 1:
            raise ValueError("need at least one server")
        for e in s["events"]:
            if e["action"] == "join" and e["server"] < servers:
                raise ValueError("server %d joins at %gs, but with %d servers it runs from the start" % (
                    e["server"], e["at"], servers))
        s["servers"]["count"] = servers
        s["events"] = [e for e in s["events"] if not isinstance(e.get("server"), int) or e["server"] < servers
                       or e["action"] == "join"]
    if players is not None:
        if players < 1:
            raise ValueError("need at least one player")
        total = sum(g["count"] for g in s["groups"])
        shares = [g["count"] * players / total for g in s["groups"]]
        counts = [int(x) for x in shares]
        # The players left over go to the groups with the largest remainders.
        for k in sorted(range(len(shares)), key=lambda k: counts[k] - shares[k])[:players - sum(counts)]:
            counts[k] += 1
        for g, n in zip(s["groups"], counts):
            g["count"] = n
    if technique is not None:
        s["technique"] = technique
    if load is not None:
        s["load"] = load
    if hotspot is not None:
        s["hotspot"]["at"] = list(hotspot)
    if warmup is not None:
        s["warmup"] = warmup
    return s


def hotspot_route(s, start):
    """Where the hotspot is at the run's time `start`, and its later moves as
    (seconds after `start`, point)."""
    at = s["hotspot"]["at"]
    later = []
    for e in s["events"]:
        if e["action"] == "move-hotspot":
            if e["at"] <= start:
                at = e["to"]
            else:
                later.append((e["at"] - start, e["to"]))
    return at, later
