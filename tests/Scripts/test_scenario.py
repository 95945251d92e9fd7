"""Scenario files: the shipped ones load, and every mistake names its line."""

import glob
import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import experiment  # noqa: E402
import scenario  # noqa: E402

GOOD = """\
name = "t"
duration = 30

[servers]
count = 2

[[groups]]
name = "a"
count = 3
pattern = "fly-to"
target = "hotspot"

[[groups]]
name = "b"
count = 1
pattern = "wander"

[[events]]
at = 10
action = "kill"
server = 1
"""


class Shipped(unittest.TestCase):
    def test_every_shipped_scenario_loads_and_the_default_is_the_hotspot(self):
        files = sorted(glob.glob(os.path.join(ROOT, "scenarios", "*.toml")))
        self.assertGreaterEqual(len(files), 4)
        actions = set()
        for path in files:
            with self.subTest(os.path.basename(path)):
                s = scenario.load(path)
                actions.update(e["action"] for e in s["events"])
        self.assertTrue({"kill", "leave", "move-hotspot", "join"} <= actions, actions)
        default = scenario.load(experiment.DEFAULT_SCENARIO)
        self.assertEqual((default["name"], default["duration"], default["servers"]["count"], default["technique"],
                          default["load"], sum(g["count"] for g in default["groups"])),
                         ("hotspot", 60, 4, "tolvar", "console", 30))
        self.assertTrue(default["hotspot"]["overload"])


class Mistakes(unittest.TestCase):
    CASES = [
        # (change to GOOD, line, words)
        (("duration = 30", "duration = 30\nspeed = 2"), 3, "unknown key 'speed'"),
        (("duration = 30", "duration = 30\nseed = 0"), 3, "'seed' must be from 1 to 2147483647"),
        (("duration = 30", "duration = 30\nseed = 2.5"), 3, "'seed' must be a whole number"),
        (("count = 2", "count = 0"), 5, "'servers.count' must be from 1 to 64"),
        (('pattern = "wander"', 'pattern = "loop"'), 16, "'groups[1].pattern' must be one of"),
        (('target = "hotspot"', "target = [1, 2]"), 11, "'groups[0].target' must be [x, y, z]"),
        (('target = "hotspot"', "target = [1, 2, 3000]"), 11, "outside the world"),
        (("server = 1", "server = 7"), 21, "no server 7"),
        (("at = 10", "at = 30"), 19, "is not before the end of the run"),
        (('action = "kill"', 'action = "leave"\ngroup = "b"'), 22, "'server' does not apply to action 'leave'"),
        (('action = "kill"\nserver = 1', 'action = "leave"\ngroup = "c"'), 21, "no group called 'c'"),
        (('name = "b"', 'name = "a"'), 14, "two groups are called 'a'"),
        (("count = 1\n", "count = 1\nhost = \"netns\"\n"), 16, "place every program with \"netns\""),
        (("duration = 30", "duration = "), 2, "not TOML"),
        (("[servers]\ncount = 2\n", ""), None, "missing table [servers]"),
        (("count = 3", "count = 501"), 9, "'groups[0].count' must be from 0 to 500"),
        (("count = 3", "count = 5001\nswarm = true"), 9, "'groups[0].count' must be from 0 to 5000"),
        (("count = 3", "count = 3\nswarm = 1"), 10, "'groups[0].swarm' must be true or false"),
        (("count = 2", "count = 2\nrecord = 1"), 6, "'servers.record' must be true or false"),
        (("count = 3", "count = 3\nramp = 20"), 10, "'groups[0].ramp' is only for a swarm"),
        (('action = "kill"\nserver = 1', 'action = "leave"\ngroup = "a"\ncount = 2'), 23,
         "group 'a' is a swarm: it leaves as a whole"),
        (("[servers]", "[coordinator]\noverloaded = 101\n[servers]"), 5, "'coordinator.overloaded' must be from 1"),
        (("[servers]", "[coordinator]\noverloaded = 30\nunderloaded = 30\n[servers]"), 6,
         "'coordinator.underloaded' (30) must be below 'coordinator.overloaded' (30)"),
    ]

    def test_each_mistake_names_the_file_and_line(self):
        for (old, new), line, words in self.CASES:
            with self.subTest(new):
                self.assertIn(old, GOOD)
                text = GOOD.replace(old, new, 1)
                if "is a swarm" in words:
                    text = text.replace("count = 3", "count = 3\nswarm = true", 1)
                with self.assertRaises(scenario.ScenarioError) as caught:
                    scenario.parse(text, "x.toml")
                self.assertEqual(caught.exception.line, line, str(caught.exception))
                self.assertIn(words, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith("x.toml:%s: " % (line or "?")))

    def test_the_experiment_refuses_a_bad_scenario_with_its_line(self):
        with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
            f.write(GOOD.replace("count = 3", "count = -3"))
        self.addCleanup(os.remove, f.name)
        with self.assertRaises(SystemExit) as caught:
            experiment.arguments(["--scenario", f.name])
        self.assertEqual(caught.exception.code, 2)

    def test_the_experiment_refuses_a_missing_or_empty_secret_file(self):
        with tempfile.NamedTemporaryFile("w", suffix=".key", delete=False) as f:
            pass
        self.addCleanup(os.remove, f.name)
        for path in (f.name, f.name + ".missing"):
            with self.subTest(path), self.assertRaises(SystemExit) as caught:
                experiment.arguments(["--secret-file", path])
            self.assertEqual(caught.exception.code, 2)


