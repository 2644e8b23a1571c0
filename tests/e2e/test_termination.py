"""Ending the real agent: quitting from the tray menu, quitting twice, termination signals, the
service out of reach, and an end-of-work stamp of another origin that ends a held quit."""

import os
import signal
import unittest

from private_session import PrivateSession, restore_default_termination_signals, wait_until

LEAVING_PATH = "/api/osx/v1/stamp/leaving"
QUIT_LINE = ("Call quit, so manually terminated", "quit()")
SHOULD = "applicationShouldTerminate(_:)"
WILL = "applicationWillTerminate(_:)"
LEAVE = "leave(unSentKey:completion:)"
LEAVING_KEY_PREFIX = "終了時の打刻_"
LEAVING_CONFIRMED = "終了時の打刻に成功しました:"
LEAVING_UNREACHABLE = "サーバに接続ができなかったため、終了時の打刻を実行できませんでした:"
ABSORBED = "Termination signal absorbed into the request under way: ["
# The lines of the termination step's quit and of the granted request, in this order.
ENDING_LINES = [
    QUIT_LINE,
    ("applicationShouldTerminate.lockTerminate: true", SHOULD),
    ("terminateNow", SHOULD),
    ("applicationWillTerminate.lockTerminate: [true]", WILL),
    ("applicationWillTerminate.quit", WILL),
    QUIT_LINE,
]
# What a stamp's answer logs, from the session's delivery thread.
ANSWER_FUNCTIONS = {LEAVE, "removeUnsent(forKey:)", "printUnsent()"}


def pairs(entries):
    return [(entry["message"], entry["function"]) for entry in entries]


def absorbed_signals(session):
    """The names of the signals that the agent noted as absorbed on its standard error."""
    return [line[len(ABSORBED):-1] for line in session.agent_stderr().splitlines()
            if line.startswith(ABSORBED) and line.endswith("]")]


def ending_of(session):
    """The last lines of the log that do not come from a stamp's answer, as many as
    ENDING_LINES has: the answer's last line may follow the termination step's first."""
    lines = [line for line in pairs(session.log_entries()) if line[1] not in ANSWER_FUNCTIONS]
    return lines[-len(ENDING_LINES):]


def leaving_entries(session):
    return {key: value for key, value in session.store_entries().items()
            if key.startswith(LEAVING_KEY_PREFIX)}


class TerminationTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def diagnostics(self, session):
        return session.diagnostics()

    def assert_still_running(self, session):
        self.assertIsNone(session.agent.poll(), self.diagnostics(session))

    def test_quit_from_the_menu_logs_the_sequence_in_order_and_ends_after_the_answer(self):
        with PrivateSession() as session:
            # Held until the request has logged all of its lines, so that the answer's lines
            # (from another thread) come strictly later.
            session.script_service({"path": LEAVING_PATH, "hold": True, "times": 1})
            session.start_agent_and_wait_for_launch_stamp()
            start = len(session.log_entries())

            session.click_menu_item("終了")
            held = session.wait_for_log_prefix("終了時の打刻: [", SHOULD)
            key = held["message"][len("終了時の打刻: ["):-1]
            self.assertTrue(key.startswith(LEAVING_KEY_PREFIX), key)
            tim = key[len(LEAVING_KEY_PREFIX):]
            session.wait_for_service_requests("leaving", 1)
            self.assert_still_running(session)

            session.release_service()
            self.assertEqual(session.wait_for_exit(60), 0, self.diagnostics(session))

            lines = pairs(session.log_entries()[start:])
            endpoint = "https://127.0.0.1:%d%s?tim=%s" % (session.service_port, LEAVING_PATH, tim)
            request_lines = [
                QUIT_LINE,
                ("applicationShouldTerminate.lockTerminate: false", SHOULD),
                ("terminateLater", SHOULD),
                ("Call setUnsent： [leaving]", "setUnsent(stamp:)"),
                ("setUnset: [%s]" % key, "setUnsent(stamp:)"),
                ("setUnset return [%s]" % key, "setUnsent(stamp:)"),
                ("Call: 終了時の打刻 param -> [%s]" % key, LEAVE),
                ("Get forKey: [%s]" % key, LEAVE),
                ("Call getUnsent： [%s]" % key, "getUnsent(forKey:)"),
                ("getUnsent： [%s]" % tim, "getUnsent(forKey:)"),
                ("getUnsent return [%s]" % key, "getUnsent(forKey:)"),
                ("Get stampDatetime: [%s]" % tim, LEAVE),
                ("printUnsent： %s / %s" % (key, tim), "printUnsent()"),
                ("Leaving Endpoint: [%s]" % endpoint, LEAVE),
                ("Complete: 終了時の打刻", LEAVE),
                ("終了時の打刻: [%s]" % key, SHOULD),
            ]
            self.assertEqual(lines[:len(request_lines)], request_lines)

            # Later: the answer's lines, then the ending. The answer's last line may come after
            # the termination step has started, from its own thread.
            rest = lines[len(request_lines):]
            answer = [line for line in rest if line[1] in ANSWER_FUNCTIONS]
            ending = [line for line in rest if line[1] not in ANSWER_FUNCTIONS]
            self.assertEqual(ending, ENDING_LINES)
            self.assertEqual(answer[0], ("httpResponse.statusCode: [200]", LEAVE))
            confirmed = [i for i, line in enumerate(rest) if line[0].startswith(LEAVING_CONFIRMED)]
            self.assertEqual(len(confirmed), 1, rest)
            self.assertLess(confirmed[0], rest.index(ENDING_LINES[0]))

            self.assertEqual([r["tim"] for r in session.service_requests("leaving")], [tim])
            self.assertEqual(leaving_entries(session), {})

    def test_quit_twice_before_the_answer_is_granted_at_once_without_a_second_stamp(self):
        with PrivateSession() as session:
            session.script_service({"path": LEAVING_PATH, "hold": True})
            session.start_agent_and_wait_for_launch_stamp()

            session.click_menu_item("終了")
            session.wait_for_service_requests("leaving", 1)
            self.assert_still_running(session)
            session.click_menu_item("終了")
            self.assertEqual(session.wait_for_exit(30), 0, self.diagnostics(session))

            self.assertEqual(session.requests_besides_walks("leaving"), 1)
            messages = [entry["message"] for entry in session.log_entries()]
            self.assertEqual(messages.count("terminateLater"), 1)
            self.assertEqual(messages.count("terminateNow"), 1)
            # Never confirmed: the entry waits for the next launch.
            self.assertEqual(len(leaving_entries(session)), 1)
            session.release_service()

    def test_sigterm_is_held_until_the_stamps_answer(self):
        with PrivateSession() as session:
            session.script_service({"path": LEAVING_PATH, "hold": True, "times": 1})
            session.start_agent_and_wait_for_launch_stamp()

            os.kill(session.agent.pid, signal.SIGTERM)
            session.wait_for_service_requests("leaving", 1)
            session.wait_for_log("terminateLater", SHOULD)
            self.assert_still_running(session)
            session.release_service()

            self.assertEqual(session.wait_for_exit(60), 0, self.diagnostics(session))
            self.assertEqual(ending_of(session), ENDING_LINES)
            self.assertEqual(leaving_entries(session), {})

    def test_sigterm_with_the_service_out_of_reach_ends_and_the_stamp_is_resent_next_launch(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            session.stop_service()

            os.kill(session.agent.pid, signal.SIGTERM)
            self.assertEqual(session.wait_for_exit(90), 0, self.diagnostics(session))
            self.assertTrue(any(entry["message"].startswith(LEAVING_UNREACHABLE)
                                for entry in session.log_entries()), self.diagnostics(session))
            stored = leaving_entries(session)
            self.assertEqual(len(stored), 1, session.store_entries())
            (key, tim), = stored.items()
            self.assertEqual(key, LEAVING_KEY_PREFIX + tim)

            # The next launch, with the service back: once its start-of-work stamp is
            # confirmed, the end-of-work stamp goes out again with the time it was made.
            session.restart_service()
            session.start_agent_again()
            arrivals = session.wait_for_service_requests("arrival", 1)
            leavings = session.wait_for_service_requests("leaving", 1)
            self.assertEqual([r["tim"] for r in leavings], [tim])
            self.assertLess(arrivals[0]["seq"], leavings[0]["seq"])
            wait_until(lambda: key not in session.store_entries(), 30,
                       "the resent entry to leave the store")

    def test_sigterm_sighup_and_a_later_sigint_make_one_request_that_waits_for_the_answer(self):
        with PrivateSession() as session:
            session.script_service({"path": LEAVING_PATH, "hold": True, "times": 1})
            session.start_agent_and_wait_for_launch_stamp()

            os.kill(session.agent.pid, signal.SIGTERM)
            os.kill(session.agent.pid, signal.SIGHUP)
            session.wait_for_service_requests("leaving", 1)
            # One more, while the stamp is held: part of the same request as well.
            os.kill(session.agent.pid, signal.SIGINT)
            # The signals after the first are noted on standard error, never in the log.
            absorbed = wait_until(lambda: len(absorbed_signals(session)) == 2, 30,
                                  "two absorbed signals on the agent's standard error")
            absorbed = absorbed_signals(session)
            self.assertIn(absorbed[0], ("SIGTERM", "SIGHUP"))
            self.assertEqual(absorbed[1], "SIGINT")
            self.assert_still_running(session)
            session.release_service()

            self.assertEqual(session.wait_for_exit(60), 0, self.diagnostics(session))
            self.assertEqual(session.requests_besides_walks("leaving"), 1)
            messages = [entry["message"] for entry in session.log_entries()]
            self.assertEqual(messages.count("terminateLater"), 1)
            self.assertEqual([m for m in messages if "absorbed" in m], [])
            self.assertEqual(absorbed_signals(session), absorbed)
            self.assertEqual(ending_of(session), ENDING_LINES)

    def test_a_resent_end_of_work_stamp_answered_during_a_held_quit_ends_the_agent(self):
        old_tim = "20240101180000"
        old_key = LEAVING_KEY_PREFIX + old_tim
        with PrivateSession() as session:
            session.plant_store_entries({old_key: old_tim})
            # The resend after the launch's confirmed start of work is held; the quit's own
            # stamp is answered only long after the agent is expected to have ended.
            session.script_service({"path": LEAVING_PATH, "hold": True, "times": 1},
                                   {"path": LEAVING_PATH, "delay": 45, "times": 1})
            session.start_agent()
            resent = session.wait_for_service_requests("leaving", 1)
            self.assertEqual(resent[0]["tim"], old_tim)

            session.click_menu_item("終了")
            held = session.wait_for_log_prefix("終了時の打刻: [", SHOULD)
            quit_key = held["message"][len("終了時の打刻: ["):-1]
            session.wait_for_service_requests("leaving", 2)
            self.assert_still_running(session)

            session.release_service()
            self.assertEqual(session.wait_for_exit(30), 0, self.diagnostics(session))
            confirmed = [e["message"] for e in session.log_entries()
                         if e["message"].startswith(LEAVING_CONFIRMED)]
            self.assertEqual(len(confirmed), 1, self.diagnostics(session))
            self.assertIn(old_tim, confirmed[0])
            # The quit's stamp never had its answer: its entry stays for the next launch.
            self.assertEqual(list(leaving_entries(session)), [quit_key])


if __name__ == "__main__":
    unittest.main()
