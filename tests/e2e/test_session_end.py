"""The end of the session with the attendance service slow or silent: GNOME's logout waits for the
end-of-work stamp's answer before it answers EndSession, and every end of the session (a
termination signal, logind's shutdown, GNOME's logout) waits for that answer only so long that
the agent ends cleanly before systemd would kill it, with the unanswered entry kept in the store."""

import os
import signal
import unittest

from logind_mock import (GnomeSessionMock, LogindMock, entries, unsent_keys, wait_for_count,
                         wait_for_stamps)
from private_session import PrivateSession, restore_default_termination_signals, wait_until

LEAVING_PATH = "/api/osx/v1/stamp/leaving"
LEAVING_KEY_PREFIX = "終了時の打刻_"
POWER_OFF = ("powerOff", "powerOff()")
TERMINATE_NOW = ("terminateNow", "applicationShouldTerminate(_:)")
# The bound is 4 seconds; a generous deadline for an agent that must end within it.
END_DEADLINE = 10.0
# Qt's timers may fire up to 5 % early.
BOUND_AT_LEAST = 3.5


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

        for name, end in (("SIGTERM", sigterm), ("SIGHUP", sighup),
                          ("PrepareForShutdown(true)", shutdown)):
            with self.subTest(name), PrivateSession() as session:
                logind = LogindMock(session)
                self.addCleanup(logind.close)
                self.start(session, logind)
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


if __name__ == "__main__":
    unittest.main()
