"""The real executable's command line (--help, --version, --status, unknown options), what it
says without a display or a serial number, and the modes of the files it makes."""

import os
import re
import signal
import sqlite3
import stat
import subprocess
import time
import unittest

from private_session import (DBUS_CONFIG, END_WITH_RUNNER, PRODUCT_TITLE, LineCollector,
                             PrivateSession, wait_until)

ARRIVAL_PATH = "/api/osx/v1/stamp/arrival"
LEAVING_PATH = "/api/osx/v1/stamp/leaving"
ARRIVAL_REFUSED = "開始時の打刻に失敗しました:"
NOT_RUNNING = "kelvoran-timestamp: KELVORAN Timestamp is not running.\n"
NO_BUS = ("kelvoran-timestamp: no session bus to ask: DBUS_SESSION_BUS_ADDRESS is not set and there "
          "is no $XDG_RUNTIME_DIR/bus.\n")
# --status's exit statuses.
STATUS_CONFIRMED, STATUS_NOT_RUNNING, STATUS_NOT_CONFIRMED, STATUS_NO_BUS, STATUS_NO_ANSWER = (
    0, 1, 3, 4, 5)
OTHER_USER = 65534  # nobody
BUS_FOR_ANY_USER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "session_bus_for_any_user.conf")
READABLE_TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def readable(stamp_time):
    """A 14-digit stamp time as --status shows it."""
    t = stamp_time
    return "%s-%s-%s %s:%s:%s" % (t[0:4], t[4:6], t[6:8], t[8:10], t[10:12], t[12:14])


def processes_with(marker):
    """The ids of the processes whose environment holds `marker` ("NAME=value")."""
    needle = marker.encode() + b"\0"
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/environ" % name, "rb") as source:
                    if (b"\0" + source.read()).find(b"\0" + needle) >= 0:
                        found.append(int(name))
            except OSError:
                pass
    return found


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def write_xauthority(path, cookie):
    """An Xauthority file with one MIT-MAGIC-COOKIE-1 entry for any host and display, as xauth
    writes them: each field a 16-bit big-endian length and its bytes, after the family."""
    def field(data):
        return len(data).to_bytes(2, "big") + data
    family_wild = 0xFFFF
    with open(path, "wb") as out:
        out.write(family_wild.to_bytes(2, "big") + field(b"") + field(b"") +
                  field(b"MIT-MAGIC-COOKIE-1") + field(cookie))


