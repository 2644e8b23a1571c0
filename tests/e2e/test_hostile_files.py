"""The real agent among files and folders that someone else put where its own belong: a FIFO at
today's log name, a link there to a stand-in for the user's ~/.profile, and (as root) the agent's
folders made by another user, open to everyone, with a store of theirs in them. In each case the
agent makes its start-of-work stamp at launch, says the refusal once on standard error, writes
nothing through what it refused, and ends on SIGTERM after its end-of-work stamp.
"""

import os
import signal
import stat
import unittest

from private_session import PrivateSession, restore_default_termination_signals

NOBODY = 65534
PROFILE = "# the user's own profile\nexport PATH\n"


def tree(folder):
    """{path: (type and mode, owner, size)} of everything below `folder`, links not followed."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            status = os.lstat(path)
            found[path] = (status.st_mode, status.st_uid, status.st_size)
    return found


class HostileFilesTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)

    @staticmethod
    def explain(session):
        """The agent's standard error. Not session.diagnostics(): it would read the log file, and
        opening a FIFO put there blocks."""
        return "\n--- stderr:\n" + session.agent_stderr()

    def run_agent_to_its_end(self, session):
        """Launch stamp, then SIGTERM: the end-of-work stamp and exit status 0."""
        session.start_agent()
        session.wait_for_service_requests("arrival", 1, timeout=30)
        self.assertIsNone(session.agent.poll(), self.explain(session))
        os.kill(session.agent.pid, signal.SIGTERM)
        self.assertEqual(session.wait_for_exit(60), 0, self.explain(session))
        self.assertTrue(any(r["kind"] == "leaving" and r["status"] == 200
                            for r in session.service_requests()), session.service_requests())

    def refusals(self, session):
        return [line for line in session.agent_stderr().splitlines() if " refused, " in line]

    def test_a_fifo_at_todays_log_name_neither_hangs_nor_silences_the_agent(self):
        with PrivateSession() as session:
            os.makedirs(session.log_folder)
            os.mkfifo(session.log_file(), 0o600)
            self.run_agent_to_its_end(session)
            refusals = self.refusals(session)
            self.assertEqual(len(refusals), 1, session.agent_stderr())
            self.assertIn(" - Log file refused, not a regular file: [%s]  at log(" %
                          session.log_file(), refusals[0])
            self.assertTrue(stat.S_ISFIFO(os.lstat(session.log_file()).st_mode))

    def test_a_link_at_todays_log_name_leaves_its_target_unchanged(self):
        with PrivateSession() as session:
            profile = os.path.join(session.root, "home", ".profile")
            with open(profile, "w", encoding="utf-8") as out:
                out.write(PROFILE)
            os.makedirs(session.log_folder)
            os.symlink(profile, session.log_file())
            self.run_agent_to_its_end(session)
            with open(profile, encoding="utf-8") as source:
                self.assertEqual(source.read(), PROFILE)
            refusals = self.refusals(session)
            self.assertEqual(len(refusals), 1, session.agent_stderr())
            self.assertIn(" - Log file refused, a symbolic link: [%s]" % session.log_file(),
                          refusals[0])

    @unittest.skipUnless(os.geteuid() == 0, "giving folders to another user needs root")
    def test_folders_of_another_user_are_neither_used_nor_changed(self):
        with PrivateSession() as session:
            home = os.path.join(session.state_home, "kelvoran-timestamp")
            folders = [home, os.path.join(home, "Library"), session.log_folder,
                       os.path.dirname(session.store_path)]
            for folder in folders:
                os.makedirs(folder, exist_ok=True)
            session.plant_store_entries({"AppleLanguages": "ja"})
            os.chmod(session.store_path, 0o666)
            for path in folders + [session.store_path]:
                os.chown(path, NOBODY, NOBODY)
            for folder in folders:
                os.chmod(folder, 0o777)
            before = tree(home)

            self.run_agent_to_its_end(session)

            self.assertEqual(tree(home), before, "something was made or changed in them")
            refusals = self.refusals(session)
            self.assertEqual(len(refusals), 1, session.agent_stderr())
            self.assertIn(" - Log folder refused, owned by another user (uid %d): [%s]" %
                          (NOBODY, home), refusals[0])


if __name__ == "__main__":
    unittest.main()
