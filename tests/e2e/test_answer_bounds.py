"""The real agent facing answers that never end and a CA bundle that is no regular file: the
quit's end-of-work stamp against a 200 whose chunked body never ends (sent as fast as the agent
reads it), SIGTERM while the end-of-work stamp's body trickles one byte every 20 seconds, and a
CABundle setting that names a FIFO. In each, the agent ends, the stamp's entry stays for the next
launch, and no answer takes the agent's memory. The endless case also reads the User-Agent that
the service recorded.

The trickling body ends only at the whole-request bound (120 seconds), or sooner where the end of
a session bounds the wait for the answer; the endless one at the body limit (1 MiB), at once.
"""

import os
import signal
import subprocess
import time
import unittest

from private_session import (PrivateSession, SessionError, restore_default_termination_signals,
                             wait_until, write_agent_settings)

LEAVING_PATH = "/api/osx/v1/stamp/leaving"
ARRIVAL_KEY_PREFIX = "開始時の打刻_"
LEAVING_KEY_PREFIX = "終了時の打刻_"
ARRIVAL_UNREACHABLE = "サーバに接続ができなかったため、開始時の打刻を実行できませんでした:"
LEAVING_UNREACHABLE = "サーバに接続ができなかったため、終了時の打刻を実行できませんでした:"
ARRIVE = "arrive(unSentKey:completion:)"
LEAVE = "leave(unSentKey:completion:)"
BODY_LIMIT = 1 << 20
# libcurl's codes in the connection-failure line.
FILESIZE_EXCEEDED = 63
CACERT_BADFILE = 77
# The whole-request bound of every transfer, and room for a slow (sanitizer) build to end after it.
WHOLE_REQUEST_SECONDS = 120
ENDING_DEADLINE = WHOLE_REQUEST_SECONDS + 60
# How much the agent's resident memory may grow while the endless body comes: well above what a
# body at the limit costs, far below what the body reaches within a second when nothing stops it.
GROWTH_CEILING_KIB = 50 * 1024


def resident_kib(pid):
    """VmRSS of process `pid` in KiB; None once it has ended (a zombie has no VmRSS)."""
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def entries(session, prefix):
    return {key: value for key, value in session.store_entries().items()
            if key.startswith(prefix)}


class AnswerBoundsTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def watch_memory_until_exit(self, session, ceiling_kib, timeout):
        """The agent's exit status and the highest VmRSS seen, sampled until it ends. An agent
        past `ceiling_kib` is killed at once (and the test fails), before it takes the machine's
        memory."""
        pid = session.agent.pid
        peak = 0
        deadline = time.monotonic() + timeout
        while session.agent.poll() is None:
            resident = resident_kib(pid)
            if resident is not None:
                peak = max(peak, resident)
            if peak > ceiling_kib:
                session.agent.kill()
                session.agent.wait(30)
                self.fail("the agent's VmRSS reached %d KiB (ceiling %d KiB)%s" % (
                    peak, ceiling_kib, session.diagnostics()))
            if time.monotonic() > deadline:
                raise SessionError("the agent was still running after %.0f s" % timeout)
            time.sleep(0.02)
        return session.agent.returncode, peak

    def test_the_quits_stamp_facing_an_endless_body_ends_with_little_memory_and_keeps_its_entry(
            self):
        with PrivateSession() as session:
            session.script_service({"path": LEAVING_PATH, "stream": "endless", "times": 1})
            session.start_agent_and_wait_for_launch_stamp()
            before = resident_kib(session.agent.pid)

            session.click_menu_item("終了")
            status, peak = self.watch_memory_until_exit(session, before + GROWTH_CEILING_KIB,
                                                        ENDING_DEADLINE)

            self.assertEqual(status, 0, session.diagnostics())
            self.assertEqual(len(entries(session, LEAVING_KEY_PREFIX)), 1, session.store_entries())
            failures = [e["message"] for e in session.log_entries()
                        if e["function"] == LEAVE and e["message"].startswith(LEAVING_UNREACHABLE)]
            self.assertEqual(len(failures), 1, session.diagnostics())
            self.assertIn("Code=%d " % FILESIZE_EXCEEDED, failures[0])
            # The limit is the product's 1 MiB, not whatever the code's default has become.
            self.assertIn("longer than the %d bytes kept" % BODY_LIMIT, failures[0])
            (request,) = session.service_requests("leaving")
            self.assertGreater(request["body_sent"], BODY_LIMIT)
            # The project's version: --version adds the build number after it.
            version = subprocess.run([session.executable, "--version"], capture_output=True,
                                     text=True, timeout=30, check=True).stdout.split()[1]
            self.assertEqual([value for name, value in request["headers"]
                              if name.lower() == "user-agent"],
                             ["kelvoran-timestamp/" + ".".join(version.split(".")[:3])])
            # watch_memory_until_exit() checked the memory; at least one reading was taken.
            self.assertGreater(peak, 0)

    def test_sigterm_while_the_body_trickles_ends_the_agent_and_keeps_the_entry(self):
        with PrivateSession() as session:
            session.script_service({"path": LEAVING_PATH, "stream": "trickle", "slow_body": 20,
                                    "times": 1})
            session.start_agent_and_wait_for_launch_stamp()

            os.kill(session.agent.pid, signal.SIGTERM)
            wait_until(lambda: [r for r in session.service_requests("leaving")
                                if r["body_sent"] > 0], 30, "the trickle's first byte")
            self.assertEqual(session.wait_for_exit(ENDING_DEADLINE), 0, session.diagnostics())

            self.assertEqual(len(entries(session, LEAVING_KEY_PREFIX)), 1, session.store_entries())

    def test_a_fifo_as_ca_bundle_is_logged_at_launch_and_every_stamp_fails_at_once(self):
        with PrivateSession() as session:
            fifo = os.path.join(session.root, "ca-bundle.fifo")
            os.mkfifo(fifo)
            write_agent_settings(session, ServiceHost="127.0.0.1:%d" % session.service_port,
                                 CABundle=fifo)
            settings = os.path.join(session.config_home, "kelvoran-timestamp", "settings.conf")
            session.start_agent()

            session.wait_for_log("CABundle is not a regular file: [%s] in [%s]" % (fifo, settings),
                                 "loadSettings()")
            arrival = session.wait_for_log_prefix(ARRIVAL_UNREACHABLE, ARRIVE, timeout=60)
            self.assertIn("Code=%d " % CACERT_BADFILE, arrival["message"])
            self.assertEqual(len(entries(session, ARRIVAL_KEY_PREFIX)), 1, session.store_entries())

            session.click_menu_item("終了")
            self.assertEqual(session.wait_for_exit(60), 0, session.diagnostics())
            leaving = [e["message"] for e in session.log_entries()
                       if e["function"] == LEAVE and e["message"].startswith(LEAVING_UNREACHABLE)]
            self.assertEqual(len(leaving), 1, session.diagnostics())
            self.assertIn("Code=%d " % CACERT_BADFILE, leaving[0])
            self.assertEqual(len(entries(session, LEAVING_KEY_PREFIX)), 1, session.store_entries())
            self.assertEqual(session.service_requests(), [])


if __name__ == "__main__":
    unittest.main()
