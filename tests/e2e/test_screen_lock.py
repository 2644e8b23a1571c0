"""Screen locks in a private session: the screensavers' ActiveChanged on the session bus and
logind's LockedHint of the agent's own session on the system bus each stamp, one lock reported
by several of them stamps once, only logind itself is believed on the system bus, and only the
agent's own user on a session bus that admits others."""

import os
import subprocess
import unittest

from logind_mock import (LogindMock, SignalSender, entries, received_stamps, unsent_keys,
                         wait_for_count, wait_for_stamps)
from private_session import PrivateSession, wait_until

BUS_FOR_ANY_USER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "session_bus_for_any_user.conf")
OTHER_USER = 65534  # nobody
# Run as the other user: emits a screensaver's ActiveChanged(true), then calls the agent's Status()
# on the same connection and prints how it was answered. The agent takes one connection's messages
# in order, so once the answer is in, the signal has been dealt with, its sender still connected.
OTHER_USERS_LOCK = r"""
import sys
import dbus
bus = dbus.bus.BusConnection(sys.argv[1])
signal = dbus.lowlevel.SignalMessage(sys.argv[3], sys.argv[2], "ActiveChanged")
signal.append(dbus.Boolean(True), signature="b")
bus.send_message(signal)
try:
    bus.call_blocking("org.kelvoran.Timestamp", "/org/kelvoran/Timestamp",
                      "org.kelvoran.Timestamp", "Status", "", (), timeout=30)
    print("served")
except dbus.DBusException as error:
    print(error.get_dbus_name())
"""
LAUNCH = "applicationDidFinishLaunching(_:)"
LOCKED = "com.apple.screenIsLocked"
UNLOCKED = "com.apple.screenIsUnlocked"

# Every desktop's screensaver interface, each on a path of its own.
SCREENSAVERS = [
    ("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"),
    ("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"),
    ("org.mate.ScreenSaver", "/org/mate/ScreenSaver"),
    ("org.xfce.ScreenSaver", "/org/xfce/ScreenSaver"),
    ("org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver"),
]


