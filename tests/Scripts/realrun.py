"""Short experiments with the real programs, for the scripts' tests."""

import os
import re
import subprocess
import sys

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


def run_experiment(run_dir, scenario_text, *options, timeout=120):
    """Writes the scenario, runs experiment.py on it; returns (exit status, output)."""
    os.makedirs(run_dir, exist_ok=True)
    path = os.path.join(os.path.dirname(run_dir), os.path.basename(run_dir) + ".toml")
    with open(path, "w") as f:
        f.write(scenario_text)
    argv = [sys.executable, os.path.join(ROOT, "scripts", "experiment.py"), "--scenario", path,
            "--build-dir", build_dir(), "--run-dir", run_dir] + list(options)
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout + done.stderr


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
