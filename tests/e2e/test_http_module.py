"""The agent's HTTPS module, found by its executable's own folder: a copy of the tests' agent in a
folder of its own, with the build's module put where the installed layout's rule says (beside it,
KELVORAN_HTTP_MODULE_RELATIVE from its folder), or with none there, or with something there that
is not the module. Without its module the agent says in the log why the module could not be
loaded, in dlerror()'s words, fails each stamp as it does when libcurl cannot be set up, keeps each
stamp's entry unsent, sends nothing and keeps running; with it, it stamps as usual.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest
from dataclasses import dataclass

from private_session import PrivateSession, restore_default_termination_signals, wait_until
from test_fault_matrix import (CONFIRMED, KEY_PREFIXES, UNREACHABLE, log_messages, made_keys,
                               outcome_lines, unsent)

RELATIVE = os.environ.get("KELVORAN_HTTP_MODULE_RELATIVE", "")
BUILT_MODULE = os.path.normpath(os.path.join(
    os.path.dirname(os.environ.get("KELVORAN_TIMESTAMP_EXECUTABLE", "")), RELATIVE))
SESSION_FUNCTION = "dataTask(with:completionHandler:)"
NOT_LOADED = re.compile(r"^the HTTPS module \[(?P<path>.+)\] could not be loaded: \[(?P<reason>.+)\]"
                        r"; every request fails$")
FAILED_INITIALIZATION = 'Error Domain=libcurl Code=2 "Failed initialization"'


def linked_library(executable, name):
    """Where the loader finds `name` for `executable`: a real shared object that is not the
    module."""
    found = re.search(r"^\s*%s => (/\S+)" % re.escape(name),
                      subprocess.run(["ldd", executable], capture_output=True, text=True,
                                     check=True).stdout, re.MULTILINE)
    return found.group(1)


@dataclass
class Case:
    name: str
    module: str  # "built": the build's module; "none"; "text": a text file; "other library"
    reason: str = None  # what dlerror() says, in part, when the module is refused


CASES = [
    Case("the build's module beside the copy", "built"),
    Case("no module", "none", "cannot open shared object file: No such file or directory"),
    Case("a text file in its place", "text", "invalid ELF header"),
    Case("another library in its place", "other library",
         "undefined symbol: kelvoran_http_session_create_v1"),
]


class HttpModuleTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)
        self.assertTrue(RELATIVE and not os.path.isabs(RELATIVE), RELATIVE)
        self.assertTrue(os.path.isfile(BUILT_MODULE), BUILT_MODULE)

    def installed_copy(self, folder, case):
        """The tests' agent copied to folder/bin, its module slot filled as `case` says."""
        executable = os.path.join(folder, "bin", "kelvoran-timestamp-e2e")
        os.makedirs(os.path.dirname(executable))
        shutil.copy2(os.environ["KELVORAN_TIMESTAMP_EXECUTABLE"], executable)
        module = os.path.normpath(os.path.join(os.path.dirname(executable), RELATIVE))
        if case.module != "none":
            os.makedirs(os.path.dirname(module))
        if case.module == "built":
            shutil.copy2(BUILT_MODULE, module)
        elif case.module == "text":
            with open(module, "w", encoding="utf-8") as target:
                # Longer than an ELF header, so that the loader reads it as one and refuses it.
                target.write("This is a text file, not a shared object of any kind.\n" * 4)
        elif case.module == "other library":
            shutil.copy2(linked_library(executable, "libxcb.so.1"), module)
        return executable, module

    def test_the_module_is_found_beside_the_executable_and_its_absence_fails_stamps_unlost(self):
        for case in CASES:
            with self.subTest(case.name), tempfile.TemporaryDirectory() as folder:
                executable, module = self.installed_copy(folder, case)
                with PrivateSession(executable=executable) as session:
                    session.start_agent()
                    keys = wait_until(lambda: made_keys(session, "arrival"), 30,
                                      "the launch stamp's key in the log")
                    self.assertEqual(len(keys), 1, keys)
                    tim = keys[0][len(KEY_PREFIXES["arrival"]):]
                    lines = wait_until(lambda: outcome_lines(session, "arrival"), 30,
                                       "the outcome of the launch stamp")
                    self.assertEqual(len(lines), 1, lines)
                    refusals = [NOT_LOADED.match(message) for message in
                                log_messages(session, SESSION_FUNCTION)
                                if NOT_LOADED.match(message)]
                    if case.reason is None:
                        self.assertTrue(lines[0].startswith(CONFIRMED["arrival"]), lines)
                        self.assertEqual(refusals, [])
                        self.assertNotIn(keys[0], unsent(session))
                        self.assertEqual([r["tim"] for r in session.service_requests("arrival")],
                                         [tim])
                    else:
                        self.assertEqual(lines, [UNREACHABLE["arrival"] + FAILED_INITIALIZATION])
                        self.assertEqual(len(refusals), 1, session.diagnostics())
                        self.assertEqual(refusals[0]["path"], module)
                        self.assertIn(case.reason, refusals[0]["reason"])
                        self.assertEqual(unsent(session).get(keys[0]), tim)
                        self.assertEqual(session.service_requests(), [])
                    self.assertIsNone(session.agent.poll(), session.diagnostics())

                    # The end-of-work stamp at the end goes out, or fails and is kept, and the
                    # agent ends as usual.
                    os.kill(session.agent.pid, signal.SIGTERM)
                    self.assertEqual(session.wait_for_exit(60), 0, session.diagnostics())
                    leaving = made_keys(session, "leaving")
                    self.assertEqual(len(leaving), 1, session.diagnostics())
                    if case.reason is None:
                        self.assertNotIn(leaving[0], unsent(session))
                    else:
                        self.assertIn(leaving[0], unsent(session))
                        self.assertEqual(outcome_lines(session, "leaving"),
                                         [UNREACHABLE["leaving"] + FAILED_INITIALIZATION])
                        self.assertEqual(session.service_requests(), [])


if __name__ == "__main__":
    unittest.main()
