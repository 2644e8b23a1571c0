"""The network's return in a private session: NetworkManager on the private system bus (python3-
dbusmock's networkmanager template) rises to NM_STATE_CONNECTED_GLOBAL (70), and the agent sends
its kept stamps again, each with its own time, after a random delay of up to ten seconds. No new
stamp is made; with nothing kept nothing is sent; only NetworkManager's own signals count."""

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


if __name__ == "__main__":
    unittest.main()
