#!/usr/bin/env python3
"""Writes the seed inputs of the dispatcher fuzz targets (fuzz/corpus/server,
fuzz/corpus/coordinator, fuzz/corpus/client): short conversations in the record format of
fuzz/DispatcherFuzz.h, the frames encoded by hand (proto2 wire format)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(number, value):
    if isinstance(value, bool):
        return varint(number << 3) + varint(int(value))
    if isinstance(value, int):
        return varint(number << 3) + varint(value)
    if isinstance(value, float):
        return varint(number << 3 | 5) + struct.pack("<f", value)
    if isinstance(value, str):
        value = value.encode()
    return varint(number << 3 | 2) + varint(len(value)) + value


def position(x, y, z):
    return field(1, float(x)) + field(2, float(y)) + field(3, float(z))


def orientation():
    return field(1, 0.0) + field(2, 0.0) + field(3, 0.0) + field(4, 1.0)


def frame(type_byte, body):
    length = len(body) + 1
    return bytes([length & 0xFF, length >> 8, type_byte]) + body


LOGIN, OBJECTINFO, OBJECTUPDATE, CLIENTUPDATE, TRANSFER, REGIONUPDATE, STATUS, LOGOUT, DESTROY = (
    0x31, 0x2C, 0x2D, 0x2F, 0x34, 0x37, 0x38, 0x2B, 0x2E)
WELCOME, CONNECTTONEARBY, PONG = 0x30, 0x33, 0x3A


def login(kind, server=None, qport=None, port=None, name=None):
    body = field(1, kind)
    if name is not None:
        body += field(2, name)
    if server is not None:
        body += field(3, server)
    if qport is not None:
        body += field(4, qport)
    if port is not None:
        body += field(6, port)
    return frame(LOGIN, body)


def tcp(peer, frames):
    assert len(frames) < 256
    return bytes([peer & 7, len(frames)]) + frames


def udp(peer, frames):
    return bytes([(peer & 7) | 8, len(frames)]) + frames


def close(peer):
    return bytes([(peer & 7) | 24])


def region(rid, host, lo, hi, neighbours=()):
    body = field(1, rid) + field(2, position(*lo)) + field(3, position(*hi)) + field(4, host)
    for n in neighbours:
        body += field(5, n)
    return body


def region_update(hosts, regions):
    body = b""
    for sid, port in hosts:
        body += field(1, field(1, sid) + field(2, "127.0.0.1") + field(3, port))
    for r in regions:
        body += field(2, r)
    return frame(REGIONUPDATE, body)


def player_info(oid, x):
    player = field(1, 100.0) + field(2, True) + field(3, "p")
    return field(1, oid) + field(2, 0) + field(3, 5) + field(4, position(x, 0, 0)) + field(5, orientation()) + \
        field(6, player)


def projectile_info(oid, x, shooter):
    shot = field(1, position(0, 0, 1)) + field(2, False) + field(3, shooter)
    return field(1, oid) + field(2, 1) + field(3, 5) + field(4, position(x, 0, 0)) + field(5, orientation()) + \
        field(7, shot)


def object_update(oid, stamp, x):
    return frame(OBJECTUPDATE, field(1, oid) + field(2, stamp) + field(3, position(x, 0, 0)) + field(4, orientation()))


def welcome(oid, qport, lo, hi):
    return frame(WELCOME, field(1, oid) + field(2, qport) + field(3, field(1, 100.0)) + field(4, position(*lo)) +
                 field(5, position(*hi)))


def connect_to(host, port, new_master, lo, hi):
    """The client fuzz target resolves dotted addresses only, and port p to peer p mod 8."""
    return frame(CONNECTTONEARBY, field(1, host) + field(2, port) + field(3, new_master) + field(4, position(*lo)) +
                 field(5, position(*hi)))


def transfer(oid, x, host, qport):
    data = field(1, position(x, 0, 0)) + field(2, position(1, 0, 0))
    conn = field(1, host) + field(2, qport)
    return frame(TRANSFER, field(1, oid) + field(2, data) + field(3, player_info(oid, x)) + field(4, conn))


def status(overloaded, cpu, cells=None):
    body = field(1, 1 if overloaded else 2) + field(2, cpu)
    if cells:
        body += field(4, b"".join(field(2, c) for c in cells))
    return frame(STATUS, body)


def write(folder, name, data):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def main():
    world = region(1, 1, (-1000, -1000, -1000), (0, 1000, 1000), [2])
    other = region(2, 2, (0, -1000, -1000), (1000, 1000, 1000), [1])
    client_update = frame(CLIENTUPDATE, field(1, orientation()) + field(2, 3))
    write("server", "player-and-watcher",
          tcp(0, region_update([(1, "1"), (2, "2")], [world, other])) +
          tcp(1, login(0, name="a")) + udp(1, client_update) +
          tcp(2, login(1, qport=0x10001)) + tcp(2, login(1, qport=0x10001)) + close(1) + close(2))
    write("server", "neighbour-hands-over",
          tcp(0, region_update([(1, "1"), (2, "2")], [world, other])) +
          tcp(3, login(2, server=2, qport=0x20001)) + tcp(4, login(2, server=2, qport=0x20002)) +
          tcp(3, transfer((2 << 32) + 5, -10, "127.0.0.1", 0x20003)) +
          tcp(3, frame(OBJECTINFO, player_info((2 << 32) + 6, -5))) +
          udp(3, frame(OBJECTUPDATE, field(1, (2 << 32) + 6) + field(2, 9))) + close(3))
    write("server", "logout-and-stranger",
          tcp(1, login(0, name="b")) + tcp(1, frame(LOGOUT, field(1, 1))) + tcp(5, login(2, server=1)) +
          tcp(6, frame(DESTROY, field(1, 7))) + close(0))
    write("coordinator", "split-and-merge",
          tcp(0, login(2, server=0, qport=1, port="21042")) + tcp(1, login(2, server=1, qport=0x10001, port="21043")) +
          tcp(0, status(True, 95, [4] * 8)) + tcp(1, status(False, 5)) + tcp(0, status(False, 5)))
    write("coordinator", "stolen-id-and-respawn",
          tcp(0, login(2, server=0, port="21042")) + tcp(2, login(2, server=0, port="1")) +
          tcp(0, transfer(5, 0, "127.0.0.1", 3)) + tcp(3, transfer(6, 0, "127.0.0.1", 3)) + close(2) + close(0))


    # The client: peer 0 is its master; a peer that a ConnectToNearBy names is
    # a server it watches or its new master; the others are strangers.
    me = (3 << 32) + 7
    left, right = ((-1000, -1000, -1000), (0, 1000, 1000)), ((0, -1000, -1000), (1000, 1000, 1000))
    write("client", "watch-then-new-master",
          tcp(0, welcome(me, 0x30002, *left)) + tcp(0, frame(OBJECTINFO, player_info(me, -10))) +
          udp(0, object_update(me, 9, -9)) + tcp(0, connect_to("127.0.0.1", "3", False, *right)) +
          tcp(3, frame(OBJECTINFO, player_info((3 << 32) + 8, 20))) + udp(3, object_update(me, 12, -8)) +
          tcp(0, connect_to("127.0.0.1", "3", True, *right)) + tcp(0, connect_to("127.0.0.1", "4", True, *left)) +
          tcp(4, frame(OBJECTINFO, projectile_info((4 << 32) + 1, 5, me))) + tcp(4, frame(DESTROY, field(1, (4 << 32) + 1))) +
          close(3) + close(4))
    write("client", "strangers-and-stale-updates",
          tcp(5, welcome(me, 1, *right)) + tcp(5, connect_to("127.0.0.1", "6", True, *right)) +
          tcp(0, welcome(me, 0x30002, *left)) + tcp(0, frame(OBJECTINFO, player_info(me, -10))) +
          udp(0, object_update(me, 0xFFFFFFFA, -9)) + udp(0, object_update(me, 4, -8)) +
          udp(0, object_update(me, 0xFFFFFFFC, 50)) + udp(6, object_update(me, 20, 0)) +
          tcp(0, connect_to("localhost", "2", False, *right)) + tcp(0, connect_to("127.0.0.1", "x", False, *right)) +
          tcp(6, frame(DESTROY, field(1, me))) + udp(0, frame(PONG, field(1, 1))) + close(5))
    write("client", "distant-watch-closed",
          tcp(0, welcome(me, 0x30002, *left)) + tcp(0, frame(OBJECTINFO, player_info(me, -900))) +
          tcp(0, connect_to("127.0.0.1", "2", False, *right)) + tcp(0, connect_to("127.0.0.1", "2", False, *right)) +
          tcp(0, frame(DESTROY, field(1, me))) + close(2) + close(0))


if __name__ == "__main__":
    main()
