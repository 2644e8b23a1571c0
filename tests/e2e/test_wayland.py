"""The real agent in a Wayland session: weston's headless backend in place of Xvfb, Qt's wayland
platform and no DISPLAY, so nothing of X11 is within its reach. The tray registers through the
fake StatusNotifierWatcher and its menu is chosen through dbusmenu; a screensaver's ActiveChanged
locks and unlocks; dialogs are closed through the accessibility bus, since Wayland lets no other
client send input to the agent's windows."""

import json
import os
import time
import unittest

from logind_mock import SignalSender, entries, unsent_keys, wait_for_count, wait_for_stamps
from private_session import PRODUCT_TITLE, PrivateSession, wait_until

MENU_LABELS = ["アバウト", "KELVORANページへ", "終了"]
LAUNCH = "applicationDidFinishLaunching(_:)"
LOCKED = "com.apple.screenIsLocked"
UNLOCKED = "com.apple.screenIsUnlocked"
QUIT_LINE = ("Call quit, so manually terminated", "quit()")
LEAVING_CONFIRMED = "終了時の打刻に成功しました:"
ABOUT_TEXT = "KELVORAN 自動打刻アプリ For OSX"
STAMPED_TEXT = "打刻しました"
# How long a window that should not come is waited for.
NO_WINDOW_WAIT = 3.0
# How weston's desktop shell describes a dialog of the agent: its title and its app id.
DIALOG_DESCRIPTION = "top-level window '%s' of kelvoran-timestamp" % PRODUCT_TITLE


def loaded_libraries(pid):
    """The file names of the shared objects mapped into the process `pid`."""
    with open("/proc/%d/maps" % pid, encoding="utf-8", errors="replace") as source:
        return {os.path.basename(line.split()[-1]) for line in source.read().splitlines()
                if len(line.split()) >= 6 and line.split()[-1].startswith("/")}


