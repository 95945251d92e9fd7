"""Where a figure was made: the commit (and whether the tree had changes),
the build type, the cores, the load average over the run and the date.

Figures from different days, builds and loads sit side by side in the docs;
every table, page and plot the scripts write carries this so they can be
told apart. The machine is shared: the load average says how busy it was
while the run was measured, other work included.

    p = provenance.start(build_dir)      # at the start of a run
    ...                                  # the run; a thread samples the load
    p = provenance.finish(p)             # {commit, dirty, build_type, ...}
    provenance.text(p)                   # one line for headers and footers
    provenance.footer(fig, p)            # that line at a plot's foot
"""

import datetime
import os
import re
import subprocess
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Seconds between two samples of the load average during a run.
SAMPLE_EVERY_S = 2.0
UNKNOWN = "unknown"


def commit(root=ROOT):
    """(short commit id, whether the work tree differs from it), or
    ("unknown", None) outside a git checkout."""
    try:
        head = subprocess.run(["git", "-C", root, "rev-parse", "--short=12", "HEAD"], capture_output=True,
                              text=True, timeout=20)
        if head.returncode != 0:
            return UNKNOWN, None
        status = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                                capture_output=True, text=True, timeout=20)
        return head.stdout.strip(), (bool(status.stdout.strip()) if status.returncode == 0 else None)
    except (OSError, subprocess.SubprocessError):
        return UNKNOWN, None


def build_type(build_dir):
    """CMAKE_BUILD_TYPE of the build folder's cache ("" means none was set)."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), errors="replace") as f:
            for line in f:
                m = re.match(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", line.rstrip("\n"))
                if m:
                    return m.group(1) or "(none)"
    except OSError:
        pass
    return UNKNOWN


def load_average():
    """The 1-minute load average now."""
    try:
        return os.getloadavg()[0]
    except OSError:
        return None


class LoadSampler:
    """Samples the 1-minute load average every SAMPLE_EVERY_S seconds on a
    thread of its own until stop()."""

    def __init__(self):
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            value = load_average()
            if value is not None:
                self.samples.append(value)
            if self._stop.wait(SAMPLE_EVERY_S):
                return

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        value = load_average()
        if value is not None:
            self.samples.append(value)
        return self.samples


def describe(build_dir, load_samples=None, date=None):
    """The provenance of figures made now from programs of `build_dir`, with
    the load average over a run from its samples (or taken now)."""
    head, dirty = commit()
    samples = [v for v in (load_samples or []) if v is not None]
    if not samples:
        now = load_average()
        samples = [now] if now is not None else []
    return {
        "commit": head,
        "dirty": dirty,
        "build_type": build_type(build_dir),
        "cores": os.cpu_count(),
        "load_avg": round(sum(samples) / len(samples), 2) if samples else None,
        "load_avg_max": round(max(samples), 2) if samples else None,
        "load_samples": len(samples),
        "date": date or datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }


def start(build_dir):
    """Begins a run's provenance: the date now and a load sampler."""
    return {"build_dir": build_dir, "sampler": LoadSampler(),
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}


def finish(started):
    """The provenance of the run begun with start()."""
    return describe(started["build_dir"], started["sampler"].stop(), started["date"])


def unknown():
    """What a run folder written before runs recorded their provenance has."""
    return {"commit": UNKNOWN, "dirty": None, "build_type": UNKNOWN, "cores": None, "load_avg": None,
            "load_avg_max": None, "load_samples": 0, "date": UNKNOWN}


def text(p):
    """One line: commit, build type, cores, load average over the run, date."""
    if p is None:
        p = unknown()
    if p.get("commit", UNKNOWN) == UNKNOWN and p.get("date", UNKNOWN) == UNKNOWN:
        return "commit, build, cores and load not recorded with this run"
    head = p.get("commit", UNKNOWN)
    if p.get("dirty"):
        head += " (dirty tree)"
    load = p.get("load_avg")
    runs = p.get("runs", 1)
    load_text = "load avg %.2f (max %.2f) over %s" % (
        load, p.get("load_avg_max") or load, "the run" if runs == 1 else "%d runs" % runs) \
        if load is not None else "load avg unknown"
    cores = p.get("cores")
    return "commit %s · %s build · %s cores · %s · %s" % (
        head, p.get("build_type", UNKNOWN), cores if cores else "?", load_text, p.get("date", UNKNOWN))


def combine(provenances):
    """One provenance for figures drawn from several runs: each commit and
    build type once, whether any tree was dirty, the mean of the runs' load
    averages and the highest sample, the first and last date."""
    ps = [p for p in provenances if p]
    if not ps:
        return unknown()

    def each(key):
        values = []
        for p in ps:
            v = p.get(key)
            if v not in values:
                values.append(v)
        return values

    loads = [p["load_avg"] for p in ps if p.get("load_avg") is not None]
    highs = [p["load_avg_max"] for p in ps if p.get("load_avg_max") is not None]
    dates = sorted(d for d in each("date") if d and d != UNKNOWN)
    cores = each("cores")
    return {
        "commit": ", ".join(str(c) for c in each("commit")),
        "dirty": any(p.get("dirty") for p in ps) if any(p.get("dirty") is not None for p in ps) else None,
        "build_type": ", ".join(str(b) for b in each("build_type")),
        "cores": cores[0] if len(cores) == 1 else ", ".join(str(c) for c in cores),
        "load_avg": round(sum(loads) / len(loads), 2) if loads else None,
        "load_avg_max": max(highs) if highs else None,
        "load_samples": sum(p.get("load_samples", 0) for p in ps),
        "runs": len(ps),
        "date": (dates[0] if len(dates) < 2 or dates[0] == dates[-1] else "%s to %s" % (dates[0], dates[-1]))
        if dates else UNKNOWN,
    }


def footer(fig, p):
    """Writes text(p) small at the foot of a matplotlib figure; call before
    saving, after tight_layout with room left at the bottom (FOOT)."""
    fig.text(0.995, 0.004, text(p), ha="right", va="bottom", fontsize=6, color="0.35")


# The share of a figure's height tight_layout leaves free for the footer.
FOOT = 0.035
