"""A packet capture of a run on the loopback, for the cross-checks.

Capture(run_dir) starts tcpdump on "lo" (headers only) writing
<run>/capture.pcap, and while the run goes on notes which local TCP ports
each watched program's TCP connections use, as (local port, remote port)
pairs (<run>/sockets.json): a server's connections to the coordinator and
to other servers leave from ports the capture alone cannot tie to it, and an
ephemeral port may serve another program later in the run. stop() ends both. Only the tcpdump started
here is ever signalled, by its pid.

read_pcap(path) yields the packets of a capture as (seconds since the epoch,
"tcp" or "udp", source port, destination port, payload bytes, the payload's
first bytes as far as they were captured).
"""

import json
import os
import re
import shutil
import signal
import struct
import subprocess
import threading
import time

# Headers only: Ethernet (14) + IPv4 (at most 60) + TCP (at most 60).
SNAPLEN = 134
# How often the programs' sockets are looked at; a connection that lives
# shorter than this may be missed (the servers' links live for the run).
SOCKETS_EVERY_S = 0.5
# Seconds the servers run on after the players stop: a statistics row gives
# the rate of the second before it, so two more rows take in the players'
# last traffic, and what the capture sees after the last row is the quiet
# between the servers and the coordinator.
QUIET_S = 2.5


def unavailable():
    """Why no capture can be made here, or None."""
    if shutil.which("tcpdump") is None:
        return "tcpdump is not installed (scripts/setup.sh installs it)"
    if os.geteuid() != 0:
        return "capturing packets needs root"
    return None


def socket_inodes(pid):
    """The inodes of the sockets process `pid` holds."""
    inodes = set()
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return inodes
    for name in names:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]$", target)
        if m:
            inodes.add(int(m.group(1)))
    return inodes


def tcp_ports_by_inode():
    """{socket inode: (local port, remote port)} of every IPv4 TCP socket."""
    ports = {}
    try:
        with open("/proc/net/tcp") as f:
            next(f, None)
            for line in f:
                fields = line.split()
                if len(fields) > 9:
                    ports[int(fields[9])] = (int(fields[1].rsplit(":", 1)[1], 16),
                                             int(fields[2].rsplit(":", 1)[1], 16))
    except OSError:
        pass
    return ports


class Capture:
    def __init__(self, run_dir):
        self.run_dir = run_dir
        self.path = os.path.join(run_dir, "capture.pcap")
        self.log = open(os.path.join(run_dir, "capture.log"), "w")
        self.proc = subprocess.Popen(["tcpdump", "-i", "lo", "-n", "-U", "-s", str(SNAPLEN), "-w", self.path,
                                      "tcp or udp"], stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        # tcpdump says "listening on lo" once it captures.
        deadline = time.time() + 10
        while time.time() < deadline and self.proc.poll() is None:
            with open(self.log.name) as f:
                if "listening on" in f.read():
                    break
            time.sleep(0.05)
        if self.proc.poll() is not None:
            with open(self.log.name) as f:
                raise RuntimeError("tcpdump stopped: %s" % f.read().strip())
        self.programs = []
        self.ports = {}            # program name -> set of (local, remote) TCP ports
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._watch_sockets, daemon=True)
        self.thread.start()

    def watch(self, program):
        """Notes the local TCP ports of `program` (a launcher.Program) from now on."""
        with self.lock:
            self.programs.append(program)

    def _look(self):
        with self.lock:
            programs = list(self.programs)
        ports = tcp_ports_by_inode()
        for p in programs:
            if p.proc.poll() is not None:
                continue
            mine = {ports[i] for i in socket_inodes(p.proc.pid) if i in ports}
            with self.lock:
                self.ports.setdefault(p.name, set()).update(mine)

    def _watch_sockets(self):
        while not self.stopping.wait(SOCKETS_EVERY_S):
            self._look()

    def stop(self):
        """Ends the capture; writes sockets.json. Returns the errors."""
        errors = []
        self.stopping.set()
        self.thread.join(timeout=5)
        with open(os.path.join(self.run_dir, "sockets.json"), "w") as f:
            json.dump({name: sorted(list(p) for p in ports) for name, ports in sorted(self.ports.items())}, f)
        if self.proc.poll() is None:
            # tcpdump writes out what it holds on SIGINT.
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                errors.append("tcpdump did not stop on SIGINT; killed")
        self.log.close()
        return errors


def read_pcap(path):
    """The TCP and UDP packets of an IPv4 capture on the loopback (Ethernet
    framing): (seconds, "tcp"/"udp", source port, destination port, payload
    bytes, its captured head). Raises ValueError on a file that is no pcap."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise ValueError("%s: too short for a pcap file" % path)
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        raise ValueError("%s: not a pcap file" % path)
    fraction = 1e-9 if magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e-6
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    if linktype != 1:
        raise ValueError("%s: link type %d, not Ethernet (a capture on 'lo')" % (path, linktype))
    at = 24
    record = struct.Struct(endian + "IIII")
    while at + 16 <= len(data):
        seconds, fraction_part, captured, _ = record.unpack_from(data, at)
        at += 16
        packet = data[at:at + captured]
        at += captured
        if len(packet) < 34 or packet[12:14] != b"\x08\x00":
            continue
        ip = packet[14:]
        ihl = (ip[0] & 0x0F) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        protocol = ip[9]
        transport = ip[ihl:]
        t = seconds + fraction_part * fraction
        if protocol == 17 and len(transport) >= 8:
            sport, dport, length = struct.unpack(">HHH", transport[:6])
            yield t, "udp", sport, dport, length - 8, bytes(transport[8:])
        elif protocol == 6 and len(transport) >= 14:
            sport, dport = struct.unpack(">HH", transport[:4])
            offset = (transport[12] >> 4) * 4
            yield t, "tcp", sport, dport, total - ihl - offset, bytes(transport[offset:])
