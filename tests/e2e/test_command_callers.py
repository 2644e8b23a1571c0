"""Who may use the agent's command interface: on a session bus that admits every user, a call
from another user's connection is refused with AccessDenied and does nothing, while the agent's
own user's calls are served."""

import os
import subprocess
import unittest

from logind_mock import made_stamps, wait_for_stamps
from private_session import PrivateSession

BUS_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "session_bus_for_any_user.conf")
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
# The agent's own refusal, not the bus daemon's.
REFUSAL = "The agent answers only its own user's calls"
OTHER_USER = 65534  # nobody
# Every method, with arguments in GVariant text.
CALLS = [
    ("ArriveNow",), ("LeaveNow",), ("About",), ("ToSite",), ("Quit",), ("PowerOff",),
    ("AutomaticLaunchManual",), ("AutomaticLaunchWithManualSetting", "true"),
    ("LeaveWithUnSentKey", '""'), ("Status",),
]


class CommandCallersTest(unittest.TestCase):
    maxDiff = None

    def call(self, session, method, *arguments, as_user=None):
        """Calls the method with gdbus, as `as_user` (a uid) when given; returns the finished
        process."""
        command = ["gdbus", "call", "--session", "--timeout", "30",
                   "--dest", "org.kelvoran.Timestamp", "--object-path", "/org/kelvoran/Timestamp",
                   "--method", "org.kelvoran.Timestamp." + method, *arguments]
        if as_user is not None:
            command = ["setpriv", "--reuid=%d" % as_user, "--regid=%d" % as_user,
                       "--clear-groups", "--"] + command
        env = {"DBUS_SESSION_BUS_ADDRESS": session.session_bus_address, "PATH": os.defpath,
               "HOME": "/"}
        return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)

    def test_another_users_calls_are_refused_and_do_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a caller as another user")
        with PrivateSession(session_bus_config=BUS_CONFIG) as session:
            session.start_agent_and_wait_for_launch_stamp()
            logged = len(session.log_entries())

            for call in CALLS:
                with self.subTest(call[0]):
                    result = self.call(session, *call, as_user=OTHER_USER)
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertIn(ACCESS_DENIED, result.stderr)
                    self.assertIn(REFUSAL, result.stderr)

            self.assertIsNone(session.agent.poll(), session.diagnostics())
            self.assertEqual(len(session.log_entries()), logged, session.diagnostics())
            self.assertEqual([kind for kind, _tim in made_stamps(session)], ["arrival"])

            # The agent's own user is served on the same bus.
            result = self.call(session, "LeaveNow")
            self.assertEqual(result.returncode, 0, result.stderr)
            wait_for_stamps(session, ["arrival", "leaving"])


if __name__ == "__main__":
    unittest.main()
