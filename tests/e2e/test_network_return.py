"""The network's return in a private session: NetworkManager on the private system bus (python3-
dbusmock's networkmanager template) rises to NM_STATE_CONNECTED_GLOBAL (70), and, where
settings.conf says ResendWhenOnline=true, the agent sends its kept stamps again, each with its own
time, after a random delay of up to ten seconds. No new stamp is made; with nothing kept nothing
is sent; only NetworkManager's own signals count. Without the setting NetworkManager is not
watched at all. A network that drops and comes back every 2 s gets walks spaced out, the spacing
doubling while the service confirms nothing (the tests' executable shortens the spacing and the
delay; the product's own delay is the unit tests')."""

import os
import re
import threading
import time
import unittest

import dbus

from logind_mock import SignalSender, _start_mock, entries, unsent_keys, wait_for_count
from private_session import PrivateSession, restore_default_termination_signals, wait_until

NM_NAME = "org.freedesktop.NetworkManager"
NM_PATH = "/org/freedesktop/NetworkManager"
NM_INTERFACE = "org.freedesktop.NetworkManager"
MOCK_INTERFACE = "org.freedesktop.DBus.Mock"
DISCONNECTED = 20
CONNECTED_GLOBAL = 70

ARRIVAL_PATH = "/api/osx/v1/stamp/arrival"
CONNECTION_FAILED = "サーバに接続ができなかったため、開始時の打刻を実行できませんでした:"
REASON = ("Network connected again, resending the unsent stamps", "networkDidReturn()")
# The agent's longest delay, and what a request needs besides (the bus, the TLS handshake).
LONGEST_DELAY = 10.0
SLACK = 3.0
# Long enough for any delayed walk to have started: no event marks one that never comes.
NO_WALK_WAIT = LONGEST_DELAY + SLACK


class NetworkManagerMock:
    """NetworkManager on the session's private system bus. Its State changes as the real one's
    do: the property first, then StateChanged(u) on the manager's own object, from the
    connection that owns the name."""

    def __init__(self, session, timeout=30.0):
        self.process, self.bus = _start_mock(session, "networkmanager mock",
                                             ["--template", "networkmanager"],
                                             session.system_bus_address, NM_NAME, timeout)
        self.manager = dbus.Interface(self.bus.get_object(NM_NAME, NM_PATH), MOCK_INTERFACE)
        self.main = dbus.Interface(self.bus.get_object(NM_NAME, "/org/freedesktop"),
                                   MOCK_INTERFACE)

    def close(self):
        self.bus.close()

    def set_state(self, state):
        # The template's own SetGlobalConnectionState emits StateChanged from the template's
        # main object, not from the manager's path that NetworkManager uses.
        self.main.SetProperty(NM_PATH, NM_INTERFACE, "State",
                              dbus.UInt32(state, variant_level=1))
        self.manager.EmitSignal(NM_INTERFACE, "StateChanged", "u", [dbus.UInt32(state)])


# The tests' executable reads these (tests/e2e_agent/main.cpp); the product's never does.
DELAY_VARIABLE = "KELVORAN_TIMESTAMP_NETWORK_DELAY_MS"
SPACING_VARIABLE = "KELVORAN_TIMESTAMP_NETWORK_SPACING_MS"
FAILED_ARRIVAL = "開始時の打刻に失敗しました:"


class SystemBusMonitor:
    """dbus-monitor on the session's private system bus from before the agent starts: what each
    connection sent, as the daemon saw it (root may become a monitor of its own daemon)."""

    HEADER = re.compile(r"^(method call|method return|error|signal) .*sender=(?P<sender>\S+)")

    def __init__(self, session):
        self.path = os.path.join(session.root, "logs", "system-bus-monitor.txt")
        self.output = open(self.path, "wb")
        session.exit_stack.callback(self.output.close)
        session.start_helper("system bus monitor",
                             ["dbus-monitor", "--address", session.system_bus_address],
                             stdout=self.output)
        # It says when it has become a monitor: the daemon's NameLost for its own name.
        wait_until(lambda: "NameLost" in self.text(), 30, "dbus-monitor to be ready")

    def text(self):
        with open(self.path, encoding="utf-8", errors="replace") as source:
            return source.read()

    def sent_by(self, unique_name):
        """Every message that `unique_name` sent, each its header and arguments as one text."""
        messages, current = [], None
        for line in self.text().splitlines():
            header = self.HEADER.match(line)
            if header is not None:
                current = [line] if header.group("sender") == unique_name else None
                if current is not None:
                    messages.append(current)
            elif current is not None:
                current.append(line)
        return ["\n".join(message) for message in messages]


