"""The coordinator's split log: a block per change of the region map.

Each block is the line "########", the synced time in ms, then per server a
line with a tab and its id, and per region of it a line with two tabs, the
region id, its corners "(x,y,z)" and its population.
"""

import re

WORLD = 1000.0


class MalformedFile(Exception):
    """A file that cannot be read as it should be; str() is "<file>:<line>: <what>"."""

    def __init__(self, path, line, what):
        self.path, self.line, self.what = path, line, what
        super().__init__("%s:%s: %s" % (path, line if line else "?", what) if line is not None
                         else "%s: %s" % (path, what))


SEPARATOR = "########"
REGION_LINE = re.compile(r"^\t\t(\d+) \((-?[\d.]+),(-?[\d.]+),(-?[\d.]+)\) \((-?[\d.]+),(-?[\d.]+),(-?[\d.]+)\) "
                         r"(\d+) ?$")
SERVER_LINE = re.compile(r"^\t(\d+)$")


def parse(text, path, partial=False):
    """Every map of the split log, in order: {"time": synced ms, "line": its
    separator's line, "servers": {id: [{"id", "min", "max", "population"}]}}.

    `partial`: the coordinator may be writing the file; a last line without
    its newline is left out and the last map may lack its time."""
    # The last piece is empty after a final newline, or a line being written.
    lines = text.split("\n")
    if partial or text.endswith("\n") or not text:
        lines.pop()
    maps = []
    block = None
    expect_time = False
    server = None
    for number, line in enumerate(lines, 1):
        if line == SEPARATOR:
            if expect_time:
                raise MalformedFile(path, number, "a map without its time line")
            block = {"line": number, "time": None, "servers": {}}
            maps.append(block)
            expect_time = True
            server = None
            continue
        if block is None:
            raise MalformedFile(path, number, "text before the first '%s'" % SEPARATOR)
        if expect_time:
            if not re.fullmatch(r"-?\d+", line):
                raise MalformedFile(path, number, "expected the map's synced time in ms, found %r" % line)
            block["time"] = int(line)
            expect_time = False
            continue
        m = SERVER_LINE.match(line)
        if m:
            server = int(m.group(1))
            if server in block["servers"]:
                raise MalformedFile(path, number, "server %d listed twice in one map" % server)
            block["servers"][server] = []
            continue
        m = REGION_LINE.match(line)
        if m:
            if server is None:
                raise MalformedFile(path, number, "a region before any server")
            v = [float(x) for x in m.group(2, 3, 4, 5, 6, 7)]
            lo, hi = v[0:3], v[3:6]
            if any(lo[k] > hi[k] for k in range(3)) or any(abs(x) > WORLD * 1.001 for x in v):
                raise MalformedFile(path, number, "region box %s-%s is not inside the world with min <= max" % (
                    lo, hi))
            block["servers"][server].append({"id": int(m.group(1)), "min": lo, "max": hi,
                                             "population": int(m.group(8))})
            continue
        raise MalformedFile(path, number, "not a line of a region map: %r" % line)
    if expect_time and not partial:
        raise MalformedFile(path, len(lines), "the last map has no time line")
    return maps


def read(path):
    """Every map of a finished split log; MalformedFile on a fault."""
    with open(path) as f:
        return parse(f.read(), path)


def newest(path):
    """For a run in progress: the newest map as {server id: [(min, max)]} and
    how many maps the log holds; ({}, 0) while there is none (or the file
    cannot be read)."""
    try:
        with open(path) as f:
            maps = parse(f.read(), path, partial=True)
    except (OSError, MalformedFile):
        return {}, 0
    if not maps:
        return {}, 0
    return ({sid: [(tuple(r["min"]), tuple(r["max"])) for r in regions]
             for sid, regions in maps[-1]["servers"].items()}, len(maps))
