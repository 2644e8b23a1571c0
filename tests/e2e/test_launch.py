"""The real agent launched in a private headless session: its tray menu, its standard output,
its autostart entry, quitting from the menu, and the error dialog without a serial number."""

import contextlib
import os
import signal
import time
import unittest

from private_session import PRODUCT_TITLE, PrivateSession, wait_until, write_agent_settings

MENU_LABELS = ["アバウト", "KELVORANページへ", "終了"]
QUIT_LINE = ("Call quit, so manually terminated", "quit()")
NO_SERIAL_LINE = ("showErrorAndQuit: PCのシリアル番号が取得できませんでした",
                  "showErrorAndQuit(_:)")


def desktop_entry_value(path, key):
    """The value of `key` in the [Desktop Entry] group of the file at `path`, or None."""
    group = None
    with open(path, encoding="utf-8") as source:
        for line in source.read().splitlines():
            line = line.strip()
            if line.startswith("[") and line.endswith("]"):
                group = line[1:-1]
            elif group == "Desktop Entry" and "=" in line and not line.startswith("#"):
                name, value = line.split("=", 1)
                if name.strip() == key:
                    return value.strip()
    return None


def exec_program(value):
    """The program of an Exec= value: the first argument, unquoted as the Desktop Entry rules
    quote it (string escapes first, then double quotes with backslash escapes)."""
    text = value.replace("\\\\", "\\")
    if not text.startswith('"'):
        return text.split(" ", 1)[0]
    program = []
    escaped = False
    for character in text[1:]:
        if escaped:
            program.append(character)
            escaped = False
        elif character == "\\":
            escaped = True
        elif character == '"':
            return "".join(program)
        else:
            program.append(character)
    raise AssertionError("unterminated quoting in Exec=%s" % value)


