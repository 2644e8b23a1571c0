"""The agent against real tray hosts from Debian, in the private session: xfce4-panel (its
systray plugin is a StatusNotifier host and watcher) and lxqt-panel (its statusnotifier plugin)
in both start orders, and trayer, an XEmbed tray, started after the agent.

One session per panel: the agent starts first and the panel comes later (the item must reach the
panel's watcher then), is quit from the menu, and is started again with the panel up. Each
panel's configuration is written into the session's own XDG_CONFIG_HOME."""

import os
import shutil
import unittest

from private_session import PrivateSession, wait_until

MENU_LABELS = ["アバウト", "KELVORANページへ", "終了"]
NO_TRAY_LINE = ("KELVORAN Timestamp: no system tray is running; the icon will appear when one "
                "starts.")
WATCHER = "org.kde.StatusNotifierWatcher"
APP_CLASS = "kelvoran-timestamp"

XFCE_PANEL_CHANNEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""

LXQT_PANEL_CONF = """[General]
__userfile__=true

[panel1]
plugins=statusnotifier
position=Bottom

[statusnotifier]
type=statusnotifier
"""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def configure_xfce4_panel(session):
    write(os.path.join(session.config_home, "xfce4", "xfconf", "xfce-perchannel-xml",
                       "xfce4-panel.xml"), XFCE_PANEL_CHANNEL)


def configure_lxqt_panel(session):
    write(os.path.join(session.config_home, "lxqt", "panel.conf"), LXQT_PANEL_CONF)


class RealPanelTest(unittest.TestCase):
    maxDiff = None

    def host_registered(self, session):
        watcher = session.session_bus().get_object(WATCHER, "/StatusNotifierWatcher")
        return bool(watcher.Get(WATCHER, "IsStatusNotifierHostRegistered",
                                dbus_interface="org.freedesktop.DBus.Properties"))

    def assert_item_with_the_menu(self, session):
        session.status_notifier_item(timeout=60)
        self.assertEqual([item["label"] for item in session.menu_items()], MENU_LABELS,
                         session.diagnostics())
        self.assertEqual(len(session.registered_items()), 1, session.registered_items())
        self.assertTrue(self.host_registered(session))

    def pop_up_with_activate(self, session):
        """A left click as the panel sends it pops the menu up at the pointer."""
        service, path = session.status_notifier_item()
        item = session.session_bus().get_object(service, path)
        # An icon embedded in the panel's XEmbed tray is a window of the agent too.
        before = set(session.visible_class_windows(APP_CLASS))
        item.Activate(10, 10, dbus_interface="org.kde.StatusNotifierItem")
        popup = wait_until(
            lambda: [w for w in session.visible_class_windows(APP_CLASS) if w not in before], 30,
            "the menu to pop up")[0]
        session.xdotool("key", "Escape")
        wait_until(lambda: popup not in session.visible_class_windows(APP_CLASS), 30,
                   "the popped-up menu to close")

    def quit_from_the_menu(self, session):
        session.click_menu_item("終了")
        self.assertEqual(session.wait_for_exit(90), 0, session.diagnostics())
        wait_until(lambda: not session.registered_items(), 30,
                   "the panel's watcher to drop the item of the agent that ended")

    def check_both_start_orders(self, name, command, configure):
        if shutil.which(command[0]) is None:
            self.fail("%s is not installed (bash scripts/setup installs it)" % command[0])
        with PrivateSession(with_watcher=False) as session:
            configure(session)
            # The agent first: the panel's watcher comes after the launch.
            session.start_agent_and_wait_for_launch_stamp()
            session.start_desktop_helper(name, command)
            wait_until(lambda: session.session_bus().name_has_owner(WATCHER), 60,
                       "%s to own %s; its stderr:\n%s" % (name, WATCHER,
                                                          session.helper_stderr(name)))
            self.assert_item_with_the_menu(session)
            wait_until(lambda: not session.visible_class_windows(APP_CLASS), 30,
                       "the XEmbed icon to go once the StatusNotifierItem is shown")
            self.pop_up_with_activate(session)
            self.quit_from_the_menu(session)

            # The panel first: the agent finds the watcher at launch.
            session.start_agent_again()
            self.assert_item_with_the_menu(session)
            self.pop_up_with_activate(session)
            self.quit_from_the_menu(session)
            self.assertEqual(session.agent_stderr().count(NO_TRAY_LINE), 0,
                             session.agent_stderr())

    def test_xfce4_panel_in_both_start_orders(self):
        # No window manager runs here; without the flag the panel waits for one first.
        self.check_both_start_orders("xfce4-panel", ["xfce4-panel", "--disable-wm-check"],
                                     configure_xfce4_panel)

    def test_lxqt_panel_in_both_start_orders(self):
        self.check_both_start_orders("lxqt-panel", ["lxqt-panel"], configure_lxqt_panel)

    def test_trayer_started_after_the_agent_embeds_the_icon_and_opens_the_menu(self):
        with PrivateSession(with_watcher=False) as session:
            session.start_agent_and_wait_for_launch_stamp()
            wait_until(lambda: NO_TRAY_LINE in session.agent_stderr(), 30,
                       "the line about the missing tray on standard error")
            self.assertEqual(session.visible_class_windows(APP_CLASS), [])

            session.start_desktop_helper("trayer", [
                "trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                "--height", "24"])
            icon = session.wait_for_class_window(APP_CLASS, timeout=60)
            session.xdotool("mousemove", "--window", icon, "5", "5", "click", "3")
            popup = wait_until(
                lambda: [w for w in session.visible_class_windows(APP_CLASS) if w != icon], 30,
                "the menu to open from the embedded icon")[0]
            session.xdotool("key", "Escape")
            wait_until(lambda: popup not in session.visible_class_windows(APP_CLASS), 30,
                       "the menu to close")
            self.assertEqual(session.agent_stderr().count(NO_TRAY_LINE), 1)


if __name__ == "__main__":
    unittest.main()
