"""A private, headless desktop session for running the real agent end to end.

    with PrivateSession(serial="E2E-0001") as session:
        session.start_agent()
        session.wait_for_log("operation check...", timeout=...)

PrivateSession makes, inside one temporary folder: HOME, XDG_CONFIG_HOME, an empty
XDG_CONFIG_DIRS (so /etc/xdg is never read; the same folder stands for /etc/xdg, whose locks the
agent reads, through KELVORAN_TIMESTAMP_SYSTEM_CONFIG), XDG_STATE_HOME, XDG_RUNTIME_DIR and a
sysfs root for KELVORAN_TIMESTAMP_SYSFS_ROOT holding class/dmi/id/product_serial (none when
serial is None; only the tests' own build of the agent reads these variables). It starts Xvfb on
a free display, a private session bus and a private "system" bus with a fake hostnamed that
gives out the serial (none when serial is None), a fake org.kde.StatusNotifierWatcher on the session bus and, unless told
otherwise, the local attendance
service, whose port and CA go into the agent's settings.conf. The agent runs with
QT_QPA_PLATFORM=xcb against all of that and nothing of the real user's.

PrivateSession(wayland=True) starts weston's headless backend in place of Xvfb and sets no
DISPLAY: the agent runs with QT_QPA_PLATFORM=wayland and its accessibility bridge on, so that
the test closes dialogs with their own buttons through the accessibility bus (at-spi2-core,
activated by the private session bus), as Wayland lets no other client send input to a window.

Every wait has a deadline; everything started is stopped, and the folder removed, when the block
ends, also when it ends with an exception. Needs Debian's python3 with python3-dbus and
python3-gi, Xvfb, dbus-daemon and xdotool; for a Wayland session weston, qt6-wayland and
at-spi2-core.
"""

import contextlib
import datetime
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import dbus

SOURCE_DIR = os.environ.get(
    "KELVORAN_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir)))
PYTHON = "/usr/bin/python3"
# Whatever a session starts dies with the process that runs the tests, however that ends, SIGKILL
# included: setpriv has the kernel send SIGKILL once its parent is gone (PR_SET_PDEATHSIG, which
# exec keeps). A change of user clears it, so a command that switches users sets it again after.
END_WITH_RUNNER = ["/usr/bin/setpriv", "--pdeathsig", "KILL", "--"]
WATCHER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "fake_status_notifier_watcher.py")
HOSTNAMED_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_hostnamed.py")
SERVICE_SCRIPT = os.path.join(SOURCE_DIR, "tests", "service", "attendance_service.py")
DBUS_CONFIG = "/usr/share/dbus-1/session.conf"
PRODUCT_TITLE = "KELVORAN Timestamp"
ACCESSIBLE = "org.a11y.atspi.Accessible"
ACCESSIBLE_ROOT = "/org/a11y/atspi/accessible/root"
ACCESSIBLE_STATE_SHOWING = 25  # AtspiStateType's SHOWING
WESTON_VIEW = re.compile(r"^\s*View \d+ \(role (?P<role>[^,]*), PID (?P<pid>\d+), surface ID \d+, "
                         r"(?P<description>.*), 0x[0-9a-f]+\):$")
WESTON_POSITION = re.compile(r"^\s*position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)$")

LOG_LINE = re.compile(
    r"^(?P<time>\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) - (?P<message>.*)  at (?P<function>.*)"
    r"\((?P<line>-?\d+)\)$")

# Environment variables of the real session that must not reach the agent.
FOREIGN_VARIABLES = (
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS",
    "DBUS_SYSTEM_BUS_ADDRESS", "XDG_SESSION_ID", "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP",
    "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "XDG_DATA_HOME", "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
    "KELVORAN_TIMESTAMP_SYSFS_ROOT", "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME", "QT_PLUGIN_PATH",
    "GTK_MODULES", "HOME", "AT_SPI_BUS_ADDRESS", "KELVORAN_TIMESTAMP_SYSTEM_CONFIG",
    "KELVORAN_TIMESTAMP_MACHINE_ID_FILE", "KELVORAN_TIMESTAMP_NETWORK_DELAY_MS",
    "KELVORAN_TIMESTAMP_NETWORK_SPACING_MS",
)


