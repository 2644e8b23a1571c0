"""Logout, restart and shutdown in a private session: logind's PrepareForShutdown and the GNOME
session manager's EndSession run the power-off reaction once, its end-of-work stamp is sent, the
termination request that follows is granted at once, the EndSession is answered as the agent
ends, and logind's delay inhibitor is held from launch until the application ends."""

import signal
import unittest

from logind_mock import (AGENT_INHIBITOR, GnomeSessionMock, LogindMock, SignalSender, entries,
                         received_stamps, unsent_keys, wait_for_count, wait_for_stamps)
from private_session import (PrivateSession, restore_default_termination_signals,
                             wait_until)

POWER_OFF = ("powerOff", "powerOff()")
LOCKED = ("com.apple.screenIsLocked", "applicationDidFinishLaunching(_:)")
TERMINATE_NOW = ("terminateNow", "applicationShouldTerminate(_:)")
TERMINATE_LATER = ("terminateLater", "applicationShouldTerminate(_:)")


class PowerOffTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        # The tests end the agent with SIGTERM, as the session's end does.
        restore_default_termination_signals(self)

    def diagnostics(self, session):
        return "\n--- stderr:\n%s\n--- log:\n%s" % (
            session.agent_stderr(),
            "\n".join("%s  at %s" % (e["message"], e["function"]) for e in session.log_entries()))

    def count(self, session, line):
        return len(entries(session, *line))

    def start(self, session, logind, extra_env=None):
        """Starts the agent in a new logind session "c1", once logind and whatever else the test
        set up are there, and waits until the start-of-work stamp at launch is confirmed; returns
        the logind session's object path."""
        session_path = logind.add_session("c1")
        env = {"XDG_SESSION_ID": "c1"}
        env.update(extra_env or {})
        session.start_agent(env)
        wait_for_stamps(session, ["arrival"])
        wait_until(lambda: not unsent_keys(session), 30, "the launch's stamp to be confirmed")
        return session_path

    def logind(self, session):
        logind = LogindMock(session)
        self.addCleanup(logind.close)
        return logind

    def assert_ends_at_once_on_sigterm(self, session):
        session.agent.send_signal(signal.SIGTERM)
        self.assertEqual(session.wait_for_exit(30), 0, self.diagnostics(session))
        self.assertEqual(self.count(session, TERMINATE_NOW), 1, self.diagnostics(session))
        self.assertEqual(self.count(session, TERMINATE_LATER), 0, self.diagnostics(session))

    def test_prepare_for_shutdown_counts_only_from_logind(self):
        with PrivateSession() as session:
            logind = self.logind(session)
            session_path = self.start(session, logind)

            # Another connection of the system bus announces a shutdown. logind then locks the
            # session through the same connection of the test, so once the lock is seen the
            # announcement has been dealt with.
            SignalSender(bus=logind.bus).prepare_for_shutdown(True)
            logind.set_locked_hint(session_path, True)
            wait_for_count(session, *LOCKED, 1)
            wait_for_stamps(session, ["arrival", "leaving"])
            # Once the lock's stamp is confirmed, only the power-off stamp is left to answer.
            wait_until(lambda: not unsent_keys(session), 30, "an empty unsent store")
            self.assertEqual(self.count(session, POWER_OFF), 0, self.diagnostics(session))
            self.assertIsNone(session.agent.poll(), "the agent ended")
            self.assertEqual(logind.inhibitors("shutdown"), [AGENT_INHIBITOR])

            # logind's own: the power-off stamp, whose answer ends the agent.
            logind.emit_prepare_for_shutdown(True)
            self.assertEqual(session.wait_for_exit(60), 0, self.diagnostics(session))
            made, _received = wait_for_stamps(session, ["arrival", "leaving", "leaving"])
            self.assertEqual(received_stamps(session), set(made))
            self.assertEqual(self.count(session, POWER_OFF), 1, self.diagnostics(session))
            self.assertEqual(self.count(session, TERMINATE_NOW), 1, self.diagnostics(session))
            self.assertEqual(unsent_keys(session), [])
            wait_until(lambda: logind.inhibitors("shutdown") == [], 30,
                       "the inhibitor to be let go of")

    def test_power_off_stamp_holds_the_inhibitor_and_sigterm_is_granted_at_once(self):
        with PrivateSession() as session:
            logind = self.logind(session)
            self.start(session, logind)
            self.assertEqual(logind.inhibitors("shutdown"), [AGENT_INHIBITOR])
            self.assertEqual(logind.inhibit_calls("shutdown"), [list(AGENT_INHIBITOR)])

            session.script_service({"path": "/api/osx/v1/stamp/leaving", "hold": True})
            logind.emit_prepare_for_shutdown(True)
            wait_for_count(session, *POWER_OFF, 1)
            made, _received = wait_for_stamps(session, ["arrival", "leaving"])
            # Its answer has not come: logind is still kept waiting.
            self.assertEqual(logind.inhibitors("shutdown"), [AGENT_INHIBITOR])

            self.assert_ends_at_once_on_sigterm(session)
            self.assertEqual(self.count(session, POWER_OFF), 1)
            # The power-off stamp is kept for the next run to send.
            self.assertEqual(unsent_keys(session), ["終了時の打刻_" + made[1][1]])
            self.assertEqual(received_stamps(session), set(made))
            wait_until(lambda: logind.inhibitors("shutdown") == [], 30,
                       "the inhibitor to be let go of")

    def test_cancelled_shutdown_keeps_the_inhibitor_and_the_answer_still_ends_the_agent(self):
        with PrivateSession() as session:
            logind = self.logind(session)
            session_path = self.start(session, logind)
            session.script_service({"path": "/api/osx/v1/stamp/leaving", "hold": True})
            logind.emit_prepare_for_shutdown(True)
            wait_for_stamps(session, ["arrival", "leaving"])
            logind.emit_prepare_for_shutdown(False)
            # The cancellation is handled before a signal sent after it.
            logind.set_locked_hint(session_path, True)
            wait_for_count(session, *LOCKED, 1)
            self.assertEqual(logind.inhibitors("shutdown"), [AGENT_INHIBITOR])
            self.assertEqual(len(logind.inhibit_calls("shutdown")), 1,
                             "an inhibitor was still held")

            session.release_service()
            self.assertEqual(session.wait_for_exit(60), 0, self.diagnostics(session))
            self.assertEqual(self.count(session, TERMINATE_NOW), 1, self.diagnostics(session))
            self.assertEqual(self.count(session, TERMINATE_LATER), 0, self.diagnostics(session))
            wait_until(lambda: logind.inhibitors("shutdown") == [], 30,
                       "the inhibitor to be let go of")

    def test_cancelled_shutdown_takes_an_inhibitor_when_none_is_held(self):
        with PrivateSession() as session:
            logind = self.logind(session)
            logind.refuse_next_inhibit()
            self.start(session, logind)
            self.assertEqual(logind.inhibitors("shutdown"), [])
            self.assertEqual(
                self.count(session, ("logind's delay inhibitor could not be taken: "
                                     "org.freedesktop.DBus.Error.AccessDenied",
                                     "SessionEndNotifier()")), 1, self.diagnostics(session))

            session.script_service({"path": "/api/osx/v1/stamp/leaving", "hold": True})
            logind.emit_prepare_for_shutdown(True)
            wait_for_count(session, *POWER_OFF, 1)
            logind.emit_prepare_for_shutdown(False)
            wait_until(lambda: logind.inhibitors("shutdown") == [AGENT_INHIBITOR], 30,
                       "a new inhibitor after the cancelled shutdown")
            self.assertEqual(len(logind.inhibit_calls("shutdown")), 2)

            # The next shutdown is a notice of its own.
            logind.emit_prepare_for_shutdown(True)
            wait_for_count(session, *POWER_OFF, 2)
            made, _received = wait_for_stamps(session, ["arrival", "leaving", "leaving"])
            self.assert_ends_at_once_on_sigterm(session)
            self.assertEqual(received_stamps(session), set(made))
            wait_until(lambda: logind.inhibitors("shutdown") == [], 30,
                       "the inhibitor to be let go of")

    def test_gnome_stop_after_end_session_ends_the_agent_at_once_and_it_answers_as_it_ends(self):
        with PrivateSession() as session:
            logind = self.logind(session)
            gnome = GnomeSessionMock(session)
            self.addCleanup(gnome.close)
            self.start(session, logind, {"DESKTOP_AUTOSTART_ID": "e2e-startup-id"})
            self.assertEqual(gnome.register_calls(), [["kelvoran-timestamp", "e2e-startup-id"]])
            session.script_service({"path": "/api/osx/v1/stamp/leaving", "hold": True})

            # An EndSession from a connection other than the session manager's, then the session
            # manager's own query through the same connection of the test: the query is answered
            # at once, and nothing was sent for either.
            SignalSender(bus=gnome.bus).emit(gnome.CLIENT_PATH,
                                             "org.gnome.SessionManager.ClientPrivate",
                                             "EndSession", "u", 0)
            gnome.emit("QueryEndSession")
            self.assertEqual(gnome.wait_for_responses(1), [(True, "")])
            self.assertEqual(self.count(session, POWER_OFF), 0, self.diagnostics(session))

            gnome.emit("EndSession")
            wait_for_count(session, *POWER_OFF, 1)
            made, _received = wait_for_stamps(session, ["arrival", "leaving"])

            # Stop from another connection changes nothing; the session manager's own (here
            # before the stamp's answer, as after a phase that timed out) ends the agent, through
            # a termination request granted at once after the notice, and the EndSession is
            # answered as the agent ends.
            SignalSender(bus=gnome.bus).emit(gnome.CLIENT_PATH,
                                             "org.gnome.SessionManager.ClientPrivate", "Stop")
            gnome.emit("Stop")
            self.assertEqual(session.wait_for_exit(30), 0, self.diagnostics(session))
            self.assertEqual(self.count(session, POWER_OFF), 1, self.diagnostics(session))
            self.assertEqual(self.count(session, TERMINATE_NOW), 1, self.diagnostics(session))
            self.assertEqual(self.count(session, TERMINATE_LATER), 0, self.diagnostics(session))
            self.assertEqual(unsent_keys(session), ["終了時の打刻_" + made[1][1]])
            self.assertEqual(gnome.responses(), [(True, "")] * 2)

    def test_a_stop_from_another_connection_changes_nothing(self):
        with PrivateSession() as session:
            logind = self.logind(session)
            gnome = GnomeSessionMock(session)
            self.addCleanup(gnome.close)
            self.start(session, logind)

            sender = SignalSender(session.session_bus_address)
            self.addCleanup(sender.close)
            sender.emit(gnome.CLIENT_PATH, "org.gnome.SessionManager.ClientPrivate", "Stop")
            # Messages of one connection arrive in order: once this lock's stamp is made, the
            # Stop before it has been seen.
            sender.active_changed(True)
            wait_for_count(session, *LOCKED, 1)
            self.assertIsNone(session.agent.poll())
            self.assertEqual(
                len(entries(session, "applicationShouldTerminate.lockTerminate: false",
                            "applicationShouldTerminate(_:)")), 0, self.diagnostics(session))

    def test_one_logout_through_logind_and_gnome_runs_the_reaction_once(self):
        with PrivateSession() as session:
            logind = self.logind(session)
            gnome = GnomeSessionMock(session)
            self.addCleanup(gnome.close)
            self.start(session, logind)
            session.script_service({"path": "/api/osx/v1/stamp/leaving", "hold": True})

            logind.emit_prepare_for_shutdown(True)
            wait_for_count(session, *POWER_OFF, 1)
            # The EndSession's answer waits for the end; a query sent after it through the same
            # connection is answered at once, so once that answer is in, EndSession was seen.
            gnome.emit("EndSession")
            gnome.emit("QueryEndSession")
            self.assertEqual(gnome.wait_for_responses(1), [(True, "")])
            self.assertEqual(self.count(session, POWER_OFF), 1, self.diagnostics(session))
            made, _received = wait_for_stamps(session, ["arrival", "leaving"])

            self.assert_ends_at_once_on_sigterm(session)
            self.assertEqual(received_stamps(session), set(made))
            self.assertEqual(gnome.responses(), [(True, "")] * 2)


if __name__ == "__main__":
    unittest.main()
