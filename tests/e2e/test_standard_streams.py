"""Standard streams that nobody reads never stop the agent: standard error a pipe that fills up
and is never read, standard output a pipe already full at launch, pipes whose reader is gone.
The agent stamps, answers --status and ends on SIGTERM within its bound; the lines it could not
write are counted and the count is said once the stream takes writes again. And a stamp whose
answer the session-end bound stopped waiting for says so on standard error and in the log."""

import fcntl
import os
import re
import select
import signal
import subprocess
import unittest

from logind_mock import SESSION_ENDS, LogindMock, entries, unsent_keys
from private_session import (END_WITH_RUNNER, PrivateSession,
                             restore_default_termination_signals, wait_until)

LEAVING_PATH = "/api/osx/v1/stamp/leaving"
LAUNCH_CONFIRMED = ('{"result": "ok", "kind": "arrival"', "arrive(unSentKey:completion:)")
REFUSED_LEAVING = "終了時の打刻に失敗しました:"
# The session-end bound is 4 seconds: a generous deadline for an agent that must end within it.
END_DEADLINE = 10.0
PIPE_SIZE = 65536
NOT_CONFIRMED = re.compile(r"^kelvoran-timestamp: end-of-work stamp (\d{14}) not confirmed: "
                           r"HTTP 500$")
DROPPED = re.compile(r"^kelvoran-timestamp: (\d+) lines? (?:was|were) dropped because standard "
                     r"error could not take (?:it|them) at once$")


def fill(write_end, size):
    """Writes `size` bytes of whole lines into the pipe, or as much as it takes when `size` is
    None, without waiting. The flag is set on the description the agent will share, and cleared
    again before the agent gets it."""
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    line = b"an earlier line nobody has read yet\n"
    written = 0
    try:
        while size is None or written + len(line) <= size:
            try:
                written += os.write(write_end, line)
            except BlockingIOError:
                break
    finally:
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return written


def read_available(read_end):
    """What the pipe holds now, without waiting."""
    data = b""
    while select.select([read_end], [], [], 0)[0]:
        chunk = os.read(read_end, PIPE_SIZE)
        if not chunk:
            break
        data += chunk
    return data


class StandardStreamsTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def pipe(self):
        read_end, write_end = os.pipe2(os.O_CLOEXEC)
        self.addCleanup(os.close, read_end)
        return read_end, write_end

    def status(self, session):
        """--status's output; the test fails when it does not answer within 30 s."""
        try:
            result = subprocess.run(END_WITH_RUNNER + [session.executable, "--status"],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=30, env=session.agent_environment(),
                                    start_new_session=True)
        except subprocess.TimeoutExpired:
            self.fail("--status did not answer within 30 s")
        self.assertEqual(result.stderr, "", "--status: %d" % result.returncode)
        return result.stdout

    def end_with_sigterm(self, session):
        os.kill(session.agent.pid, signal.SIGTERM)
        self.assertEqual(session.wait_for_exit(END_DEADLINE), 0)

    def test_standard_error_never_read_fills_up_and_the_agent_goes_on(self):
        kept = {"終了時の打刻_20261201%06d" % (180000 + index): "20261201%06d" % (180000 + index)
                for index in range(100)}
        with PrivateSession() as session:
            read_end, write_end = self.pipe()
            # A stalled journal stream that already holds what it never passed on: room for a few
            # dozen of the hundred lines to come.
            earlier = fill(write_end, PIPE_SIZE - 2048)
            session.plant_store_entries(kept)
            session.script_service({"path": LEAVING_PATH, "status": 500})
            session.start_agent(stderr=write_end)
            os.close(write_end)

            # The confirmed launch stamp sends every kept stamp again; the service refuses each,
            # and each refusal reaches the log, whatever standard error does.
            def refusals():
                return len([entry for entry in session.log_entries()
                            if entry["message"].startswith(REFUSED_LEAVING)
                            and entry["function"] == "leave(unSentKey:completion:)"])

            wait_until(lambda: refusals() >= len(kept), 120,
                       "the %d refusals in the log" % len(kept))
            self.assertIn("Unsent entries: %d\n" % len(kept), self.status(session))

            lines = read_available(read_end)[earlier:].decode().splitlines()
            self.assertTrue(lines, "nothing reached standard error")
            told = [NOT_CONFIRMED.match(line) for line in lines]
            self.assertTrue(all(told), lines)
            self.assertLessEqual(set(match[1] for match in told),
                                 set(kept.values()))

            # Read now: the next line says how many were dropped, then comes the end-of-work
            # stamp that SIGTERM sends, refused like the others.
            self.end_with_sigterm(session)
            after = read_available(read_end).decode().splitlines()
            self.assertEqual(len(after), 2, after)
            dropped = DROPPED.match(after[0])
            self.assertIsNotNone(dropped, after)
            self.assertEqual(len(lines) + int(dropped[1]), len(kept))
            leaving = NOT_CONFIRMED.match(after[1])
            self.assertIsNotNone(leaving, after)
            self.assertNotIn(leaving[1], kept.values())
            self.assertEqual(len(unsent_keys(session)), len(kept) + 1)

    def test_standard_output_full_at_launch(self):
        with PrivateSession() as session:
            read_end, write_end = self.pipe()
            earlier = fill(write_end, None)
            session.start_agent(stdout=write_end)
            os.close(write_end)

            session.wait_for_log_prefix(*LAUNCH_CONFIRMED)
            self.assertRegex(self.status(session), r"(?m)^Last stamp: arrival\t.*\tconfirmed$")
            wait_until(lambda: "kelvoran-timestamp: 1 line was dropped because standard output "
                       "could not take it at once\n" in session.agent_stderr(), 30,
                       "the dropped base URL said on standard error")
            self.end_with_sigterm(session)
            self.assertEqual(len(read_available(read_end)), earlier)

    def test_pipes_whose_reader_is_gone(self):
        with PrivateSession() as session:
            out_read, out_write = os.pipe2(os.O_CLOEXEC)
            err_read, err_write = os.pipe2(os.O_CLOEXEC)
            os.close(out_read)
            os.close(err_read)
            session.start_agent(stdout=out_write, stderr=err_write)
            os.close(out_write)
            os.close(err_write)

            def launch_stamp_received():
                if session.agent.poll() is not None:
                    self.fail("the agent ended with status %d" % session.agent.returncode)
                return session.service_requests("arrival")

            wait_until(launch_stamp_received, 30, "the launch stamp at the service")
            session.wait_for_log_prefix(*LAUNCH_CONFIRMED)
            self.assertRegex(self.status(session), r"(?m)^Last stamp: arrival\t.*\tconfirmed$")
            self.end_with_sigterm(session)

    def test_a_stamp_cut_short_by_the_session_end_bound_says_so(self):
        for name, end in SESSION_ENDS:
            with self.subTest(name), PrivateSession() as session:
                logind = LogindMock(session)
                self.addCleanup(logind.close)
                logind.add_session("c1")
                session.start_agent({"XDG_SESSION_ID": "c1"})
                session.wait_for_log_prefix(*LAUNCH_CONFIRMED)
                session.script_service({"path": LEAVING_PATH, "hold": True})

                end(session, logind)
                session.wait_for_service_requests("leaving", 1)
                self.assertEqual(session.wait_for_exit(END_DEADLINE), 0, session.diagnostics())

                tim = session.service_requests("leaving")[0]["tim"]
                self.assertIn("kelvoran-timestamp: end-of-work stamp %s not confirmed: no answer "
                              "within the session-end bound\n" % tim, session.agent_stderr())
                self.assertEqual(len(entries(
                    session, "The session-end bound ended the wait for the answer, so the entry "
                    "stays: [終了時の打刻_%s]" % tim, "leave(unSentKey:completion:)")), 1,
                    session.diagnostics())
                self.assertEqual(unsent_keys(session), ["終了時の打刻_" + tim])
                session.release_service()


if __name__ == "__main__":
    unittest.main()
