"""The join of the servers' hand-over notes into control dead times."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))

import handover_times  # noqa: E402


def out(player, printed, last):
    return "id:0:[%d] Hand-over out (id:%s qport:10002) last-control:%s\n" % (printed, player, last)


def came_in(player, printed, first):
    return "id:1:[%d] Hand-over in (id:%s qport:10002) first-control:%s\n" % (printed, player, first)


class HandOverTimesTest(unittest.TestCase):
    def run_dir(self, files):
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: [os.remove(os.path.join(folder, f)) for f in os.listdir(folder)] and None)
        for name, lines in files.items():
            with open(os.path.join(folder, name), "w") as f:
                f.writelines(lines)
        return folder

    def test_each_out_is_joined_with_the_next_in_on_another_server(self):
        folder = self.run_dir({
            # Player 2 goes 0 -> 1 and back, its notes on both sides of a wrap of the synced clock.
            "server-0.out": [out("2", 1000, 990), "id:0:[1500] unrelated line\n",
                             came_in("2", 4294967290, 4294967280),
                             out("3", 6000, "none"),
                             # Taken over with a control sent beforehand: the
                             # "in" is printed before the "out" by the other clock.
                             out("5", 8000, 7990)],
            "server-1.out": [came_in("2", 1040, 1060), out("2", 4294967200, 4294967195),
                             came_in("3", 6050, 6070),
                             # A respawn: control arrives with no hand-over out.
                             came_in("4", 7000, 7010),
                             came_in("5", 7996, 7996)],
            "player-1.out": [out("9", 1, 1)],  # only servers' notes count
        })
        joined, unmatched = handover_times.dead_times(handover_times.server_outputs(folder))
        self.assertEqual(sorted((j["player"], j["dead_ms"]) for j in joined), [("2", 70), ("2", 85), ("5", 6)])
        # Player 3's old master never applied a control; player 4's respawn is no hand-over.
        self.assertEqual(unmatched, 1)

    def test_summary_gives_nearest_rank_figures(self):
        figures = handover_times.summary(list(range(1, 201)))
        self.assertEqual((figures["count"], figures["p50"], figures["p99"], figures["max"]), (200, 100, 198, 200))
        self.assertEqual(handover_times.summary([])["p99"], None)


if __name__ == "__main__":
    unittest.main()
