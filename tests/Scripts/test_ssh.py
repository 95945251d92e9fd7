"""Programs on hosts reached over ssh: two emulated hosts, each a network
namespace with an sshd of its own (its own configuration, host key and
authorized client key, all made here; nothing of the system's is used), and
the experiment itself in a third namespace on the same virtual bridge. The
coordinator and server 0 run on host A, server 1 and the players on host B,
all started through ssh: the split gives server 1 a region across the
namespaces and the players are handed over to it. Every program started is
gone afterwards, also when the run is interrupted, and the namespaces too.

The namespaces share this machine's file system, so the build and the run
folder are at the same paths on every host, as on real machines they must be
made to be."""

import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import realrun

sys.path.insert(0, os.path.join(realrun.ROOT, "scripts"))
import launcher  # noqa: E402

SSHD = "/usr/sbin/sshd"   # sshd must be started by its absolute path


def sshd_missing():
    for program in ("ssh", "ssh-keygen"):
        if not shutil.which(program):
            return "%s is not installed (Debian's openssh-client)" % program
    if not os.access(SSHD, os.X_OK):
        return "%s is not installed (Debian's openssh-server)" % SSHD
    return None


WHY_NOT = realrun.programs_missing() or launcher.netns_available() or sshd_missing()

# sshd needs its privilege separation folder, /run/sshd; where the system has
# none (no ssh service ever started), it gets one on a tmpfs seen only by this
# sshd (`ip netns exec` runs it in a mount namespace of its own).
START_SSHD = ('[ -d /run/sshd ] || { mount -t tmpfs -o mode=0755,size=1m veltra-sshd /run && '
              'mkdir -m 0755 /run/sshd; } && exec %s -D -e -f "$0"' % SSHD)

SSHD_CONFIG = """\
ListenAddress {address}:{port}
HostKey {keys}/host
AuthorizedKeysFile {keys}/authorized_keys
AllowUsers {user}
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
LogLevel VERBOSE
ClientAliveInterval 2
ClientAliveCountMax 3
# The login shell runs the remote commands: as a nested shell (level 2) bash
# leaves out the account's ~/.bashrc, whose start-up work (or a lock it waits
# on) has nothing to do with the test.
SetEnv SHLVL=1
"""

SSH_CONFIG_HOST = """\
Host {address}
  Port {port}
"""

SSH_CONFIG_ALL = """\
Host *
  User {user}
  IdentityFile {keys}/client
  IdentitiesOnly yes
  UserKnownHostsFile {keys}/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking no
  BatchMode yes
  ConnectTimeout 5
  LogLevel ERROR
"""


def stop(proc, sig, timeout):
    """Sends `sig` to `proc` if it still runs and waits `timeout` s for it to end (reading its pipes); then kills it."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()


def scenario(a, b, duration):
    return realrun.hotspot_scenario("""\
name = "ssh"
duration = %d
technique = "matrix"
warmup = 3

[coordinator]
host = "ssh:%s"

