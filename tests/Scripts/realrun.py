"""Short experiments with the real programs, for the scripts' tests."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import report  # noqa: E402


def build_dir():
    return os.environ.get("VELTRA_BUILD_DIR", os.path.join(ROOT, "build"))


def programs_missing():
    """None when the programs are built, otherwise which one is not."""
    for name in ("Coordinator", "Veltra_server", "Veltra_bot"):
        if not os.access(os.path.join(build_dir(), "bin", name), os.X_OK):
            return "%s is not built in %s" % (name, build_dir())
    return None


def hotspot_scenario(head, x, crowd, host=None):
    """A scenario: `head` (its name, duration, technique, warm-up and tables
    before the hotspot), a hotspot at (x, 0, 0) whose owner is told once to
    report overload, and a group `crowd` of two players flying to it, placed
    at `host` when given."""
    return head + """
[hotspot]
at = [%g, 0, 0]
overload = true
every = 100

[[groups]]
name = "%s"
count = 2
pattern = "fly-to"
target = "hotspot"
fps = 20
""" % (x, crowd) + ('host = "%s"\n' % host if host else "")


def experiment_argv(run_dir, scenario_text, *options):
    """Writes the scenario beside the run folder; the command line that runs experiment.py on it."""
    os.makedirs(run_dir, exist_ok=True)
    path = os.path.join(os.path.dirname(run_dir), os.path.basename(run_dir) + ".toml")
    with open(path, "w") as f:
        f.write(scenario_text)
    return [sys.executable, os.path.join(ROOT, "scripts", "experiment.py"), "--scenario", path,
            "--build-dir", build_dir(), "--run-dir", run_dir] + list(options)


def run_experiment(run_dir, scenario_text, *options, timeout=120):
    """Writes the scenario, runs experiment.py on it; returns (exit status, output)."""
    done = subprocess.run(experiment_argv(run_dir, scenario_text, *options), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout + done.stderr


class RunFolderCase(unittest.TestCase):
    """A test with a folder of its own, removed afterwards: self.folder, and
    self.run_dir, the run folder in it."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="veltra_run_")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.run_dir = os.path.join(self.folder, "run")


def commands(run_dir):
    """{program name: its command line} from the run's commands.txt."""
    result = {}
    with open(os.path.join(run_dir, "commands.txt")) as f:
        for line in f:
            m = re.match(r"^\S+ (\S+): (.*)$", line.rstrip("\n"))
            if m:
                result[m.group(1)] = m.group(2)
    return result


def separators(run_dir):
    with open(os.path.join(run_dir, "splitlog.txt")) as f:
        return sum(1 for line in f if line == "########\n")


def frames(run_dir):
    return sorted(os.listdir(os.path.join(run_dir, "report", "frames")))


def maps(run_dir):
    return report.read_split_log(os.path.join(run_dir, "splitlog.txt"))
