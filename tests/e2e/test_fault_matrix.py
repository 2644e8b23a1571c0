"""The real agent against a local attendance service that misbehaves in one way per case: no
listener, an answer held back, a connection cut before or during the answer, refusing statuses,
201 for a start-of-work stamp, a redirect, a certificate from an untrusted CA or for another host
name, and a body that trickles. For each: the stamp's entry stays in the store exactly when the
stamp is not confirmed, the agent keeps running, the log says what happened, and no request gets
past a certificate that does not verify.

The agent's own idle limit is 60 seconds and cannot be shortened; that the limit ends an attempt
is shown at the session level (platform/linux/http/tests/curl_url_session_test.cpp, with a
1-second limit). Here an answer held back for a while leaves the entry stored and the agent
running, and confirms the stamp once it comes.
"""

import os
import re
import signal
import time
import unittest
from dataclasses import dataclass, field

from private_session import (PrivateSession, recorded_requests,
                             restore_default_termination_signals, start_other_service, wait_until,
                             write_agent_settings)

PATHS = {"arrival": "/api/osx/v1/stamp/arrival", "leaving": "/api/osx/v1/stamp/leaving"}
KEY_PREFIXES = {"arrival": "開始時の打刻_", "leaving": "終了時の打刻_"}
FUNCTIONS = {"arrival": "arrive(unSentKey:completion:)", "leaving": "leave(unSentKey:completion:)"}
CONFIRMED = {"arrival": "開始時の打刻に成功しました:", "leaving": "終了時の打刻に成功しました:"}
REFUSED = {"arrival": "開始時の打刻に失敗しました:", "leaving": "終了時の打刻に失敗しました:"}
UNREACHABLE = {"arrival": "サーバに接続ができなかったため、開始時の打刻を実行できませんでした:",
               "leaving": "サーバに接続ができなかったため、終了時の打刻を実行できませんでした:"}
# libcurl's codes in the connection-failure line.
COULDNT_CONNECT = 7
PARTIAL_FILE = 18
GOT_NOTHING = 52
PEER_FAILED_VERIFICATION = 60
OTHER_HOST = "other.example"
# How long a held answer is kept back while the agent is watched.
HELD_FOR = 2.0
TRICKLED_BODY = "moving slowly, one byte at a time"


@dataclass
class Case:
    name: str
    outcome: str  # "confirmed", "refused" or "unreachable"
    rules: list = field(default_factory=list)  # service rules for the stamp's path
    kind: str = "arrival"  # the stamp under test: the launch's, or a LeaveNow
    status: int = None  # the status the service answers, None when it answers none
    body: str = None  # the body logged after the outcome's text
    curl_code: int = None  # the transport error's code
    setting: str = None  # "refused", "other CA", "other host name": how the agent is pointed


def default_body(kind, tim, serial):
    return '{"result": "ok", "kind": "%s", "tim": "%s", "serial": "%s"}' % (kind, tim, serial)


CASES = [
    Case("nothing listening: connection refused", "unreachable", setting="refused",
         curl_code=COULDNT_CONNECT),
    Case("connection closed before the status line", "unreachable",
         rules=[{"drop": "before-status"}], curl_code=GOT_NOTHING),
    Case("connection cut in the middle of the answer's body", "unreachable",
         rules=[{"drop": "mid-body", "body": "0123456789"}], status=200,
         curl_code=PARTIAL_FILE),
    Case("500 with a body", "refused", rules=[{"status": 500, "body": "internal error"}],
         status=500, body="internal error"),
    Case("503 with an empty body", "refused", rules=[{"status": 503, "body": ""}], status=503,
         body=""),
    Case("201 for a start-of-work stamp", "refused", rules=[{"status": 201, "body": "created"}],
         status=201, body="created"),
    Case("201 for an end-of-work stamp confirms it", "confirmed", kind="leaving",
         rules=[{"status": 201, "body": "created"}], status=201, body="created"),
    Case("500 for an end-of-work stamp", "refused", kind="leaving",
         rules=[{"status": 500, "body": "internal error"}], status=500, body="internal error"),
    Case("302 redirect, not followed", "refused",
         rules=[{"status": 302, "body": "moved", "headers": {"Location": "/elsewhere"}}],
         status=302, body="moved"),
    Case("certificate from a CA that is not trusted", "unreachable", setting="other CA",
         curl_code=PEER_FAILED_VERIFICATION),
    Case("certificate for another host name", "unreachable", setting="other host name",
         curl_code=PEER_FAILED_VERIFICATION),
    Case("a slow but moving body", "confirmed",
         rules=[{"slow_body": 0.04, "body": TRICKLED_BODY}], status=200, body=TRICKLED_BODY),
]