class SessionError(AssertionError):
    """A part of the private session did not come up, or a wait ran past its deadline."""


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate() until it returns something true, which is returned; raises
    SessionError naming `what` when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise SessionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def read_line_from_fd(fd, timeout, what):
    """The first line written to the pipe `fd` within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise SessionError("timed out waiting for %s" % what)
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            raise SessionError("%s: the pipe closed before a line came (%r)" % (what, data))
        data += chunk
    return data.split(b"\n", 1)[0].decode()


class LineCollector:
    """Reads a child's output pipe on a thread of its own and keeps every line."""

    def __init__(self, stream, echo_to=None):
        self.lines = []
        self.condition = threading.Condition()
        self.closed = False
        self.echo_to = echo_to
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            if self.echo_to is not None:
                self.echo_to.write(line + "\n")
                self.echo_to.flush()
            with self.condition:
                self.lines.append(line)
                self.condition.notify_all()
        stream.close()
        with self.condition:
            self.closed = True
            self.condition.notify_all()

    def snapshot(self):
        with self.condition:
            return list(self.lines)

    def wait_for(self, predicate, timeout, what):
        """The first line for which predicate(line) holds, waiting up to `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.condition:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                remaining = deadline - time.monotonic()
                if self.closed or remaining <= 0:
                    raise SessionError("no line %s on the output within %.1f s; it has %r" % (
                        what, timeout, self.lines))
                self.condition.wait(remaining)

    def join(self, timeout):
        self.thread.join(timeout)


class PrivateSession(contextlib.AbstractContextManager):
    """See the module's description. `serial`: the text written to product_serial, or None for
    a sysfs root without one. `with_service`: whether the local attendance service runs.
    `session_bus_config`: the session bus daemon's configuration file. `service_address`: the
    address the service listens on, and `service_prefix` a command the service is started under
    (for a benchmark, `ip netns exec NAME` with the address on the far side of a delayed link)."""

    def __init__(self, serial="E2E-SERIAL-0001", with_service=True, executable=None,
                 startup_timeout=30.0, wayland=False, with_watcher=True,
                 session_bus_config=DBUS_CONFIG, service_address="127.0.0.1", service_prefix=()):
        self.serial = serial
        self.service_address = service_address
        self.service_prefix = list(service_prefix)
        self.session_bus_config = session_bus_config
        self.wayland = wayland
        self.wayland_display = None
        self._accessibility_bus = None
        self.with_watcher = with_watcher
        self.watcher_output = None
        self.with_service = with_service
        self.executable = os.path.abspath(
            executable or os.environ.get("KELVORAN_TIMESTAMP_EXECUTABLE") or "")
        self.startup_timeout = startup_timeout
        self.exit_stack = contextlib.ExitStack()
        self.root = None
        self.display = None
        self.session_bus_address = None
        self.system_bus_address = None
        self.service_port = None
        self.service_state = None
        self.agent = None
        self.agent_stdout = None
        self.agent_stderr_path = None
        self._session_bus = None
        self._helpers = []  # (name, Popen, stderr path) of everything started, in order

    # --- set-up and tear-down ------------------------------------------------------------------

    def __enter__(self):
        try:
            self._make_folders()
            if self.wayland:
                self._start_weston()
            else:
                self._start_xvfb()
            self.session_bus_address = self._start_bus("session bus", self.session_bus_config)
            self.system_bus_address = self._start_bus("system bus", DBUS_CONFIG)
            if self.serial is not None:
                self._start_hostnamed()
            if self.with_watcher:
                self._start_watcher()
            if self.with_service:
                self._start_service()
            self._write_settings()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info):
        self.close()
        return False

    def close(self):
        """Stops the agent and every helper, newest first, and removes the folder."""
        try:
            if self._session_bus is not None:
                self._session_bus.close()
                self._session_bus = None
            if self.agent is not None:
                self._stop_process(self.agent)
                if self.agent_stdout is not None:
                    self.agent_stdout.join(5)
            for _name, process, _stderr in reversed(self._helpers):
                self._stop_process(process)
            self._helpers.clear()
            self.exit_stack.close()
        finally:
            if self.root is not None:
                shutil.rmtree(self.root, ignore_errors=True)
                self.root = None

    @staticmethod
    def _stop_process(process, grace=5.0):
        if process.poll() is None:
            # Each child leads a process group of its own (start_new_session), holding whatever
            # it started in turn, such as services a bus daemon activated.
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGKILL)
                process.wait(grace)
        else:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)

    def _path(self, *parts):
        return os.path.join(self.root, *parts)

    def _make_folders(self):
        self.root = tempfile.mkdtemp(prefix="kelvoran-e2e-")
        for name in ("home", "config", "config-dirs", "state", "runtime", "sysfs", "logs"):
            os.makedirs(self._path(name))
        os.chmod(self._path("runtime"), 0o700)
        if self.serial is not None:
            dmi = self._path("sysfs", "class", "dmi", "id")
            os.makedirs(dmi)
            with open(os.path.join(dmi, "product_serial"), "w", encoding="ascii") as out:
                out.write(self.serial + "\n")

    def _popen(self, name, command, env=None, pass_fds=(), stdout=subprocess.DEVNULL):
        stderr_path = self._path("logs", name.replace(" ", "-") + ".stderr")
        stderr = open(stderr_path, "wb")
        self.exit_stack.callback(stderr.close)
        process = subprocess.Popen(END_WITH_RUNNER + command, stdin=subprocess.DEVNULL,
                                   stdout=stdout, stderr=stderr, env=env, pass_fds=pass_fds,
                                   start_new_session=True)
        self._helpers.append((name, process, stderr_path))
        return process

    def _helper_environment(self):
        env = {key: value for key, value in os.environ.items() if key not in FOREIGN_VARIABLES}
        env.update({
            "HOME": self._path("home"),
            "XDG_RUNTIME_DIR": self._path("runtime"),
            "XDG_CONFIG_HOME": self._path("config"),
            "XDG_CONFIG_DIRS": self._path("config-dirs"),
            "XDG_STATE_HOME": self._path("state"),
            "XDG_DATA_HOME": self._path("home", ".local", "share"),
            "XDG_CACHE_HOME": self._path("home", ".cache"),
        })
        if self.display is not None:
            env["DISPLAY"] = self.display
        if self.wayland_display is not None:
            env["WAYLAND_DISPLAY"] = self.wayland_display
        if self.session_bus_address is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.session_bus_address
        return env

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        try:
            process = self._popen("xvfb", [
                "Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                "-screen", "0", "1280x800x24"], env=self._helper_environment(),
                pass_fds=(write_end,))
            os.close(write_end)
            write_end = None
            number = read_line_from_fd(read_end, self.startup_timeout, "Xvfb's display number")
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        if process.poll() is not None:
            raise SessionError("Xvfb ended at start: " + self._stderr_of("xvfb"))
        self.display = ":" + number.strip()

    def _start_bus(self, name, config):
        read_end, write_end = os.pipe()
        try:
            self._popen(name, [
                "dbus-daemon", "--config-file=" + config,
                "--print-address=%d" % write_end, "--nofork"],
                env=self._helper_environment(), pass_fds=(write_end,))
            os.close(write_end)
            write_end = None
            address = read_line_from_fd(read_end, self.startup_timeout, name + "'s address")
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        return address.strip()

    def _start_hostnamed(self):
        env = self._helper_environment()
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus_address
        process = self._popen("hostnamed", [PYTHON, "-u", HOSTNAMED_SCRIPT, self.serial], env=env,
                              stdout=subprocess.PIPE)
        LineCollector(process.stdout).wait_for(lambda line: line == "ready",
                                               self.startup_timeout, "'ready' from hostnamed")

    def _start_watcher(self, replace=False, with_host=True, options=()):
        options = ((["--replace"] if replace else []) + ([] if with_host else ["--without-host"]) +
                   list(options))
        process = self._popen("status-notifier-watcher", [PYTHON, "-u", WATCHER_SCRIPT] + options,
                              env=self._helper_environment(), stdout=subprocess.PIPE)
        self.watcher_output = LineCollector(process.stdout)
        self.watcher_output.wait_for(lambda line: line == "ready", self.startup_timeout,
                                     "'ready' from the fake StatusNotifierWatcher")
        return process

    def start_watcher(self, replace=False, with_host=True, options=()):
        """Starts a fake StatusNotifierWatcher now (one more, when `replace`, that takes the name
        from the running one, which then ends; one that reports no registered host unless
        `with_host`; `options` as fake_status_notifier_watcher.py takes them); its output is in
        watcher_output from then on. Returns its Popen."""
        return self._start_watcher(replace, with_host, options)

    def stop_watcher(self):
        """Stops every fake StatusNotifierWatcher, and waits until the name has no owner."""
        for name, process, _stderr in self._helpers:
            if name == "status-notifier-watcher" and process.poll() is None:
                self._stop_process(process)
        wait_until(lambda: not self.session_bus().name_has_owner(
            "org.kde.StatusNotifierWatcher"), self.startup_timeout,
                   "org.kde.StatusNotifierWatcher to have no owner")

    def start_desktop_helper(self, name, command, ready=None, env=None):
        """Starts a real desktop component (a panel, a screen locker) in the session's
        environment with both private buses, stopped with the session; when `ready` is given, waits until ready()
        returns something true, which is returned."""
        full_env = self._helper_environment()
        full_env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus_address
        full_env.update(env or {})
        process = self._popen(name, command, env=full_env)
        if ready is None:
            return process

        def up():
            if process.poll() is not None:
                raise SessionError("%s ended at start (%s): %s" % (
                    name, process.returncode, self._stderr_of(name)))
            return ready()

        return wait_until(up, self.startup_timeout, name + " to be up", interval=0.1)

    def _start_service(self):
        self.service_state = self._path("service")
        process = self._popen("attendance-service", self.service_prefix + [
            PYTHON, SERVICE_SCRIPT, "--state-dir", self.service_state,
            "--address", self.service_address], env=self._helper_environment())
        port_file = os.path.join(self.service_state, "port")

        def port():
            if process.poll() is not None:
                raise SessionError("the attendance service ended at start: " +
                                   self._stderr_of("attendance-service"))
            with contextlib.suppress(OSError, ValueError):
                with open(port_file, encoding="ascii") as source:
                    return int(source.read().strip())
            return None

        self.service_port = wait_until(port, self.startup_timeout,
                                       "the attendance service's port file")

    def _write_settings(self):
        folder = self._path("config", "kelvoran-timestamp")
        os.makedirs(folder, exist_ok=True)
        lines = ["[General]"]
        if self.service_port is not None:
            lines.append("ServiceHost=%s:%d" % (self.service_address, self.service_port))
            lines.append("CABundle=" + os.path.join(self.service_state, "ca.pem"))
        with open(os.path.join(folder, "settings.conf"), "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")

    def _stderr_of(self, name):
        for helper, _process, path in self._helpers:
            if helper == name:
                with open(path, encoding="utf-8", errors="replace") as source:
                    return source.read()
        return ""

    # --- the agent -----------------------------------------------------------------------------

    @property
    def config_home(self):
        return self._path("config")

    @property
    def state_home(self):
        return self._path("state")

    @property
    def sysfs_root(self):
        return self._path("sysfs")

    def agent_environment(self):
        env = self._helper_environment()
        env.update({
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus_address,
            "KELVORAN_TIMESTAMP_SYSFS_ROOT": self._path("sysfs"),
            # Stands for /etc/xdg, whose locks count even where XDG_CONFIG_DIRS leaves it out.
            "KELVORAN_TIMESTAMP_SYSTEM_CONFIG": self._path("config-dirs"),
            "QT_QPA_PLATFORM": "xcb",
            # No accessibility bus to activate on the private session bus.
            "QT_ACCESSIBILITY": "0",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        })
        env.pop("LC_ALL", None)
        if env.get("ASAN_OPTIONS"):
            # libxkbcommon-x11, which Qt's xcb plugin calls at start, hands strndup() a buffer
            # that has no terminating NUL; strict_string_checks reports that library's read as
            # an overflow. The later value of an option wins.
            env["ASAN_OPTIONS"] += ":strict_string_checks=0"
        if self.wayland:
            env.update(self._wayland_agent_environment())
            env.pop("NO_AT_BRIDGE", None)
            if env.get("ASAN_OPTIONS"):
                # What Qt's Wayland client keeps to the end is suppressed by its library's name
                # (tests/sanitizers/lsan.supp), which only the slow unwinder finds in the stack:
                # the fast one stops in libwayland-client or in the EGL driver, which is unloaded
                # before the leak check.
                env["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"
        return env

    def start_agent(self, extra_env=None, wrapper=(), stdout=None, stderr=None):
        """Starts the agent once; its standard output is collected, its standard error kept in a
        file (agent_stderr()). `wrapper`: a command that execs the agent's command given after it
        (such as one that runs it in a mount namespace of its own), so that its process is the
        agent's. `stdout` and `stderr`, when given, are descriptors the agent gets instead, which
        the caller reads or not."""
        if self.agent is not None:
            raise SessionError("the agent was already started")
        if not os.access(self.executable, os.X_OK):
            raise SessionError("no executable agent at %r (KELVORAN_TIMESTAMP_EXECUTABLE)" %
                               self.executable)
        env = self.agent_environment()
        env.update(extra_env or {})
        if stderr is None:
            self.agent_stderr_path = self._path("logs", "agent.stderr")
            stderr = open(self.agent_stderr_path, "wb")
            self.exit_stack.callback(stderr.close)
        self.agent = subprocess.Popen(END_WITH_RUNNER + list(wrapper) + [self.executable],
                                      stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE if stdout is None else stdout,
                                      stderr=stderr, env=env, start_new_session=True)
        if stdout is None:
            self.agent_stdout = LineCollector(self.agent.stdout)
        return self.agent

    def start_agent_and_wait_for_launch_stamp(self):
        """Starts the agent and waits until its start-of-work stamp at launch is confirmed and
        fully handled, so that its log lines cannot mix with those that follow."""
        self.start_agent()
        self.wait_for_stdout_line("https://%s:%d/api/osx/v1/" % (self.service_address,
                                                                 self.service_port),
                                  timeout=30)
        self.wait_for_log_prefix('{"result": "ok", "kind": "arrival"',
                                 "arrive(unSentKey:completion:)")

    def diagnostics(self):
        """The agent's standard error and today's log, to explain a failed check."""
        try:
            log = self.log_text()
        except OSError as error:  # a log folder that is out of use
            log = str(error)
        return "\n--- stderr:\n%s\n--- log:\n%s" % (self.agent_stderr(), log)

    def wait_for_exit(self, timeout):
        """The agent's exit status, waiting up to `timeout` seconds."""
        try:
            return self.agent.wait(timeout)
        except subprocess.TimeoutExpired:
            raise SessionError("the agent was still running after %.1f s" % timeout) from None

    def stdout_lines(self):
        return self.agent_stdout.snapshot()

    def wait_for_stdout_line(self, text, timeout):
        """The line `text` on the agent's standard output, waiting up to `timeout` seconds."""
        try:
            return self.agent_stdout.wait_for(lambda line: line == text, timeout,
                                              "equal to %r" % text)
        except SessionError as error:
            raise SessionError("%s\nagent status %s, stderr:\n%s" % (
                error, self.agent.poll(), self.agent_stderr())) from None

    def agent_stderr(self):
        if self.agent_stderr_path is None:
            return ""
        with open(self.agent_stderr_path, encoding="utf-8", errors="replace") as source:
            return source.read()

    # --- the log -------------------------------------------------------------------------------

    @property
    def log_folder(self):
        return self._path("state", "kelvoran-timestamp", "Library", "Logs")

    def log_file(self, day=None):
        day = day or datetime.date.today()
        return os.path.join(self.log_folder, "kelvoran-timestamp-%s.log" % day.isoformat())

    def log_text(self, day=None):
        """Today's log file (or that of `day`) as text; empty when there is none."""
        try:
            with open(self.log_file(day), encoding="utf-8") as source:
                return source.read()
        except FileNotFoundError:
            return ""

    def log_entries(self):
        """Every parsed line of every log file, files in date order, as dicts with time,
        message, function and line. A run that crosses midnight spans two files."""
        entries = []
        try:
            names = sorted(os.listdir(self.log_folder))
        except FileNotFoundError:
            return entries
        for name in names:
            with open(os.path.join(self.log_folder, name), encoding="utf-8") as source:
                for raw in source.read().splitlines():
                    match = LOG_LINE.match(raw)
                    if match is None:
                        entries.append({"time": None, "message": raw, "function": None,
                                        "line": None})
                    else:
                        entries.append({"time": match["time"], "message": match["message"],
                                        "function": match["function"],
                                        "line": int(match["line"])})
        return entries

    def wait_for_log(self, message, function=None, timeout=30.0):
        """The first log entry with this message (and operation name, when given)."""
        def found():
            for entry in self.log_entries():
                if entry["message"] == message and function in (None, entry["function"]):
                    return entry
            if self.agent is not None and self.agent.poll() is not None:
                raise SessionError("the agent ended (status %s) before logging %r; log:\n%s" % (
                    self.agent.returncode, message, self.log_text()))
            return None

        return wait_until(found, timeout, "the log line %r" % message)

    # --- the tray over D-Bus -------------------------------------------------------------------

    def session_bus(self):
        if self._session_bus is None:
            self._session_bus = dbus.bus.BusConnection(self.session_bus_address)
        return self._session_bus

    def registered_items(self):
        watcher = self.session_bus().get_object("org.kde.StatusNotifierWatcher",
                                                "/StatusNotifierWatcher")
        return [str(item) for item in watcher.Get(
            "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
            dbus_interface="org.freedesktop.DBus.Properties")]

    def status_notifier_item(self, timeout=30.0):
        """(bus name, object path) of the first item registered with the watcher."""
        def item():
            if self.agent is not None and self.agent.poll() is not None:
                raise SessionError("the agent ended (status %s) before its tray item came; "
                                   "stderr:\n%s" % (self.agent.returncode, self.agent_stderr()))
            if not self.session_bus().name_has_owner("org.kde.StatusNotifierWatcher"):
                return None  # a watcher still to come
            items = self.registered_items()
            return items[0] if items else None

        registered = wait_until(item, timeout, "a StatusNotifierItem to register")
        service, slash, path = registered.partition("/")
        return service, (slash + path) if slash else "/StatusNotifierItem"

    def item_property(self, name, timeout=30.0):
        service, path = self.status_notifier_item(timeout)
        item = self.session_bus().get_object(service, path)
        return item.Get("org.kde.StatusNotifierItem", name,
                        dbus_interface="org.freedesktop.DBus.Properties")

    def menu(self, timeout=30.0):
        """The item's dbusmenu object (com.canonical.dbusmenu at the path the item names)."""
        service, path = self.status_notifier_item(timeout)
        item = self.session_bus().get_object(service, path)
        menu_path = str(item.Get("org.kde.StatusNotifierItem", "Menu",
                                 dbus_interface="org.freedesktop.DBus.Properties"))
        return dbus.Interface(self.session_bus().get_object(service, menu_path),
                              "com.canonical.dbusmenu")

    def menu_items(self, timeout=30.0):
        """The top-level items of the tray menu, in order, as dicts of id, label and the
        item's dbusmenu properties; waits until the menu has items."""
        def items():
            _revision, (_root_id, _root_properties, children) = self.menu(timeout).GetLayout(
                0, -1, dbus.Array([], signature="s"))
            result = []
            for child in children:
                child_id, properties, _grandchildren = child
                properties = {str(key): value for key, value in properties.items()}
                result.append({"id": int(child_id), "label": str(properties.get("label", "")),
                               "properties": properties})
            return result

        return wait_until(items, timeout, "the tray menu's items")

    def click_menu_item(self, label, timeout=30.0):
        """Chooses the item labelled `label` as a panel does: Event(id, "clicked", ...)."""
        for item in self.menu_items(timeout):
            if item["label"] == label:
                self.menu(timeout).Event(item["id"], "clicked", dbus.Int32(0),
                                         dbus.UInt32(int(time.time()) & 0xFFFFFFFF),
                                         signature="isvu")
                return
        raise SessionError("no menu item labelled %r" % label)

    # --- the X display -------------------------------------------------------------------------

    def xdotool(self, *arguments, check=True):
        env = self._helper_environment()
        result = subprocess.run(["xdotool", *arguments], stdin=subprocess.DEVNULL,
                                capture_output=True, env=env, timeout=30, check=False)
        if check and result.returncode != 0:
            raise SessionError("xdotool %s failed (%d): %s" % (
                " ".join(arguments), result.returncode, result.stderr.decode(errors="replace")))
        return result.stdout.decode(errors="replace")

    def visible_windows(self, title):
        """Ids of the visible windows whose title is exactly `title`."""
        pattern = "^" + re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", title) + "$"
        output = self.xdotool("search", "--onlyvisible", "--name", pattern, check=False)
        return [line for line in output.split() if line.strip()]

    def visible_class_windows(self, window_class):
        """Ids of the visible windows whose WM_CLASS is `window_class` (Qt: the application
        name), such as a popped-up menu, which has no title."""
        output = self.xdotool("search", "--onlyvisible", "--class",
                              "^%s$" % re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", window_class),
                              check=False)
        return [line for line in output.split() if line.strip()]

    def wait_for_class_window(self, window_class, timeout=30.0):
        return wait_until(lambda: self.visible_class_windows(window_class), timeout,
                          "a visible window of class %r" % window_class)[0]

    def wait_for_window(self, title=PRODUCT_TITLE, timeout=30.0):
        return wait_until(lambda: self.visible_windows(title), timeout,
                          "a visible window titled %r" % title)[0]

    def close_dialog(self, window, timeout=30.0):
        """Closes the dialog `window` with its default button: gives it the keyboard focus (no
        window manager runs here to do that) and presses Return, again if the key was lost,
        until the window is gone."""
        def closed():
            if window not in self.xdotool("search", "--onlyvisible", "--name", ".",
                                          check=False).split():
                return True
            self.xdotool("windowfocus", "--sync", window, check=False)
            self.xdotool("key", "--clearmodifiers", "Return", check=False)
            return False

        wait_until(closed, timeout, "the dialog %s to close" % window, interval=0.5)

    # --- the Wayland session: weston and the accessibility bus --------------------------------

    WESTON_SOCKET = "wayland-kelvoran"
    WESTON_SIZE = (1280, 800)  # the headless output's width and height

    def _start_weston(self):
        """Weston's headless backend in place of Xvfb, its socket in the private runtime folder,
        its debug protocol on for compositor_views(); no DISPLAY, so no X server is within the
        agent's reach."""
        process = self._popen("weston", [
            "weston", "--backend=headless-backend.so", "--socket=" + self.WESTON_SOCKET,
            "--no-config", "--idle-time=0", "--width=%d" % self.WESTON_SIZE[0],
            "--height=%d" % self.WESTON_SIZE[1], "--debug"],
            env=self._helper_environment())
        socket_path = self._path("runtime", self.WESTON_SOCKET)

        def listening():
            if process.poll() is not None:
                raise SessionError("weston ended at start: " + self._stderr_of("weston"))
            return os.path.exists(socket_path)

        wait_until(listening, self.startup_timeout, "weston's socket " + socket_path)
        self.wayland_display = self.WESTON_SOCKET

    def compositor_views(self, pid=None):
        """The views of weston's scene graph (weston-debug scene-graph; weston runs with its
        debug protocol on), of the process `pid` when given, in order, as dicts of role,
        pid, description (desktop-shell's: "top-level window '<title>' of <app id>") and
        position ((x1, y1, x2, y2)). The windows that the compositor really shows, whatever
        the toolkit believes."""
        result = subprocess.run(["weston-debug", "scene-graph"], stdin=subprocess.DEVNULL,
                                capture_output=True, env=self._helper_environment(), timeout=30,
                                check=False, text=True)
        if result.returncode != 0:
            raise SessionError("weston-debug scene-graph failed (%d): %s" % (
                result.returncode, result.stderr))
        views = []
        for line in result.stdout.splitlines():
            view = WESTON_VIEW.match(line)
            if view is not None:
                views.append({"role": view["role"], "pid": int(view["pid"]),
                              "description": view["description"], "position": None})
                continue
            position = WESTON_POSITION.match(line)
            if position is not None and views and views[-1]["position"] is None:
                views[-1]["position"] = tuple(int(position[i]) for i in range(1, 5))
        return [view for view in views if pid is None or view["pid"] == pid]

    @staticmethod
    def _wayland_agent_environment():
        # The accessibility bridge is on so that a test can press a dialog's buttons: Wayland
        # gives no client a way to send input to another one. The session bus activates the
        # accessibility bus (at-spi2-core) on the first request, inside this session.
        return {"QT_QPA_PLATFORM": "wayland", "XDG_SESSION_TYPE": "wayland",
                "QT_ACCESSIBILITY": "1", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}

    def accessibility_bus(self):
        """A connection to the session's accessibility bus (org.a11y.Bus.GetAddress)."""
        if self._accessibility_bus is None:
            launcher = self.session_bus().get_object("org.a11y.Bus", "/org/a11y/bus")
            address = str(launcher.GetAddress(dbus_interface="org.a11y.Bus", timeout=30))
            self._accessibility_bus = dbus.bus.BusConnection(address)
            self.exit_stack.callback(self._accessibility_bus.close)
        return self._accessibility_bus

    def _accessible(self, name, path):
        return self.accessibility_bus().get_object(name, path, introspect=False)

    def accessible_name(self, name, path):
        return str(self._accessible(name, path).Get(
            ACCESSIBLE, "Name", dbus_interface="org.freedesktop.DBus.Properties", timeout=30))

    def accessible_role(self, name, path):
        return str(self._accessible(name, path).GetRoleName(dbus_interface=ACCESSIBLE, timeout=30))

    def accessible_showing(self, name, path):
        low, high = self._accessible(name, path).GetState(dbus_interface=ACCESSIBLE, timeout=30)
        states = int(low) | (int(high) << 32)
        return bool(states & (1 << ACCESSIBLE_STATE_SHOWING))

    def accessible_children(self, name, path):
        return [(str(child_name), str(child_path)) for child_name, child_path in
                self._accessible(name, path).GetChildren(dbus_interface=ACCESSIBLE, timeout=30)]

    def accessible_application(self, timeout=30.0):
        """(bus name, path) of the agent's accessible application: the root object of the
        accessibility bus connection that the agent's process holds."""
        bus = self.accessibility_bus()
        daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")

        def connection():
            if self.agent is None or self.agent.poll() is not None:
                raise SessionError("the agent is not running; stderr:\n" + self.agent_stderr())
            for name in daemon.ListNames(dbus_interface="org.freedesktop.DBus"):
                if not name.startswith(":"):
                    continue
                with contextlib.suppress(dbus.DBusException):
                    if daemon.GetConnectionUnixProcessID(
                            name, dbus_interface="org.freedesktop.DBus") == self.agent.pid:
                        return str(name)
            return None

        name = wait_until(connection, timeout, "the agent on the accessibility bus")
        return name, ACCESSIBLE_ROOT

    def accessible_windows(self, title=PRODUCT_TITLE):
        """(bus name, path) of each of the agent's showing top-level windows named `title`."""
        name, root = self.accessible_application()
        return [child for child in self.accessible_children(name, root)
                if self.accessible_name(*child) == title and self.accessible_showing(*child)]

    def wait_for_accessible_window(self, title=PRODUCT_TITLE, timeout=30.0):
        """The first of accessible_windows(title) once there is one."""
        def windows():
            try:
                return self.accessible_windows(title)
            except dbus.DBusException as error:
                # The agent's bridge joins the bus before it exports its objects, and a window
                # may go while it is looked at.
                if error.get_dbus_name() in ("org.freedesktop.DBus.Error.UnknownObject",
                                             "org.freedesktop.DBus.Error.UnknownMethod"):
                    return None
                raise

        return wait_until(windows, timeout,
                          "a showing window named %r on the accessibility bus" % title)[0]

    def accessible_descendants(self, window):
        """(role name, name, (bus name, path)) of every object below `window`, depth first."""
        found = []
        for child in self.accessible_children(*window):
            found.append((self.accessible_role(*child), self.accessible_name(*child), child))
            found.extend(self.accessible_descendants(child))
        return found

    def accessible_texts(self, window):
        """The names of the labels in `window`, in order: a dialog's message and informative
        text, and the like."""
        return [name for role, name, _ in self.accessible_descendants(window)
                if role == "label" and name]

    def press_accessible_button(self, window, label="OK", timeout=30.0):
        """Presses the push button `label` of `window` through its accessible Press action, as a
        screen reader does, and waits until the window is gone."""
        buttons = [child for role, name, child in self.accessible_descendants(window)
                   if role == "push button" and name == label]
        if len(buttons) != 1:
            raise SessionError("%d push buttons labelled %r in %r" % (
                len(buttons), label, self.accessible_descendants(window)))
        action = dbus.Interface(self._accessible(*buttons[0]), "org.a11y.atspi.Action")
        names = [str(entry[0]) for entry in action.GetActions(timeout=30)]
        if "Press" not in names:
            raise SessionError("the button %r has no Press action: %r" % (label, names))
        action.DoAction(names.index("Press"), timeout=30)

        def gone():
            name, root = self.accessible_application()
            return window not in self.accessible_children(name, root)

        wait_until(gone, timeout, "the window %r to close" % (window,))

    # --- helpers of a test ---------------------------------------------------------------------

    def start_helper(self, name, command, stdout=subprocess.DEVNULL):
        """Starts a helper of the test, such as a mocked system service, in the session's
        environment with both private buses (DBUS_SYSTEM_BUS_ADDRESS too). It is stopped with the
        session, newest first; its standard error is kept (helper_stderr(name))."""
        env = self._helper_environment()
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus_address
        return self._popen(name, command, env=env, stdout=stdout)

    def kill_session_bus(self):
        """Kills the session bus's daemon with SIGKILL, as when it crashes or is killed at the
        session's end, and waits until it is gone."""
        for name, process, _stderr in self._helpers:
            if name == "session bus" and process.poll() is None:
                process.kill()
                process.wait(self.startup_timeout)
        if self._session_bus is not None:
            with contextlib.suppress(dbus.DBusException):
                self._session_bus.close()
            self._session_bus = None

    def process_ids(self):
        """The process IDs of every helper started so far, oldest first, then the agent's."""
        pids = [process.pid for _, process, _ in self._helpers]
        return pids + ([self.agent.pid] if self.agent is not None else [])

    def helper_stderr(self, name):
        return self._stderr_of(name)

    # --- the service's control API, the store, more instances, the bus commands ----------------

    def service_call(self, method, path, body=None, timeout=30.0):
        """One call of the attendance service's control API (path "/_control/..."); its JSON."""
        import json
        import ssl
        import urllib.request
        context = ssl.create_default_context(cafile=os.path.join(self.service_state, "ca.pem"))
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request("https://127.0.0.1:%d%s" % (self.service_port, path),
                                         data=data, method=method)
        with urllib.request.urlopen(request, context=context, timeout=timeout) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def script_service(self, *rules):
        """Adds rules (see tests/service/README.md) in this order."""
        return self.service_call("POST", "/_control/script", list(rules))

    def release_service(self):
        """Answers every request that a hold rule holds so far."""
        return self.service_call("POST", "/_control/release", {})

    def service_requests(self, kind=None):
        """The requests the service recorded, in order; only stamps of `kind` when given."""
        return [r for r in self.service_call("GET", "/_control/requests")
                if kind is None or r["kind"] == kind]

    def requests_besides_walks(self, kind):
        """How many requests of `kind` the service recorded, less one for each resend of a stamp
        of that kind by a resending walk ("retryUnsent -> arrive called" or "... leave called").
        The walk after a confirmed start-of-work stamp lists the store when it runs: a stamp made
        between that confirmation and the listing is sent by its own request and once more by the
        walk, with the same tim, as the agent resends every kept entry."""
        resend = "retryUnsent -> %s called" % ("arrive" if kind == "arrival" else "leave")
        resends = sum(1 for entry in self.log_entries()
                      if entry["function"] == "retryUnsent()" and entry["message"] == resend)
        return len(self.service_requests(kind)) - resends

    def wait_for_service_requests(self, kind, count, timeout=30.0):
        """The recorded stamps of `kind` once there are at least `count`."""
        def enough():
            found = self.service_requests(kind)
            return found if len(found) >= count else None

        return wait_until(enough, timeout, "%d %s request(s) at the service" % (count, kind))

    def stop_service(self):
        """Stops the attendance service; its port refuses connections until restart_service()."""
        for name, process, _stderr in self._helpers:
            if name == "attendance-service" and process.poll() is None:
                self._stop_process(process)

    def restart_service(self):
        """Starts the attendance service again on its port, with a new CA at the same path (read
        by the agent at its next launch) and no recorded requests."""
        self.stop_service()
        port_file = os.path.join(self.service_state, "port")
        process = self._popen("attendance-service", [
            PYTHON, SERVICE_SCRIPT, "--state-dir", self.service_state,
            "--port", str(self.service_port)], env=self._helper_environment())

        def listening():
            if process.poll() is not None:
                raise SessionError("the attendance service ended at restart: " +
                                   self._stderr_of("attendance-service"))
            return os.path.exists(port_file)

        wait_until(listening, self.startup_timeout, "the restarted attendance service's port file")

    @property
    def store_path(self):
        return self._path("state", "kelvoran-timestamp", "Library", "Preferences",
                          "kelvoran-timestamp.sqlite3")

    def store_entries(self):
        """The agent's defaults as {key: value}; empty when there is no store yet, or only its
        file, which the agent makes after its tray item."""
        import sqlite3
        if not os.path.exists(self.store_path):
            return {}
        connection = sqlite3.connect(self.store_path, timeout=30)
        try:
            return dict(connection.execute("SELECT key, value FROM defaults").fetchall())
        except sqlite3.OperationalError as error:
            if str(error).startswith("no such table"):
                return {}
            raise
        finally:
            connection.close()

    def plant_store_entries(self, entries):
        """Writes {key: text} into the agent's defaults (made when missing), running or not."""
        import sqlite3
        os.makedirs(os.path.dirname(self.store_path), exist_ok=True)
        connection = sqlite3.connect(self.store_path, timeout=30)
        try:
            with connection:
                connection.execute("CREATE TABLE IF NOT EXISTS defaults"
                                   "(key TEXT PRIMARY KEY NOT NULL, value)")
                connection.executemany("INSERT OR REPLACE INTO defaults(key, value) VALUES (?, ?)",
                                       list(entries.items()))
        finally:
            connection.close()

    def start_agent_again(self, extra_env=None):
        """Launches the agent once more after the previous launch has ended."""
        if self.agent is not None:
            if self.agent.poll() is None:
                raise SessionError("the previous agent is still running")
            self.agent_stdout.join(5)
            self.agent = None
        return self.start_agent(extra_env)

    def run_other_instance(self, timeout=60.0):
        """Runs one more agent beside the running one, in the same environment, to its end: the
        subprocess.CompletedProcess with its output as text."""
        return subprocess.run(END_WITH_RUNNER + [self.executable], stdin=subprocess.DEVNULL,
                              capture_output=True, env=self.agent_environment(),
                              timeout=timeout, text=True, start_new_session=True)

    def start_agent_call(self, method, *arguments, reply_timeout=30.0):
        """Calls the agent's bus method org.kelvoran.Timestamp.<method> with dbus-send typed
        `arguments` ("string:...", "boolean:true") without waiting: the Popen, whose output
        pipes (text) hold the reply or the error once it has ended."""
        return subprocess.Popen([
            "dbus-send", "--bus=" + self.session_bus_address, "--print-reply",
            "--reply-timeout=%d" % int(reply_timeout * 1000), "--dest=org.kelvoran.Timestamp",
            "/org/kelvoran/Timestamp", "org.kelvoran.Timestamp." + method, *arguments],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def call_agent(self, method, *arguments, reply_timeout=30.0):
        """start_agent_call() waited for: (exit status, stdout, stderr) of dbus-send."""
        call = self.start_agent_call(method, *arguments, reply_timeout=reply_timeout)
        stdout, stderr = call.communicate(timeout=reply_timeout + 30)
        return call.returncode, stdout, stderr

    def wait_for_log_prefix(self, prefix, function=None, timeout=30.0):
        """The first log entry whose message starts with `prefix` (and operation name, when
        given)."""
        def found():
            for entry in self.log_entries():
                if entry["message"].startswith(prefix) and function in (None, entry["function"]):
                    return entry
            if self.agent is not None and self.agent.poll() is not None:
                raise SessionError("the agent ended (status %s) before logging %r...; log:\n%s" % (
                    self.agent.returncode, prefix, self.log_text()))
            return None

        return wait_until(found, timeout, "a log line starting with %r" % prefix)


def restore_default_termination_signals(test_case):
    """Children started from now on get SIGTERM, SIGINT and SIGHUP with their default handling
    even when this process was started with them ignored (nohup, a background job of a script):
    the agent keeps an ignored signal ignored. The test case puts the previous handling back."""
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        if signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, signal.SIG_DFL)
            test_case.addCleanup(signal.signal, number, signal.SIG_IGN)