class WaylandTest(unittest.TestCase):
    maxDiff = None

    def diagnostics(self, session):
        return "\n--- stdout:\n%s%s\n--- weston:\n%s" % (
            "\n".join(session.stdout_lines()), session.diagnostics(),
            session.helper_stderr("weston")[-4000:])

    def assert_runs_on_wayland(self, session):
        """The agent has Qt's wayland platform loaded and not its X11 one, and says nothing on
        standard error (Qt's Wayland warnings included)."""
        libraries = loaded_libraries(session.agent.pid)
        self.assertTrue([name for name in libraries if name.startswith("libqwayland")],
                        sorted(libraries))
        self.assertFalse([name for name in libraries if name.startswith("libqxcb")],
                         sorted(libraries))
        self.assertNotIn("DISPLAY", session.agent_environment())
        self.assertEqual(session.agent_stderr(), "", self.diagnostics(session))

    def wait_for_dialog(self, session):
        """The agent's dialog once the accessibility bus shows it and weston has it on the
        screen as the agent's one window; returns (accessible window, compositor view)."""
        window = session.wait_for_accessible_window(PRODUCT_TITLE)
        views = wait_until(lambda: session.compositor_views(session.agent.pid), 30,
                           "the dialog on weston's screen")
        self.assertEqual([(view["role"], view["description"]) for view in views],
                         [("xdg_toplevel", DIALOG_DESCRIPTION)], views)
        return window, views[0]

    def close_dialog(self, session, window):
        """Presses the dialog's OK button and waits until weston no longer shows it."""
        session.press_accessible_button(window, "OK")
        self.assertEqual(session.accessible_windows(PRODUCT_TITLE), [])
        wait_until(lambda: not session.compositor_views(session.agent.pid), 30,
                   "the dialog to leave weston's screen")

    def test_tray_menu_lock_unlock_about_and_quit_with_its_end_of_work_stamp(self):
        with PrivateSession(wayland=True) as session:
            session.start_agent_and_wait_for_launch_stamp()
            self.assert_runs_on_wayland(session)

            # The item is registered with the watcher and exports the menu's three items.
            self.assertEqual(len(session.registered_items()), 1)
            items = session.menu_items()
            self.assertEqual([item["label"] for item in items], MENU_LABELS,
                             self.diagnostics(session))

            # Lock and unlock through a screensaver's ActiveChanged.
            screensaver = SignalSender(session.session_bus_address)
            try:
                screensaver.active_changed(True)
                wait_for_count(session, LOCKED, LAUNCH, 1)
                screensaver.active_changed(False)
                wait_for_count(session, UNLOCKED, LAUNCH, 1)
            finally:
                screensaver.close()
            wait_for_stamps(session, ["arrival", "leaving", "arrival"])
            wait_until(lambda: not unsent_keys(session), 30, "an empty unsent store")

            # A left click (Activate) pops nothing up on Wayland, where a popup needs a parent
            # window that has just had input: Qt would show the menu as a window of its own,
            # in the middle of the screen. The panel shows the exported menu instead.
            self.assertEqual(session.compositor_views(session.agent.pid), [])
            service, path = session.status_notifier_item()
            item = session.session_bus().get_object(service, path)
            item.Activate(10, 10, dbus_interface="org.kde.StatusNotifierItem")
            deadline = time.monotonic() + NO_WINDOW_WAIT
            while time.monotonic() < deadline:
                self.assertEqual(session.compositor_views(session.agent.pid), [])
                time.sleep(0.2)

            # About from the menu, on the screen where the compositor puts it.
            session.click_menu_item("アバウト")
            window, view = self.wait_for_dialog(session)
            left, top, right, bottom = view["position"]
            width, height = PrivateSession.WESTON_SIZE
            self.assertTrue(0 <= left < right <= width and 0 <= top < bottom <= height, view)

            # Its texts, then closed with its own button.
            version = [e["message"] for e in entries(session, None, LAUNCH)
                       if e["message"].startswith("Version: ")]
            self.assertEqual(len(version), 1, self.diagnostics(session))
            self.assertEqual(session.accessible_texts(window),
                             [ABOUT_TEXT, "version " + version[0][len("Version: "):]])
            self.close_dialog(session, window)
            self.assertIsNone(session.agent.poll(), self.diagnostics(session))

            # Quit from the menu: its end-of-work stamp is answered, then the agent ends.
            session.click_menu_item("終了")
            self.assertEqual(session.wait_for_exit(90), 0, self.diagnostics(session))
            wait_for_stamps(session, ["arrival", "leaving", "arrival", "leaving"])
            messages = [(e["message"], e["function"]) for e in session.log_entries()]
            self.assertIn(QUIT_LINE, messages)
            # Two end-of-work stamps, the lock's and the quit's, each confirmed. The lock's may be
            # confirmed twice: when the unlock's start of work is confirmed before the lock's own
            # answer, the resending walk sends the entry still stored again, with its own time.
            confirmed = {json.loads(m[len(LEAVING_CONFIRMED):])["tim"] for m, _ in messages
                         if m.startswith(LEAVING_CONFIRMED)}
            self.assertEqual(len(confirmed), 2, self.diagnostics(session))
            self.assertEqual(session.agent_stderr(), "", self.diagnostics(session))

    def test_the_command_interface_with_its_dialogs_and_quit(self):
        with PrivateSession(wayland=True) as session:
            session.start_agent_and_wait_for_launch_stamp()
            self.assert_runs_on_wayland(session)

            # About replies before its dialog opens; the dialog is then closed with its button.
            status, _stdout, stderr = session.call_agent("About", reply_timeout=20)
            self.assertEqual(status, 0, stderr + self.diagnostics(session))
            window, _view = self.wait_for_dialog(session)
            self.assertEqual(session.accessible_texts(window)[0], ABOUT_TEXT)
            self.close_dialog(session, window)

            # Manual stamps: each confirmed one shows the stamped alert.
            for method, kinds in (("ArriveNow", ["arrival", "arrival"]),
                                  ("LeaveNow", ["arrival", "arrival", "leaving"])):
                with self.subTest(method):
                    status, _stdout, stderr = session.call_agent(method, reply_timeout=20)
                    self.assertEqual(status, 0, stderr + self.diagnostics(session))
                    window, _view = self.wait_for_dialog(session)
                    self.assertEqual(session.accessible_texts(window), [STAMPED_TEXT])
                    self.close_dialog(session, window)
                    wait_for_stamps(session, kinds)
            wait_until(lambda: not unsent_keys(session), 30, "an empty unsent store")

            # Quit over the bus: its end-of-work stamp, then the end.
            status, _stdout, stderr = session.call_agent("Quit", reply_timeout=20)
            self.assertEqual(status, 0, stderr + self.diagnostics(session))
            self.assertEqual(session.wait_for_exit(90), 0, self.diagnostics(session))
            wait_for_stamps(session, ["arrival", "arrival", "leaving", "leaving"])
            self.assertIn(QUIT_LINE, [(e["message"], e["function"])
                                      for e in session.log_entries()])
            self.assertEqual(session.agent_stderr(), "", self.diagnostics(session))

    def test_without_a_tray_one_line_of_its_own_and_none_of_qt(self):
        with PrivateSession(wayland=True, with_watcher=False) as session:
            session.start_agent_and_wait_for_launch_stamp()
            no_tray = ("KELVORAN Timestamp: no system tray is running; the icon will appear "
                       "when one starts.\n")
            wait_until(lambda: session.agent_stderr(), 30, "a line on standard error")
            # Qt's XEmbed tray, made where no X server is, would warn about its missing signal.
            self.assertEqual(session.agent_stderr(), no_tray, self.diagnostics(session))

            # A watcher that comes later gets the item, still without a word from Qt.
            session.start_watcher()
            self.assertEqual([item["label"] for item in session.menu_items()], MENU_LABELS)
            status, _stdout, stderr = session.call_agent("Quit", reply_timeout=20)
            self.assertEqual(status, 0, stderr + self.diagnostics(session))
            self.assertEqual(session.wait_for_exit(90), 0, self.diagnostics(session))
            self.assertEqual(session.agent_stderr(), no_tray, self.diagnostics(session))


if __name__ == "__main__":
    unittest.main()
