"""A session's helpers and its agent end with the process that runs the tests, even when that
process is killed outright and has no chance to stop them."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import unittest

from private_session import PYTHON, wait_until

# Started as a child: opens a session (Xvfb, both buses, the watcher, the attendance service),
# starts the agent, prints the session's folder and the process IDs of all of them and waits to be
# killed.
RUNNER = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, sys.argv[1])
    from private_session import PrivateSession
    with PrivateSession() as session:
        session.start_agent_and_wait_for_launch_stamp()
        print(session.root, " ".join(str(pid) for pid in session.process_ids()), flush=True)
        time.sleep(600)
""")


def ended(pid):
    """Whether process `pid` has ended: gone, or a zombie that nobody has reaped yet."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as source:
            return source.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class SessionHelpersTest(unittest.TestCase):
    def test_helpers_and_agent_end_when_the_runner_is_killed(self):
        here = os.path.dirname(os.path.abspath(__file__))
        runner = subprocess.Popen([PYTHON, "-c", RUNNER, here], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, text=True)
        try:
            line = runner.stdout.readline()
            self.assertTrue(line.strip(), "the runner printed no process IDs")
            root, *words = line.split()
            # The runner cannot remove its folder; the test does.
            self.addCleanup(shutil.rmtree, root, True)
            pids = [int(word) for word in words]
            # Xvfb, two buses, the watcher, the attendance service and the agent.
            self.assertGreaterEqual(len(pids), 6, line)
            self.assertFalse([pid for pid in pids if ended(pid)], "ended before the kill")
            runner.send_signal(signal.SIGKILL)
            runner.wait(10)
            wait_until(lambda: all(ended(pid) for pid in pids), 10,
                       "every helper to end after the runner (%s)" % line.strip())
        finally:
            if runner.poll() is None:
                runner.kill()
                runner.wait()
            runner.stdout.close()


if __name__ == "__main__":
    sys.exit(unittest.main())
