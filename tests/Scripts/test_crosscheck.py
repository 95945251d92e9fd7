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


def columns_of(rows):
    """Statistics columns from (timestamp, fps, bytes per second) rows."""
    columns = {"Timestamp": [t for t, _, _ in rows], "FPS": [f for _, f, _ in rows]}
    for name in crosscheck.RATE_COLUMNS:
        columns[name] = [b if name == "TCP bw rcvd" else 0.0 for _, _, b in rows]
    return columns


class RatesOfTheStatisticsFiles(unittest.TestCase):
    def test_the_interval_behind_a_rate_is_found_again_even_after_a_stalled_tick(self):
        for ticks, elapsed in [(30, 1005), (30, 1020), (29, 1050), (25, 1180), (16, 1005), (1, 1500)]:
            fps = float(ticks * 1000.0 / elapsed)
            fps = round(fps, 10 - len(str(int(fps))))  # written with a float's digits
            self.assertEqual(crosscheck.interval_ms(fps), elapsed, (ticks, elapsed))

    def test_the_last_rates_are_placed_by_the_rows_that_did_not_show_them_yet(self):
        # Rates taken every 1033 ms (30 ticks of 34 ms and a bit); rows
        # written every 1000 ms at 700 + k * 1000, so a row shows the rates
        # of up to a second before, and about every 30th row repeats the one
        # before (no rates taken between them): that pins the rates' phase.
        fps = 30 * 1000.0 / 1033
        taken = [1033 * n for n in range(1, 42)]
        rows = [(5.0, -1.0, 0.0)]
        for k in range(1, 41):
            t = 700.0 + k * 1000
            shown = [n for n, at in enumerate(taken) if at <= t]
            rows.append((t, fps, 100.0 * (shown[-1] + 1) if shown else 0.0))
        earliest, latest = crosscheck.last_rates_window(columns_of(rows), margin_ms=0)
        last = max(at for at in taken if at <= rows[-1][0])
        self.assertLessEqual(earliest, last)
        self.assertGreaterEqual(latest, last)
        self.assertLess(latest - earliest, 2 * 33, (earliest, latest))
        self.assertLess(latest, rows[-1][0] - 300)  # well before the last row was written

    def test_a_repeated_row_counts_once_and_every_interval_by_its_length(self):
        fps = 29 * 1000.0 / 1050
        rows = [(1000.0, fps, 200.0), (2000.0, fps, 200.0), (3000.0, fps, 400.0)]
        self.assertAlmostEqual(crosscheck.integrated(columns_of(rows), "TCP bw rcvd", 1e9), 600 * 1.05, places=3)


if __name__ == "__main__":
    unittest.main()