def connection_of(bus, pid):
    """The unique name of the connection of process `pid` on `bus`, or None."""
    daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                            "org.freedesktop.DBus")
    for name in daemon.ListNames():
        if name.startswith(":"):
            try:
                if int(daemon.GetConnectionUnixProcessID(name)) == pid:
                    return str(name)
            except dbus.DBusException:  # gone meanwhile
                continue
    return None


def resend_when_online(session, value="true"):
    """Adds ResendWhenOnline to the agent's settings.conf, read at its next launch."""
    with open(os.path.join(session.config_home, "kelvoran-timestamp", "settings.conf"), "a",
              encoding="utf-8") as out:
        out.write("ResendWhenOnline=%s\n" % value)


class NetworkReturnTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def network_manager(self, session):
        mock = NetworkManagerMock(session)
        self.addCleanup(mock.close)
        return mock

    def arrivals(self, session):
        return session.service_requests("arrival")

    def end(self, session):
        session.agent.terminate()
        self.assertEqual(session.wait_for_exit(60), 0, session.diagnostics())

    def test_the_kept_launch_stamp_goes_out_when_the_network_is_back(self):
        with PrivateSession() as session:
            resend_when_online(session)
            network = self.network_manager(session)
            network.set_state(DISCONNECTED)
            # The launch's stamp finds no way to the service.
            session.script_service({"path": ARRIVAL_PATH, "drop": "before-status", "times": 1})
            session.start_agent()
            session.wait_for_log_prefix(CONNECTION_FAILED, "arrive(unSentKey:completion:)")
            kept = unsent_keys(session)
            self.assertEqual(len(kept), 1, session.diagnostics())
            launch_time = kept[0].partition("_")[2]

            with self.subTest("full connectivity from a connection that does not own the name"):
                stranger = SignalSender(address=session.system_bus_address)
                self.addCleanup(stranger.close)
                stranger.emit(NM_PATH, NM_INTERFACE, "StateChanged", "u",
                              dbus.UInt32(CONNECTED_GLOBAL))
                time.sleep(NO_WALK_WAIT)
                self.assertEqual(len(self.arrivals(session)), 1)
                self.assertEqual(entries(session, *REASON), [])

            with self.subTest("NetworkManager's own rise to full connectivity"):
                network.set_state(DISCONNECTED)
                risen = time.time()
                network.set_state(CONNECTED_GLOBAL)
                resent = session.wait_for_service_requests("arrival", 2, timeout=60)[1]
                self.assertEqual(resent["tim"], launch_time)
                self.assertEqual(resent["status"], 200)
                self.assertGreaterEqual(resent["time"], risen - 0.5)
                self.assertLessEqual(resent["time"], risen + LONGEST_DELAY + SLACK)
                wait_until(lambda: not unsent_keys(session), 30, "the kept entry to be removed")
                wait_for_count(session, *REASON, 1)
                # A resend, not a stamp: the launch's own stamp is the only one made.
                self.assertEqual([e["message"] for e in entries(session, None, "setUnsent(stamp:)")
                                  if e["message"].startswith("setUnset: [")],
                                 ["setUnset: [%s]" % kept[0]])
                self.assertEqual(len(self.arrivals(session)), 2)
            self.end(session)

    def test_nothing_kept_nothing_sent(self):
        with PrivateSession() as session:
            resend_when_online(session)
            network = self.network_manager(session)
            session.start_agent_and_wait_for_launch_stamp()
            self.assertEqual(unsent_keys(session), [])

            network.set_state(DISCONNECTED)
            network.set_state(CONNECTED_GLOBAL)
            time.sleep(NO_WALK_WAIT)
            self.assertEqual(len(self.arrivals(session)), 1)
            self.assertEqual(session.service_requests("leaving"), [])
            self.assertEqual(entries(session, *REASON), [])
            self.end(session)

    def test_without_the_setting_network_manager_is_not_watched(self):
        with PrivateSession() as session:
            monitor = SystemBusMonitor(session)
            network = self.network_manager(session)
            network.set_state(DISCONNECTED)
            # The launch stamp is kept: something a walk would send.
            session.script_service({"path": ARRIVAL_PATH, "drop": "before-status", "times": 1})
            session.start_agent({DELAY_VARIABLE: "100"})
            session.wait_for_log_prefix(CONNECTION_FAILED, "arrive(unSentKey:completion:)")
            self.assertEqual(len(unsent_keys(session)), 1, session.diagnostics())
            for _flap in range(3):
                network.set_state(DISCONNECTED)
                network.set_state(CONNECTED_GLOBAL)
            # No event marks a walk that never comes: ten times the delay, and the bus's way.
            time.sleep(1.0 + SLACK)
            self.assertEqual(entries(session, *REASON), [])
            self.assertEqual(len(self.arrivals(session)), 1)
            self.assertEqual(len(unsent_keys(session)), 1)

            agent = connection_of(network.bus, session.agent.pid)
            self.assertIsNotNone(agent, "the agent has no system bus connection")
            sent = monitor.sent_by(agent)
            # The agent's own calls are seen (logind's, hostnamed's), so the monitor would show a
            # watch of NetworkManager's: its name's owner, its State, its signal's match rule.
            self.assertTrue(any("GetHardwareSerial" in message for message in sent), sent)
            self.assertEqual([m for m in sent if "NetworkManager" in m], [])
            self.end(session)

    def test_a_network_flapping_every_two_seconds_gets_spaced_out_walks(self):
        # Down and up again every 2 s, 50 kept stamps and the service answering 500 to all made a
        # walk of every return. The spacing is shortened to 1 s here (60 s in the product): after
        # a walk in which nothing was confirmed the next waits twice as long as before, from 2 s.
        spacing, walks_seen = 1.0, 4
        with PrivateSession() as session:
            resend_when_online(session)
            network = self.network_manager(session)
            network.set_state(DISCONNECTED)
            planted = {"終了時の打刻_202701041800%02d" % second: "202701041800%02d" % second
                       for second in range(50)}
            session.plant_store_entries(planted)
            session.script_service({"status": 500})
            session.start_agent({DELAY_VARIABLE: "300", SPACING_VARIABLE: str(int(spacing * 1000))})
            session.wait_for_log_prefix(FAILED_ARRIVAL, "arrive(unSentKey:completion:)")
            kept = sorted(key.partition("_")[2] for key in unsent_keys(session))
            self.assertEqual(len(kept), 51, session.diagnostics())

            flapping = threading.Event()
            flapping.set()

            def flap():
                # The test's own connection is this thread's alone until it ends.
                while flapping.is_set():
                    network.set_state(CONNECTED_GLOBAL)
                    time.sleep(1.0)
                    network.set_state(DISCONNECTED)
                    time.sleep(1.0)

            flapper = threading.Thread(target=flap, daemon=True)
            flapper.start()
            try:
                wait_for_count(session, *REASON, walks_seen, timeout=120)
            finally:
                flapping.clear()
                flapper.join(10)
            resent = session.wait_for_service_requests(None, 1 + 51 * walks_seen, timeout=60)[1:]
            self.assertEqual(len(entries(session, *REASON)), walks_seen)
            self.assertEqual(len(resent), 51 * walks_seen, "a walk too many")

            # One walk at a time, each sending every kept stamp once.
            walks = [resent[at:at + 51] for at in range(0, len(resent), 51)]
            for number, walk in enumerate(walks, 1):
                self.assertEqual(sorted(r["tim"] for r in walk), kept, "walk %d" % number)
            gaps = [later[0]["time"] - earlier[-1]["time"]
                    for earlier, later in zip(walks, walks[1:])]
            for number, gap in enumerate(gaps, 1):
                with self.subTest(after_walk=number):
                    # 2 s after the first, 4 after the second, 8 after the third.
                    self.assertGreaterEqual(gap, spacing * 2 ** number, gaps)
            self.end(session)


if __name__ == "__main__":
    unittest.main()
