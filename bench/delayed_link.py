#!/usr/bin/python3
"""A network namespace one delayed link away: a round trip as users meet it, on one machine.

    /usr/bin/python3 bench/delayed_link.py --netns NAME [--delay-ms 10]

Makes the network namespace NAME and two TUN devices, one in this namespace (address 10.77.0.1)
and one in NAME (10.77.0.2, with its loopback up), and relays every packet between them after
holding it --delay-ms milliseconds, each way: a round trip of twice that. It writes "ready" on
standard output once the link carries packets, and relays until standard input ends or SIGTERM
comes; then it removes the namespace and both devices. Needs root (or CAP_NET_ADMIN and
CAP_SYS_ADMIN) and /dev/net/tun.

Why a relay: the kernels this runs on may lack netem (CONFIG_NET_SCH_NETEM), which would delay a
veth pair's packets by itself. Packets leave in the order they came, each at its arrival time plus
the delay; nothing is dropped or reordered. The relay's own cost is a few tens of microseconds a
packet, the same for every program that crosses the link.
"""

import argparse
import ctypes
import fcntl
import heapq
import os
import select
import signal
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000
LOCAL_ADDRESS = "10.77.0.1"
REMOTE_ADDRESS = "10.77.0.2"


def run(*command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL)


def open_tun(name):
    """A TUN device named `name` in the calling thread's network namespace, as a descriptor."""
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def open_tun_in(netns, name):
    """A TUN device made inside `netns`: the device belongs to the namespace the descriptor was
    opened in, so this thread enters it for the open and comes back."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
    other = os.open("/run/netns/" + netns, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if libc.setns(other, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into " + netns)
        try:
            return open_tun(name)
        finally:
            if libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(other)


def relay(local, remote, delay, stop_fds):
    """Moves packets between the two devices, each after `delay` seconds, until a descriptor of
    `stop_fds` is readable."""
    other = {local: remote, remote: local}
    due = []  # (time to leave, sequence, device, packet)
    sequence = 0
    while True:
        timeout = max(0.0, due[0][0] - time.monotonic()) if due else None
        readable, _, _ = select.select([local, remote, *stop_fds], [], [], timeout)
        now = time.monotonic()
        for fd in readable:
            if fd in stop_fds:
                return
            packet = os.read(fd, 65536)
            heapq.heappush(due, (now + delay, sequence, other[fd], packet))
            sequence += 1
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, fd, packet = heapq.heappop(due)
            try:
                os.write(fd, packet)
            except OSError:
                pass  # the device went down; as a lost packet on a real link


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--netns", required=True, help="the namespace to make (must not exist)")
    parser.add_argument("--delay-ms", type=float, default=10.0,
                        help="milliseconds each packet is held, each way (default 10)")
    options = parser.parse_args()
    local_name, remote_name = "kvl%d" % os.getpid(), "kvr%d" % os.getpid()

    stop_read, stop_write = os.pipe()
    signal.signal(signal.SIGTERM, lambda *_: os.write(stop_write, b"x"))
    signal.signal(signal.SIGINT, lambda *_: os.write(stop_write, b"x"))

    run("ip", "netns", "add", options.netns)
    try:
        local = open_tun(local_name)
        remote = open_tun_in(options.netns, remote_name)
        run("ip", "addr", "add", LOCAL_ADDRESS, "peer", REMOTE_ADDRESS, "dev", local_name)
        run("ip", "link", "set", local_name, "up")
        inside = ("ip", "netns", "exec", options.netns)
        run(*inside, "ip", "link", "set", "lo", "up")
        run(*inside, "ip", "addr", "add", REMOTE_ADDRESS, "peer", LOCAL_ADDRESS, "dev",
            remote_name)
        run(*inside, "ip", "link", "set", remote_name, "up")
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        relay(local, remote, options.delay_ms / 1000.0, [stop_read, sys.stdin.fileno()])
    finally:
        subprocess.run(["ip", "netns", "del", options.netns], check=False,
                       stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