class CommandLineTest(unittest.TestCase):
    maxDiff = None

    def run_executable(self, session, *arguments, env=None, timeout=60):
        return subprocess.run(END_WITH_RUNNER + [session.executable, *arguments],
                              stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout,
                              env=env if env is not None else session.agent_environment(),
                              start_new_session=True)

    def assert_nothing_happened(self, session):
        self.assertEqual(session.service_requests(), [], "a request reached the service")
        self.assertFalse(os.path.exists(os.path.join(session.config_home, "autostart")),
                         "an autostart entry appeared")
        self.assertEqual(os.listdir(session.state_home), [], "something was logged or stored")

    def status_lines(self, session, status):
        """--status's lines, once it has ended with `status`: STATUS_CONFIRMED or
        STATUS_NOT_CONFIRMED."""
        result = self.run_executable(session, "--status", timeout=30)
        if result.returncode != status:
            self.fail("--status: %d %s\n--- agent's stderr:\n%s" % (
                result.returncode, result.stderr, session.agent_stderr()))
        self.assertEqual(result.stderr, "")
        return result.stdout.splitlines()

    def test_options_only_print(self):
        version = None
        with PrivateSession() as session:
            for arguments, status, out, err in [
                    (["--help"], 0, r"^Usage: kelvoran-timestamp \[options\]\n", r"^$"),
                    (["-h", "--status", "--version"], 0, r"^Usage: ", r"^$"),
                    (["--version"], 0, r"^kelvoran-timestamp \d+\.\d+\.\d+\.\d+\n$", r"^$"),
                    (["--version", "--version"], 0, r"^kelvoran-timestamp \d", r"^$"),
                    (["--bogus"], 2, r"^$",
                     r"^kelvoran-timestamp: Unknown option 'bogus'\.\n\nUsage: "),
                    (["--status", "--bogus"], 2, r"^$", r"Unknown option 'bogus'"),
                    (["now"], 2, r"^$", r"^kelvoran-timestamp: Unexpected argument 'now'\."),
                    (["--status"], 1, r"^$", "^" + re.escape(NOT_RUNNING) + "$")]:
                with self.subTest(arguments=arguments):
                    result = self.run_executable(session, *arguments)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertRegex(result.stdout, out)
                    self.assertRegex(result.stderr, err)
                    if arguments == ["--help"]:
                        for option in ("-h, --help", "-v, --version", "--status"):
                            self.assertIn(option, result.stdout)
                    if arguments == ["--version"]:
                        version = result.stdout.split()[1]
            self.assert_nothing_happened(session)
        self.assertIsNotNone(version)

    def test_without_a_display_one_line_and_status_1(self):
        with PrivateSession() as session:
            env = session.agent_environment()
            for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
                env.pop(name, None)
            result = self.run_executable(session, env=env)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stdout, "")
            lines = result.stderr.splitlines()
            self.assertEqual(len(lines), 1, result.stderr)
            self.assertIn("DISPLAY (unset): not set", lines[0])
            self.assertIn("WAYLAND_DISPLAY (unset): not set", lines[0])
            self.assertNotIn("Reinstalling", result.stderr)

            # A display that nothing serves is no display either.
            env["DISPLAY"] = ":64999"
            result = self.run_executable(session, env=env)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            self.assertIn('DISPLAY (":64999"): no such display', result.stderr)
            self.assert_nothing_happened(session)

    def test_a_display_that_refuses_the_user_one_line_and_status_1(self):
        with PrivateSession() as session:
            # An X server that, like a desktop's, lets in only the clients that hold its cookie.
            cookies = os.path.join(session.config_home, os.pardir, "server-cookies")
            write_xauthority(cookies, os.urandom(16))
            server = session.start_helper("xvfb-with-auth", [
                "Xvfb", "-displayfd", "1", "-auth", cookies, "-nolisten", "tcp", "-noreset",
                "-screen", "0", "640x480x24"], stdout=subprocess.PIPE)
            number = LineCollector(server.stdout).wait_for(
                lambda line: line.strip().isdigit(), 30, "Xvfb's display number").strip()
            env = session.agent_environment()
            env.update({"DISPLAY": ":" + number, "XAUTHORITY": "/dev/null"})
            result = self.run_executable(session, env=env)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stdout, "")
            self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            self.assertRegex(result.stderr, r'^kelvoran-timestamp: no display: DISPLAY \(":%s"\): '
                             r'authorisation refused \(.*XAUTHORITY \("/dev/null"\)\)' % number)
            self.assertNotIn("Reinstalling", result.stderr)
            self.assert_nothing_happened(session)

            # The same server lets a holder of its cookie in: the check lets the agent start.
            env["XAUTHORITY"] = cookies
            agent = subprocess.Popen(END_WITH_RUNNER + [session.executable],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, start_new_session=True)
            try:
                LineCollector(agent.stdout).wait_for(
                    lambda line: line.endswith("/api/osx/v1/"), 60, "the base URL")
            finally:
                os.killpg(agent.pid, signal.SIGKILL)
                agent.wait(30)

    def test_status_after_a_refused_and_a_confirmed_stamp_and_in_the_tooltip(self):
        with PrivateSession() as session:
            session.script_service({"path": ARRIVAL_PATH, "status": 500, "times": 1})
            session.start_agent()
            session.wait_for_log_prefix(ARRIVAL_REFUSED, "arrive(unSentKey:completion:)")
            (key, stamp_time), = session.store_entries().items()
            # The journal's copy: one line on standard error, without the serial number.
            refused_line = ("kelvoran-timestamp: start-of-work stamp %s not confirmed: HTTP 500" %
                            stamp_time)
            wait_until(lambda: refused_line in session.agent_stderr(), 30,
                       "the refused stamp's line on standard error")
            self.assertEqual(session.agent_stderr(), refused_line + "\n")
            # The tooltip follows the answer once the loop has run, so wait for it.
            wait_until(lambda: "失敗（HTTP 500）" in self.tooltip(session), 30,
                       "the refusal in the tooltip")
            self.assertEqual(self.tooltip(session),
                             "%s\n前回の打刻：開始時の打刻 %s 失敗（HTTP 500）\n未送信の打刻：1件" %
                             (PRODUCT_TITLE, readable(stamp_time)))
            requests_before, log_before = session.service_requests(), session.log_text()
            self.assertEqual(self.status_lines(session, STATUS_NOT_CONFIRMED), [
                "Last stamp: arrival\t%s\trefused: HTTP 500" % readable(stamp_time),
                "Unsent entries: 1",
                "Unsent: %s\t%s" % (key, readable(stamp_time))])
            # Asking changes nothing: no request, no log line, the entry as it was.
            self.assertEqual(session.service_requests(), requests_before)
            self.assertEqual(session.log_text(), log_before)
            self.assertEqual(session.store_entries(), {key: stamp_time})

            # A confirmed stamp now, after which the refused one is sent again and removed. A
            # stamp within the same second would share the refused one's key.
            wait_until(lambda: time.strftime("%Y%m%d%H%M%S") > stamp_time, 30,
                       "the clock to pass the refused stamp's second")
            status, _out, err = session.call_agent("ArriveNow")
            self.assertEqual(status, 0, err)
            session.wait_for_service_requests("arrival", 3)
            wait_until(lambda: session.store_entries() == {}, 30, "the store to empty")
            wait_until(lambda: self.tooltip(session).endswith("未送信の打刻：0件"), 30,
                       "no unsent entry in the tooltip")
            lines = self.status_lines(session, STATUS_CONFIRMED)
            self.assertEqual(len(lines), 2, lines)
            kind, shown, outcome = lines[0][len("Last stamp: "):].split("\t")
            self.assertEqual((kind, outcome), ("arrival", "confirmed"))
            self.assertRegex(shown, READABLE_TIME)
            self.assertGreaterEqual(shown, readable(stamp_time))
            self.assertEqual(lines[1], "Unsent entries: 0")
            self.assertIn("送信済み", self.tooltip(session))

            # The bus method itself: what --status printed, as values.
            status, out, err = session.call_agent("Status")
            self.assertEqual(status, 0, err)
            self.assertIn('string "arrival"', out)
            self.assertIn('string "confirmed"', out)

            # An agent that holds its name but cannot answer: --status says so after a second.
            os.kill(session.agent.pid, signal.SIGSTOP)
            try:
                result = self.run_executable(session, "--status", timeout=60)
            finally:
                os.kill(session.agent.pid, signal.SIGCONT)
            self.assertEqual(result.returncode, STATUS_NO_ANSWER, result.stderr)
            self.assertEqual(result.stdout, "")
            self.assertEqual(result.stderr, "kelvoran-timestamp: the running agent did not answer "
                                            "within 1000 ms.\n")
            self.assertEqual(len(self.status_lines(session, STATUS_CONFIRMED)), 2)

    def test_status_during_a_resend_walk_of_a_thousand_entries_and_an_undecodable_key(self):
        with PrivateSession() as session:
            entries = {"終了時の打刻_2024011508%04d" % n: "2024011508%04d" % n
                       for n in range(1000)}
            session.plant_store_entries(entries)
            connection = sqlite3.connect(session.store_path)
            with connection:
                connection.execute("INSERT INTO defaults(key, value) VALUES ("
                                   "CAST(X'E7B582E4BA86E69982E381AEE68993E588BBFF5F31' AS TEXT),"
                                   " '1')")
            connection.close()
            # Every resend is held, so the walk is under way while --status asks.
            session.script_service({"path": LEAVING_PATH, "hold": True})
            session.start_agent()
            session.wait_for_service_requests("leaving", 1, timeout=60)
            lines = self.status_lines(session, STATUS_NOT_CONFIRMED)
            self.assertEqual(lines[0].split("\t")[0], "Last stamp: arrival")
            self.assertEqual(lines[1], "Unsent entries: 1001")
            self.assertEqual(len(lines), 1003)
            self.assertIn("Unsent: 終了時の打刻_2024011508%04d\t2024-01-15 08:%s:%s" %
                          (999, "09", "99"), lines)
            self.assertIn("Unsent: 終了時の打刻\ufffd_1\t1", lines)
            session.service_call("POST", "/_control/reset", {})

    def test_status_without_a_session_bus_starts_none_and_says_so(self):
        with PrivateSession() as session:
            env = session.agent_environment()
            del env["DBUS_SESSION_BUS_ADDRESS"]
            self.assertIn("DISPLAY", env)  # where libdbus would autolaunch a bus
            # Every process this run starts carries the marker in its environment, also a bus
            # daemon that would leave it behind and live on.
            marker = "KELVORAN_STATUS_PROBE=%d-%d" % (os.getpid(), time.monotonic_ns())
            env["KELVORAN_STATUS_PROBE"] = marker.split("=", 1)[1]
            expected = NO_BUS
            if os.geteuid() == 0:
                expected += ("kelvoran-timestamp: as root, ask a user's agent as that user: "
                             "runuser -u USER -- env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/"
                             "UID/bus kelvoran-timestamp --status\n")
            for address in (None, "", "autolaunch:"):
                with self.subTest(address=address):
                    if address is not None:
                        env["DBUS_SESSION_BUS_ADDRESS"] = address
                    try:
                        result = self.run_executable(session, "--status", env=env)
                        started = processes_with(marker)
                    finally:
                        for pid in processes_with(marker):
                            os.kill(pid, signal.SIGKILL)
                    self.assertEqual(started, [], "--status started processes")
                    self.assertEqual(result.returncode, STATUS_NO_BUS, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr, expected)

            # The standard per-user bus, $XDG_RUNTIME_DIR/bus, is asked when none is named.
            del env["DBUS_SESSION_BUS_ADDRESS"]
            socket_path = os.path.join(env["XDG_RUNTIME_DIR"], "bus")
            session.start_helper("runtime bus", [
                "dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                "--address=unix:path=" + socket_path])
            wait_until(lambda: os.path.exists(socket_path), 30, "the bus's socket")
            result = self.run_executable(session, "--status", env=env)
            self.assertEqual((result.returncode, result.stderr), (STATUS_NOT_RUNNING, NOT_RUNNING))
            self.assertEqual(processes_with(marker), [])

    def test_status_as_another_user_says_whose_agent_to_ask_and_how(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run --status as another user")
        # On Debian's session bus the daemon turns the other user away; on one that admits
        # everyone the agent would, so it is not asked.
        for config, why in [(DBUS_CONFIG, "the session bus belongs to root (uid 0) and admits "
                                          "only that user"),
                            (BUS_FOR_ANY_USER, "the agent on this session bus runs as root "
                                               "(uid 0) and answers only that user")]:
            with self.subTest(config=os.path.basename(config)), \
                    PrivateSession(session_bus_config=config) as session:
                session.start_agent_and_wait_for_launch_stamp()
                env = session.agent_environment()
                env.update({"HOME": "/nonexistent", "USER": "nobody", "LOGNAME": "nobody"})
                del env["XDG_RUNTIME_DIR"]
                result = subprocess.run(
                    ["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER,
                     "--clear-groups", "--pdeathsig", "KILL", "--", session.executable,
                     "--status"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                    env=env, timeout=60, start_new_session=True)
                self.assertEqual(result.returncode, STATUS_NO_BUS, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr,
                                 "kelvoran-timestamp: %s; ask as root: runuser -u root -- env "
                                 "DBUS_SESSION_BUS_ADDRESS=%s kelvoran-timestamp --status\n" %
                                 (why, session.session_bus_address))
                # As it says, the agent's own user is answered.
                self.status_lines(session, STATUS_CONFIRMED)

    def test_files_made_at_launch_are_private_whatever_the_umask(self):
        for umask in (0o022, 0o000):
            with self.subTest(umask=oct(umask)), PrivateSession() as session:
                home = os.path.join(session.state_home, "kelvoran-timestamp")
                old_log = os.path.join(session.log_folder, "kelvoran-timestamp-2024-01-15.log")
                os.makedirs(session.log_folder)
                with open(old_log, "w", encoding="utf-8") as out:
                    out.write("2024/01/15 08:30:00 - earlier  at f()(1)\n")
                for folder in (home, os.path.dirname(session.log_folder), session.log_folder):
                    os.chmod(folder, 0o755)
                os.chmod(old_log, 0o644)
                previous = os.umask(umask)
                try:
                    session.start_agent_and_wait_for_launch_stamp()
                finally:
                    os.umask(previous)
                folders = [home, os.path.join(home, "Library"), session.log_folder,
                           os.path.dirname(session.store_path)]
                for folder in folders:
                    self.assertEqual(mode(folder), 0o700, folder)
                files = [os.path.join(session.log_folder, name)
                         for name in os.listdir(session.log_folder)]
                files += [session.store_path + suffix for suffix in ("", "-wal", "-shm")
                          if os.path.exists(session.store_path + suffix)]
                self.assertGreaterEqual(len(files), 3, files)
                for path in files:
                    self.assertEqual(mode(path), 0o600, path)

    def test_without_a_serial_number_the_cause_goes_to_standard_error(self):
        with PrivateSession(serial=None) as session:
            session.start_agent()
            window = session.wait_for_window(PRODUCT_TITLE, timeout=30)
            stderr = session.agent_stderr()
            self.assertIn("kelvoran-timestamp: no serial number: hostnamed GetHardwareSerial(): ",
                          stderr)
            self.assertIn("org.freedesktop.DBus.Error.ServiceUnknown", stderr)
            self.assertIn(os.path.join(session.sysfs_root, "class/dmi/id/product_serial") +
                          ": No such file or directory", stderr)
            session.close_dialog(window)
            self.assertEqual(session.wait_for_exit(90), 1)

    def test_each_launch_without_a_serial_number_keeps_an_end_of_work_stamp_for_a_later_one(self):
        with PrivateSession(serial=None) as session:
            for launch in range(2):
                with self.subTest(launch=launch):
                    if launch:
                        # A launch within the same second would share the first one's key.
                        first, = session.store_entries().values()
                        wait_until(lambda: time.strftime("%Y%m%d%H%M%S") > first, 30,
                                   "the clock to pass the first launch's second")
                        session.start_agent_again()
                    else:
                        session.start_agent()
                    session.close_dialog(session.wait_for_window(PRODUCT_TITLE, timeout=30))
                    self.assertEqual(session.wait_for_exit(90), 1)
                    self.assertEqual(len(session.store_entries()), launch + 1)
            kept = session.store_entries()
            self.assertEqual(sorted(key.split("_")[0] for key in kept), ["終了時の打刻"] * 2)
            self.assertEqual(session.service_requests(), [])

            # Once the serial number can be read, the launch's start-of-work stamp is confirmed
            # and both kept stamps follow, each with its own time.
            dmi = os.path.join(session.sysfs_root, "class", "dmi", "id")
            os.makedirs(dmi)
            with open(os.path.join(dmi, "product_serial"), "w", encoding="ascii") as out:
                out.write("E2E-SERIAL-LATER\n")
            session.start_agent_again()
            leaving = session.wait_for_service_requests("leaving", 2, timeout=60)
            self.assertEqual(sorted(request["tim"] for request in leaving), sorted(kept.values()))
            self.assertEqual({request["serial"] for request in session.service_requests()},
                             {"E2E-SERIAL-LATER"})
            wait_until(lambda: session.store_entries() == {}, 30, "the store to empty")

    def tooltip(self, session):
        _icon, _pixmaps, title, text = session.item_property("ToolTip")
        return "\n".join(str(part) for part in (title, text) if str(part))


if __name__ == "__main__":
    unittest.main()
