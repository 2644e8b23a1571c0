"""The end of the session: GNOME's logout waits for the end-of-work stamp's answer before it
answers EndSession; an X session manager's save that is no logout changes nothing, while its
logout stamps once; and every end of the session (a termination signal, logind's shutdown,
GNOME's logout, the X session manager's Die, the session bus going away) waits for that answer
only so long that the agent ends cleanly before systemd would kill it, with the unanswered entry
kept in the store."""

import os
import signal
import subprocess
import time
import unittest

from logind_mock import (GnomeSessionMock, LogindMock, entries, made_stamps, unsent_keys,
                         wait_for_stamps)
from private_session import (LineCollector, PrivateSession, restore_default_termination_signals,
                             wait_until)

LEAVING_PATH = "/api/osx/v1/stamp/leaving"
LEAVING_KEY_PREFIX = "終了時の打刻_"
LEAVING_CONFIRMED = "終了時の打刻に成功しました:"
POWER_OFF = ("powerOff", "powerOff()")
TERMINATE_NOW = ("terminateNow", "applicationShouldTerminate(_:)")
TERMINATE_LATER = ("terminateLater", "applicationShouldTerminate(_:)")
XSMP_MANAGER = os.environ.get("KELVORAN_XSMP_TEST_MANAGER", "")
# The bound is 4 seconds; a generous deadline for an agent that must end within it.
END_DEADLINE = 10.0
# What systemd gives an autostarted application between SIGTERM and SIGKILL.
SYSTEMD_STOP_TIMEOUT = 5.0
# Qt's timers may fire up to 5 % early.
BOUND_AT_LEAST = 3.5


class XsmpManager:
    """The X session manager of tests/e2e/xsmp_test_manager.cpp: save() asks its clients to save
    the session as a save by hand does, logout() as a logout does (then Die)."""

    def __init__(self, session):
        if not os.access(XSMP_MANAGER, os.X_OK):
            raise AssertionError("no XSMP test manager at %r (KELVORAN_XSMP_TEST_MANAGER)" %
                                 XSMP_MANAGER)
        self.process = session.start_helper("xsmp manager", [XSMP_MANAGER],
                                            stdout=subprocess.PIPE)
        self.output = LineCollector(self.process.stdout)
        line = self.output.wait_for(lambda line: line.startswith("address "), 30,
                                    "the manager's address")
        self.address = line[len("address "):]

    def count(self, line):
        return self.output.snapshot().count(line)

    def wait_for_count(self, line, count, timeout=30.0):
        wait_until(lambda: self.count(line) >= count, timeout,
                   "%d line(s) %r from the XSMP manager; it has %r" % (
                       count, line, self.output.snapshot()))

    def wait_for_client(self):
        """Until the agent has registered and answered the save that follows its registration."""
        self.wait_for_count("save-yourself-done 1", 1)

    def save(self):
        self.process.send_signal(signal.SIGUSR1)

    def logout(self):
        self.process.send_signal(signal.SIGUSR2)


class SessionEndTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def diagnostics(self, session):
        return session.diagnostics()

    def start(self, session, logind=None, env=None):
        if logind is not None:
            logind.add_session("c1")
        session.start_agent(dict({"XDG_SESSION_ID": "c1"}, **(env or {})))
        wait_for_stamps(session, ["arrival"])
        wait_until(lambda: not unsent_keys(session), 30, "the launch's stamp to be confirmed")

    def gnome(self, session):
        gnome = GnomeSessionMock(session)
        self.addCleanup(gnome.close)
        return gnome

    def end_session_time(self, gnome):
        times = [at for member, at in gnome.emitted() if member == "EndSession"]
        self.assertEqual(len(times), 1, gnome.emitted())
        return times[0]

    def test_gnome_logout_answers_end_session_only_after_the_stamps_answer(self):
        with PrivateSession() as session:
            gnome = self.gnome(session)
            self.start(session)
            self.assertEqual(len(gnome.register_calls()), 1)
            session.script_service({"path": LEAVING_PATH, "delay": 0.3})

            gnome.logout()
            self.assertEqual(session.wait_for_exit(END_DEADLINE), 0, self.diagnostics(session))

            leaving = session.service_requests("leaving")
            self.assertEqual(len(leaving), 1, self.diagnostics(session))
            # The query at once, the end of the session after the service's answer (300 ms
            # after the request came in), and Stop only after that.
            self.assertEqual(gnome.responses(), [(True, "")] * 2)
            answered_at = gnome.response_times()[1]
            self.assertGreaterEqual(answered_at, leaving[0]["time"] + 0.3)
            self.assertEqual([member for member, _at in gnome.emitted()],
                             ["QueryEndSession", "EndSession", "Stop"])
            self.assertEqual(unsent_keys(session), [], "the end-of-work stamp was not confirmed")
            self.assertEqual(len(entries(session, *POWER_OFF)), 1)

    def test_gnome_logout_with_the_service_silent_answers_and_ends_at_the_bound(self):
        with PrivateSession() as session:
            gnome = self.gnome(session)
            self.start(session)
            session.script_service({"path": LEAVING_PATH, "hold": True})

            gnome.logout()
            session.wait_for_service_requests("leaving", 1)
            self.assertEqual(session.wait_for_exit(END_DEADLINE), 0, self.diagnostics(session))

            self.assertEqual(gnome.responses(), [(True, "")] * 2)
            self.assertGreaterEqual(gnome.response_times()[1] - self.end_session_time(gnome),
                                    BOUND_AT_LEAST)
            tim = session.service_requests("leaving")[0]["tim"]
            self.assertEqual(unsent_keys(session), [LEAVING_KEY_PREFIX + tim])
            session.release_service()

    def test_a_session_end_with_the_service_silent_ends_the_agent_with_its_entry_kept(self):
        def sigterm(session, _logind):
            os.kill(session.agent.pid, signal.SIGTERM)

        def sighup(session, _logind):
            os.kill(session.agent.pid, signal.SIGHUP)

        def shutdown(_session, logind):
            logind.emit_prepare_for_shutdown(True)

        def die(_session, _logind):
            xsmp.logout()

        def bus_killed(session, _logind):
            session.kill_session_bus()

        for name, end in (("SIGTERM", sigterm), ("SIGHUP", sighup),
                          ("PrepareForShutdown(true)", shutdown), ("the X session's Die", die),
                          ("the session bus killed", bus_killed)):
            with self.subTest(name), PrivateSession() as session:
                logind = LogindMock(session)
                self.addCleanup(logind.close)
                xsmp = XsmpManager(session)
                self.start(session, logind, {"SESSION_MANAGER": xsmp.address})
                xsmp.wait_for_client()
                session.script_service({"path": LEAVING_PATH, "hold": True})

                end(session, logind)
                session.wait_for_service_requests("leaving", 1)
                self.assertEqual(session.wait_for_exit(END_DEADLINE), 0,
                                 self.diagnostics(session))

                tim = session.service_requests("leaving")[0]["tim"]
                self.assertEqual(unsent_keys(session), [LEAVING_KEY_PREFIX + tim])
                self.assertEqual(len(entries(session, *TERMINATE_NOW)), 1,
                                 self.diagnostics(session))
                wait_until(lambda: logind.inhibitors("shutdown") == [], 30,
                           "the inhibitor to be let go of")
                session.release_service()

    def test_the_session_bus_going_away_ends_the_session_after_the_stamps_answer(self):
        with PrivateSession() as session:
            self.start(session)
            session.kill_session_bus()
            self.assertEqual(session.wait_for_exit(END_DEADLINE), 0, self.diagnostics(session))

            wait_for_stamps(session, ["arrival", "leaving"])
            self.assertEqual(unsent_keys(session), [], "the end-of-work stamp was not confirmed")
            messages = [(e["message"], e["function"]) for e in session.log_entries()]
            gone = ("The session bus went away, so the session ends", "SessionEndNotifier()")
            self.assertEqual(messages.count(gone), 1, self.diagnostics(session))
            # The session's end is a termination request like a signal's, held for its stamp.
            self.assertLess(messages.index(gone), messages.index(TERMINATE_LATER),
                            self.diagnostics(session))
            self.assertEqual(len(entries(session, *TERMINATE_NOW)), 1, self.diagnostics(session))

    def test_the_display_going_away_right_after_the_end_waits_for_the_stamp_under_way(self):
        # A session manager that does not wait (lxqt-session ends 50 ms after its logout) and a
        # display manager that stops X at once: Qt ends the agent when its X connection breaks,
        # with the end-of-work request already at the service.
        def sigterm(session, _xsmp):
            os.kill(session.agent.pid, signal.SIGTERM)

        def die(_session, xsmp):
            xsmp.logout()

        for name, end in (("SIGTERM", sigterm), ("the X session's Die", die)):
            with self.subTest(name), PrivateSession() as session:
                xsmp = self.start_under_xsmp(session)
                # Long enough that the display is gone before the answer, however slowly the
                # test sees the request arrive.
                session.script_service({"path": LEAVING_PATH, "delay": 1.5})
                xvfb = next(process for helper, process, _stderr in session._helpers
                            if helper == "xvfb")

                ended_at = time.monotonic()
                end(session, xsmp)
                session.wait_for_service_requests("leaving", 1)
                xvfb.terminate()
                status = session.wait_for_exit(END_DEADLINE)
                took = time.monotonic() - ended_at

                self.assertIn("The X11 connection broke", session.agent_stderr(),
                              "the display's loss did not end the agent")
                # Qt's exit(1) on the broken connection, held: not a crash, not a quit of ours.
                self.assertEqual(status, 1, session.diagnostics())
                self.assertLess(took, SYSTEMD_STOP_TIMEOUT, session.diagnostics())
                tim = session.service_requests("leaving")[0]["tim"]
                confirmed = [entry for entry in entries(session, None,
                                                        "leave(unSentKey:completion:)")
                             if entry["message"].startswith(LEAVING_CONFIRMED)]
                self.assertEqual(len(confirmed), 1, session.diagnostics())
                self.assertEqual(unsent_keys(session), [],
                                 "the end-of-work entry %s was kept" % tim)

    def test_the_display_going_away_with_the_service_silent_ends_the_agent_at_the_bound(self):
        # The bound counts from the end of the session, however late in it the display goes.
        for name, display_lasts in (("at once", 0.0), ("half-way through the bound", 2.0)):
            with self.subTest(name), PrivateSession() as session:
                self.start(session)
                session.script_service({"path": LEAVING_PATH, "hold": True})
                xvfb = next(process for helper, process, _stderr in session._helpers
                            if helper == "xvfb")

                ended_at = time.monotonic()
                os.kill(session.agent.pid, signal.SIGTERM)
                session.wait_for_service_requests("leaving", 1)
                # The moment the display goes is the case's own, not a wait for an event.
                time.sleep(max(0.0, ended_at + display_lasts - time.monotonic()))
                xvfb.terminate()
                status = session.wait_for_exit(END_DEADLINE)
                took = time.monotonic() - ended_at

                self.assertIn("The X11 connection broke", session.agent_stderr())
                self.assertEqual(status, 1, session.diagnostics())
                self.assertGreaterEqual(took, BOUND_AT_LEAST, session.diagnostics())
                self.assertLess(took, SYSTEMD_STOP_TIMEOUT, session.diagnostics())
                tim = session.service_requests("leaving")[0]["tim"]
                self.assertEqual(unsent_keys(session), [LEAVING_KEY_PREFIX + tim])
                self.assertEqual(len(entries(session, "The end-of-work answer did not come "
                                             "within 4000 ms; its entry is kept", "ExitHold()")),
                                 1, session.diagnostics())
                session.release_service()

    def start_under_xsmp(self, session):
        xsmp = XsmpManager(session)
        self.start(session, env={"SESSION_MANAGER": xsmp.address})
        xsmp.wait_for_client()
        return xsmp

    def test_an_xsmp_save_that_is_no_logout_sends_nothing_and_changes_nothing(self):
        with PrivateSession() as session:
            xsmp = self.start_under_xsmp(session)

            xsmp.save()
            xsmp.wait_for_count("save-complete", 1)
            self.assertIsNone(session.agent.poll(), self.diagnostics(session))
            self.assertEqual([kind for kind, _tim in made_stamps(session)], ["arrival"])
            self.assertEqual(entries(session, *POWER_OFF), [])
            self.assertEqual(entries(session, None, "applicationShouldTerminate(_:)"), [])

            # Nothing was set either: the next request is the first, held for its own stamp.
            os.kill(session.agent.pid, signal.SIGTERM)
            self.assertEqual(session.wait_for_exit(30), 0, self.diagnostics(session))
            self.assertEqual(len(entries(session, *TERMINATE_LATER)), 1, self.diagnostics(session))
            wait_for_stamps(session, ["arrival", "leaving"])
            self.assertEqual(unsent_keys(session), [])

    def test_an_xsmp_logout_stamps_once_and_ends_the_agent_after_the_answer(self):
        with PrivateSession() as session:
            xsmp = self.start_under_xsmp(session)

            xsmp.logout()
            xsmp.wait_for_count("die", 1)
            self.assertEqual(session.wait_for_exit(END_DEADLINE), 0, self.diagnostics(session))
            made, _received = wait_for_stamps(session, ["arrival", "leaving"])
            self.assertEqual(session.requests_besides_walks("leaving"), 1)
            self.assertEqual(unsent_keys(session), [], "the end-of-work stamp was not confirmed")
            self.assertEqual(len(made), 2)


if __name__ == "__main__":
    unittest.main()
