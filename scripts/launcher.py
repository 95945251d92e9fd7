"""Where the experiment's programs run, and the programs themselves.

A place is one of:

- "local": on this machine, reached at 127.0.0.1;
- "netns": in a Linux network namespace of its own, with its own address on
  a virtual bridge ("netns:<name>": a named namespace that several programs
  share). The bridge lives in a namespace of its own too, so no traffic ever
  leaves the namespaces made here. Needs root and `ip` (iproute2);
- "ssh:<host>": over ssh on a named host, reached at that host name. The
  programs must be built at the same path there, and the run folder must be
  shared (or collected afterwards): their files are written on that host.
  ssh must log in without a password (BatchMode); its options (key, port,
  known hosts) come from the ssh configuration, or from `ssh_options`.
  The remote program runs on a terminal of its own: it is stopped with a
  Ctrl-C typed there (so a player prints its summary and the local ssh ends
  only once the program has ended), then, failing that, by ending the local
  ssh, which hangs up the terminal.

Only processes started here are ever signalled, each by its own pid.
"""

import os
import random
import shlex
import signal
import socket
import subprocess
import threading
import time

# Lowest and highest port the programs take (ports travel as signed 16-bit values).
PORT_LOW, PORT_HIGH = 10000, 32767


def free_port(taken):
    """A port free for TCP and UDP on 127.0.0.1 and not in `taken`."""
    for _ in range(500):
        port = random.randint(PORT_LOW, PORT_HIGH)
        if port in taken:
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                t.bind(("127.0.0.1", port))
                u.bind(("127.0.0.1", port))
            taken.add(port)
            return port
        except OSError:
            continue
    raise RuntimeError("no free port in %d-%d" % (PORT_LOW, PORT_HIGH))


class Program:
    """One started program; its output goes to a file and to `on_line`."""

    def __init__(self, name, argv, run_dir, on_line=None, console=False, terminal=False):
        self.name = name
        self.argv = list(argv)
        # On a remote terminal (ssh -tt): stopped by a Ctrl-C typed there.
        self.terminal = terminal
        self.log_path = os.path.join(run_dir, name + ".out")
        self.log = open(self.log_path, "w", buffering=1)
        self.log.write("# " + " ".join(argv) + "\n")
        self.on_line = on_line
        self.proc = subprocess.Popen(
            argv, cwd=run_dir,
            stdin=subprocess.PIPE if console or terminal else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, bufsize=1,
            # Own process group: a Ctrl-C on the terminal reaches the script,
            # which then stops each program itself.
            start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            if self.on_line:
                try:
                    self.on_line(self, line)
                except Exception as e:  # keep reading whatever a handler does
                    self.log.write("# experiment: line handler failed: %s\n" % e)
        self.log.flush()

    def send(self, text):
        """A line for the program's console; False when it no longer reads."""
        return self._write(text + "\n")

    def _write(self, text):
        if self.proc.stdin is None or self.proc.poll() is not None:
            return False
        try:
            self.proc.stdin.write(text)
            self.proc.stdin.flush()
            return True
        except (BrokenPipeError, OSError):
            return False

    def interrupt(self):
        """Asks the program to end: SIGTERM, or a Ctrl-C on its remote terminal."""
        if self.terminal:
            if self._write("\x03"):
                return
        self.signal(signal.SIGTERM)

    def running(self):
        return self.proc.poll() is None

    def signal(self, signum):
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(signum)
            except ProcessLookupError:
                pass

    def kill(self):
        """SIGKILL, as a crash would: the program says nothing more."""
        self.signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self, grace):
        if self.proc.poll() is None:
            self.interrupt()
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                if self.terminal:
                    # Ending the local ssh hangs up the remote terminal.
                    self.signal(signal.SIGTERM)
                    try:
                        self.proc.wait(timeout=grace)
                    except subprocess.TimeoutExpired:
                        pass
                self.signal(signal.SIGKILL)
                self.proc.wait()
        self.reader.join(timeout=2)
        if not self.log.closed:
            self.log.close()


# The names of the programs that are players: one each, or a swarm of them.
PLAYERS = ("bot-", "swarm-")


def stop_all(programs, quiet_s=0.0):
    """Stops every program started: players first (they print their
    summaries), then the coordinator, so that servers stopping do not hand
    regions on in the split log after the run, then the rest, newest first.
    With `quiet_s` it waits that long after the players before stopping the
    rest, so that the servers' statistics rows take in the players' last
    traffic (a row gives the second before it)."""
    players = [p for p in reversed(programs) if p.name.startswith(PLAYERS)]
    for p in players:
        p.interrupt()
    for p in players:
        p.stop(grace=3)
    if quiet_s > 0:
        time.sleep(quiet_s)
    for p in programs:
        if p.name == "coordinator":
            p.stop(grace=3)
    for p in reversed(programs):
        if not p.name.startswith(PLAYERS) and p.name != "coordinator":
            p.stop(grace=3)


