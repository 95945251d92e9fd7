"""A short run with a packet capture, cross-checked: the servers' traffic
columns against the capture, the hand-overs both ends counted, the players
the servers counted against those running, the split log against the
servers' own views of their regions. Needs root and tcpdump (skipped
otherwise)."""

import json
import os
import subprocess
import sys
import unittest

import realrun
import capture
import crosscheck

SCENARIO = realrun.hotspot_scenario("""\
name = "crosschecked"
duration = 12
technique = "tolvar"
warmup = 3

[servers]
count = 2
""", 300, "crowd") + """
[[groups]]
name = "wanderers"
count = 6
pattern = "wander"
box = [-600, -300, -300, 600, 300, 300]
fire_every = 2
start = 1
fps = 20
"""


@unittest.skipIf(realrun.programs_missing() or capture.unavailable(),
                 realrun.programs_missing() or capture.unavailable() or "")
class CapturedRun(realrun.RunFolderCase):
    def test_every_pair_is_within_its_bound(self):
        run = self.run_dir
        status, output = realrun.run_experiment(run, SCENARIO, "--capture")
        self.assertEqual(status, 0, output)
        self.assertTrue(os.path.exists(os.path.join(run, "capture.pcap")))

        done = subprocess.run([sys.executable, os.path.join(realrun.ROOT, "scripts", "crosscheck.py"), run],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(run, "crosscheck.json")) as f:
            result = json.load(f)
        self.assertEqual(result["left_out"], [])
        pairs = {p["what"]: p for p in result["pairs"]}
        for column, _, _, kind in crosscheck.TRAFFIC:
            p = pairs["%s (%s, all servers)" % (column, kind)]
            self.assertTrue(p["within"], p)
            self.assertGreater(p["b"], 0, "the capture saw none of it: %s" % p)
        self.assertGreater(pairs["UDP bw sent (bytes, all servers)"]["b"], 100000)
        for what in ("hand-overs", "players", "regions at the end"):
            self.assertTrue(pairs[what]["within"], pairs[what])
        self.assertEqual(pairs["players"]["b"], 8)
        # Every line printed names both counts and the verdict.
        self.assertEqual(done.stdout.count(": within"), len(result["pairs"]), done.stdout)

        # The run's report shows the same table.
        with open(os.path.join(run, "report", "report.html")) as f:
            page = f.read()
        self.assertIn("<h2>Cross-checks</h2>", page)
        self.assertIn("UDP bw sent (bytes, all servers)", page)
        self.assertNotIn("OUTSIDE", page)


if __name__ == "__main__":
    unittest.main()
