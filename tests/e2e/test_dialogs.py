"""The real agent's main queue while its modal dialogs are up: commands written to the bus together
with one that opens a dialog run at once, behind the dialog, and a termination request that comes
meanwhile ends the agent as it would without a dialog."""

import contextlib
import os
import signal
import unittest

import dbus
import dbus.lowlevel

from private_session import (PRODUCT_TITLE, PrivateSession,
                             restore_default_termination_signals, wait_until)

LEAVING_PATH = "/api/osx/v1/stamp/leaving"


def write_calls_together(session, *methods):
    """Writes one method call per name to the agent on one new connection, back to back, and
    flushes them in one go, so that the agent takes them up in one batch. Replies are not read,
    but the connection stays until the agent has taken the calls (it asks the bus daemon for the
    caller's user, which it cannot tell once the caller is gone): one more call on it, Status(),
    is answered after them."""
    bus = dbus.bus.BusConnection(session.session_bus_address)
    try:
        for method in methods:
            call = dbus.lowlevel.MethodCallMessage("org.kelvoran.Timestamp",
                                                   "/org/kelvoran/Timestamp",
                                                   "org.kelvoran.Timestamp", method)
            bus.send_message(call)
        bus.flush()
        with contextlib.suppress(dbus.exceptions.DBusException):
            bus.call_blocking("org.kelvoran.Timestamp", "/org/kelvoran/Timestamp",
                              "org.kelvoran.Timestamp", "Status", "", [], timeout=60)
    finally:
        bus.close()


class DialogsTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def message_index(self, entries, message, function):
        for index, entry in enumerate(entries):
            if entry["message"] == message and entry["function"] == function:
                return index
        self.fail("no log line %r under %s" % (message, function))

    def test_leave_now_behind_the_about_dialog_stamps_while_the_dialog_is_up(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()

            write_calls_together(session, "About", "LeaveNow")
            about = session.wait_for_window(PRODUCT_TITLE, timeout=30)
            leaving = session.wait_for_service_requests("leaving", 1, timeout=30)
            self.assertEqual(len(leaving), 1, session.diagnostics())
            session.wait_for_log("Call leaveNow", "leaveNow()")
            # Nobody has closed the About dialog: the stamp went out behind it.
            self.assertIn(about, session.visible_windows(PRODUCT_TITLE))
            # The stamped alert of the confirmed stamp opens on top of it.
            wait_until(lambda: len(session.visible_windows(PRODUCT_TITLE)) >= 2, 30,
                       "the stamped alert over the About dialog")

            os.kill(session.agent.pid, signal.SIGTERM)
            self.assertEqual(session.wait_for_exit(60), 0, session.diagnostics())
            self.assertEqual(len(session.service_requests("leaving")), 2)

    def test_sigterm_behind_two_dialogs_ends_the_agent_after_the_stamps_answer(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            autostart = os.path.join(session.config_home, "autostart",
                                     "kelvoran-timestamp.desktop")
            self.assertTrue(os.path.exists(autostart))
            session.script_service({"path": LEAVING_PATH, "hold": True, "times": 1})

            write_calls_together(session, "About", "AutomaticLaunchManual")
            # The toggle runs inside the About dialog's loop and opens its own dialog on top.
            session.wait_for_log("自動起動の設定：false", "automaticLaunch(manualSetting:)")
            wait_until(lambda: len(session.visible_windows(PRODUCT_TITLE)) >= 2, 30,
                       "the automatic-launch dialog over the About dialog")
            self.assertFalse(os.path.exists(autostart))

            os.kill(session.agent.pid, signal.SIGTERM)
            session.wait_for_service_requests("leaving", 1)
            session.wait_for_log("terminateLater", "applicationShouldTerminate(_:)")
            self.assertIsNone(session.agent.poll(), session.diagnostics())

            session.release_service()
            self.assertEqual(session.wait_for_exit(60), 0, session.diagnostics())
            entries = session.log_entries()
            toggled = self.message_index(entries, "自動起動の設定：false",
                                         "automaticLaunch(manualSetting:)")
            asked = self.message_index(entries, "applicationShouldTerminate.lockTerminate: false",
                                       "applicationShouldTerminate(_:)")
            self.assertLess(toggled, asked)
            toggles = [e["message"] for e in entries
                       if e["function"] == "automaticLaunch(manualSetting:)"]
            self.assertEqual(toggles, ["自動起動の設定：true", "自動起動の設定：false"])
            self.assertEqual(
                [e["message"] for e in entries if e["function"] == "applicationWillTerminate(_:)"],
                ["applicationWillTerminate.lockTerminate: [true]", "applicationWillTerminate.quit"])
            self.assertEqual(session.requests_besides_walks("leaving"), 1)

    def test_a_flood_of_dialogs_leaves_the_agent_answering_sigterm(self):
        calls = 300
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()

            write_calls_together(session, *(["About"] * calls))
            wait_until(lambda: len(session.visible_windows(PRODUCT_TITLE)) >= calls, 120,
                       "%d About dialogs, one over the other" % calls)

            os.kill(session.agent.pid, signal.SIGTERM)
            self.assertEqual(session.wait_for_exit(60), 0, session.diagnostics())
            self.assertEqual(session.requests_besides_walks("leaving"), 1)
            session.wait_for_log("applicationWillTerminate.quit", "applicationWillTerminate(_:)")


if __name__ == "__main__":
    unittest.main()
