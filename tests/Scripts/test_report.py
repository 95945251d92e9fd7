"""The report of a run folder: pictures that show what the files say, and
loud failures on malformed files."""

import json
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
sys.path.insert(0, HERE)

import compare  # noqa: E402
import crosscheck  # noqa: E402
import experiment  # noqa: E402
import report  # noqa: E402
import runfolder  # noqa: E402
from PIL import Image  # noqa: E402


def fill_colour(sid):
    """The colour of a region box of server `sid` on white, as 0-255 RGB."""
    return tuple(round(255 * v) for v in report.fill_colour(sid))


def size_of(path):
    with Image.open(path) as image:
        return image.size


def pixels_like(path, colour, tolerance=3):
    with Image.open(path) as file:
        image = file.convert("RGB")
    return sum(n for n, rgb in image.getcolors(1 << 20)
               if all(abs(rgb[k] - colour[k]) <= tolerance for k in range(3)))


def separators(run_dir):
    with open(os.path.join(run_dir, "splitlog.txt")) as f:
        return sum(1 for line in f if line == "########\n")


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="veltra_report_")
        self.addCleanup(shutil.rmtree, self.dir, True)


class HandMadeRun(Folder):
    def test_pictures_and_figures_follow_the_files(self):
        run = runfolder.make_run(os.path.join(self.dir, "run"))
        # Per-hand-over figures the report does not know by name.
        edit("bot-00.out", " pos:", " handover-jumps:1.50,0.25 control-gaps:120ms,80ms handover-first-sample:none"
                                    " pos:")(run)

        page = report.make_report(run)
        out = os.path.dirname(page)
        frames = sorted(os.listdir(os.path.join(out, "frames")))
        self.assertEqual(frames, ["map-001.png", "map-002.png", "map-003.png"])
        self.assertEqual(len(frames), separators(run))
        with Image.open(os.path.join(out, "regions.gif")) as gif:
            self.assertEqual(gif.n_frames, 3)
        frame = size_of(os.path.join(out, "frames", frames[0]))
        self.assertEqual(size_of(os.path.join(out, "contact-sheet.png")),
                         (2 * int(frame[0] * 0.5), 2 * int(frame[1] * 0.5)))

        # Server 1 owns half the world only in the second map; it is killed before the third.
        s0, s1 = fill_colour(0), fill_colour(1)
        counts = [(pixels_like(os.path.join(out, "frames", f), s0), pixels_like(os.path.join(out, "frames", f), s1))
                  for f in frames]
        self.assertGreater(counts[0][0], 20000)
        self.assertEqual(counts[0][1], 0)
        self.assertGreater(counts[1][1], 10000)
        self.assertLess(counts[1][0], counts[0][0] * 0.7)
        self.assertEqual(counts[2][1], 0, "the killed server's colour is still drawn")
        self.assertGreater(counts[2][0], counts[0][0] * 0.9)
        # Both players are drawn where the maps were logged, in their master's colour:
        # bot-00 is handed over to server 1 at 2.7 s.
        loaded = report.Run(run)
        self.assertEqual(report.positions_at(loaded, 2.0), [((300.0, 10.0, -50.0), 0), ((-300.0, 10.0, -50.0), 0)])
        self.assertEqual([sid for _, sid in report.positions_at(loaded, 3.6)], [1, 0])

        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual(summary["region_maps"], 3)
        self.assertEqual(summary["servers_killed"], [1])
        self.assertEqual(summary["servers_owning_regions_at_end"], [0])
        self.assertEqual(summary["hand_overs"], 1)
        self.assertEqual(summary["players_lost"], [])
        self.assertEqual(summary["handover_gap_ms"], {"players": 1, "median": 640.0, "max": 640.0})
        self.assertEqual(summary["other_handover_figures"],
                         {"control-gaps (ms)": {"values": 2, "median": 100.0, "max": 120.0},
                          "handover-jumps": {"values": 2, "median": 0.875, "max": 1.5}})
        # Server 0 holds both players while server 1 runs (2 / 1), then one each;
        # once server 1 is gone, server 0 is alone.
        self.assertEqual([(s["t"], s["ratio"]) for s in summary["imbalance"]["series"]],
                         [(1, 2.0), (2, 2.0), (3, 1.0), (4, 1.0)])
        self.assertEqual(summary["imbalance"]["by_10s"], [{"from": 0, "mean": 1.5}])
        self.assertEqual(summary["most_loaded_server_players"], {"mean": 1.75, "final": 2.0})
        self.assertEqual([s["load"] for s in summary["highest_load_series"]], [0, 99, 50, 50])
        # Four histograms: gaps at hand-overs, longest gaps, and the two unknown figures.
        self.assertEqual(size_of(os.path.join(out, "gaps.png"))[0], int(4 * 4.2 * 90))

        with open(page) as f:
            html_text = f.read()
        sources = re.findall(r"src='([^']+)'", html_text)
        self.assertIn("contact-sheet.png", sources)
        self.assertIn("plot-players.png", sources)
        for source in sources:
            self.assertTrue(os.path.exists(os.path.join(out, source)), source)
        self.assertIn("kill", html_text)

    def test_a_respawn_enters_no_jump_figure(self):
        run = runfolder.add_respawn(runfolder.make_run(os.path.join(self.dir, "run")))
        page = report.make_report(run)
        with open(os.path.join(run, "report", "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual(summary["other_handover_figures"], {
            "handover-jumps (u)": {"values": 1, "median": 0.4, "max": 0.4},
            "sample-jump-p50 (u)": {"values": 2, "median": 0.25, "max": 0.3},
            "sample-jump-p99 (u)": {"values": 1, "median": 0.9, "max": 0.9}})
        self.assertEqual(summary["handover_figures_p99"]["sample-jump-p99 (u)"], 0.9)
        self.assertEqual(summary["relocations"], {"players": 1, "left_out": 2})
        with open(page) as f:
            html_text = f.read()
        self.assertIn("1 counted by the players, 2 more values left out here", html_text)
        self.assertNotIn("588", html_text)

    def test_every_figure_says_how_its_run_was_made(self):
        run = runfolder.add_record(runfolder.make_run(os.path.join(self.dir, "run")))
        page = report.make_report(run)
        out = os.path.dirname(page)
        with open(os.path.join(out, "summary.json")) as f:
            self.assertEqual(json.load(f)["provenance"], runfolder.PROVENANCE)
        made = ("commit 0123abcd4567 (dirty tree) · RelWithDebInfo build · 2 cores · load avg 3.25 (max 4.50) over "
                "the run · 2026-12-13 15:00 UTC")
        with open(page) as f:
            html_text = f.read()
        self.assertIn("Measured with %s." % made, html_text)
        self.assertEqual(html_text.count("<caption>%s</caption>" % made), 3,
                         "the summary, the cross-checks and the events table")
        # Every plot carries the line at its foot, at the right; a run folder
        # from before runs recorded it says so instead.
        pictures = [name for name in os.listdir(out) if name.endswith(".png") and name != "contact-sheet.png"]
        pictures += [os.path.join("frames", name) for name in os.listdir(os.path.join(out, "frames"))]
        bare = runfolder.make_run(os.path.join(self.dir, "bare"))
        bare_out = os.path.dirname(report.make_report(bare))
        for name in pictures:
            with self.subTest(name):
                self.assertGreater(footer_ink(os.path.join(out, name)), 100)
                self.assertNotEqual(footer_ink(os.path.join(out, name)), footer_ink(os.path.join(bare_out, name)))
        with open(os.path.join(bare_out, "report.html")) as f:
            self.assertIn("not recorded with this run", f.read())

    def test_a_lost_player_and_one_without_summary_are_counted(self):
        run = runfolder.make_run(os.path.join(self.dir, "run"))
        edit("bot-00.out", "exit:stopped by signal", "exit:master connection closed")(run)
        runfolder.write(run, "bot-02.out", "# Veltra_bot\nid:0:[0] bot: welcome id:9 qport:1\n")
        report.make_report(run)
        with open(os.path.join(run, "report", "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual(summary["players_lost"], ["bot-00", "bot-02"])
        self.assertEqual(summary["player_exits"], {"master connection closed": 1, "no summary": 1,
                                                   "stopped by signal": 1})

    def test_compare_puts_each_run_in_a_row(self):
        a = runfolder.add_record(runfolder.make_run(os.path.join(self.dir, "a"), handovers=(3, 2)))
        later = dict(runfolder.PROVENANCE, load_avg=1.25, load_avg_max=5.0, dirty=False, date="2026-12-13 16:00 UTC")
        b = runfolder.add_record(runfolder.make_run(os.path.join(self.dir, "b"), handovers=(0, 0)), later)
        out = os.path.join(self.dir, "cmp")
        self.assertEqual(compare.main(["--runs", "tolvar=" + a, "none=" + b, "--out", out]), 0)
        with open(os.path.join(out, "compare.md")) as f:
            text = f.read()
        # The table says how its runs were made: one commit, the mean load of both runs.
        made = ("commit 0123abcd4567 (dirty tree) · RelWithDebInfo build · 2 cores · load avg 2.25 (max 5.00) over "
                "2 runs · 2026-12-13 15:00 UTC to 2026-12-13 16:00 UTC")
        self.assertTrue(text.startswith("Runs: %s.\n\n" % made), text)
        with open(os.path.join(out, "compare.html")) as f:
            self.assertIn("<caption>%s</caption>" % made, f.read())
        lines = [line for line in text.splitlines() if line.startswith("|")]
        self.assertEqual(len(lines), 4)
        tolvar = [c.strip() for c in lines[2].strip("|").split("|")]
        none = [c.strip() for c in lines[3].strip("|").split("|")]
        columns = [title for _, title, _ in compare.COLUMNS]
        self.assertEqual(tolvar[columns.index("hand-overs")], "5")
        self.assertEqual(none[columns.index("hand-overs")], "0")
        self.assertEqual(none[columns.index("gap at hand-over, median ms")], "–")
        self.assertEqual(tolvar[columns.index("region maps")], "3")
        self.assertTrue(os.path.exists(os.path.join(out, "compare.png")))


def figures_run(folder, servers, maps, border=80):
    """A run of 8 s of play (synced 1 s to 9 s) against the overloaded
    `border`: servers is {id: [(second, players, CPU, FPS, UDP sent, dropped)]}
    with a row at each second (server 1's 0.1 s later), maps [(ms, {id:
    [box]})]; one row after the end of play that no figure may take in."""
    os.makedirs(folder, exist_ok=True)
    for sid, rows in servers.items():
        runfolder.write(folder, "server-%d.csv" % sid, runfolder.stats_text(
            [{"Timestamp": second * 1000 + 100 * sid, "Players": players, "CPU": cpu, "FPS": fps,
              "UDP pkg sent CS": sent, "Dropped UDP Pgk": dropped}
             for second, players, cpu, fps, sent, dropped in rows] +
            [{"Timestamp": 10000 + 100 * sid, "CPU": 100, "FPS": 1, "UDP pkg sent CS": 1, "Dropped UDP Pgk": 1000}]))
    runfolder.write(folder, "splitlog.txt", "".join(
        runfolder.map_block(ms, {sid: [(k + 1,) + box + (0,) for k, box in enumerate(boxes)]
                                 for sid, boxes in owners.items()}) for ms, owners in maps))
    runfolder.write(folder, "events.csv", "run_s,synced_ms,action,detail\n0.00,1000,start,scenario fixture\n")
    runfolder.write(folder, "run.json", json.dumps({"scenario": {
        "name": "fixture", "duration": 8, "hotspot": {"at": [0, 0, 0]}, "coordinator": {"overloaded": border}}}))
    return folder


WHOLE, WEST, EAST = [runfolder.WHOLE], [runfolder.WEST], [runfolder.EAST]


class ServerFigures(Folder):
    """What the servers' statistics files say about a split, on small files."""

    CASES = [
        # (what, servers, maps, figures expected)
        ("no split", {0: [(1, 10, 50, -1, 0, 0), (2, 10, 50, 30, 100, 0), (3, 10, 50, 29.5, 100, 1),
                          (4, 10, 50, 30, 100, 0)]},
         [(500, {0: WHOLE})],
         {"splits": 0, "merges": 0, "last_split_s": None, "window_from_s": 1.0, "ticks_min": 29.5,
          "udp_dropped_pct": 100 / 301, "overload": None}),
        ("one split, then a merge",
         {0: [(1, 40, 10, -1, 0, 0), (2, 40, 95, 25, 100, 50), (3, 40, 97, 20, 100, 50),
              (4, 20, 60, 28, 100, 1), (5, 20, 50, 29.5, 100, 0), (6, 20, 50, 30, 100, 0),
              (7, 20, 50, 30, 100, 0), (8, 40, 70, 30, 100, 0)],
          1: [(1, 0, 0, -1, 0, 0), (2, 0, 0, 30, 0, 0), (3, 0, 0, 30, 0, 0), (4, 20, 40, 29, 100, 0),
              (5, 20, 45, 26, 100, 0), (6, 20, 45, 30, 100, 0), (7, 20, 10, 30, 100, 0)]},
         # The last map comes while the programs are being stopped, after the end of play.
         [(500, {0: WHOLE, 1: []}), (3500, {0: WEST, 1: EAST}), (7500, {0: WHOLE, 1: []}),
          (9500, {0: WEST, 1: EAST})],
         {"splits": 1, "merges": 1, "last_split_s": 3.5, "window_from_s": 3.5, "ticks_min": 26,
          "udp_dropped_pct": 100 / 901,
          "overload": {"first_s": 2.0, "cleared_s": 4.0, "seconds": 2.0, "open_s": None}}),
        ("overload never cleared",
         {0: [(1, 40, 10, -1, 0, 0), (2, 40, 50, 30, 100, 0), (3, 40, 95, 27, 100, 0), (4, 40, 99, 20, 100, 5),
              (5, 40, 99, 22, 100, 5), (6, 40, 99, 21, 100, 5), (7, 40, 99, 20, 100, 5),
              (8, 40, 99, 23, 100, 5), (9, 40, 99, 20, 95, 5)]},
         [(500, {0: WHOLE})],
         {"splits": 0, "merges": 0, "window_from_s": 1.0, "ticks_min": 20, "udp_dropped_pct": 3000 / 825,
          "overload": {"first_s": 3.0, "cleared_s": None, "seconds": None, "open_s": 6.0}}),
    ]

    def test_each_case_gives_its_figures(self):
        for what, servers, maps, expected in self.CASES:
            with self.subTest(what):
                run = report.Run(figures_run(os.path.join(self.dir, re.sub(r"\W", "_", what)), servers, maps))
                figures = report.server_figures(run)
                for key, value in expected.items():
                    if isinstance(value, float):
                        self.assertAlmostEqual(figures[key], value, msg=key)
                    else:
                        self.assertEqual(figures[key], value, key)
                self.assertEqual(figures["border"], 80)
                self.assertEqual(figures["window_to_s"], 9.0)
                # With this few rows the lowest server's 5th percentile is its lowest value.
                self.assertEqual(figures["ticks_p5"], figures["ticks_min"])
                self.assertGreaterEqual(figures["load_imbalance"]["max"], figures["load_imbalance"]["mean"])

    def test_the_fifth_percentile_leaves_out_the_worst_twentieth(self):
        rows = [(1, 10, 50, -1, 0, 0)] + [(2 + k, 10, 50, 30 - (k == 0) * 12 - (k == 1) * 2, 100, 0)
                                          for k in range(7)]
        run = report.Run(figures_run(os.path.join(self.dir, "run"), {0: rows}, [(500, {0: WHOLE})]))
        self.assertEqual(report.percentile([float(v) for v in range(1, 41)], 0.05), 2.0)
        figures = report.server_figures(run)
        self.assertEqual((figures["ticks_min"], figures["ticks_p5"]), (18, 18))
        self.assertEqual(report.percentile([], 0.05), None)

    def test_compare_shows_each_cases_figures_and_the_tolvar_region_maps(self):
        folders = []
        for (what, servers, maps, _), technique in zip(self.CASES, ("none", "tolvar", "none")):
            folders.append("%s=%s" % (technique, figures_run(os.path.join(self.dir, re.sub(r"\W", "_", what)),
                                                             servers, maps)))
        out = os.path.join(self.dir, "cmp")
        self.assertEqual(compare.main(["--runs"] + folders + ["--out", out]), 0)
        with open(os.path.join(out, "compare.json")) as f:
            rows = json.load(f)["rows"]
        self.assertEqual([(r["splits"], r["merges"], r["overload_s"], r["overload_open_s"]) for r in rows],
                         [(0, 0, None, None), (1, 1, 2.0, None), (0, 0, None, 6.0)])
        with open(os.path.join(out, "compare.md")) as f:
            lines = [line for line in f.read().splitlines() if line.startswith("| none (2)")]
        titles = ["technique (runs)"] + [title for _, title, _ in compare.COLUMNS[1:]]
        cells = [c.strip() for c in lines[0].strip("|").split("|")]
        self.assertEqual(cells[titles.index("ticks/s after the last split, lowest of any server")],
                         "24.75 ± 6.72 (20.0–29.5)", lines)
        with Image.open(os.path.join(out, "tolvar-regions.gif")) as gif:
            self.assertEqual(gif.n_frames, 4, "every map of the Tolvar run, also those after the end of play")
        self.assertTrue(os.path.exists(os.path.join(out, "tolvar-regions.png")))


class Swarms(Folder):
    def test_a_swarms_players_are_counted_one_by_one_and_a_missing_one_is_lost(self):
        run = runfolder.make_run(os.path.join(self.dir, "run"))
        with open(os.path.join(run, "commands.txt"), "a") as f:
            f.write("22:00:01.000 swarm-crowd: /b/Veltra_swarm --host 127.0.0.1 --port 20000 --players 3 --ramp 50\n")
        summary = ("id:9:[4000] bot summary: id:%x master:127.0.0.1:20000 handovers:%d objects:3 team:red frames:9 "
                   "updates:4 played:4.0s cpu:shared own-samples:12 own-update-gap:900ms handover-gap:%s "
                   "pos:(1,2,3) exit:%s")
        runfolder.write(run, "swarm-crowd.out", "\n".join([
            "id:9:[1000] swarm: player 0 at (10.000000,-2.500000,3.000000) master 127.0.0.1:20000",
            "id:9:[1200] bot: master is now 127.0.0.1:20001 (hand-over 1)",
            "id:9:[2000] swarm: player 0 at (20.000000,-2.500000,3.000000) master 127.0.0.1:20001",
            "id:9:[2000] swarm: player 1 at (-5.000000,0.000000,0.000000) master 127.0.0.1:20000",
            summary % (9, 1, "700ms", "stopped by signal"),
            summary % (10, 0, "none", "master connection closed"),
            "id:0:[4001] swarm summary: players:3 connected:2 alive:1"]) + "\n")
        report.make_report(run)
        with open(os.path.join(run, "report", "summary.json")) as f:
            result = json.load(f)
        self.assertEqual(result["players"], 5)
        self.assertEqual(result["players_lost"], ["swarm-crowd-0001", "swarm-crowd-0002"])
        self.assertEqual(result["player_exits"], {"master connection closed": 1, "no summary": 1,
                                                  "stopped by signal": 3})
        self.assertEqual(result["hand_overs"], 2)
        self.assertEqual(result["handover_gap_ms"]["max"], 700)
        # Where each of them was, with its master then, for the region maps.
        places = sorted(report.positions_at(report.Run(run), 2.0), key=lambda p: p[0])
        self.assertIn(((-5.0, 0.0, 0.0), 0), places)
        self.assertIn(((20.0, -2.5, 3.0), 1), places)
        self.assertEqual(report.Run(run).master_at("swarm-crowd-0000", report.Run(run).players["swarm-crowd-0000"][1],
                                                   1.5), 0)

    def test_a_place_that_cannot_be_read_is_named_with_its_line(self):
        run = runfolder.make_run(os.path.join(self.dir, "run"))
        runfolder.write(run, "swarm-crowd.out", "id:9:[1000] swarm: player 0 at (10.0,nan-ish,3.0) master a:1\n")
        with self.assertRaises(report.ReportError) as caught:
            report.Run(run)
        self.assertEqual((os.path.basename(caught.exception.path), caught.exception.line), ("swarm-crowd.out", 1))


class CrossChecks(Folder):
    """Counts of one run that must agree, on a hand-made run without a capture."""

    CASES = [
        # (what, server 0's outputs, the pair, within, counts)
        ("both ends agree", {}, "hand-overs", True, (1, 1)),
        ("a hand-over the player never saw", {"handovers_out": 2}, "hand-overs", False, (2, 1)),
        ("the maps as the split log has them", {}, "regions at the end", True, (2, 2)),
        ("a server that missed a region of the last map", {"last_update": ((3, runfolder.WEST),)},
         "regions at the end", False, (2, 1)),
        ("a server that holds a region the log gave away", {"last_update": (
            (3, runfolder.WEST), (2, runfolder.EAST), (4, ((0, 0, 0), (1, 1, 1))))}, "regions at the end", False,
         (2, 3)),
    ]

    def test_each_pair_says_whether_the_counts_agree(self):
        for what, outputs, name, within, counts in self.CASES:
            with self.subTest(what):
                run = runfolder.add_server_outputs(runfolder.add_record(runfolder.make_run(
                    os.path.join(self.dir, re.sub(r"\W", "_", what)))), **outputs)
                pairs, left_out = crosscheck.check(run)
                self.assertEqual(left_out, [("traffic", "no capture.pcap (run the experiment with --capture)")])
                found = {p["what"]: p for p in pairs}[name]
                self.assertEqual((found["a"], found["b"]), counts)
                self.assertEqual(found["within"], within)

    def test_the_command_fails_on_a_pair_outside_its_bound_and_the_report_shows_it(self):
        run = runfolder.add_server_outputs(runfolder.add_record(runfolder.make_run(os.path.join(self.dir, "run"))),
                                           handovers_out=3)
        done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "crosscheck.py"), run],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertRegex(done.stdout, r"hand-overs .* 3, players' summaries 1: difference -2, bound equal: OUTSIDE")
        self.assertIn("1 outside their bound", done.stdout)
        page = report.make_report(run)
        with open(page) as f:
            self.assertIn("<td>OUTSIDE</td>", f.read())