def log_messages(session, function):
    return [e["message"] for e in session.log_entries() if e["function"] == function]


def made_keys(session, kind):
    """The keys of the stamps of `kind` that the agent recorded, in order."""
    prefix = "setUnset return [" + KEY_PREFIXES[kind]
    return [m[len("setUnset return ["):-1] for m in log_messages(session, "setUnsent(stamp:)")
            if m.startswith(prefix) and m.endswith("]")]


def outcome_lines(session, kind):
    texts = (CONFIRMED[kind], REFUSED[kind], UNREACHABLE[kind])
    return [m for m in log_messages(session, FUNCTIONS[kind]) if m.startswith(texts)]


def unsent(session):
    return {key: value for key, value in session.store_entries().items()
            if any(prefix[:-1] in key for prefix in KEY_PREFIXES.values())}


class FaultMatrixTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def diagnostics(self, session):
        return session.diagnostics()

    def point_agent(self, session, case):
        """Sets the service up for `case` before the launch; returns (state folder of the service
        the agent talks to, or None when nothing listens; the helper name of that service)."""
        if case.setting == "refused":
            session.stop_service()
            return None, None
        if case.setting == "other CA":
            other_state, _port = start_other_service(session, "other CA service")
            write_agent_settings(session, ServiceHost="127.0.0.1:%d" % session.service_port,
                                 CABundle=os.path.join(other_state, "ca.pem"))
            return session.service_state, "attendance-service"
        if case.setting == "other host name":
            other_state, port = start_other_service(session, "other host service",
                                                    "--cert-host", OTHER_HOST)
            write_agent_settings(session, ServiceHost="127.0.0.1:%d" % port,
                                 CABundle=os.path.join(other_state, "ca.pem"))
            return other_state, "other host service"
        for rule in case.rules:
            session.script_service(dict(rule, path=PATHS[case.kind], times=1))
        return session.service_state, "attendance-service"

    def start_stamp(self, session, case):
        """Launches the agent and, for an end-of-work case, makes that stamp once the launch's
        start-of-work stamp is confirmed. Returns the key of the stamp under test."""
        session.start_agent()
        if case.kind == "leaving":
            session.wait_for_log_prefix(CONFIRMED["arrival"], FUNCTIONS["arrival"])
            status, _out, error = session.call_agent("LeaveNow", reply_timeout=20)
            self.assertEqual(status, 0, error)
        keys = wait_until(lambda: made_keys(session, case.kind), 30,
                          "the %s stamp's key in the log" % case.kind)
        self.assertEqual(len(keys), 1, keys)
        return keys[0]

    def expected_line(self, case, tim, serial):
        if case.outcome == "unreachable":
            return UNREACHABLE[case.kind] + "Error Domain=libcurl Code=%d " % case.curl_code
        text = CONFIRMED[case.kind] if case.outcome == "confirmed" else REFUSED[case.kind]
        return text + (case.body if case.body is not None else default_body(case.kind, tim, serial))

    def test_each_fault_keeps_the_entry_exactly_when_unconfirmed_and_the_agent_running(self):
        for case in CASES:
            with self.subTest(case.name), PrivateSession() as session:
                service_state, service_name = self.point_agent(session, case)
                key = self.start_stamp(session, case)
                tim = key[len(KEY_PREFIXES[case.kind]):]

                lines = wait_until(lambda: outcome_lines(session, case.kind), 30,
                                   "the outcome of the %s stamp" % case.kind)
                self.assertEqual(len(lines), 1, lines)
                expected = self.expected_line(case, tim, session.serial)
                if case.outcome == "unreachable":
                    self.assertTrue(lines[0].startswith(expected), (lines[0], expected))
                else:
                    self.assertEqual(lines[0], expected)
                    self.assertIn("httpResponse.statusCode: [%d]" % case.status,
                                  log_messages(session, FUNCTIONS[case.kind]))

                kept = unsent(session)
                if case.outcome == "confirmed":
                    self.assertNotIn(key, kept, self.diagnostics(session))
                else:
                    self.assertEqual(kept.get(key), tim, self.diagnostics(session))
                self.assertIsNone(session.agent.poll(), self.diagnostics(session))

                if service_state is not None:
                    self.check_requests(session, case, tim, service_state, service_name, key)
                # Still able to end as usual: the end-of-work stamp goes out (or fails) and the
                # agent ends with status 0.
                os.kill(session.agent.pid, signal.SIGTERM)
                self.assertEqual(session.wait_for_exit(60), 0, self.diagnostics(session))

    def check_requests(self, session, case, tim, service_state, service_name, key):
        """What the service received for `case`; and, when the stamp was not confirmed, that the
        kept entry goes out again with its own time."""
        received = recorded_requests(service_state)
        if case.curl_code == PEER_FAILED_VERIFICATION:
            # The certificate was seen and refused: no request got through.
            self.assertEqual(received, [])
            if case.setting == "other CA":
                wait_until(lambda: re.search(r"TLS handshake with 127\.0\.0\.1:\d+ failed",
                                             session.helper_stderr(service_name)), 10,
                           "the service to report the failed handshake")
            # For another host name, libcurl compares the name once the handshake is over, so
            # the service sees only a connection that closes before any request.
            return
        stamps = [(r["kind"], r["tim"], r["status"]) for r in received if r["kind"] == case.kind]
        self.assertEqual(stamps, [(case.kind, tim, case.status)])
        # Only stamp paths: a redirect that was followed would show its target here.
        self.assertEqual({r["path"] for r in received},
                         {PATHS["arrival"], PATHS["leaving"]} if case.kind == "leaving"
                         else {PATHS["arrival"]})
        if case.outcome == "confirmed":
            return
        # The kept entry goes out again, with its own time, after the next confirmed new
        # start-of-work stamp.
        status, _out, error = session.call_agent("ArriveNow", reply_timeout=20)
        self.assertEqual(status, 0, error)
        wait_until(lambda: key not in unsent(session), 30,
                   "the kept entry to be resent and confirmed")
        confirmed = [r for r in session.service_requests(case.kind)
                     if r["tim"] == tim and r["status"] in (200, 201)]
        self.assertTrue(confirmed, session.service_requests())
        self.assertIsNone(session.agent.poll(), self.diagnostics(session))

    def test_an_answer_held_back_leaves_the_entry_and_confirms_it_when_it_comes(self):
        with PrivateSession() as session:
            session.script_service({"path": PATHS["arrival"], "hold": True, "times": 1})
            session.start_agent()
            held = session.wait_for_service_requests("arrival", 1)[0]
            key = KEY_PREFIXES["arrival"] + held["tim"]

            deadline = time.monotonic() + HELD_FOR
            while time.monotonic() < deadline:
                self.assertEqual(outcome_lines(session, "arrival"), [])
                self.assertEqual(unsent(session), {key: held["tim"]})
                self.assertIsNone(session.agent.poll(), self.diagnostics(session))
                time.sleep(0.2)
            self.assertIn("Complete: 開始時の打刻", log_messages(session, FUNCTIONS["arrival"]))
            self.assertFalse(session.service_requests("arrival")[0]["answered"])

            session.release_service()
            line = wait_until(lambda: outcome_lines(session, "arrival"), 30,
                              "the held stamp's outcome")
            self.assertEqual(line, [CONFIRMED["arrival"] +
                                    default_body("arrival", held["tim"], session.serial)])
            self.assertEqual(unsent(session), {})
            self.assertEqual(len(session.service_requests("arrival")), 1)
            self.assertIsNone(session.agent.poll(), self.diagnostics(session))


if __name__ == "__main__":
    unittest.main()
