"""What the service writes is data, not log lines: an answer's body that holds a line feed and a
well-formed line of ours, escape sequences, NUL and the Unicode line breaks reaches the day's log
file escaped, so that every line of the file is one line the agent wrote."""

import os
import signal
import unittest

from private_session import LOG_LINE, PrivateSession, restore_default_termination_signals

ARRIVAL_PATH = "/api/osx/v1/stamp/arrival"
LEAVING_PATH = "/api/osx/v1/stamp/leaving"
FORGED_TIME = "2027/01/01 09:00:00"
FORGED = ("ok\n" + FORGED_TIME + " - 終了時の打刻に成功しました:forged  at "
          "leave(unSentKey:completion:)(101)\x1b[2J\x00\u0085\u2028\r\tend\\")
# The same, as the log shows it.
SHOWN = ("ok\\n" + FORGED_TIME + " - 終了時の打刻に成功しました:forged  at "
         "leave(unSentKey:completion:)(101)\\x1b[2J\\x00\\u0085\\u2028\\r\\tend\\\\")


class ServiceTextTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def test_a_body_that_forges_a_log_line_stays_one_line_of_ours(self):
        with PrivateSession() as session:
            session.script_service({"path": ARRIVAL_PATH, "body": FORGED},
                                   {"path": LEAVING_PATH, "status": 500, "body": FORGED})
            session.start_agent()
            session.wait_for_log("開始時の打刻に成功しました:" + SHOWN,
                                 "arrive(unSentKey:completion:)")
            os.kill(session.agent.pid, signal.SIGTERM)
            self.assertEqual(session.wait_for_exit(30), 0, session.diagnostics())

            with open(session.log_file(), "rb") as source:
                raw = source.read()
            for byte in (b"\x1b", b"\x00", b"\r", b"\t", "\u0085".encode(), "\u2028".encode()):
                self.assertNotIn(byte, raw)
            lines = raw.decode("utf-8").split("\n")
            self.assertEqual(lines.pop(), "", "the file ends with a whole line")
            for line in lines:
                self.assertRegex(line, LOG_LINE)
                self.assertFalse(line.startswith(FORGED_TIME), line)

            messages = [(entry["message"], entry["function"]) for entry in session.log_entries()]
            for expected in (("開始時の打刻に成功しました:" + SHOWN, "arrive(unSentKey:completion:)"),
                             (SHOWN, "arrive(unSentKey:completion:)"),
                             ("終了時の打刻に失敗しました:" + SHOWN, "leave(unSentKey:completion:)")):
                self.assertEqual(messages.count(expected), 1, expected)


if __name__ == "__main__":
    unittest.main()