class Repeats(Folder):
    def test_a_technique_run_again_gives_each_figures_mean_and_spread(self):
        folders = []
        for name, handovers in (("t1", (3, 2)), ("t2", (1, 0)), ("n1", (0, 0))):
            folders.append(runfolder.add_record(runfolder.make_run(os.path.join(self.dir, name), handovers=handovers),
                                                seed=42))
        out = os.path.join(self.dir, "cmp")
        runs = ["tolvar=" + f for f in folders[:2]] + ["none=" + folders[2]]
        self.assertEqual(compare.main(["--runs"] + runs + ["--out", out]), 0)
        with open(os.path.join(out, "compare.json")) as f:
            result = json.load(f)
        tolvar = result["spread"]["tolvar"]
        self.assertEqual(tolvar["runs"], 2)
        self.assertEqual(tolvar["hand_overs"], {"mean": 3.0, "sd": 8 ** 0.5, "min": 1, "max": 5, "runs": 2})
        # A figure no run has stays unknown rather than becoming 0.
        self.assertIsNone(result["spread"]["none"]["handover_gap_median_ms"])
        self.assertEqual(result["spread"]["none"]["hand_overs"]["sd"], 0.0)
        self.assertEqual([r["seed"] for r in result["rows"]], [42] * 3)

        with open(os.path.join(out, "compare.md")) as f:
            text = f.read()
        spread = [line for line in text.splitlines() if line.startswith("| tolvar (2)")]
        self.assertEqual(len(spread), 1, text)
        columns = [c.strip() for c in spread[0].strip("|").split("|")]
        titles = ["technique (runs)"] + [title for _, title, _ in compare.COLUMNS[1:]]
        self.assertEqual(columns[titles.index("hand-overs")], "3.0 ± 2.8 (1–5)")
        self.assertEqual(len([line for line in text.splitlines() if line.startswith("| tolvar |")]), 2,
                         "every run has its row too")
        with open(os.path.join(out, "compare.html")) as f:
            self.assertIn("3.0 ± 2.8 (1–5)", f.read())

    def test_repeated_runs_take_turns_and_keep_the_seed(self):
        calls = []

        def run_technique(technique, run_dir, args):
            # Stands in for experiment.py: a hand-made run with the seed it was given.
            calls.append((technique, run_dir, args.seed))
            runfolder.add_record(runfolder.make_run(run_dir), seed=args.seed)

        original = compare.run_technique
        compare.run_technique = run_technique
        self.addCleanup(setattr, compare, "run_technique", original)
        out = os.path.join(self.dir, "cmp")
        self.assertEqual(compare.main(["--techniques", "matrix,none", "--repeat", "2", "--seed", "5", "--out", out]),
                         0)
        self.assertEqual(calls, [("matrix", os.path.join(out, "matrix-1"), 5), ("none", os.path.join(out, "none-1"), 5),
                                 ("matrix", os.path.join(out, "matrix-2"), 5), ("none", os.path.join(out, "none-2"), 5)])
        with open(os.path.join(out, "compare.json")) as f:
            result = json.load(f)
        self.assertEqual({t: g["runs"] for t, g in result["spread"].items()}, {"matrix": 2, "none": 2})


