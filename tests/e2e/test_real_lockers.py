"""The agent against real screen lockers from Debian, in the private session: each lock gives one
end-of-work stamp, each unlock one start-of-work stamp, whichever way the locker reports it.

- mate-screensaver: org.mate.ScreenSaver ActiveChanged on --lock and --deactivate.
- gnome-screensaver and cinnamon-screensaver: their ActiveChanged(true) on --lock. Unlocking
  cannot be driven under Xvfb (gnome-screensaver crashes when it unlocks there, and
  cinnamon-screensaver's unlock dialog fails to come up), so only the lock is checked.
- Each of those three killed with SIGKILL while locked (gnome-screensaver crashes so when it
  unlocks under Xvfb): its bus name loses its owner, which ends the lock, a start-of-work stamp.
- xscreensaver: nothing on D-Bus; the root window's _SCREENSAVER_STATUS. It refuses to lock for
  root, so it runs as a throw-away user made for the test (and removed), blanking plainly and
  without fading. Its unlock dialog is brought up with xscreensaver-command -deactivate (pointer
  moves and keys from xdotool did not wake it reliably under Xvfb) and the user's password is
  typed into it. Making that user needs root; elsewhere the test is skipped.
"""

import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from logind_mock import entries, wait_for_stamps
from private_session import PrivateSession, SessionError, wait_until

LAUNCH = "applicationDidFinishLaunching(_:)"
LOCKED = "com.apple.screenIsLocked"
UNLOCKED = "com.apple.screenIsUnlocked"
SCREEN_SIZE = ("1280", "800")  # PrivateSession's Xvfb screen


