"""The real agent's command interface on the session bus (org.kelvoran.Timestamp), the single
instance that owning its name keeps, and running without a session bus."""

import os
import signal
import time
import unittest
from xml.etree import ElementTree

from private_session import (PRODUCT_TITLE, PrivateSession,
                             restore_default_termination_signals, wait_until)

ARRIVAL_PATH = "/api/osx/v1/stamp/arrival"
LEAVING_PATH = "/api/osx/v1/stamp/leaving"
LEAVING_KEY_PREFIX = "終了時の打刻_"
INVALID_KEY = "org.kelvoran.Timestamp.Error.InvalidKey"
ARRIVAL_UNREACHABLE = "サーバに接続ができなかったため、開始時の打刻を実行できませんでした:"
# The methods and their argument types.
COMMANDS = {"ArriveNow": [], "LeaveNow": [], "About": [], "ToSite": [], "Quit": [], "PowerOff": [],
            "AutomaticLaunchManual": [], "AutomaticLaunchWithManualSetting": ["b"],
            "LeaveWithUnSentKey": ["s"], "Status": []}
# What the methods answer: nothing, except Status (last stamp kind, its time, its outcome, and the
# unsent entries, key to stored time).
REPLIES = {"Status": ["s", "s", "s", "a{ss}"]}
# How long a dialog that should not come is waited for.
NO_DIALOG_WAIT = 3.0


class CommandsTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def diagnostics(self, session):
        return session.diagnostics()

    def assert_call_succeeds(self, session, method, *arguments):
        status, _stdout, stderr = session.call_agent(method, *arguments, reply_timeout=20)
        self.assertEqual(status, 0, "%s: %s%s" % (method, stderr, self.diagnostics(session)))

    def test_a_second_instance_exits_at_once_without_logging_or_stamping(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            log_before = session.log_text()
            requests_before = session.service_requests()
            store_before = session.store_entries()
            owner = session.session_bus().get_name_owner("org.kelvoran.Timestamp")

            second = session.run_other_instance(timeout=60)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertEqual([line for line in second.stderr.splitlines() if line.strip()],
                             ["KELVORAN Timestamp is already running."])
            self.assertEqual(second.stdout, "")

            self.assertEqual(session.log_text(), log_before)
            self.assertEqual(session.service_requests(), requests_before)
            self.assertEqual(session.store_entries(), store_before)
            self.assertIsNone(session.agent.poll())
            self.assertEqual(session.session_bus().get_name_owner("org.kelvoran.Timestamp"), owner)
            self.assertEqual(len(session.registered_items()), 1)

    def test_the_interface_has_exactly_the_commands_with_their_arguments(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            agent = session.session_bus().get_object("org.kelvoran.Timestamp",
                                                     "/org/kelvoran/Timestamp")
            xml = agent.Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
            interfaces = {node.get("name"): node
                          for node in ElementTree.fromstring(str(xml)).findall("interface")}
            self.assertIn("org.kelvoran.Timestamp", interfaces, xml)
            methods = {}
            for method in interfaces["org.kelvoran.Timestamp"].findall("method"):
                arguments = method.findall("arg")
                methods[method.get("name")] = [a.get("type") for a in arguments
                                               if a.get("direction", "in") == "in"]
                self.assertEqual([a.get("type") for a in arguments
                                  if a.get("direction") == "out"],
                                 REPLIES.get(method.get("name"), []), method.get("name"))
            self.assertEqual(methods, COMMANDS)

    def test_commands_with_a_dialog_reply_before_it_opens(self):
        rows = [("About", [], None),
                ("AutomaticLaunchWithManualSetting", ["boolean:true"], "自動起動の設定：false")]
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            for method, arguments, logged in rows:
                with self.subTest(method):
                    # A reply that waited for the modal dialog would not come until it closes.
                    self.assert_call_succeeds(session, method, *arguments)
                    window = session.wait_for_window(PRODUCT_TITLE, timeout=30)
                    session.close_dialog(window)
                    if logged is not None:
                        session.wait_for_log(logged, "automaticLaunch(manualSetting:)")

    def test_arrive_now_shows_the_stamped_alert_only_once_the_stamp_is_confirmed(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            session.script_service({"path": ARRIVAL_PATH, "hold": True, "times": 1})

            # The reply comes while the stamp's answer is still held.
            self.assert_call_succeeds(session, "ArriveNow")
            held = session.wait_for_service_requests("arrival", 2)[-1]
            session.wait_for_log("Call arriveNow", "arriveNow()")
            self.assertEqual(session.visible_windows(PRODUCT_TITLE), [])
            self.assertFalse(
                [r for r in session.service_requests("arrival") if r["seq"] == held["seq"]][0][
                    "answered"])

            session.release_service()
            window = session.wait_for_window(PRODUCT_TITLE, timeout=30)
            session.close_dialog(window)

            # Out of reach: the failure is logged and no alert comes.
            session.stop_service()
            self.assert_call_succeeds(session, "ArriveNow")
            session.wait_for_log_prefix(ARRIVAL_UNREACHABLE, "arrive(unSentKey:completion:)")
            deadline = time.monotonic() + NO_DIALOG_WAIT
            while time.monotonic() < deadline:
                self.assertEqual(session.visible_windows(PRODUCT_TITLE), [])
                time.sleep(0.2)
            self.assertEqual(
                len([e for e in session.log_entries() if e["message"] == "Call arriveNow"]), 2)

    def test_leave_with_unsent_key_replies_once_confirmed_and_refuses_other_keys(self):
        arrival_key = "開始時の打刻_20240102083000"
        stored_leaving_tim = "20240102180000"
        stored_leaving_key = LEAVING_KEY_PREFIX + stored_leaving_tim
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            session.plant_store_entries({arrival_key: "20240102083000",
                                         stored_leaving_key: stored_leaving_tim})

            with self.subTest("an empty key: a new stamp, the reply once it is confirmed"):
                session.script_service({"path": LEAVING_PATH, "hold": True, "times": 1})
                call = session.start_agent_call("LeaveWithUnSentKey", "string:",
                                                reply_timeout=60)
                session.wait_for_service_requests("leaving", 1)
                self.assertIsNone(call.poll(), "replied before the stamp was confirmed")
                session.release_service()
                _stdout, stderr = call.communicate(timeout=60)
                self.assertEqual(call.returncode, 0, stderr)

            for name, key in (("a start-of-work entry", arrival_key),
                              ("an end-of-work key not in the store",
                               LEAVING_KEY_PREFIX + "20240102190000"),
                              ("another text", "anything")):
                with self.subTest(name):
                    status, _stdout, stderr = session.call_agent(
                        "LeaveWithUnSentKey", "string:" + key, reply_timeout=20)
                    self.assertNotEqual(status, 0)
                    self.assertIn(INVALID_KEY, stderr)

            with self.subTest("the key of an end-of-work entry: resent with its own time"):
                self.assert_call_succeeds(session, "LeaveWithUnSentKey",
                                          "string:" + stored_leaving_key)
                leavings = session.service_requests("leaving")
                # A refused key sent nothing: this stamp follows the first directly.
                self.assertEqual(len(leavings), 2, leavings)
                self.assertEqual(leavings[1]["tim"], stored_leaving_tim)
                wait_until(lambda: stored_leaving_key not in session.store_entries(), 30,
                           "the confirmed entry to leave the store")
                self.assertIn(arrival_key, session.store_entries())
            self.assertEqual(len(session.service_requests("arrival")), 1)

            with self.subTest("a refused stamp: no reply, the caller's time-out"):
                session.script_service({"path": LEAVING_PATH, "status": 500, "times": 1})
                status, _stdout, stderr = session.call_agent("LeaveWithUnSentKey", "string:",
                                                             reply_timeout=5)
                self.assertNotEqual(status, 0)
                self.assertIn("NoReply", stderr)
                self.assertEqual(session.service_requests("leaving")[-1]["status"], 500)

    def test_quit_replies_at_once_and_the_agent_ends_after_the_stamps_answer(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            session.script_service({"path": LEAVING_PATH, "hold": True, "times": 1})

            self.assert_call_succeeds(session, "Quit")
            session.wait_for_service_requests("leaving", 1)
            session.wait_for_log("Call quit, so manually terminated", "quit()")
            self.assertIsNone(session.agent.poll(), self.diagnostics(session))

            session.release_service()
            self.assertEqual(session.wait_for_exit(60), 0, self.diagnostics(session))
            self.assertEqual(session.requests_besides_walks("leaving"), 1)

    def test_without_a_session_bus_the_agent_still_runs_and_stamps(self):
        with PrivateSession() as session:
            no_bus = "unix:path=" + os.path.join(session.state_home, "no-bus-here")
            session.start_agent({"DBUS_SESSION_BUS_ADDRESS": no_bus})
            session.wait_for_log_prefix(
                "Session bus unavailable, so no command interface and no single-instance check: [",
                "claimBusName()")
            session.wait_for_service_requests("arrival", 1)
            session.wait_for_log_prefix('{"result": "ok", "kind": "arrival"',
                                        "arrive(unSentKey:completion:)")

            os.kill(session.agent.pid, signal.SIGTERM)
            self.assertEqual(session.wait_for_exit(60), 0, self.diagnostics(session))
            self.assertEqual(session.requests_besides_walks("leaving"), 1)


if __name__ == "__main__":
    unittest.main()
