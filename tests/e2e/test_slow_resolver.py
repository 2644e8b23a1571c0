"""A slow name lookup at the session's end: the agent, whose service host is a name, runs in a
mount namespace of its own whose /etc/resolv.conf names a small DNS server on loopback
(slow_dns_server.py). Once the launch's stamp is confirmed the server turns slow, as a laptop's
resolver does when it leaves its Wi-Fi: each answer 25 seconds late. A termination signal and
logind's shutdown must still end the agent within the session end's bound, below the 5 seconds
systemd gives it, with the end-of-work entry kept for the next walk; the user's own quit still
waits for the late answer."""

import os
import random
import signal
import subprocess
import time
import unittest

from logind_mock import SESSION_ENDS, LogindMock, entries, unsent_keys
from private_session import (PYTHON, LineCollector, PrivateSession, SessionError,
                             recorded_requests, restore_default_termination_signals,
                             start_other_service, wait_until, write_agent_settings)

DNS_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_dns_server.py")
SERVICE_NAME = "attendance.test"
# As the laptop's resolver was found to answer.
ANSWER_DELAY = 25.0
# What systemd gives an autostarted application between SIGTERM and SIGKILL.
SYSTEMD_STOP_TIMEOUT = 5.0
LEAVING_KEY_PREFIX = "終了時の打刻_"
TERMINATE_NOW = ("terminateNow", "applicationShouldTerminate(_:)")
# Every query of the agent goes to the test's server, which waits as long as it is told: no
# second server, no second attempt, and nothing but DNS after /etc/hosts.
RESOLV_CONF = "nameserver %s\noptions timeout:%d attempts:1\n"
NSSWITCH_CONF = "hosts: files dns\n"
# Runs the command after it with this namespace's /etc/resolv.conf and /etc/nsswitch.conf
# replaced by the two files given first; exec all the way, so that the process is the agent's.
PRIVATE_RESOLVER = [
    "/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
    'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/nsswitch.conf && shift 2 && '
    'exec "$@"', "private-resolver"]


class SlowDns:
    """slow_dns_server.py on a loopback address of its own, answering SERVICE_NAME with
    127.0.0.1; slow() makes every later answer ANSWER_DELAY seconds late."""

    def __init__(self, session):
        self.address = "127.83.%d.%d" % (random.randint(0, 255), random.randint(1, 254))
        self.process = session.start_helper(
            "slow dns", [PYTHON, "-u", DNS_SCRIPT, self.address, SERVICE_NAME, "127.0.0.1",
                         str(ANSWER_DELAY)], stdout=subprocess.PIPE)
        self.output = LineCollector(self.process.stdout)
        try:
            self.output.wait_for(lambda line: line == "ready", 30, "'ready' from the DNS server")
        except SessionError:
            raise SessionError("the DNS server did not start: " +
                               session.helper_stderr("slow dns")) from None
        self.slow_from = None

    def slow(self):
        """Makes the server slow from its next query on; returns once it is."""
        self.slow_from = len(self.output.snapshot())
        self.process.send_signal(signal.SIGUSR1)
        self.output.wait_for(lambda line: line == "slow", 30, "'slow' from the DNS server")

    def wait_for_slow_query(self, timeout=30.0):
        """Until a query for the service's name has come since slow()."""
        wanted = "query %s " % SERVICE_NAME
        wait_until(lambda: any(line.startswith(wanted)
                               for line in self.output.snapshot()[self.slow_from:]),
                   timeout, "a query for %s at the slow DNS server" % SERVICE_NAME)


class SlowResolverTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        restore_default_termination_signals(self)
        if os.geteuid() != 0:
            self.skipTest("a mount namespace with its own /etc/resolv.conf needs root")

    def start(self, session, logind):
        """The agent with its service at SERVICE_NAME, once its launch stamp is confirmed;
        returns the service's state folder."""
        dns = SlowDns(session)
        state, port = start_other_service(session, "named service", "--cert-host", SERVICE_NAME)
        write_agent_settings(session, ServiceHost="%s:%d" % (SERVICE_NAME, port),
                             CABundle=os.path.join(state, "ca.pem"))
        resolv_conf = os.path.join(session.root, "resolv.conf")
        with open(resolv_conf, "w", encoding="ascii") as out:
            out.write(RESOLV_CONF % (dns.address, ANSWER_DELAY + 5))
        nsswitch_conf = os.path.join(session.root, "nsswitch.conf")
        with open(nsswitch_conf, "w", encoding="ascii") as out:
            out.write(NSSWITCH_CONF)
        logind.add_session("c1")
        session.start_agent({"XDG_SESSION_ID": "c1"},
                            wrapper=PRIVATE_RESOLVER + [resolv_conf, nsswitch_conf])
        wait_until(lambda: [request["kind"] for request in recorded_requests(state)] ==
                   ["arrival"] and not unsent_keys(session), 60,
                   "the launch's stamp to be confirmed through the name")
        return dns, state

    def test_a_session_end_with_a_slow_resolver_ends_within_the_bound_with_its_entry_kept(self):
        for name, end in SESSION_ENDS:
            with self.subTest(name), PrivateSession() as session:
                logind = LogindMock(session)
                self.addCleanup(logind.close)
                dns, state = self.start(session, logind)

                dns.slow()
                ended_at = time.monotonic()
                end(session, logind)
                dns.wait_for_slow_query()
                status = session.wait_for_exit(ANSWER_DELAY + 15)
                took = time.monotonic() - ended_at
                self.assertEqual(status, 0, session.diagnostics())
                self.assertLess(took, SYSTEMD_STOP_TIMEOUT, session.diagnostics())

                # The lookup never came back in time: nothing reached the service, and the
                # end-of-work entry waits for the next walk.
                self.assertEqual([request["kind"] for request in recorded_requests(state)],
                                 ["arrival"])
                keys = unsent_keys(session)
                self.assertEqual(len(keys), 1, session.diagnostics())
                self.assertTrue(keys[0].startswith(LEAVING_KEY_PREFIX), keys)
                self.assertEqual(len(entries(session, *TERMINATE_NOW)), 1, session.diagnostics())
                self.assertEqual(logind.inhibitors("shutdown"), [])

    def test_the_users_quit_waits_for_the_slow_lookup_and_the_answer(self):
        # The session end's bound is not the user's: a quit of their own waits for its answer as
        # long as the whole request may take, and the late lookup still delivers the stamp.
        with PrivateSession() as session:
            logind = LogindMock(session)
            self.addCleanup(logind.close)
            dns, state = self.start(session, logind)

            dns.slow()
            asked_at = time.monotonic()
            status, _stdout, stderr = session.call_agent("Quit")
            self.assertEqual(status, 0, stderr)
            dns.wait_for_slow_query()
            self.assertEqual(session.wait_for_exit(ANSWER_DELAY + 30), 0, session.diagnostics())
            self.assertGreaterEqual(time.monotonic() - asked_at, ANSWER_DELAY)

            self.assertEqual([request["kind"] for request in recorded_requests(state)],
                             ["arrival", "leaving"])
            self.assertEqual(unsent_keys(session), [], session.diagnostics())


if __name__ == "__main__":
    unittest.main()