@contextlib.contextmanager
def process_time_zone(zone):
    """TZ of this process set to `zone` for the block, for the C library's own local times."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = zone
    time.tzset()
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = saved
        time.tzset()


def logged(session, message, function):
    return any(e["message"] == message and e["function"] == function
               for e in session.log_entries())


class LaunchTest(unittest.TestCase):
    maxDiff = None

    def diagnostics(self, session):
        return "\n--- stdout:\n%s\n--- stderr:\n%s\n--- log:\n%s" % (
            "\n".join(session.stdout_lines()), session.agent_stderr(), session.log_text())

    def test_launch_shows_the_menu_writes_the_base_url_and_autostart_and_quits_from_the_menu(self):
        with PrivateSession(serial="E2E-SERIAL-0001") as session:
            session.start_agent()
            base_url = "https://127.0.0.1:%d/api/osx/v1/" % session.service_port
            session.wait_for_stdout_line(base_url, timeout=30)

            items = session.menu_items()
            self.assertEqual([item["label"] for item in items], MENU_LABELS,
                             self.diagnostics(session))
            for item in items:
                self.assertNotIn("shortcut", item["properties"], item["label"])

            autostart = os.path.join(session.config_home, "autostart",
                                     "kelvoran-timestamp.desktop")
            self.assertTrue(os.path.isfile(autostart), self.diagnostics(session))
            exec_value = desktop_entry_value(autostart, "Exec")
            self.assertIsNotNone(exec_value, "no Exec= in %s" % autostart)
            self.assertEqual(exec_program(exec_value), os.path.realpath(session.executable))

            # A left click on the item (Activate) pops the menu up at the pointer.
            service, path = session.status_notifier_item()
            item = session.session_bus().get_object(service, path)
            item.Activate(10, 10, dbus_interface="org.kde.StatusNotifierItem")
            popup = session.wait_for_class_window("kelvoran-timestamp", timeout=15)
            session.xdotool("key", "Escape")
            wait_until(lambda: popup not in session.visible_class_windows("kelvoran-timestamp"),
                       15, "the popped-up menu to close")

            session.click_menu_item("終了")
            status = session.wait_for_exit(90)
            self.assertEqual(status, 0, self.diagnostics(session))
            self.assertTrue(logged(session, *QUIT_LINE), self.diagnostics(session))
            self.assertEqual(session.stdout_lines().count(base_url), 1)
            # No warning of Qt's, nor any other line, on a launch where everything works.
            self.assertEqual(session.agent_stderr(), "", self.diagnostics(session))

    def test_the_launch_stamp_carries_the_local_time_by_the_systems_zone_rules(self):
        # Almaty left +06 for +05 in March 2024, after the rules that ICU 72 carries: the stamp
        # must be the time the machine's own C library shows.
        zone = "Asia/Almaty"
        with PrivateSession(serial="E2E-SERIAL-ALMATY") as session, process_time_zone(zone):
            earliest = time.strftime("%Y%m%d%H%M%S", time.localtime())
            session.start_agent(extra_env={"TZ": zone})
            (request,) = session.wait_for_service_requests("arrival", 1, timeout=30)
            latest = time.strftime("%Y%m%d%H%M%S", time.localtime())
            self.assertTrue(earliest <= request["tim"] <= latest,
                            "tim %s outside %s..%s%s" % (request["tim"], earliest, latest,
                                                         self.diagnostics(session)))
            self.assertTrue(logged(session, "TimeZone: Asia/Almaty / IsDaylightSaving: false",
                                   "applicationDidFinishLaunching(_:)"),
                            self.diagnostics(session))
            # Log lines carry the same local time.
            first = session.log_entries()[0]["time"].replace("/", "").replace(" ", "")
            self.assertTrue(earliest <= first.replace(":", "") <= latest, first)

    def test_a_tz_that_names_no_zone_is_said_once_and_stamps_as_the_c_library_does(self):
        # The C library takes UTC+25 as a day behind UTC and :/nonexistent as UTC, silently.
        for zone in ("UTC+25", ":/nonexistent"):
            with self.subTest(zone), PrivateSession() as session, process_time_zone(zone):
                earliest = time.strftime("%Y%m%d%H%M%S", time.localtime())
                session.start_agent(extra_env={"TZ": zone})
                (request,) = session.wait_for_service_requests("arrival", 1, timeout=30)
                os.kill(session.agent.pid, signal.SIGTERM)
                self.assertEqual(session.wait_for_exit(60), 0, self.diagnostics(session))
                # A SIGTERM that comes before the launch stamp's answer reaches the agent makes the
                # walk after that answer send the end-of-work entry again, with its own time.
                leavings = session.wait_for_service_requests("leaving", 1, timeout=30)
                leaving = leavings[0]
                self.assertEqual({stamp["tim"] for stamp in leavings}, {leaving["tim"]},
                                 self.diagnostics(session))
                latest = time.strftime("%Y%m%d%H%M%S", time.localtime())
                for stamp in (request, leaving):
                    self.assertTrue(earliest <= stamp["tim"] <= latest,
                                    "tim %s outside %s..%s%s" % (stamp["tim"], earliest, latest,
                                                                 self.diagnostics(session)))
                said = [e for e in session.log_entries()
                        if e["message"].startswith("TZ names no usable time zone: [%s] " % zone)]
                self.assertEqual([e["function"] for e in said],
                                 ["applicationDidFinishLaunching(_:)"], self.diagnostics(session))

    def test_launch_without_a_serial_number_shows_the_error_dialog_and_ends(self):
        with PrivateSession(serial=None) as session:
            session.start_agent()
            window = session.wait_for_window(PRODUCT_TITLE, timeout=30)
            # The tray and its menu are up while the dialog is shown.
            self.assertEqual([item["label"] for item in session.menu_items()], MENU_LABELS)
            self.assertFalse(logged(session, *NO_SERIAL_LINE),
                             "logged before the dialog was closed")

            session.close_dialog(window)
            status = session.wait_for_exit(90)
            self.assertEqual(status, 1, self.diagnostics(session))
            self.assertTrue(logged(session, *NO_SERIAL_LINE), self.diagnostics(session))
            messages = [entry["message"] for entry in session.log_entries()]
            self.assertFalse([m for m in messages if m.startswith("MacOS: ")])
            self.assertFalse([line for line in session.stdout_lines() if "/api/osx/v1/" in line])

    def test_a_key_locked_in_etc_xdg_wins_over_the_users_file_also_outside_xdg_config_dirs(self):
        with PrivateSession() as session:
            # The session's own settings, for the local service, become the company's drop-in,
            # its whole [General] group locked, in the folder that stands for /etc/xdg; the user
            # points the agent elsewhere, and the session's XDG_CONFIG_DIRS leaves /etc/xdg out.
            user_file = os.path.join(session.config_home, "kelvoran-timestamp", "settings.conf")
            with open(user_file, encoding="utf-8") as source:
                company = source.read().replace("[General]\n", "[General][$i]\n", 1)
            system = session.agent_environment()["KELVORAN_TIMESTAMP_SYSTEM_CONFIG"]
            lock_file = os.path.join(system, "kelvoran-timestamp", "settings.conf.d",
                                     "50-company.conf")
            os.makedirs(os.path.dirname(lock_file))
            with open(lock_file, "w", encoding="utf-8") as out:
                out.write(company)
            write_agent_settings(session, ServiceHost="127.0.0.1:1")
            elsewhere = os.path.join(session.config_home, os.pardir, "other-config-dirs")
            os.makedirs(elsewhere)

            session.start_agent({"XDG_CONFIG_DIRS": elsewhere})
            session.wait_for_stdout_line("https://127.0.0.1:%d/api/osx/v1/" % session.service_port,
                                         timeout=30)
            session.wait_for_service_requests("arrival", 1)
            session.wait_for_log("Locked ServiceHost: value in [%s] set aside for [%s]" % (
                user_file, lock_file), "loadSettings()")

    def test_the_product_reads_no_sysfs_root_from_its_environment(self):
        shipped = os.environ.get("KELVORAN_SHIPPED_EXECUTABLE")
        if not shipped:
            self.skipTest("KELVORAN_SHIPPED_EXECUTABLE names no product executable")
        # No hostnamed: the serial number can only come from the files, and the environment
        # points at a sysfs root that holds one. The product must read /sys all the same.
        with PrivateSession(serial=None, executable=shipped) as session:
            dmi = os.path.join(session.sysfs_root, "class", "dmi", "id")
            os.makedirs(dmi)
            with open(os.path.join(dmi, "product_serial"), "w", encoding="ascii") as out:
                out.write("E2E-FROM-THE-ENVIRONMENT\n")
            session.start_agent()
            wait_until(lambda: session.agent.poll() is not None or session.service_requests() or
                       "no serial number" in session.agent_stderr(), 60,
                       "a stamp or the serial-number error")
            stderr = session.agent_stderr()
            if "no serial number" in stderr:
                # A machine whose own /sys has no serial number, as most containers.
                self.assertIn(" /sys/class/dmi/id/product_serial: ", stderr)
                self.assertNotIn(session.sysfs_root, stderr)
            else:
                for request in session.service_requests():
                    self.assertNotEqual(request["serial"], "E2E-FROM-THE-ENVIRONMENT")


if __name__ == "__main__":
    unittest.main()
