"""The local cluster that measure.py, capacity.py and soak.py run: server 0
gets the world before anyone logs in, the servers' statistics count the
players started, and everything started is stopped, players first."""

import argparse
import os
import threading
import time
import unittest

import realrun
import localrun  # scripts/, on the path through realrun


@unittest.skipIf(realrun.programs_missing(), realrun.programs_missing() or "")
class LocalClusterTest(realrun.RunFolderCase):
    def test_the_world_the_players_counted_and_all_stopped(self):
        os.makedirs(self.run_dir)
        bin_dir = os.path.join(realrun.build_dir(), "bin")
        with localrun.LocalCluster(bin_dir, self.run_dir, 2, 2, threading.Event()) as cluster:
            self.assertTrue(cluster.start(server_args=["--log", "true"], stats=True), "server 0 got no world")
            regions, maps = cluster.regions()
            self.assertEqual((maps, bool(regions.get(1))), (1, False), regions)
            cluster.start_wanderers(2, 20, "-100,-100,-100,100,100,100", fire_every=2, first_seed=1)
            self.assertTrue(cluster.wait_for_players(2, 30, servers=[0]), "server 0 did not count both players")
            self.assertFalse(cluster.wait_for_players(3, 1), "counted a player never started")
        self.assertEqual([p.name for p in cluster.programs if p.running()], [])
        self.assertEqual(len(cluster.programs), 5)
        for bot, fires in (("bot-00", "--fire 1"), ("bot-01", "--fire 0")):
            with open(os.path.join(self.run_dir, bot + ".out")) as f:
                text = f.read()
            self.assertIn(fires, text.splitlines()[0])
            self.assertRegex(text, r"bot summary: .*exit:stopped by signal", "stopped after its server")

    def test_a_cluster_with_a_secret_file_logs_in_with_it(self):
        os.makedirs(self.run_dir)
        key = os.path.join(self.folder, "cluster.key")
        with open(key, "wb") as f:
            f.write(os.urandom(32))
        bin_dir = os.path.join(realrun.build_dir(), "bin")
        wanted = ["Server %d from 127.0.0.1 proved the cluster secret" % sid for sid in (0, 1)]
        with localrun.LocalCluster(bin_dir, self.run_dir, 2, 2, threading.Event(), secret_file=key) as cluster:
            self.assertTrue(cluster.start(), "server 0 got no world")
            deadline = time.time() + 15
            while time.time() < deadline:
                with open(os.path.join(self.run_dir, "coordinator.out")) as f:
                    text = f.read()
                if all(line in text for line in wanted):
                    break
                time.sleep(0.2)
        for line in wanted:
            self.assertIn(line, text)

    def test_a_program_not_built_stops_the_script(self):
        args = argparse.Namespace(build_dir=self.folder, run_dir=self.run_dir)
        with self.assertRaises(SystemExit) as caught:
            localrun.prepare_run("measure", args, ("Coordinator",))
        self.assertEqual(str(caught.exception), "measure: Coordinator not built in %s" % os.path.join(
            self.folder, "bin"))
        self.assertFalse(os.path.exists(self.run_dir))


if __name__ == "__main__":
    unittest.main()