# --- other services and settings, for fault tests ----------------------------------------------


def start_other_service(session, name, *arguments):
    """Starts one more local attendance service as a helper of `session` (stopped with it), in a
    folder of its own inside the session's folder, with extra command-line `arguments` such as
    ("--cert-host", "other.example"); waits until it listens. Returns (its state folder, its
    port). Its CA is <state folder>/ca.pem; recorded_requests() reads what it received."""
    state = os.path.join(session.root, name.replace(" ", "-"))
    process = session.start_helper(name, [PYTHON, SERVICE_SCRIPT, "--state-dir", state,
                                          *arguments])
    port_file = os.path.join(state, "port")

    def port():
        if process.poll() is not None:
            raise SessionError("%s ended at start: %s" % (name, session.helper_stderr(name)))
        with contextlib.suppress(OSError, ValueError):
            with open(port_file, encoding="ascii") as source:
                return int(source.read().strip())
        return None

    return state, wait_until(port, session.startup_timeout, "%s's port file" % name)


def recorded_requests(state_folder):
    """The requests that the attendance service of `state_folder` recorded, from its
    requests.jsonl: no control call, so also for a service whose certificate does not verify."""
    import json
    try:
        with open(os.path.join(state_folder, "requests.jsonl"), encoding="utf-8") as source:
            return [json.loads(line) for line in source.read().splitlines() if line.strip()]
    except FileNotFoundError:
        return []


def write_agent_settings(session, **keys):
    """Replaces the agent's settings.conf with these [General] keys (ServiceHost=..., CABundle=...);
    the agent reads it at its next launch."""
    folder = os.path.join(session.config_home, "kelvoran-timestamp")
    os.makedirs(folder, exist_ok=True)
    lines = ["[General]"] + ["%s=%s" % (key, value) for key, value in keys.items()]
    with open(os.path.join(folder, "settings.conf"), "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
