"""Suspend in a private session: the agent holds a logind delay inhibitor for sleep from launch,
lets go of it after logind's PrepareForSleep(true) once the end-of-work stamp of the lock made on
the way into suspend has had its answer (or after four seconds at most), and takes a new one after
PrepareForSleep(false). A sleep that no lock source reports within the first second is the lock,
and the wake-up after it the unlock: one end-of-work and one start-of-work stamp per suspend, with
a locker or without. Only logind's own signals count."""

import shutil
import signal
import subprocess
import time
import unittest

from logind_mock import (SLEEP_INHIBITOR, LogindMock, SignalSender, entries, made_stamps,
                         unsent_keys, wait_for_count, wait_for_stamps)
from private_session import (PrivateSession, restore_default_termination_signals,
                             wait_until)

LEAVING_PATH = "/api/osx/v1/stamp/leaving"
LOCKED = ("com.apple.screenIsLocked", "applicationDidFinishLaunching(_:)")
UNLOCKED = ("com.apple.screenIsUnlocked", "applicationDidFinishLaunching(_:)")
LEAVING_FAILED = "サーバに接続ができなかったため、終了時の打刻を実行できませんでした:"
# How long the answer of the lock's stamp is held, inside the agent's four-second limit.
HELD_ANSWER = 2.5
# How long a change that should not come is waited for (past the agent's first second).
NO_CHANGE_WAIT = 3.0


class SleepTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def start(self, session):
        """logind with a session "c1", the agent in it, its launch stamp confirmed; returns
        (logind, the session's object path)."""
        logind = LogindMock(session)
        self.addCleanup(logind.close)
        session_path = logind.add_session("c1")
        session.start_agent({"XDG_SESSION_ID": "c1"})
        wait_for_stamps(session, ["arrival"])
        wait_until(lambda: not unsent_keys(session), 30, "the launch's stamp to be confirmed")
        self.assertEqual(logind.inhibitors("sleep"), [SLEEP_INHIBITOR])
        return logind, session_path

    def end(self, session):
        session.agent.send_signal(signal.SIGTERM)
        self.assertEqual(session.wait_for_exit(60), 0, session.diagnostics())

    def held_answer(self, session):
        return [r for r in session.service_requests("leaving") if not r["answered"]]

    def test_the_inhibitor_waits_for_the_locks_stamp_and_comes_back_after_wake(self):
        with PrivateSession() as session:
            logind, session_path = self.start(session)
            session.script_service({"path": LEAVING_PATH, "hold": True, "times": 1})

            asleep = time.monotonic()
            logind.emit_prepare_for_sleep(True)
            # The desktop locks on the way into suspend, through logind after its notice.
            logind.set_locked_hint(session_path, True)
            wait_for_count(session, *LOCKED, 1)
            session.wait_for_service_requests("leaving", 1)
            # Past the first second, the stamp still waiting for its answer: still held.
            while time.monotonic() - asleep < HELD_ANSWER:
                time.sleep(0.1)
            still_held = logind.inhibitors("sleep")
            if time.monotonic() - asleep >= 3.9:
                self.skipTest("the machine took too long to tell the answer from the limit")
            self.assertEqual(still_held, [SLEEP_INHIBITOR], session.diagnostics())
            self.assertTrue(self.held_answer(session))

            session.release_service()
            wait_until(lambda: logind.inhibitors("sleep") == [], 30,
                       "the sleep inhibitor to be let go of after the answer")
            self.assertEqual(unsent_keys(session), [])

            logind.emit_prepare_for_sleep(False)
            wait_until(lambda: logind.inhibitors("sleep") == [SLEEP_INHIBITOR], 30,
                       "a new sleep inhibitor after the wake-up")
            self.assertEqual(len(logind.inhibit_calls("sleep")), 2)
            # The shutdown inhibitor stays apart from all of this.
            self.assertEqual(len(logind.inhibitors("shutdown")), 1)
            self.end(session)

    def test_a_sleep_without_a_lock_is_the_lock_and_the_wake_up_the_unlock(self):
        with PrivateSession() as session:
            logind, _session_path = self.start(session)
            session.script_service({"path": LEAVING_PATH, "hold": True, "times": 1})

            asleep = time.monotonic()
            logind.emit_prepare_for_sleep(True)
            # No locker: past the first second, the sleep itself is the lock.
            session.wait_for_service_requests("leaving", 1)
            still_held = logind.inhibitors("sleep")
            if time.monotonic() - asleep >= 3.9:
                self.skipTest("the machine took too long to tell the answer from the limit")
            self.assertEqual(still_held, [SLEEP_INHIBITOR], session.diagnostics())
            self.assertEqual(len(entries(session, *LOCKED)), 1, session.diagnostics())
            self.assertTrue(self.held_answer(session))

            session.release_service()
            wait_until(lambda: logind.inhibitors("sleep") == [], 30,
                       "the sleep inhibitor to be let go of after the answer")
            self.assertEqual(unsent_keys(session), [])

            logind.emit_prepare_for_sleep(False)
            wait_for_stamps(session, ["arrival", "leaving", "arrival"])
            wait_until(lambda: logind.inhibitors("sleep") == [SLEEP_INHIBITOR], 30,
                       "a new sleep inhibitor after the wake-up")
            time.sleep(NO_CHANGE_WAIT)
            self.assertEqual(len(entries(session, *LOCKED)), 1)
            self.assertEqual(len(entries(session, *UNLOCKED)), 1)
            self.assertEqual([kind for kind, _tim in made_stamps(session)],
                             ["arrival", "leaving", "arrival"])
            self.end(session)

    def test_an_answer_that_never_comes_lets_go_of_the_inhibitor_at_the_limit(self):
        with PrivateSession() as session:
            logind, session_path = self.start(session)
            # Only the lock's stamp is held: the end-of-work stamp of the SIGTERM below must be
            # answered, or the agent would wait for it past the test's limit whenever the
            # released answer came in before the signal.
            session.script_service({"path": LEAVING_PATH, "hold": True, "times": 1})
            logind.emit_prepare_for_sleep(True)
            logind.set_locked_hint(session_path, True)
            session.wait_for_service_requests("leaving", 1)
            wait_until(lambda: logind.inhibitors("sleep") == [], 30,
                       "the sleep inhibitor to be let go of at the limit")
            self.assertTrue(self.held_answer(session), "the answer came after all")
            session.release_service()
            self.end(session)

    def test_a_lock_stamp_that_fails_during_the_sleep_is_resent_after_the_wake_up(self):
        with PrivateSession() as session:
            logind, _session_path = self.start(session)
            session.script_service({"path": LEAVING_PATH, "drop": "before-status", "times": 1})
            logind.emit_prepare_for_sleep(True)
            session.wait_for_log_prefix(LEAVING_FAILED, "leave(unSentKey:completion:)")
            kept = unsent_keys(session)
            self.assertEqual(len(kept), 1, session.diagnostics())
            wait_until(lambda: logind.inhibitors("sleep") == [], 30,
                       "the sleep inhibitor to be let go of after the failed answer")

            logind.emit_prepare_for_sleep(False)
            resent = session.wait_for_service_requests("leaving", 2)[1]
            self.assertEqual(resent["tim"], kept[0].partition("_")[2])
            wait_until(lambda: not unsent_keys(session), 30, "the kept entry to be removed")
            self.assertEqual([kind for kind, _tim in made_stamps(session)],
                             ["arrival", "leaving", "arrival"])
            self.end(session)

    def test_a_real_locker_that_locks_on_the_way_gives_one_stamp_each_way(self):
        if shutil.which("mate-screensaver") is None:
            self.fail("mate-screensaver is not installed (bash scripts/setup installs it)")
        with PrivateSession() as session:
            logind, _session_path = self.start(session)
            session.start_desktop_helper(
                "mate-screensaver", ["mate-screensaver", "--no-daemon"],
                ready=lambda: session.session_bus().name_has_owner("org.mate.ScreenSaver"))

            logind.emit_prepare_for_sleep(True)
            self.run_command(session, ["mate-screensaver-command", "--lock"])
            wait_for_stamps(session, ["arrival", "leaving"])
            wait_until(lambda: logind.inhibitors("sleep") == [], 30,
                       "the sleep inhibitor to be let go of after the answer")
            logind.emit_prepare_for_sleep(False)
            # The lock screen is still up after the wake-up: the start of work is its unlock.
            time.sleep(NO_CHANGE_WAIT)
            self.run_command(session, ["mate-screensaver-command", "--deactivate"])
            wait_for_stamps(session, ["arrival", "leaving", "arrival"])
            time.sleep(NO_CHANGE_WAIT)
            self.assertEqual(len(entries(session, *LOCKED)), 1, session.diagnostics())
            self.assertEqual(len(entries(session, *UNLOCKED)), 1, session.diagnostics())
            self.assertEqual([kind for kind, _tim in made_stamps(session)],
                             ["arrival", "leaving", "arrival"])
            self.end(session)

    def run_command(self, session, command):
        env = session._helper_environment()
        env["DBUS_SYSTEM_BUS_ADDRESS"] = session.system_bus_address
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                env=env, timeout=60, check=False)
        self.assertEqual(result.returncode, 0, "%s: %s%s" % (command, result.stdout,
                                                              result.stderr))

    def test_prepare_for_sleep_from_another_connection_changes_nothing(self):
        with PrivateSession() as session:
            logind, session_path = self.start(session)

            # From the test's own connection, which does not own logind's name; the lock that
            # follows on the same connection shows that the agent has seen it.
            SignalSender(bus=logind.bus).emit("/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager",
                                              "PrepareForSleep", "b", True)
            logind.set_locked_hint(session_path, True)
            wait_for_count(session, *LOCKED, 1)
            wait_until(lambda: not unsent_keys(session), 30, "the lock's stamp to be confirmed")
            deadline = time.monotonic() + NO_CHANGE_WAIT
            while time.monotonic() < deadline:
                self.assertEqual(logind.inhibitors("sleep"), [SLEEP_INHIBITOR])
                time.sleep(0.2)
            self.assertEqual(len(logind.inhibit_calls("sleep")), 1)
            self.assertEqual(entries(session, None, "SleepInhibitor()"), [])
            self.end(session)


if __name__ == "__main__":
    unittest.main()