class ScreenLockTest(unittest.TestCase):
    maxDiff = None

    def diagnostics(self, session):
        return "\n--- stderr:\n%s\n--- log:\n%s" % (
            session.agent_stderr(),
            "\n".join("%s  at %s" % (e["message"], e["function"]) for e in session.log_entries()))

    def count(self, session, message):
        return len(entries(session, message, LAUNCH))

    def start(self, session, extra_env=None):
        agent = session.start_agent(extra_env)
        wait_for_stamps(session, ["arrival"])
        wait_until(lambda: not unsent_keys(session), 30, "the launch's stamp to be confirmed")
        return agent

    def wait_until_settled(self, session, kinds):
        """Waits until the agent has made the stamps `kinds`, in this order, the service has
        received each of them and confirmed it, and the store holds none of them any more; then
        checks that the service received no other stamp."""
        made, _received = wait_for_stamps(session, kinds)
        wait_until(lambda: not unsent_keys(session), 30, "an empty unsent store")
        self.assertEqual(received_stamps(session), set(made), self.diagnostics(session))

    def test_every_screensaver_interface_stamps_without_a_system_bus(self):
        with PrivateSession() as session:
            self.start(session, {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(
                session.state_home, "no-system-bus")})
            screensaver = SignalSender(session.session_bus_address)
            try:
                for number, (interface, path) in enumerate(SCREENSAVERS, start=1):
                    with self.subTest(interface=interface):
                        screensaver.active_changed(True, interface, path)
                        wait_for_count(session, LOCKED, LAUNCH, number)
                        screensaver.active_changed(False, interface, path)
                        wait_for_count(session, UNLOCKED, LAUNCH, number)
                        # Stamps of one kind in the same second share one entry; letting each
                        # be confirmed first keeps a twin's confirmation from taking the entry
                        # from under the next stamp.
                        wait_until(lambda: not unsent_keys(session), 30, "an empty unsent store")
            finally:
                screensaver.close()

            self.wait_until_settled(session,
                                    ["arrival"] + ["leaving", "arrival"] * len(SCREENSAVERS))
            self.assertEqual(self.count(session, LOCKED), len(SCREENSAVERS))
            self.assertEqual(self.count(session, UNLOCKED), len(SCREENSAVERS))
            self.assertEqual(
                len(entries(session, "No system bus, logind's lock state is not watched",
                            "ScreenLockNotifier()")), 1, self.diagnostics(session))
            self.assertIsNone(session.agent.poll(), "the agent ended")

    def test_another_users_screensaver_signals_are_dropped(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to send as another user")
        with PrivateSession(session_bus_config=BUS_FOR_ANY_USER) as session:
            self.start(session)
            logged = len(session.log_entries())
            for interface, path in SCREENSAVERS:
                with self.subTest(interface=interface):
                    result = subprocess.run(
                        ["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER,
                         "--clear-groups", "--", "/usr/bin/python3", "-c", OTHER_USERS_LOCK,
                         session.session_bus_address, interface, path],
                        env={"PATH": os.defpath, "HOME": "/"}, stdin=subprocess.DEVNULL,
                        capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.stdout.strip(),
                                     "org.freedesktop.DBus.Error.AccessDenied", result.stderr)
            self.assertEqual(self.count(session, LOCKED), 0, self.diagnostics(session))
            self.assertEqual(len(session.log_entries()), logged, self.diagnostics(session))

            # The agent's own user still locks on the same bus.
            screensaver = SignalSender(session.session_bus_address)
            try:
                screensaver.active_changed(True)
                wait_for_count(session, LOCKED, LAUNCH, 1)
            finally:
                screensaver.close()
            self.wait_until_settled(session, ["arrival", "leaving"])

    def test_one_lock_through_two_paths_and_logind_stamps_once(self):
        with PrivateSession() as session:
            logind = LogindMock(session)
            self.addCleanup(logind.close)
            session_path = logind.add_session("c2")
            self.start(session, {"XDG_SESSION_ID": "c2"})
            # KDE reports one lock on two paths, and logind's LockedHint follows.
            screensaver = SignalSender(session.session_bus_address)
            try:
                logind.set_locked_hint(session_path, True)
                wait_for_count(session, LOCKED, LAUNCH, 1)
                screensaver.active_changed(True, path="/org/freedesktop/ScreenSaver")
                screensaver.active_changed(True, path="/ScreenSaver")
                # One sender's signals arrive in order: once the unlock is seen, so were the
                # two late reports of the lock.
                screensaver.active_changed(False, path="/org/freedesktop/ScreenSaver")
                wait_for_count(session, UNLOCKED, LAUNCH, 1)
                screensaver.active_changed(False, path="/ScreenSaver")
                screensaver.active_changed(True, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver")
                wait_for_count(session, LOCKED, LAUNCH, 2)
            finally:
                screensaver.close()

            self.wait_until_settled(session, ["arrival", "leaving", "arrival", "leaving"])
            self.assertEqual(self.count(session, LOCKED), 2, self.diagnostics(session))
            self.assertEqual(self.count(session, UNLOCKED), 1, self.diagnostics(session))
            self.assertEqual(logind.calls("GetSession"), [["c2"]])

    def test_a_lock_that_only_logind_reports_stamps_and_other_senders_are_ignored(self):
        with PrivateSession() as session:
            logind = LogindMock(session)
            self.addCleanup(logind.close)
            # Locked before the launch: the starting state, which is not a change.
            session_path = logind.add_session("c3", locked=True)
            self.start(session, {"XDG_SESSION_ID": "c3"})
            logind.set_locked_hint(session_path, False)
            wait_for_count(session, UNLOCKED, LAUNCH, 1)
            self.assertEqual(self.count(session, LOCKED), 0, self.diagnostics(session))

            # Another connection of the system bus claims a lock; logind then repeats that the
            # session is unlocked and afterwards locks it. Believing the claim would show as a
            # second unlock.
            impostor = SignalSender(bus=logind.bus)
            impostor.locked_hint_changed(session_path, True)
            logind.set_locked_hint(session_path, False)
            logind.set_locked_hint(session_path, True)
            wait_for_count(session, LOCKED, LAUNCH, 1)

            self.wait_until_settled(session, ["arrival", "arrival", "leaving"])
            self.assertEqual(self.count(session, LOCKED), 1, self.diagnostics(session))
            self.assertEqual(self.count(session, UNLOCKED), 1, self.diagnostics(session))

    def test_without_a_session_id_the_session_is_found_by_the_agents_pid(self):
        with PrivateSession() as session:
            logind = LogindMock(session)
            self.addCleanup(logind.close)
            session_path = logind.add_session("c4")
            logind.answer_get_session_by_pid(session_path)
            agent = self.start(session)
            self.assertEqual(logind.calls("GetSessionByPID"), [[agent.pid]])
            self.assertEqual(logind.calls("GetSession"), [])

            logind.set_locked_hint(session_path, True)
            wait_for_count(session, LOCKED, LAUNCH, 1)
            logind.set_locked_hint(session_path, False)
            wait_for_count(session, UNLOCKED, LAUNCH, 1)
            self.wait_until_settled(session, ["arrival", "leaving", "arrival"])


if __name__ == "__main__":
    unittest.main()