def run_ip(*args):
    """One `ip` command; raises with its error output when it fails."""
    done = subprocess.run(("ip",) + args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    if done.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), done.stderr.strip() or "exit %d" % done.returncode))
    return done.stdout


def netns_available():
    """None if namespaces can be made and entered here, otherwise why not.
    Probes by making a scratch namespace, running `true` in it and removing
    it: `ip netns add` may succeed where `ip netns exec` cannot remount / or
    /sys (a chroot, a container without CAP_SYS_ADMIN)."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    probe = "vxprobe%d" % os.getpid()
    try:
        run_ip("netns", "add", probe)
    except (OSError, RuntimeError, subprocess.TimeoutExpired) as e:
        return "no usable 'ip netns' (making a namespace failed): %s" % e
    why = None
    try:
        run_ip("netns", "exec", probe, "true")
    except (OSError, RuntimeError, subprocess.TimeoutExpired) as e:
        why = "no usable 'ip netns' (running a program in a namespace failed): %s" % e
    try:
        run_ip("netns", "del", probe)
    except (OSError, RuntimeError, subprocess.TimeoutExpired) as e:
        why = why or "a namespace made could not be removed: %s" % e
    return why


class Hosts:
    """Places programs and knows their addresses. `close()` removes every
    namespace it made (which removes their links too)."""

    SUBNET = "10.213.0."

    def __init__(self, tag=None, ssh_options=()):
        # Namespace names carry the pid, so parallel experiments never meet.
        self.tag = tag or "vx%d" % os.getpid()
        self.ssh_options = list(ssh_options)
        self.namespaces = []   # made here, in order
        self.hub = None
        self.address_of_ns = {}
        self.unnamed = 0

    def _hub(self):
        if self.hub is None:
            why = netns_available()
            if why:
                raise RuntimeError(why)
            hub = self.tag + "-hub"
            run_ip("netns", "add", hub)
            self.namespaces.append(hub)
            run_ip("-n", hub, "link", "add", "br0", "type", "bridge")
            run_ip("-n", hub, "link", "set", "br0", "up")
            self.hub = hub
        return self.hub

    def namespace(self, name):
        """The namespace `name` (made on first use) and its address."""
        ns = "%s-%s" % (self.tag, name)
        if ns in self.address_of_ns:
            return ns, self.address_of_ns[ns]
        hub = self._hub()
        k = len(self.address_of_ns) + 2
        if k > 250:
            raise RuntimeError("more than 249 network namespaces")
        address = self.SUBNET + str(k)
        run_ip("netns", "add", ns)
        self.namespaces.append(ns)
        port = "p%d" % k
        run_ip("-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", hub)
        run_ip("-n", hub, "link", "set", port, "master", "br0", "up")
        run_ip("-n", ns, "addr", "add", address + "/24", "dev", "eth0")
        run_ip("-n", ns, "link", "set", "eth0", "up")
        run_ip("-n", ns, "link", "set", "lo", "up")
        self.address_of_ns[ns] = address
        return ns, address

    @staticmethod
    def on_terminal(place):
        """Whether a program at `place` runs on a remote terminal (see Program)."""
        return place.startswith("ssh:")

    def place(self, place, argv, run_dir):
        """(argv that runs `argv` at `place`, the address it is reached at)."""
        if place == "local":
            return list(argv), "127.0.0.1"
        if place.startswith("netns"):
            if place == "netns":
                self.unnamed += 1
                name = "h%d" % self.unnamed
            else:
                name = place.split(":", 1)[1]
            ns, address = self.namespace(name)
            return ["ip", "netns", "exec", ns] + list(argv), address
        if place.startswith("ssh:"):
            host = place.split(":", 1)[1]
            # The terminal echoes nothing (console commands, the Ctrl-C) into the program's output.
            remote = "stty -echo 2>/dev/null; cd %s && exec %s" % (shlex.quote(run_dir),
                                                                  " ".join(shlex.quote(a) for a in argv))
            # -tt: when the local ssh ends, the remote program gets a hang-up.
            return ["ssh", "-tt", "-o", "BatchMode=yes"] + self.ssh_options + [host, remote], host.split("@")[-1]
        raise ValueError("unknown place %r" % place)

    def close(self):
        """Removes every namespace made here, newest first; returns the errors."""
        errors = []
        for ns in reversed(self.namespaces):
            try:
                run_ip("netns", "del", ns)
            except (OSError, RuntimeError, subprocess.TimeoutExpired) as e:
                errors.append(str(e))
        self.namespaces = []
        self.hub = None
        self.address_of_ns = {}
        return errors
