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
