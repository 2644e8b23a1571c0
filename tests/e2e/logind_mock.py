"""Mocked desktop services for the end-to-end tests, each run in a PrivateSession:

- LogindMock: logind from python3-dbusmock's "logind" template on the private system bus, with
  sessions, their LockedHint, PrepareForShutdown and the delay inhibitors it hands out;
- GnomeSessionMock: gnome-session's client protocol (gnome_session_mock.py) on the private session
  bus: it registers clients, runs a logout's phases and records the EndSessionResponse calls;
- SignalSender: a plain connection of the test that emits any signal, such as a screensaver's
  ActiveChanged, or a PrepareForShutdown from a connection that does not own logind's name;
- helpers that read the stamps the agent made (its log), those the local attendance service
  received and those still unsent in the agent's store.

Every wait has a deadline; the mocks are helpers of the session and stop with it.
"""

import os
import signal

import dbus
import dbus.lowlevel

from private_session import PYTHON, SessionError, wait_until

MOCK_INTERFACE = "org.freedesktop.DBus.Mock"
PROPERTIES = "org.freedesktop.DBus.Properties"

LOGIND_NAME = "org.freedesktop.login1"
LOGIND_PATH = "/org/freedesktop/login1"
LOGIND_MANAGER = "org.freedesktop.login1.Manager"
LOGIND_SESSION = "org.freedesktop.login1.Session"

GNOME_SESSION_NAME = "org.gnome.SessionManager"
GNOME_SESSION_PATH = "/org/gnome/SessionManager"
GNOME_CLIENT_PRIVATE = "org.gnome.SessionManager.ClientPrivate"

GNOME_SESSION_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "gnome_session_mock.py")

# What the agent asks logind for at launch.
AGENT_INHIBITOR = ("shutdown", "KELVORAN Timestamp", "Sending the end-of-work stamp", "delay")
SLEEP_INHIBITOR = ("sleep", "KELVORAN Timestamp", "Sending the end-of-work stamp", "delay")


def _start_mock(session, name, command, bus_address, bus_name, timeout, module=True):
    """Starts a dbusmock process (`module`), or the script that `command` names, and waits until
    it owns `bus_name`; returns (process, bus), `bus` being a connection of the test to the bus
    at `bus_address`."""
    process = session.start_helper(
        name, [PYTHON, "-m", "dbusmock", *command] if module else [PYTHON, "-u", *command])
    bus = dbus.bus.BusConnection(bus_address)

    def owned():
        if process.poll() is not None:
            raise SessionError("%s ended at start: %s" % (name, session.helper_stderr(name)))
        return bus.name_has_owner(bus_name)

    try:
        wait_until(owned, timeout, "%s to own %s" % (name, bus_name))
    except BaseException:
        bus.close()
        raise
    return process, bus