def footer_ink(path):
    """Dark pixels in the bottom right corner of a picture, where the line
    saying how the run was made is written."""
    with Image.open(path) as file:
        image = file.convert("L")
    w, h = image.size
    corner = image.crop((w // 3, h - max(10, h // 60), w, h))
    return sum(n for n, value in corner.getcolors(1 << 16) if value < 200)


def edit(name, old, new):
    def apply(run):
        path = os.path.join(run, name)
        with open(path) as f:
            text = f.read()
        assert old in text, (name, old)
        with open(path, "w") as f:
            f.write(text.replace(old, new, 1))
    return apply


class MalformedFiles(Folder):
    CASES = [
        # (what, change, file, line, words of the message)
        ("row short of a field", edit("server-0.csv", "       2000,", ""), "server-0.csv", 3, "41 fields"),
        ("text in a number column", edit("server-1.csv", "           1100", "         eleven"),
         "server-1.csv", 2, "'Timestamp' holds 'eleven'"),
        ("negative count", edit("server-1.csv", "              1,", "             -1,"), "server-1.csv", 4,
         "'Players' holds '-1', below its least value 0"),
        ("no header", lambda run: runfolder.write(run, "server-1.csv", "1,2,3\n"), "server-1.csv", 1,
         "before the header"),
        ("region with min above max", edit("splitlog.txt", "(0.000000,-1000.000000,-1000.000000) (1000",
                                           "(2000.000000,-1000.000000,-1000.000000) (1000"),
         "splitlog.txt", 9, "not inside the world"),
        ("map without its time", edit("splitlog.txt", "2500\n", ""), "splitlog.txt", 7, "synced time"),
        ("stray line in the split log", edit("splitlog.txt", "\t1\n\t\t2", "\t1\nhello\n\t\t2"), "splitlog.txt",
         9, "not a line of a region map"),
        ("position that is no number", edit("bot-01.out", "bot: at (-300.000000", "bot: at (nan-ish"),
         "bot-01.out", 3, "position line"),
        ("gap without unit", edit("bot-00.out", "handover-gap:640ms", "handover-gap:640"), "bot-00.out", 8,
         "handover-gap:640"),
        ("events without header", edit("events.csv", "run_s,synced_ms,action,detail\n", ""), "events.csv", 1,
         "header"),
    ]

    def test_each_malformed_file_is_named_with_its_line(self):
        for what, change, name, line, words in self.CASES:
            with self.subTest(what):
                run = runfolder.make_run(os.path.join(self.dir, re.sub(r"\W", "_", what)))
                change(run)
                with self.assertRaises(report.ReportError) as caught:
                    report.make_report(run)
                self.assertEqual(os.path.basename(caught.exception.path), name)
                self.assertEqual(caught.exception.line, line, str(caught.exception))
                self.assertIn(words, str(caught.exception))
                self.assertFalse(os.path.exists(os.path.join(run, "report", "timeline.png")),
                                 "drew before checking every file")

    def test_the_command_fails_with_the_place_of_the_fault(self):
        run = runfolder.make_run(os.path.join(self.dir, "run"))
        edit("server-0.csv", "       2000,", "")(run)
        done = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "report.py"), run],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertIn("report: %s:3: row has 41 fields" % os.path.join(run, "server-0.csv"), done.stderr)

    def test_a_split_log_being_written_is_read_up_to_its_last_whole_line(self):
        run = runfolder.make_run(os.path.join(self.dir, "run"))
        path = os.path.join(run, "splitlog.txt")
        with open(path) as f:
            text = f.read()
        cut = text.index("\t\t2 (0.0") + 12  # in the middle of server 1's region of the second map
        runfolder.write(run, "splitlog.txt", text[:cut])
        with self.assertRaises(report.ReportError):
            report.read_split_log(path)
        self.assertEqual(experiment.read_split_log(path), ({1: []}, 2))
        runfolder.write(run, "splitlog.txt", text[:cut] + "\n########\n")
        self.assertEqual(experiment.read_split_log(path)[1], 0, "a malformed log reads as no map")

    def test_a_row_cut_short_by_a_kill_is_left_out(self):
        run = runfolder.make_run(os.path.join(self.dir, "run"))
        with open(os.path.join(run, "server-1.csv"), "a") as f:
            f.write("           4100,              0,")
        self.assertEqual(len(report.read_stats(os.path.join(run, "server-1.csv"))["Timestamp"]), 3)


if __name__ == "__main__":
    unittest.main()
