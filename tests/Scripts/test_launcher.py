"""Whether this machine can run programs in network namespaces: the probe
makes a scratch namespace, enters it and removes it, and says why not when
any step fails (the namespace and ssh tests then skip)."""

import os
import stat
import sys
import tempfile
import shutil
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import launcher  # noqa: E402

# An `ip` that logs its arguments and fails the step named in FAIL_AT the way
# iproute2 does in a chroot or an unprivileged container.
FAKE_IP = """#!/bin/sh
echo "$*" >> "$IP_LOG"
case "$2" in
  "$FAIL_AT") echo "mount --make-rslave /: Permission denied" >&2; exit 1;;
esac
exit 0
"""


class NamespaceProbe(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="veltra_ip_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        ip = os.path.join(self.dir, "ip")
        with open(ip, "w") as f:
            f.write(FAKE_IP)
        os.chmod(ip, stat.S_IRWXU)
        self.log = os.path.join(self.dir, "calls")

    def probe(self, fail_at, euid=0):
        env = {"PATH": self.dir + os.pathsep + os.environ.get("PATH", ""), "IP_LOG": self.log, "FAIL_AT": fail_at}
        with mock.patch.dict(os.environ, env), mock.patch.object(os, "geteuid", return_value=euid):
            why = launcher.netns_available()
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [line.split()[:2] for line in f]
        return why, calls

    def test_each_failing_step_is_named_and_the_scratch_namespace_never_stays(self):
        cases = [
            # (step that fails, what the reason says, the steps run)
            ("none", None, ["add", "exec", "del"]),
            ("add", "making a namespace failed", ["add"]),
            ("exec", "running a program in a namespace failed", ["add", "exec", "del"]),
            ("del", "could not be removed", ["add", "exec", "del"]),
        ]
        for fail_at, says, steps in cases:
            with self.subTest(fail_at=fail_at):
                if os.path.exists(self.log):
                    os.remove(self.log)
                why, calls = self.probe(fail_at)
                self.assertEqual([c[1] for c in calls], steps)
                if says is None:
                    self.assertIsNone(why)
                else:
                    self.assertIn(says, why)
                    if fail_at != "del":
                        self.assertIn("Permission denied", why)

    def test_without_root_nothing_is_tried(self):
        why, calls = self.probe("none", euid=1000)
        self.assertEqual(why, "network namespaces need root")
        self.assertEqual(calls, [])


if __name__ == "__main__":
    unittest.main()
