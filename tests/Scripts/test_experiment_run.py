"""A short experiment with the real programs and its report: the scenario
is played, the run folder keeps what reproduces it, and the pictures show
what the split log says, a killed server included."""

import os
import subprocess
import unittest

import realrun
from test_report import pixels_like, fill_colour

SCENARIO = realrun.hotspot_scenario("""\
name = "short-kill"
duration = 13
technique = "tolvar"
warmup = 2
seed = 77

[servers]
count = 3
""", 300, "crowd") + """
[[groups]]
name = "late"
count = 1
pattern = "wander"
start = 3
fps = 20

[[events]]
at = 8
action = "kill"
server = "hotspot"
"""


def record_lengths(data):
    """The lengths of the whole records of a record file, and whether it ends
    in a cut-off one."""
    lengths, at = [], 0
    while at < len(data):
        length, shift = 0, 0
        while at < len(data) and shift < 35:
            byte = data[at]
            at += 1
            length |= (byte & 0x7f) << shift
            shift += 7
            if not byte & 0x80:
                break
        else:
            return lengths, True
        if at + length > len(data):
            return lengths, True
        lengths.append(length)
        at += length
    return lengths, False


@unittest.skipIf(realrun.programs_missing(), realrun.programs_missing() or "")
class ShortRun(realrun.RunFolderCase):
    def test_a_killed_server_leaves_the_maps_and_their_pictures(self):
        run = self.run_dir
        status, output = realrun.run_experiment(run, SCENARIO)
        self.assertEqual(status, 0, output)

        # What reproduces the run: the scenario, the command lines, the events.
        with open(os.path.join(run, "scenario.toml")) as f:
            self.assertEqual(f.read(), SCENARIO)
        cmds = realrun.commands(run)
        self.assertEqual(sorted(cmds), ["bot-00", "bot-01", "bot-02", "coordinator", "server-0", "server-1",
                                        "server-2"])
        self.assertIn("--split-technique 1", cmds["coordinator"])
        self.assertIn("--pattern wander", cmds["bot-02"])
        # Player n flies on seed + n; the run keeps the seed.
        self.assertIn("--seed 79 ", cmds["bot-02"])
        import json
        with open(os.path.join(run, "run.json")) as f:
            self.assertEqual(json.load(f)["scenario"]["seed"], 77)
        with open(os.path.join(run, "events.csv")) as f:
            events = [line.strip().split(",") for line in f][1:]
        actions = [e[2] for e in events]
        self.assertEqual(actions[0], "start")
        self.assertIn("overload", actions)
        kill = [e for e in events if e[2] == "kill"]
        self.assertEqual(len(kill), 1, events)
        self.assertRegex(kill[0][3], r"^server \d+$", "the hotspot had no owner to kill")
        killed = int(kill[0][3].split()[1])
        killed_at = int(kill[0][1]) / 1000.0

        # Every server recorded its objects for the replay into the run
        # folder: whole length-delimited records, the killed one's last
        # record perhaps cut off.
        for sid in range(3):
            self.assertIn("--record %s" % os.path.join(run, "record-%d.bin" % sid), cmds["server-%d" % sid])
            with open(os.path.join(run, "record-%d.bin" % sid), "rb") as f:
                data = f.read()
            records, cut = record_lengths(data)
            self.assertGreater(len(records), 10, "server %d" % sid)
            self.assertTrue(sid == killed or not cut, "server %d's record file is cut off" % sid)
            self.assertTrue(all(0 < n < 1 << 20 for n in records), records)

        # One frame per map of the split log.
        maps = realrun.maps(run)
        self.assertEqual(len(maps), realrun.separators(run))
        frames = realrun.frames(run)
        self.assertEqual(len(frames), len(maps))
        self.assertGreaterEqual(len(maps), 3, "expected the first map, a split and the hand-on of the killed "
                                              "server's regions")

        # The killed server owned regions before and none after; the frames agree.
        before = [k for k, m in enumerate(maps) if m["servers"].get(killed)]
        after = [k for k, m in enumerate(maps) if m["time"] / 1000.0 > killed_at]
        self.assertTrue(before, "the killed server never owned a region")
        self.assertTrue(after, "no map after the kill")
        colour = fill_colour(killed)
        frame_dir = os.path.join(run, "report", "frames")
        self.assertGreater(pixels_like(os.path.join(frame_dir, frames[before[-1]]), colour), 1000)
        for k in after:
            self.assertFalse(maps[k]["servers"].get(killed), "server %d still owns regions" % killed)
            self.assertEqual(pixels_like(os.path.join(frame_dir, frames[k]), colour), 0, frames[k])

        # Players are drawn where they were when the last map was logged.
        import report
        self.assertGreaterEqual(len(report.positions_at(report.Run(run), maps[-1]["time"] / 1000.0)), 1)
        import json
        with open(os.path.join(run, "report", "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual(summary["servers_killed"], [killed])
        self.assertEqual(summary["players"], 3)
        self.assertEqual(summary["region_maps"], len(maps))

        # How the run was made: the commit checked out here, the build the
        # programs came from, this machine's cores, the load sampled over the run.
        with open(os.path.join(run, "run.json")) as f:
            made = json.load(f)["provenance"]
        self.assertEqual(summary["provenance"], made)
        head = subprocess.run(["git", "-C", realrun.ROOT, "rev-parse", "--short=12", "HEAD"], capture_output=True,
                              text=True).stdout.strip()
        self.assertEqual(made["commit"], head or "unknown")
        self.assertEqual(made["cores"], os.cpu_count())
        self.assertNotEqual(made["build_type"], "unknown")
        self.assertGreaterEqual(made["load_samples"], 5, "a 13 s run samples the load every 2 s")
        self.assertGreaterEqual(made["load_avg_max"], made["load_avg"])


if __name__ == "__main__":
    unittest.main()