class LogindMock:
    """logind on the session's private system bus (python3-dbusmock's logind template)."""

    def __init__(self, session, timeout=30.0):
        self.process, self.bus = _start_mock(session, "logind mock", ["--template", "logind"],
                                             session.system_bus_address, LOGIND_NAME, timeout)
        self.manager = self.bus.get_object(LOGIND_NAME, LOGIND_PATH)
        self.mock = dbus.Interface(self.manager, MOCK_INTERFACE)

    def close(self):
        self.bus.close()

    def add_session(self, session_id, locked=False, uid=1000, user="e2e"):
        """Adds an active session on seat0; returns its object path."""
        path = str(self.mock.AddSession(session_id, "seat0", dbus.UInt32(uid), user, True))
        if locked:
            self.set_locked_hint(path, True)
        return path

    def set_locked_hint(self, session_path, locked):
        """Sets the session's LockedHint, as the session's locker does; the mock announces it
        with PropertiesChanged."""
        session = self.bus.get_object(LOGIND_NAME, session_path)
        session.SetLockedHint(dbus.Boolean(locked), dbus_interface=LOGIND_SESSION)

    def answer_get_session_by_pid(self, session_path):
        """Adds GetSessionByPID (missing from the template), answering `session_path`."""
        self.mock.AddMethod(LOGIND_MANAGER, "GetSessionByPID", "u", "o",
                            "ret = dbus.ObjectPath(%r)" % session_path)

    def refuse_next_inhibit(self):
        """The next Inhibit() fails with AccessDenied; later ones hand out inhibitors again."""
        self.mock.AddMethod(
            LOGIND_MANAGER, "Inhibit", "ssss", "h",
            "import dbusmock.templates.logind as template\n"
            "if not getattr(self, 'kelvoranRefused', False):\n"
            "    self.kelvoranRefused = True\n"
            "    raise dbus.exceptions.DBusException('refused by the test', "
            "name='org.freedesktop.DBus.Error.AccessDenied')\n"
            "ret = template.Inhibit(self, *args)\n")

    def emit_prepare_for_shutdown(self, starting):
        """PrepareForShutdown(starting) from logind itself, the owner of its name."""
        self.mock.EmitSignal(LOGIND_MANAGER, "PrepareForShutdown", "b", [dbus.Boolean(starting)])

    def inhibitors(self, what=None):
        """The inhibitors held now, as (what, who, why, mode) tuples, only those of `what`
        ("shutdown", "sleep") when given: the mock drops one once every copy of its descriptor
        is closed."""
        listed = self.manager.ListInhibitors(dbus_interface=LOGIND_MANAGER)
        return [tuple(str(field) for field in entry[:4]) for entry in listed
                if what is None or str(entry[0]) == what]

    def calls(self, method):
        """The arguments of every call of `method` on the manager, in order."""
        return [list(arguments) for _time, arguments in self.mock.GetMethodCalls(method)]

    def inhibit_calls(self, what):
        """The arguments of every Inhibit() call for `what`, in order."""
        return [call for call in self.calls("Inhibit") if str(call[0]) == what]

    def emit_prepare_for_sleep(self, starting):
        """PrepareForSleep(starting) from logind itself, the owner of its name."""
        self.mock.EmitSignal(LOGIND_MANAGER, "PrepareForSleep", "b", [dbus.Boolean(starting)])


class GnomeSessionMock:
    """gnome-session's client protocol on the session bus (gnome_session_mock.py): RegisterClient
    hands out CLIENT_PATH to the first client; logout() runs QueryEndSession, EndSession and Stop
    as gnome-session does, each phase waiting for every client's EndSessionResponse."""

    CLIENT_PATH = "/org/gnome/SessionManager/Client1"
    TEST_INTERFACE = "org.kelvoran.Test.GnomeSession"

    def __init__(self, session, timeout=30.0, phase_timeout=60.0):
        self.process, self.bus = _start_mock(
            session, "gnome session mock",
            [GNOME_SESSION_SCRIPT, "--phase-timeout", str(phase_timeout)],
            session.session_bus_address, GNOME_SESSION_NAME, timeout, module=False)
        self.test = dbus.Interface(self.bus.get_object(GNOME_SESSION_NAME, "/org/kelvoran/Test"),
                                   self.TEST_INTERFACE)
        self.manager = dbus.Interface(self.bus.get_object(GNOME_SESSION_NAME, GNOME_SESSION_PATH),
                                      GNOME_SESSION_NAME)

    def close(self):
        self.bus.close()

    def register_calls(self):
        return [[str(app_id), str(startup_id)] for app_id, startup_id in self.test.Registered()]

    def logout(self):
        """Logout(0), as the desktop's menu asks for it; returns once the query is sent."""
        self.manager.Logout(dbus.UInt32(0))

    def emit(self, member, *_flags):
        """QueryEndSession(0), EndSession(0) or Stop() to the clients, from the session manager,
        outside any logout."""
        self.test.Emit(member)

    def responses(self):
        """The arguments of every EndSessionResponse call, as (is_ok, reason) tuples."""
        return [(bool(ok), str(reason)) for ok, reason, _time in self.test.Responses()]

    def response_times(self):
        """The wall-clock time of every EndSessionResponse call, in order."""
        return [float(at) for _ok, _reason, at in self.test.Responses()]

    def emitted(self):
        """Every client signal sent, as (member, wall-clock time), in order."""
        return [(str(member), float(at)) for member, at in self.test.Emitted()]

    def wait_for_responses(self, count, timeout=30.0):
        return wait_until(lambda: len(self.responses()) >= count and self.responses(), timeout,
                          "%d EndSessionResponse call(s)" % count)