[servers]
count = 2
hosts = ["ssh:%s", "ssh:%s"]
""" % (duration, a, a, b), 400, "east", host="ssh:" + b)


@unittest.skipIf(WHY_NOT, WHY_NOT or "")
class SshHosts(realrun.RunFolderCase):
    def setUp(self):
        super().setUp()
        self.tag = "vs%d" % (os.getpid() % 100000)
        self.hosts = launcher.Hosts(self.tag)
        self.addCleanup(self.remove_namespaces)
        self.keys = os.path.join(self.folder, "ssh")
        os.mkdir(self.keys, 0o700)
        for key in ("client", "host"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "veltra-test-" + key,
                            "-f", os.path.join(self.keys, key)], check=True, stdin=subprocess.DEVNULL, timeout=20)
        shutil.copyfile(os.path.join(self.keys, "client.pub"), os.path.join(self.keys, "authorized_keys"))
        user = pwd.getpwuid(os.geteuid()).pw_name

        # The experiment's own namespace first: the ssh clients run there.
        self.ctl, _ = self.hosts.namespace("ctl")
        self.sshd = {}            # namespace -> sshd (its pid is the daemon's: it is not forked off)
        self.address = {}         # "a", "b" -> address
        client = []
        taken = set()
        for name in ("a", "b"):
            ns, address = self.hosts.namespace(name)
            port = launcher.free_port(taken)
            config = os.path.join(self.keys, "sshd_config_" + name)
            with open(config, "w") as f:
                f.write(SSHD_CONFIG.format(address=address, port=port, keys=self.keys, user=user))
            log = open(os.path.join(self.keys, "sshd_%s.log" % name), "w")
            self.addCleanup(log.close)
            proc = subprocess.Popen(["ip", "netns", "exec", ns, "sh", "-c", START_SSHD, config],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
            self.addCleanup(self.stop_sshd, proc)
            self.sshd[ns] = proc
            self.address[name] = address
            client.append(SSH_CONFIG_HOST.format(address=address, port=port))
        self.ssh_config = os.path.join(self.keys, "ssh_config")
        with open(self.ssh_config, "w") as f:
            f.write("".join(client) + SSH_CONFIG_ALL.format(user=user, keys=self.keys))
        # Runs first at the end: whatever a failed case left in the namespaces.
        self.addCleanup(self.stop_leftovers)
        for name, address in self.address.items():
            self.wait_for_login(address, name)

    def stop_leftovers(self):
        """Ends every process still in this test's namespaces (only the test
        started processes there) but the sshd listeners, each by its pid."""
        listeners = set(proc.pid for proc in self.sshd.values())
        pids = set()
        for ns in self.hosts.namespaces:
            try:
                pids |= set(int(p) for p in launcher.run_ip("netns", "pids", ns).split())
            except (OSError, RuntimeError, subprocess.TimeoutExpired):
                pass
        pids -= listeners
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.time() + 5
            while time.time() < deadline and any(self.name_of(pid) for pid in pids):
                time.sleep(0.1)

    def stop_sshd(self, proc):
        stop(proc, signal.SIGTERM, 10)

    def remove_namespaces(self):
        errors = self.hosts.close()
        self.assertEqual(errors, [], "namespaces not removed")

    def sshd_log(self, name):
        with open(os.path.join(self.keys, "sshd_%s.log" % name)) as f:
            return f.read()

    def wait_for_login(self, address, name):
        """Until `ssh address true` from the experiment's namespace works (10 s at most)."""
        deadline = time.time() + 10
        done = None
        while time.time() < deadline:
            done = subprocess.run(["ip", "netns", "exec", self.ctl, "ssh", "-F", self.ssh_config, address, "true"],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
            if done.returncode == 0:
                return
            time.sleep(0.3)
        self.fail("no ssh login to host %s (%s): %s\nsshd: %s" % (
            name, address, done and done.stderr, self.sshd_log(name)))

    def leftovers(self, programs_only=False):
        """Pids in the hosts' namespaces other than their sshd listeners; with
        `programs_only`, those of the programs started, not of ssh sessions."""
        left = {}
        for ns, proc in self.sshd.items():
            pids = set(int(p) for p in launcher.run_ip("netns", "pids", ns).split())
            pids.discard(proc.pid)
            if programs_only:
                pids = set(p for p in pids if self.name_of(p) not in ("sshd", None))
            if pids:
                left[ns] = sorted(pids)
        return left

    @staticmethod
    def name_of(pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                return f.read().strip()
        except OSError:
            return None

    def assert_nothing_left(self):
        """No program started is running on the hosts now (the experiment
        waited for each), and the ssh sessions end within seconds."""
        left = self.leftovers(programs_only=True)
        self.assertEqual(left, {}, "programs left running on the hosts:\n" + self.describe(left))
        deadline = time.time() + 10
        while time.time() < deadline and self.leftovers():
            time.sleep(0.2)
        left = self.leftovers()
        self.assertEqual(left, {}, "ssh sessions left on the hosts:\n" + self.describe(left))

    def describe(self, left):
        lines = []
        for pids in left.values():
            for pid in pids:
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        lines.append("%d %s" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace")))
                except OSError:
                    lines.append("%d (gone)" % pid)
        return "\n".join(lines)

    def experiment(self, duration):
        """The experiment, started in its namespace (Popen, output piped)."""
        return subprocess.Popen(["ip", "netns", "exec", self.ctl] + realrun.experiment_argv(
            self.run_dir, scenario(self.address["a"], self.address["b"], duration),
            "--ssh-config", self.ssh_config, "--no-report"),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    @staticmethod
    def end(experiment):
        """Interrupts the experiment if it still runs, so that it stops its programs; kills it after 60 s."""
        stop(experiment, signal.SIGINT, 60)

    def test_a_split_and_a_hand_over_across_hosts_over_ssh(self):
        run = self.run_dir
        experiment = self.experiment(14)
        try:
            output, _ = experiment.communicate(timeout=120)
        finally:
            self.end(experiment)
        self.assert_nothing_left()
        self.assertEqual(experiment.returncode, 0, output)

        a, b = self.address["a"], self.address["b"]
        cmds = realrun.commands(run)
        where = {"coordinator": a, "server-0": a, "server-1": b, "bot-00": b, "bot-01": b}
        for name, address in where.items():
            self.assertRegex(cmds[name], r"^ssh -tt .*-F %s %s " % (re.escape(self.ssh_config), re.escape(address)))
        ports = {name: re.search(r"--port (\d+)", cmds[name]).group(1) for name in ("server-0", "server-1")}
        self.assertIn("--coord-host %s " % a, cmds["server-1"])
        self.assertIn("--host %s --port %s " % (a, ports["server-0"]), cmds["bot-00"])

        maps = realrun.maps(run)
        self.assertGreaterEqual(len(maps), 2, "no split")
        self.assertTrue(maps[-1]["servers"].get(1), "server 1 on host B got no region")
        summaries = 0
        handed = []
        for bot in ("bot-00", "bot-01"):
            with open(os.path.join(run, bot + ".out")) as f:
                text = f.read()
            handed += re.findall(r"bot: master is now %s:%s \(hand-over" % (re.escape(b), ports["server-1"]), text)
            # Stopped by a Ctrl-C on its terminal: its summary came back over
            # ssh, a whole line (the terminal echoes nothing into it).
            summaries += len(re.findall(r"^id:\S+ bot summary: .*exit:stopped by signal$", text, re.M))
        self.assertTrue(handed, "no player was handed over to server 1 on host B")
        self.assertEqual(summaries, 2, "a player stopped over ssh printed no summary")
        for name in where:
            with open(os.path.join(run, name + ".out")) as f:
                self.assertNotIn("^C", f.read(), name)
        # Both servers wrote their statistics on their hosts, into the shared run folder.
        for sid in (0, 1):
            self.assertGreater(os.path.getsize(os.path.join(run, "server-%d.csv" % sid)), 0)

    def test_an_interrupted_run_leaves_nothing_running_on_the_hosts(self):
        run = self.run_dir
        experiment = self.experiment(60)
        try:
            # Until both players run on host B (their ssh sessions' programs are there).
            deadline = time.time() + 60
            started = False
            while time.time() < deadline and experiment.poll() is None and not started:
                time.sleep(0.2)
                try:
                    with open(os.path.join(run, "commands.txt")) as f:
                        started = " bot-01: " in f.read()
                except OSError:
                    pass
            self.assertTrue(started, "the players were not started")
            # (The remote login shells, which exec the programs, may still be starting.)
            expected = ["Veltra_bot", "Veltra_bot", "Veltra_server"]
            deadline = time.time() + 20
            running = []
            while time.time() < deadline and running != expected:
                time.sleep(0.2)
                names = [self.name_of(p) for p in self.leftovers(programs_only=True).get(self.tag + "-b", [])]
                running = sorted(n for n in names if n)   # None: gone meanwhile
            self.assertEqual(running, expected, "on host B")
            experiment.send_signal(signal.SIGINT)
            output, _ = experiment.communicate(timeout=60)
        finally:
            self.end(experiment)
        self.assertIn("experiment: interrupted", output)
        self.assertEqual(experiment.returncode, 0, output)
        self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()
