"""Programs on emulated hosts: a coordinator, two servers and the players,
each in a network namespace of its own on one virtual bridge. A split moves
the players' half of the world to the second server, and they are handed
over to it across the namespaces. Every namespace (and so every link) made
is gone afterwards, also when the run is interrupted."""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

import realrun

sys.path.insert(0, os.path.join(realrun.ROOT, "scripts"))
import launcher  # noqa: E402

SCENARIO = realrun.hotspot_scenario("""\
name = "netns"
duration = 14
technique = "matrix"
warmup = 3

[coordinator]
host = "netns"

[servers]
count = 2
hosts = ["netns"]
""", 400, "east", host="netns")

WHY_NOT = realrun.programs_missing() or launcher.netns_available()


def namespaces(tag):
    out = launcher.run_ip("netns", "list")
    return sorted(line.split()[0] for line in out.splitlines() if line.startswith(tag + "-"))


@unittest.skipIf(WHY_NOT, WHY_NOT or "")
class EmulatedHosts(realrun.RunFolderCase):
    def setUp(self):
        super().setUp()
        self.tag = "vt%d" % (os.getpid() % 100000)
        self.addCleanup(self.remove_leftovers)

    def remove_leftovers(self):
        for ns in namespaces(self.tag):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def test_a_split_and_a_hand_over_across_namespaces(self):
        run = self.run_dir
        status, output = realrun.run_experiment(run, SCENARIO, "--netns-tag", self.tag, "--no-report")
        self.assertEqual(namespaces(self.tag), [], "namespaces left behind")
        self.assertEqual(status, 0, output)

        cmds = realrun.commands(run)
        places = {}
        for name, line in cmds.items():
            m = re.match(r"ip netns exec (%s-\S+) " % self.tag, line)
            self.assertTrue(m, "%s not in a namespace: %s" % (name, line))
            places[name] = m.group(1)
        self.assertEqual(len(set(places.values())), 5, places)

        # Server 1 is reached at its own address, not at the loopback.
        ports = {name: re.search(r"--port (\d+)", cmds[name]).group(1) for name in ("server-0", "server-1")}
        m = re.search(r"--host (10\.213\.0\.\d+) --port (\d+)", cmds["bot-00"])
        self.assertTrue(m, cmds["bot-00"])
        self.assertEqual(m.group(2), ports["server-0"])
        self.assertIn("--coord-host 10.213.0.", cmds["server-1"])

        maps = realrun.maps(run)
        self.assertGreaterEqual(len(maps), 2, "no split")
        self.assertTrue(maps[-1]["servers"].get(1), "server 1 got no region")
        handed = []
        for bot in ("bot-00", "bot-01"):
            with open(os.path.join(run, bot + ".out")) as f:
                text = f.read()
            handed += re.findall(r"bot: master is now (10\.213\.0\.\d+):%s \(hand-over" % ports["server-1"], text)
        self.assertTrue(handed, "no player was handed over to server 1 in its namespace")
        self.assertNotEqual(handed[0], m.group(1), "server 1 shares server 0's address")

    def test_an_interrupted_run_removes_its_namespaces(self):
        run = self.run_dir
        experiment = subprocess.Popen(
            realrun.experiment_argv(run, SCENARIO.replace("duration = 14", "duration = 60"),
                                    "--netns-tag", self.tag),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.time() + 60
            while time.time() < deadline and len(namespaces(self.tag)) < 6:
                time.sleep(0.2)
            self.assertEqual(len(namespaces(self.tag)), 6, "hub + 5 programs")
            experiment.send_signal(signal.SIGINT)
            output, _ = experiment.communicate(timeout=60)
        finally:
            if experiment.poll() is None:
                experiment.kill()
                experiment.wait()
        self.assertIn("experiment: interrupted", output)
        self.assertEqual(namespaces(self.tag), [], output)
        self.assertFalse(os.path.exists(os.path.join(run, "report")), "an interrupted run drew a report")


if __name__ == "__main__":
    unittest.main()
