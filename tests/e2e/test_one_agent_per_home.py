"""One agent per user and home, whatever session bus each is on: two sessions of one user on one
machine (two private session buses, one home) run one agent, the second saying so on standard
error and ending with status 0 without a request, a log line or a store write. A lock file left by
a killed agent blocks nobody. A home shared by two machines (the tests' executable reads another
machine ID) never sends one machine's kept stamps from the other: the second machine keeps its
entries in a store of its own."""

import hashlib
import hmac
import os
import signal
import sqlite3
import subprocess
import unittest

from logind_mock import unsent_keys
from private_session import (DBUS_CONFIG, END_WITH_RUNNER, PrivateSession,
                             restore_default_termination_signals, wait_until)

ALREADY_RUNNING = "KELVORAN Timestamp is already running.\n"
MACHINE_ID_VARIABLE = "KELVORAN_TIMESTAMP_MACHINE_ID_FILE"
MACHINE_A = "0123456789abcdef0123456789abcdef"
MACHINE_B = "fedcba9876543210fedcba9876543210"
# The agent's application ID (platform/linux/session/machine_tag.cpp).
APPLICATION_ID = "ea51447344d64972a5ab67cbe4bc12ab"
OTHER_MACHINE_LINE = ("The store in this home is another machine's, so this machine's entries "
                      "are kept in: [%s]")


def machine_tag(machine_id):
    return hmac.new(bytes.fromhex(machine_id), bytes.fromhex(APPLICATION_ID),
                    hashlib.sha256).hexdigest()[:32]


def files_below(folder):
    """{relative path: bytes} of every file below `folder`."""
    found = {}
    for parent, _folders, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as source:
                found[os.path.relpath(path, folder)] = source.read()
    return found


class OneAgentPerHomeTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def machine_id_file(self, session, machine_id):
        path = os.path.join(session.root, "machine-id-" + machine_id[:4])
        with open(path, "w", encoding="ascii") as out:
            out.write(machine_id + "\n")
        return path

    def end(self, session):
        session.agent.terminate()
        self.assertEqual(session.wait_for_exit(60), 0, session.diagnostics())

    def wait_for_confirmed_launches(self, session, count):
        """Waits until the home's log holds `count` confirmed launch stamps. The walk over the kept
        entries follows a launch stamp's answer: a SIGTERM before that answer would have the walk
        send the quit's entry a second time."""
        def confirmed():
            return sum(1 for entry in session.log_entries()
                       if entry["function"] == "arrive(unSentKey:completion:)"
                       and entry["message"].startswith('{"result": "ok", "kind": "arrival"'))

        wait_until(lambda: confirmed() >= count, 30, "%d confirmed launch stamps" % count)

    def test_a_second_session_of_the_user_runs_no_second_agent(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            requests = session.service_requests()
            home = os.path.join(session.state_home, "kelvoran-timestamp")
            before = files_below(home)
            self.assertIn("agent.lock", before)

            # The user's second session: a session bus of its own, the same home.
            second_bus = session._start_bus("second session bus", DBUS_CONFIG)
            env = session.agent_environment()
            env["DBUS_SESSION_BUS_ADDRESS"] = second_bus
            second = subprocess.Popen(END_WITH_RUNNER + [session.executable],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=env, text=True,
                                      start_new_session=True)
            # It ends, or it stamps as a second agent would.
            wait_until(lambda: second.poll() is not None or
                       len(session.service_requests()) > len(requests), 60,
                       "the second agent to end")
            if second.poll() is None:
                os.killpg(second.pid, signal.SIGKILL)
            stdout, stderr = second.communicate(timeout=30)
            self.assertEqual((second.returncode, stderr), (0, ALREADY_RUNNING),
                             session.diagnostics())
            self.assertEqual(stdout, "")
            # No launch stamp, no walk: nothing reached the service; not a byte of the log, the
            # store or the lock file changed (SQLite's shared-memory index aside, which readers
            # write too).
            self.assertEqual(session.service_requests(), requests)
            self.assertEqual({k: v for k, v in files_below(home).items() if not k.endswith("-shm")},
                             {k: v for k, v in before.items() if not k.endswith("-shm")})
            self.assertIsNone(session.agent.poll(), "the first agent ended")
            self.end(session)

    def test_a_lock_file_left_by_a_killed_agent_blocks_nobody(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            lock = os.path.join(session.state_home, "kelvoran-timestamp", "agent.lock")
            os.killpg(session.agent.pid, signal.SIGKILL)
            session.wait_for_exit(30)
            self.assertTrue(os.path.isfile(lock))

            session.start_agent_again()
            session.wait_for_service_requests("arrival", 2)
            self.end(session)

    def test_a_home_shared_by_two_machines_sends_kept_stamps_only_from_their_own(self):
        with PrivateSession() as session:
            machine_a = {MACHINE_ID_VARIABLE: self.machine_id_file(session, MACHINE_A)}
            machine_b = {MACHINE_ID_VARIABLE: self.machine_id_file(session, MACHINE_B)}
            # Machine A uses the home first: its store is the home's.
            session.start_agent(machine_a)
            self.wait_for_confirmed_launches(session, 1)
            self.end(session)
            a_kept = {"終了時の打刻_20270104180000": "20270104180000"}
            session.plant_store_entries(a_kept)
            after_a = len(session.service_requests())

            # Machine B: its launch stamp is confirmed, and its walk finds nothing of A's; its
            # quit's stamp, not confirmed, is kept in B's own store.
            session.script_service({"path": "/api/osx/v1/stamp/leaving", "status": 500,
                                    "times": 1})
            session.start_agent_again(machine_b)
            b_store = os.path.join(os.path.dirname(session.store_path),
                                   "kelvoran-timestamp-%s.sqlite3" % machine_tag(MACHINE_B))
            session.wait_for_log(OTHER_MACHINE_LINE % b_store, "applicationMain()")
            self.wait_for_confirmed_launches(session, 2)
            self.end(session)
            sent_by_b = session.service_requests()[after_a:]
            self.assertEqual([(r["kind"], r["status"]) for r in sent_by_b],
                             [("arrival", 200), ("leaving", 500)], session.diagnostics())
            self.assertEqual(session.store_entries(), a_kept)
            connection = sqlite3.connect(b_store)
            try:
                b_kept = dict(connection.execute("SELECT key, value FROM defaults").fetchall())
            finally:
                connection.close()
            self.assertEqual(list(b_kept.values()), [sent_by_b[1]["tim"]])
            after_b = len(session.service_requests())

            # Back on machine A: its walk sends its own kept stamp, and none of B's.
            session.start_agent_again(machine_a)
            self.wait_for_confirmed_launches(session, 3)
            session.wait_for_service_requests("leaving", 3)
            sent_by_a = session.service_requests()[after_b:]
            self.assertEqual([(r["kind"], r["tim"]) for r in sent_by_a][1:],
                             [("leaving", "20270104180000")])
            self.assertEqual(unsent_keys(session), [])
            self.end(session)


if __name__ == "__main__":
    unittest.main()
