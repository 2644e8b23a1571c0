"""The agent's status item following the tray host: a StatusNotifierWatcher that starts after the
agent, goes away and comes back, or is replaced by another, gets the item once, with the same
menu; with no tray host at all the agent says so once on standard error."""

import os
import shutil
import unittest

from private_session import SOURCE_DIR, PrivateSession, wait_until

MENU_LABELS = ["アバウト", "KELVORANページへ", "終了"]
NO_TRAY_LINE = ("KELVORAN Timestamp: no system tray is running; the icon will appear when one "
                "starts.")


def registered_lines(session):
    return [line for line in session.watcher_output.snapshot() if line.startswith("registered ")]


class TrayHostTest(unittest.TestCase):
    maxDiff = None

    def assert_one_item_with_the_menu(self, session):
        """The running watcher holds exactly one item, ours, whose menu has the three items."""
        session.status_notifier_item(timeout=30)
        self.assertEqual([item["label"] for item in session.menu_items()], MENU_LABELS,
                         session.diagnostics())
        # The menu was read from the item, so its registration is complete: one entry only.
        self.assertEqual(len(session.registered_items()), 1, session.registered_items())
        # The watcher printed its line before it listed the item, but this process reads the
        # watcher's output on a thread of its own, which may not have taken the line yet.
        session.watcher_output.wait_for(lambda line: line.startswith("registered "), 30,
                                        "starting with 'registered '")
        self.assertEqual(len(registered_lines(session)), 1, session.watcher_output.snapshot())

    def quit_from_the_menu(self, session, allowed_stderr=""):
        session.click_menu_item("終了")
        self.assertEqual(session.wait_for_exit(90), 0, session.diagnostics())
        # Nothing from Qt, no warning of any kind: only what the agent itself says.
        self.assertEqual(session.agent_stderr(), allowed_stderr)

    def test_a_watcher_that_comes_late_goes_away_returns_and_is_replaced(self):
        with PrivateSession(with_watcher=False) as session:
            session.start_agent_and_wait_for_launch_stamp()
            wait_until(lambda: NO_TRAY_LINE in session.agent_stderr(), 30,
                       "the line about the missing tray on standard error")

            session.start_watcher()
            self.assert_one_item_with_the_menu(session)

            session.stop_watcher()
            session.start_watcher()
            self.assert_one_item_with_the_menu(session)

            session.start_watcher(replace=True)
            self.assert_one_item_with_the_menu(session)

            self.assertEqual(session.agent_stderr().count(NO_TRAY_LINE), 1,
                             session.agent_stderr())
            self.quit_from_the_menu(session, NO_TRAY_LINE + "\n")

    def test_a_watcher_there_at_launch_that_is_replaced_or_restarted(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            self.assert_one_item_with_the_menu(session)

            session.start_watcher(replace=True)
            self.assert_one_item_with_the_menu(session)

            session.stop_watcher()
            session.start_watcher()
            self.assert_one_item_with_the_menu(session)

            self.assertNotIn(NO_TRAY_LINE, session.agent_stderr())
            self.quit_from_the_menu(session)

    def test_a_watcher_there_at_launch_without_a_host_gets_the_item(self):
        # Qt's tray takes XEmbed then; the item must still reach the watcher.
        with PrivateSession(with_watcher=False) as session:
            session.start_watcher(with_host=False)
            session.start_agent_and_wait_for_launch_stamp()
            self.assert_one_item_with_the_menu(session)
            self.assertNotIn(NO_TRAY_LINE, session.agent_stderr())
            self.quit_from_the_menu(session)

    def test_a_watcher_that_refuses_the_item_at_first_is_asked_again(self):
        with PrivateSession(with_watcher=False) as session:
            session.start_watcher(options=["--refuse-first", "2"])
            session.start_agent_and_wait_for_launch_stamp()
            self.assert_one_item_with_the_menu(session)
            answers = [line.split()[0] for line in session.watcher_output.snapshot()
                       if line.split()[0] in ("refused", "registered")]
            self.assertEqual(answers, ["refused", "refused", "registered"])
            self.quit_from_the_menu(session)

    def test_the_item_names_its_themed_icon_when_installed_and_offers_every_pixmap(self):
        for installed in (True, False):
            with self.subTest(installed=installed), PrivateSession() as session:
                data = os.path.join(session.config_home, os.pardir, "data")
                if installed:
                    apps = os.path.join(data, "icons", "hicolor", "256x256", "apps")
                    os.makedirs(apps)
                    shutil.copyfile(os.path.join(SOURCE_DIR, "resources", "icon-256.png"),
                                    os.path.join(apps, "kelvoran-timestamp.png"))
                else:
                    os.makedirs(data)
                session.start_agent({"XDG_DATA_DIRS": os.path.abspath(data)})
                self.assertEqual(str(session.item_property("IconName")),
                                 "kelvoran-timestamp" if installed else "")
                sizes = sorted(int(width) for width, height, _data
                               in session.item_property("IconPixmap"))
                self.assertEqual(sizes, [16, 22, 24, 32, 48, 64, 128, 256])
                # The title is said once: the tooltip's text starts below it.
                title = str(session.item_property("Title"))
                _icon, _pixmaps, tip_title, tip_text = session.item_property("ToolTip")
                self.assertEqual((title, str(tip_title)), ("KELVORAN Timestamp",) * 2)
                self.assertTrue(str(tip_text).startswith("前回の打刻："), tip_text)
                self.quit_from_the_menu(session)


if __name__ == "__main__":
    unittest.main()