class SignalSender:
    """Emits signals through `bus`, a connection of the test that owns no well-known name, or a
    new one to the bus at `address`. Messages of one connection reach the agent in the order in
    which they were sent, so a sender sharing a mock's connection (LogindMock.bus) emits its
    signals in order with what the test asks of that mock."""

    def __init__(self, address=None, bus=None):
        self.owned = bus is None
        self.bus = dbus.bus.BusConnection(address) if bus is None else bus

    def close(self):
        if self.owned:
            self.bus.close()

    def emit(self, path, interface, member, signature="", *arguments):
        message = dbus.lowlevel.SignalMessage(path, interface, member)
        if signature:
            message.append(*arguments, signature=signature)
        self.bus.send_message(message)
        self.bus.flush()

    def active_changed(self, locked, interface="org.freedesktop.ScreenSaver",
                       path="/org/freedesktop/ScreenSaver"):
        """A screensaver's ActiveChanged(locked)."""
        self.emit(path, interface, "ActiveChanged", "b", dbus.Boolean(locked))

    def locked_hint_changed(self, session_path, locked):
        """A PropertiesChanged of a logind session, as logind would send it."""
        self.emit(session_path, PROPERTIES, "PropertiesChanged", "sa{sv}as", LOGIND_SESSION,
                  dbus.Dictionary({"LockedHint": dbus.Boolean(locked)}, signature="sv"),
                  dbus.Array([], signature="s"))

    def prepare_for_shutdown(self, starting):
        self.emit(LOGIND_PATH, LOGIND_MANAGER, "PrepareForShutdown", "b", dbus.Boolean(starting))


def entries(session, message, function=None):
    """The agent's log entries with this message (any, when None) and operation name (any, when
    None)."""
    return [entry for entry in session.log_entries()
            if message in (None, entry["message"]) and function in (None, entry["function"])]


def wait_for_count(session, message, function, count, timeout=30.0):
    """Waits until the log holds at least `count` entries of `message` under `function`."""
    return wait_until(lambda: len(entries(session, message, function)) >= count, timeout,
                      "%d log line(s) %r" % (count, message))


def _end_with_sigterm(session, _logind):
    os.kill(session.agent.pid, signal.SIGTERM)


def _end_with_shutdown(_session, logind):
    logind.emit_prepare_for_shutdown(True)


# The two ends of a session that hold the agent to its session-end bound, as (name, end) rows:
# SIGTERM, as systemd and session managers send it, and logind's PrepareForShutdown(true). Each
# `end(session, logind)` takes the private session and its logind mock.
SESSION_ENDS = (("SIGTERM", _end_with_sigterm), ("PrepareForShutdown(true)", _end_with_shutdown))


STAMP_KINDS = {"開始時の打刻": "arrival", "終了時の打刻": "leaving"}


def made_stamps(session):
    """The stamps that the agent recorded, in order, as (kind, tim) pairs: one for each
    "setUnset: [<key>]" line. Two stamps of one kind within one second share their key."""
    stamps = []
    for entry in entries(session, None, "setUnsent(stamp:)"):
        message = entry["message"]
        if message.startswith("setUnset: [") and message.endswith("]"):
            raw, _, tim = message[len("setUnset: ["):-1].partition("_")
            stamps.append((STAMP_KINDS[raw], tim))
    return stamps


def received_stamps(session):
    """The stamps that the attendance service received, as a set of (kind, tim) pairs."""
    return {(request["kind"], request["tim"]) for request in session.service_requests()
            if request["kind"] is not None}


def wait_for_stamps(session, kinds, timeout=60.0):
    """Waits until the agent has recorded stamps of `kinds`, in this order, and the service has
    received every one of them; returns (made, received). A stamp still unsent when a new
    start-of-work stamp is confirmed is sent again with its own tim, so the service may have
    received one stamp more than once: `received` is the set of (kind, tim) pairs. Fails at
    once when the agent records a stamp that `kinds` does not expect."""
    def done():
        made = made_stamps(session)
        made_kinds = [kind for kind, _tim in made]
        if made_kinds != kinds[:len(made_kinds)]:
            raise SessionError("the agent made the stamps %r, not %r" % (made_kinds, kinds))
        received = received_stamps(session)
        if made_kinds == kinds and set(made) <= received:
            return made, received
        return None

    return wait_until(done, timeout, "the stamps %r at the attendance service" % kinds)


def unsent_keys(session):
    """The unsent entries' keys in the agent's store, sorted."""
    return sorted(key for key in session.store_entries()
                  if "開始時の打刻" in key or "終了時の打刻" in key)