def xscreensaver_dialog(session):
    """Whether xscreensaver's unlock dialog is up: a window of its own smaller than the screen
    (the blanking windows cover all of it)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, env=session._helper_environment(),
                          timeout=30, check=False).stdout
    for line in tree.splitlines():
        match = re.search(r'"XScreenSaver": \("xscreensaver" "XScreenSaver"\)\s+(\d+)x(\d+)', line)
        if match and (match[1], match[2]) != SCREEN_SIZE:
            return True
    return False


class RealLockerTest(unittest.TestCase):
    maxDiff = None

    def count(self, session, message):
        return len(entries(session, message, LAUNCH))

    def run_command(self, session, command, env=None):
        full_env = session._helper_environment()
        full_env["DBUS_SYSTEM_BUS_ADDRESS"] = session.system_bus_address
        full_env.update(env or {})
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                env=full_env, timeout=60, check=False)
        self.assertEqual(result.returncode, 0, "%s: %s%s" % (command, result.stdout,
                                                              result.stderr))

    def start_locker(self, session, name, command, bus_name):
        if shutil.which(command[0]) is None:
            self.fail("%s is not installed (bash scripts/setup installs it)" % command[0])
        session.start_desktop_helper(name, command,
                                     ready=lambda: session.session_bus().name_has_owner(bus_name))

    def check_stamps(self, session, kinds, locks, unlocks):
        wait_for_stamps(session, kinds)
        self.assertEqual(self.count(session, LOCKED), locks, session.diagnostics())
        self.assertEqual(self.count(session, UNLOCKED), unlocks, session.diagnostics())

    def test_mate_screensaver_lock_and_unlock(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            self.start_locker(session, "mate-screensaver", ["mate-screensaver", "--no-daemon"],
                              "org.mate.ScreenSaver")
            self.run_command(session, ["mate-screensaver-command", "--lock"])
            wait_for_stamps(session, ["arrival", "leaving"])
            self.run_command(session, ["mate-screensaver-command", "--deactivate"])
            self.check_stamps(session, ["arrival", "leaving", "arrival"], 1, 1)

    def test_gnome_screensaver_lock(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            self.start_locker(session, "gnome-screensaver", ["gnome-screensaver", "--no-daemon"],
                              "org.gnome.ScreenSaver")
            self.run_command(session, ["gnome-screensaver-command", "--lock"])
            self.check_stamps(session, ["arrival", "leaving"], 1, 0)

    def test_cinnamon_screensaver_lock(self):
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()
            self.start_locker(session, "cinnamon-screensaver", ["cinnamon-screensaver"],
                              "org.cinnamon.ScreenSaver")
            self.run_command(session, ["cinnamon-screensaver-command", "--lock"])
            self.check_stamps(session, ["arrival", "leaving"], 1, 0)

    def test_a_locker_killed_while_locked_ends_the_lock(self):
        lockers = [
            ("gnome-screensaver", ["gnome-screensaver", "--no-daemon"], "org.gnome.ScreenSaver",
             ["gnome-screensaver-command", "--lock"]),
            ("mate-screensaver", ["mate-screensaver", "--no-daemon"], "org.mate.ScreenSaver",
             ["mate-screensaver-command", "--lock"]),
            ("cinnamon-screensaver", ["cinnamon-screensaver"], "org.cinnamon.ScreenSaver",
             ["cinnamon-screensaver-command", "--lock"]),
        ]
        for name, command, bus_name, lock in lockers:
            with self.subTest(name), PrivateSession() as session:
                session.start_agent_and_wait_for_launch_stamp()
                self.start_locker(session, name, command, bus_name)
                self.run_command(session, lock)
                wait_for_stamps(session, ["arrival", "leaving"])

                locker = [process for helper, process, _stderr in session._helpers
                          if helper == name][0]
                os.kill(locker.pid, signal.SIGKILL)
                self.check_stamps(session, ["arrival", "leaving", "arrival"], 1, 1)
                self.assertEqual(len(entries(
                    session, "The screen locker lost its bus name while the screen was locked, "
                    "so the lock ends: [%s]" % bus_name, "ScreenLockNotifier()")), 1,
                    session.diagnostics())

    def test_xscreensaver_lock_and_unlock_as_an_unprivileged_user(self):
        if os.geteuid() != 0:
            self.skipTest("making the throw-away user xscreensaver runs as needs root")
        if shutil.which("xscreensaver") is None:
            self.fail("xscreensaver is not installed (bash scripts/setup installs it)")
        user, password, home = self.make_throwaway_user()
        account = pwd.getpwnam(user)
        # The user's own parent-death signal: the switch clears the one the session sets.
        as_user = ["setpriv", "--reuid=%d" % account.pw_uid, "--regid=%d" % account.pw_gid,
                   "--init-groups", "--pdeathsig", "KILL", "--"]
        # Its own home and nothing of the session's buses, which admit their owner only.
        env = {"HOME": home, "USER": user, "LOGNAME": user, "XDG_RUNTIME_DIR": home,
               "XDG_CONFIG_HOME": home, "XDG_CACHE_HOME": home, "XDG_DATA_HOME": home,
               "XDG_STATE_HOME": home, "DBUS_SESSION_BUS_ADDRESS": "disabled:",
               "DBUS_SYSTEM_BUS_ADDRESS": "disabled:"}
        with PrivateSession() as session:
            session.start_agent_and_wait_for_launch_stamp()

            def status():
                result = subprocess.run(["xprop", "-root", "_SCREENSAVER_STATUS"],
                                        stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                        env=session._helper_environment(), timeout=30,
                                        check=False)
                return "(INTEGER)" in result.stdout and result.stdout

            session.start_desktop_helper("xscreensaver", as_user + ["xscreensaver", "-no-splash"],
                                         ready=status, env=env)
            self.run_command(session, as_user + ["xscreensaver-command", "-lock"], env)
            wait_for_stamps(session, ["arrival", "leaving"])

            typed = []  # when the password was typed into the dialog

            def unlocked():
                if self.count(session, UNLOCKED) >= 1:
                    return True
                if not xscreensaver_dialog(session):
                    # On a locked screen this brings the unlock dialog up.
                    self.run_command(session, as_user + ["xscreensaver-command", "-deactivate"],
                                     env)
                elif not typed or time.monotonic() - typed[-1] > 10:
                    # Keys typed before the dialog has the keyboard are lost: the password is
                    # typed again when the screen is still locked a while later.
                    session.xdotool("type", "--delay", "30", password, check=False)
                    session.xdotool("key", "Return", check=False)
                    typed.append(time.monotonic())
                return False

            try:
                wait_until(unlocked, 90, "xscreensaver to unlock", interval=0.5)
            except SessionError as error:
                raise SessionError("%s; its stderr:\n%s" % (
                    error, session.helper_stderr("xscreensaver"))) from None
            self.check_stamps(session, ["arrival", "leaving", "arrival"], 1, 1)

    def make_throwaway_user(self):
        """A new user with a password and a home folder of its own, removed when the test
        ends: (name, password, home)."""
        user = "kvxs%d" % os.getpid()
        password = "kv-%d-%s" % (os.getpid(), os.urandom(6).hex())
        home = tempfile.mkdtemp(prefix="kelvoran-e2e-xscreensaver-")
        self.addCleanup(shutil.rmtree, home, True)
        subprocess.run(["useradd", "--no-create-home", "--home-dir", home, "--shell", "/bin/sh",
                        "--user-group", user], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", user], capture_output=True, check=False)
        subprocess.run(["chpasswd"], input="%s:%s\n" % (user, password), text=True, check=True,
                       capture_output=True)
        account = pwd.getpwnam(user)
        # A plain black screen, and no fade: keys pressed while it fades in are not taken.
        with open(os.path.join(home, ".xscreensaver"), "w", encoding="ascii") as out:
            out.write("mode: blank\nfade: False\nunfade: False\nsplash: False\n")
        for path in (home, os.path.join(home, ".xscreensaver")):
            os.chown(path, account.pw_uid, account.pw_gid)
        return user, password, home


if __name__ == "__main__":
    unittest.main()
