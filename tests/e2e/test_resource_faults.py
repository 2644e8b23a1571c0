"""The real agent with its log folder or its store folder out of use: a regular file in the
folder's place, a read-only file system, a full one. In each case the agent keeps running and
stamping: the service receives every stamp, with the time at which it was made, and a SIGTERM
still ends the agent after its end-of-work stamp.

Read-only and full file systems are small tmpfs mounts (the tests run as root); where mounting is
not permitted those cases are skipped.
"""

import contextlib
import errno
import functools
import os
import signal
import subprocess
import time
import unittest
from dataclasses import dataclass, field

from logind_mock import SignalSender
from private_session import (PrivateSession, SessionError, restore_default_termination_signals,
                             wait_until)

STORE_UNAVAILABLE = "Defaults store unavailable, entries kept in memory for this run: ["
STORE_REFUSED_A_WRITE = "Defaults store refused a write, entries kept in memory for this run: ["
PLANTED = {"開始時の打刻_20240105083000": "20240105083000",
           "終了時の打刻_20240105180000": "20240105180000"}
# What the agent stamps in each case: at launch, on a lock, on an unlock and at SIGTERM.
KINDS = ["arrival", "leaving", "arrival", "leaving"]


@dataclass
class Case:
    name: str
    folder: str  # "Logs" or "Preferences", under <state home>/kelvoran-timestamp/Library
    fault: str  # "file in the way", "read-only" or "full"
    planted: dict = field(default_factory=dict)  # entries of a store made before the fault
    logged: str = None  # a line the agent must log about the fault


CASES = [
    Case("a regular file where the log folder should be", "Logs", "file in the way"),
    Case("a read-only file system under the log folder", "Logs", "read-only"),
    Case("a full file system under the log folder", "Logs", "full"),
    Case("a regular file where the store folder should be", "Preferences", "file in the way",
         logged=STORE_UNAVAILABLE),
    Case("a read-only file system under the store folder, holding entries", "Preferences",
         "read-only", planted=PLANTED, logged=STORE_UNAVAILABLE),
    Case("a full file system under the store folder, before any store", "Preferences", "full",
         logged=STORE_UNAVAILABLE),
    # The store opens fine and the disk is full when the stamps come.
    Case("a full file system under the store folder, holding entries", "Preferences", "full",
         planted=PLANTED, logged=STORE_REFUSED_A_WRITE),
]


def stamp_time(seconds):
    return time.strftime("%Y%m%d%H%M%S", time.localtime(seconds))


def fill(folder):
    """Writes into `folder` until its file system has no byte left."""
    descriptor = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(descriptor, b"\0" * 4096)
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise
    finally:
        os.close(descriptor)


def sizes(folder):
    return {name: os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder)}


def received_stamps(session, planted):
    """The stamps that the service received but for resends of `planted` entries, in the order
    of their first request, as {(kind, tim): [(status, answered) of each request]}: a stamp still
    unsent when a start of work is confirmed is sent again, with its own tim."""
    stamps = {}
    for r in session.service_requests():
        if r["kind"] is not None and r["tim"] not in planted.values():
            stamps.setdefault((r["kind"], r["tim"]), []).append((r["status"], r["answered"]))
    return stamps


def wait_for_stamps(session, planted, kinds, send=None):
    """Waits until the stamps that the service received are of `kinds`, in this order; calls
    send() first and again every second meanwhile, when given. Returns them."""
    deadline = time.monotonic() + 30
    while True:
        if send is not None:
            send()
        try:
            return wait_until(lambda: [kind for kind, _tim in received_stamps(session, planted)]
                              == kinds and received_stamps(session, planted),
                              min(1.0, max(0.0, deadline - time.monotonic())),
                              "the stamps %r at the service" % kinds)
        except SessionError:
            if time.monotonic() >= deadline:
                raise


class ResourceFaultsTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def diagnostics(self, session):
        return session.diagnostics()

    def mount_tmpfs(self, mounts, folder):
        """Mounts a 64 KiB tmpfs on `folder` (unmounted, lazily, when `mounts` closes); skips the
        case when this machine does not permit it."""
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", folder],
                                capture_output=True, text=True, check=False)
        if result.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + (result.stderr.strip() or
                                                          "status %d" % result.returncode))
        # Lazily: the agent may still hold the store open when the case ends.
        mounts.callback(subprocess.run, ["umount", "-l", folder], capture_output=True,
                        check=False)

    def make_fault(self, session, mounts, case):
        """Returns a check that the fault was still in effect at the end of the case."""
        library = os.path.join(session.state_home, "kelvoran-timestamp", "Library")
        folder = os.path.join(library, case.folder)
        if case.fault == "file in the way":
            os.makedirs(library)
            with open(folder, "w", encoding="ascii") as out:
                out.write("not a folder\n")
            return lambda: self.assertTrue(os.path.isfile(folder))
        os.makedirs(folder)
        self.mount_tmpfs(mounts, folder)
        if case.planted:
            session.plant_store_entries(case.planted)
        if case.fault == "read-only":
            remounted = subprocess.run(["mount", "-o", "remount,ro", folder], capture_output=True,
                                       text=True, check=False)
            self.assertEqual(remounted.returncode, 0, remounted.stderr)
        else:
            fill(folder)
        before = sizes(folder)
        # Not one byte got through; an empty file may have been made.
        return lambda: self.assertEqual(
            {name: size for name, size in sizes(folder).items() if size > before.get(name, 0)},
            {})

    def check_times(self, stamps, started):
        """Each stamp has a time of its own from this case, later than the one before."""
        tims = [tim for _kind, tim in stamps]
        self.assertEqual(tims, sorted(set(tims)), stamps)
        for tim in tims:
            self.assertTrue(stamp_time(started - 1) <= tim <= stamp_time(time.time() + 1), stamps)

    def run_case(self, case):
        with PrivateSession() as session, contextlib.ExitStack() as mounts:
            still_in_effect = self.make_fault(session, mounts, case)
            started = time.time()
            session.start_agent()

            # Stamps at launch, on a lock, on an unlock and at SIGTERM, each in a second of its
            # own (two stamps of one kind in one second share their entry) and received before
            # the next is made.
            screensaver = SignalSender(session.session_bus_address)
            mounts.callback(screensaver.close)
            stamps = {}
            for count, locked in enumerate((None, True, False, "SIGTERM"), start=1):
                if stamps:
                    last = list(stamps)[-1][1]
                    wait_until(lambda: stamp_time(time.time()) > last, 5, "the next second")
                if locked == "SIGTERM":
                    self.assertIsNone(session.agent.poll(), self.diagnostics(session))
                    os.kill(session.agent.pid, signal.SIGTERM)
                    self.assertEqual(session.wait_for_exit(60), 0, self.diagnostics(session))
                    send = None
                elif locked is not None:
                    # The agent's match rules for the screensavers may reach the bus daemon
                    # after its stamp at launch, and the log that would tell may be out of use:
                    # the signal goes again until its stamp comes; only a change stamps.
                    send = functools.partial(screensaver.active_changed, locked)
                else:
                    send = None
                stamps = wait_for_stamps(session, case.planted, KINDS[:count], send)
                self.check_times(stamps, started)

            # Every stamp was confirmed, and none went out without its own time.
            for stamp, answers in stamps.items():
                self.assertIn((200, True), answers, (stamp, stamps))
            if case.folder == "Preferences":
                logged = [e["message"] for e in session.log_entries()
                          if e["function"] == "setUnsent(stamp:)"
                          and e["message"].startswith("setUnset: [")]
                self.assertEqual([m[-15:-1] for m in logged], [tim for _kind, tim in stamps])
            if case.logged is not None:
                self.assertTrue(any(e["message"].startswith(case.logged)
                                    for e in session.log_entries()), self.diagnostics(session))
            still_in_effect()

    def test_the_agent_keeps_running_and_stamping(self):
        for case in CASES:
            with self.subTest(case.name):
                self.run_case(case)


if __name__ == "__main__":
    unittest.main()
