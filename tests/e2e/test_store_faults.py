"""The real agent while its store file briefly refuses writes: another process holds the store's
write lock (BEGIN IMMEDIATE, as an sqlite3 shell or a backup tool does), or the file system under
the store fills up and is freed again. The service is down, so each stamp's entry must stay in the
store: it reaches the file once the file takes writes again, and the next launch resends it. The
agent keeps answering meanwhile.

The full file system is a small tmpfs mount (the tests run as root); where mounting is not
permitted that case is skipped.
"""

import contextlib
import os
import shutil
import sqlite3
import signal
import subprocess
import time
import unittest

from logind_mock import SignalSender
from private_session import (END_WITH_RUNNER, LOG_LINE, PYTHON, PrivateSession, SessionError,
                             restore_default_termination_signals, wait_until)
from test_resource_faults import fill

LEAVING_KEY_PREFIX = "終了時の打刻_"
# Logged before and after the entry's write.
WRITING = "setUnset: [" + LEAVING_KEY_PREFIX
WRITTEN = "setUnset return [" + LEAVING_KEY_PREFIX
STORE_BUSY = "Defaults store busy, entries kept in memory until it takes them: ["
STORE_REFUSED_A_WRITE = "Defaults store refused a write, entries kept in memory for this run: ["
STORE_TAKES_WRITES = "Defaults store takes writes again, pending entries written: ["
STORE_UNAVAILABLE = "Defaults store unavailable, "
STORE_OPENED = "Defaults store opened, entries kept in memory written: ["
ARRIVAL_KEY_PREFIX = "開始時の打刻_"
LOCK_SECONDS = 12

# Holds the write lock of the database named by argv[1] for argv[2] seconds, saying "locked" once
# it has it.
LOCK_HOLDER = """
import sqlite3, sys, time
connection = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
connection.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
connection.execute("COMMIT")
connection.close()
"""


def leaving_keys(session, since, prefix):
    """The keys of the end-of-work entries in the log lines after log entry `since` that start
    with `prefix`."""
    return [e["message"][len(prefix) - len(LEAVING_KEY_PREFIX):-1]
            for e in session.log_entries()[since:] if e["message"].startswith(prefix)]


class StoreFaultsTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    def lock_and_wait_for_entry(self, session, screensaver, while_writing=None):
        """Locks the screen (again every second until it stamps) and returns the key of the
        end-of-work entry the agent stored for it; calls while_writing() once the agent has
        begun to write it."""
        since = len(session.log_entries())
        deadline = time.monotonic() + 30
        while not leaving_keys(session, since, WRITING):
            self.assertLess(time.monotonic(), deadline, session.diagnostics())
            screensaver.active_changed(True)
            with contextlib.suppress(SessionError):
                wait_until(lambda: leaving_keys(session, since, WRITING), 1.0,
                           "the end-of-work entry")
        if while_writing is not None:
            while_writing()
        keys = wait_until(lambda: leaving_keys(session, since, WRITTEN), 30,
                          "the end-of-work entry written")
        self.assertEqual(len(keys), 1, keys)
        return keys[0]

    def quit_with_sigterm(self, session):
        self.assertIsNone(session.agent.poll(), session.diagnostics())
        os.kill(session.agent.pid, signal.SIGTERM)
        self.assertEqual(session.wait_for_exit(60), 0, session.diagnostics())

    def status(self, session):
        return subprocess.run(END_WITH_RUNNER + [session.executable, "--status"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60, env=session.agent_environment(),
                              start_new_session=True)

    def test_an_entry_made_while_another_process_holds_the_lock_reaches_the_file(self):
        with PrivateSession() as session, contextlib.ExitStack() as stack:
            session.start_agent_and_wait_for_launch_stamp()
            screensaver = SignalSender(session.session_bus_address)
            stack.callback(screensaver.close)
            session.stop_service()

            holder = subprocess.Popen(
                END_WITH_RUNNER + [PYTHON, "-c", LOCK_HOLDER, session.store_path,
                                   str(LOCK_SECONDS)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
            stack.callback(holder.stdout.close)
            stack.callback(holder.kill)
            self.assertEqual(holder.stdout.readline(), "locked\n")

            # --status while the agent writes the entry: it waits only a second for an answer.
            statuses = []
            key = self.lock_and_wait_for_entry(session, screensaver,
                                               lambda: statuses.append(self.status(session)))
            tim = key[len(LEAVING_KEY_PREFIX):]
            statuses.append(self.status(session))
            self.assertIsNone(holder.poll(), "the lock ended before --status answered")
            # 3: the agent runs with an entry kept (0 only for an answer before the lock's stamp).
            for status in statuses:
                self.assertIn((status.returncode, status.stderr), [(0, ""), (3, "")],
                              session.diagnostics())
            self.assertEqual(statuses[-1].returncode, 3)
            shown = "%s-%s-%s %s:%s:%s" % (tim[0:4], tim[4:6], tim[6:8], tim[8:10], tim[10:12],
                                           tim[12:14])
            self.assertIn(shown, statuses[-1].stdout)
            # The lock holds: the entry is in memory only.
            self.assertNotIn(key, session.store_entries())

            # Quit as soon as the lock ends: the end-of-work stamp's own write, if not the store
            # before it, takes the entry to the file.
            self.assertEqual(holder.wait(LOCK_SECONDS + 30), 0)
            self.quit_with_sigterm(session)

            self.assertEqual(session.store_entries().get(key), tim, session.store_entries())
            messages = [e["message"] for e in session.log_entries()]
            self.assertTrue(any(m.startswith(STORE_BUSY) for m in messages), messages)
            self.assertFalse(any(m.startswith(STORE_REFUSED_A_WRITE) for m in messages))

    def test_an_entry_made_while_the_disk_is_full_is_resent_by_the_next_launch(self):
        with PrivateSession() as session, contextlib.ExitStack() as stack:
            folder = os.path.dirname(session.store_path)
            os.makedirs(folder)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs",
                                      folder], capture_output=True, text=True, check=False)
            if mounted.returncode != 0:
                self.skipTest("cannot mount a tmpfs here: " + (mounted.stderr.strip() or
                                                              "status %d" % mounted.returncode))
            # Lazily: the agent may still hold the store open when the case ends.
            stack.callback(subprocess.run, ["umount", "-l", folder], capture_output=True,
                           check=False)

            session.start_agent_and_wait_for_launch_stamp()
            screensaver = SignalSender(session.session_bus_address)
            stack.callback(screensaver.close)
            session.stop_service()

            filler = os.path.join(folder, "filler")
            fill(folder)
            key = self.lock_and_wait_for_entry(session, screensaver)
            tim = key[len(LEAVING_KEY_PREFIX):]
            session.wait_for_log_prefix(STORE_REFUSED_A_WRITE)
            self.assertNotIn(key, session.store_entries())

            # Space again, and no later write: the store writes the entry back by itself.
            os.remove(filler)
            wait_until(lambda: session.store_entries().get(key) == tim, 30,
                       "the entry in the file")
            session.wait_for_log_prefix(STORE_TAKES_WRITES)
            self.quit_with_sigterm(session)

            session.restart_service()
            session.start_agent_again()
            session.wait_for_log_prefix('{"result": "ok", "kind": "arrival"',
                                        "arrive(unSentKey:completion:)")
            wait_until(lambda: tim in [r["tim"] for r in session.service_requests("leaving")],
                       30, "the resend of the stamp made while the disk was full")
            wait_until(lambda: key not in session.store_entries(), 30,
                       "the resent entry's removal")
            self.quit_with_sigterm(session)

    def test_a_store_under_a_path_longer_than_sqlite_takes_keeps_its_entries_at_quit(self):
        # SQLite's unix layer stops at 512 bytes; the store used to stay in memory and lose the
        # entries of stamps the service never confirmed.
        for name, length, variables in (
                ("a 600-byte XDG_STATE_HOME", 600, lambda folder: {"XDG_STATE_HOME": folder}),
                ("a 3,000-byte home", 3000,
                 lambda folder: {"HOME": folder, "XDG_STATE_HOME": ""})):
            with self.subTest(name), PrivateSession() as session:
                folder = session.state_home
                while len(folder) < length:
                    folder = os.path.join(folder, "d" * 100)
                os.makedirs(folder)
                environment = variables(folder)
                state = environment["XDG_STATE_HOME"] or os.path.join(folder, ".local", "state")
                home = os.path.join(state, "kelvoran-timestamp", "Library")
                store = os.path.join(home, "Preferences", "kelvoran-timestamp.sqlite3")
                self.assertGreater(len(store), 512)

                session.stop_service()
                session.start_agent(extra_env=environment)

                def messages():
                    logs = os.path.join(home, "Logs")
                    lines = []
                    for log in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
                        with open(os.path.join(logs, log), encoding="utf-8") as source:
                            lines += [m["message"] for m in map(LOG_LINE.match,
                                                                source.read().splitlines()) if m]
                    return lines

                wait_until(lambda: any(m.startswith("setUnset return [" + ARRIVAL_KEY_PREFIX)
                                       for m in messages()), 30, "the launch stamp's entry")
                self.quit_with_sigterm(session)

                # Read from a copy: SQLite cannot open the path itself.
                copy = os.path.join(session.state_home, "copy.sqlite3")
                shutil.copyfile(store, copy)
                connection = sqlite3.connect(copy)
                try:
                    keys = [key for (key,) in connection.execute("SELECT key FROM defaults")]
                finally:
                    connection.close()
                self.assertEqual(sorted(k[:len(ARRIVAL_KEY_PREFIX)] for k in keys),
                                 sorted([ARRIVAL_KEY_PREFIX, LEAVING_KEY_PREFIX]), messages())
                self.assertFalse(any(m.startswith(STORE_UNAVAILABLE) for m in messages()),
                                 messages())

    def test_a_store_that_cannot_be_opened_at_launch_takes_its_entries_once_it_can(self):
        # A file where the store's folder belongs: the store used to stay in memory for the run,
        # so every entry was lost at quit even after the file was removed.
        with PrivateSession() as session:
            folder = os.path.dirname(session.store_path)
            os.makedirs(os.path.dirname(folder))
            with open(folder, "w", encoding="utf-8") as blocker:
                blocker.write("in the way")
            session.stop_service()
            session.start_agent()
            arrival = session.wait_for_log_prefix("setUnset return [" + ARRIVAL_KEY_PREFIX)
            key = arrival["message"][len("setUnset return ["):-1]
            session.wait_for_log_prefix(STORE_UNAVAILABLE)

            os.remove(folder)
            wait_until(lambda: key in session.store_entries(), 30, "the entry in the file")
            session.wait_for_log_prefix(STORE_OPENED)
            self.quit_with_sigterm(session)

            entries = session.store_entries()
            self.assertEqual(entries.get(key), key[len(ARRIVAL_KEY_PREFIX):], entries)
            self.assertEqual(len([k for k in entries if k.startswith(LEAVING_KEY_PREFIX)]), 1,
                             entries)
            messages = [e["message"] for e in session.log_entries()]
            self.assertEqual(len([m for m in messages if m.startswith(STORE_UNAVAILABLE)]), 1,
                             messages)


if __name__ == "__main__":
    unittest.main()