class Overrides(unittest.TestCase):
    def test_players_are_shared_in_the_groups_proportions_and_events_follow_the_run(self):
        s = scenario.parse(GOOD)
        for players, counts in ((4, [3, 1]), (8, [6, 2]), (1, [1, 0]), (10, [8, 2])):
            with self.subTest(players):
                o = scenario.override(s, players=players)
                self.assertEqual([g["count"] for g in o["groups"]], counts)
        self.assertEqual(scenario.override(s, duration=8)["events"], [])
        self.assertEqual(scenario.override(s, servers=1)["events"], [])
        joining = scenario.parse(GOOD + '[[events]]\nat = 5\naction = "join"\nserver = 2\n')
        self.assertEqual(len(scenario.override(joining, servers=2)["events"]), 2)
        with self.assertRaisesRegex(ValueError, "server 2 joins at 5s"):
            scenario.override(joining, servers=3)
        self.assertEqual(s["events"][0]["server"], 1, "the original changed")
        self.assertEqual((s["seed"], scenario.override(s, seed=7)["seed"]), (1000, 7))
        with self.assertRaisesRegex(ValueError, "seed must be from 1"):
            scenario.override(s, seed=0)

    def test_servers_record_unless_the_scenario_or_the_command_line_says_not(self):
        self.assertTrue(scenario.parse(GOOD)["servers"]["record"])
        self.assertFalse(scenario.parse(GOOD.replace("count = 2", "count = 2\nrecord = false", 1))
                         ["servers"]["record"])

        # The scenario's choice, and --no-record over it.
        for scenario_record, flag, expected in ((True, [], True), (True, ["--no-record"], False),
                                                (False, [], False)):
            with self.subTest(scenario_record=scenario_record, flag=flag):
                text = GOOD if scenario_record else GOOD.replace("count = 2", "count = 2\nrecord = false", 1)
                with tempfile.TemporaryDirectory() as folder:
                    path = os.path.join(folder, "s.toml")
                    with open(path, "w") as f:
                        f.write(text)
                    args, s = experiment.arguments(["--scenario", path] + flag)
                    self.assertEqual(experiment.servers_record(s, args), expected)

    def test_a_measured_load_is_passed_to_every_server(self):
        s = scenario.parse(GOOD.replace("duration = 30", 'duration = 30\nload = "measured"'))
        self.assertEqual(s["load"], "measured")
        for load, expected in (("measured", ["--load", "measured"]), ("console", []), ("fake", [])):
            with self.subTest(load):
                o = scenario.override(s, load=load)
                argv = experiment.server_argv("/b", o, 1, 20001, "127.0.0.1", 20000, "s.csv", "3")
                self.assertEqual(argv[-2:] == ["--load", "measured"], bool(expected), argv)
                self.assertEqual(argv.count("--load"), len(expected) // 2, argv)
        self.assertEqual(experiment.arguments(["--load", "measured"])[1]["load"], "measured")

    def test_a_swarm_group_is_one_process_and_the_borders_reach_the_coordinator(self):
        s = scenario.parse(GOOD.replace("count = 3", "count = 1200\nswarm = true\nramp = 40\nfire_every = 10", 1)
                           .replace("[servers]", "[coordinator]\noverloaded = 55\nunderloaded = 5\n[servers]"))
        crowd, wanderer = s["groups"]
        self.assertEqual((crowd["swarm"], crowd["ramp"], crowd["fps"]), (True, 40, 20))
        self.assertEqual((wanderer["swarm"], wanderer["fps"]), (False, 60))
        self.assertEqual((s["coordinator"]["overloaded"], s["coordinator"]["underloaded"]), (55, 5))
        argv = experiment.swarm_argv("/b", crowd, "swarm-a", 1000, 20000, "10.0.0.2", [1, 2, 3],
                                     [(12, [0.0, 0.0, 500.0])])
        option = {argv[k]: argv[k + 1] for k in range(1, len(argv) - 1, 2)}
        self.assertEqual(argv[0], "/b/Veltra_swarm")
        # Player k of the swarm takes seed + k, as the k-th bot of the group would.
        self.assertEqual((option["--players"], option["--seed"], option["--ramp"], option["--fire-every"],
                          option["--per-player"], option["--target"], option["--route"], option["--host"]),
                         ("1200", "1000", "40", "10", "true", "1,2,3", "12:0,0,500", "10.0.0.2"))
        # A run without the keys passes the coordinator's own defaults.
        self.assertEqual((scenario.parse(GOOD)["coordinator"]["overloaded"],
                          scenario.parse(GOOD)["coordinator"]["underloaded"]), (90, 20))

    def test_a_moving_hotspot_becomes_each_players_route(self):
        s = scenario.parse(GOOD + '[[events]]\nat = 20\naction = "move-hotspot"\nto = [0, 0, 500]\n'
                                  '[[events]]\nat = 5\naction = "move-hotspot"\nto = [-100, 0, 0]\n')
        self.assertEqual(scenario.hotspot_route(s, 0), ([300.0, 0.0, 0.0], [(5, [-100.0, 0.0, 0.0]),
                                                                          (20, [0.0, 0.0, 500.0])]))
        self.assertEqual(scenario.hotspot_route(s, 8), ([-100.0, 0.0, 0.0], [(12, [0.0, 0.0, 500.0])]))
        group = dict(s["groups"][0], fire_every=2)
        argv = experiment.bot_argv("/b", group, 2, "bot-02", 1002, 20000, "10.0.0.2", [1, 2, 3],
                                   [(12, [0.0, 0.0, 500.0])])
        self.assertEqual(argv[argv.index("--route") + 1], "12:0,0,500")
        self.assertEqual(argv[argv.index("--fire") + 1], "1")
        self.assertEqual(argv[argv.index("--host") + 1], "10.0.0.2")


if __name__ == "__main__":
    unittest.main()
