#!/usr/bin/python3
"""Crash consistency of the real agent: kills it with SIGKILL at a random moment of a storm of
stamps, restarts it, and checks that no stamp was lost and that the store is sound.

    /usr/bin/python3 tests/reliability/crash_consistency.py \
        --executable build/reliability/platform/linux/app/kelvoran-timestamp \
        [--runs 200] [--seed 1] [--max-kill-delay 2.5] [--verbose]

One private session (tests/e2e/private_session.py) serves every run. A run:

1. plants a few old unsent entries in the store and makes the local attendance service slow
   (a delay before every answer, sometimes a few refusals or dropped connections first);
2. launches the agent and, until a random moment, drives a storm of stamps: screen locks and
   unlocks (a screensaver's ActiveChanged on the session bus) and the ArriveNow and LeaveNow
   commands; every confirmed new start-of-work stamp resends what the store holds, so resends of
   the planted entries and of the storm's own stamps are under way too;
3. kills the agent with SIGKILL; checks a copy of the store files with PRAGMA integrity_check;
4. restarts the agent with the service answering at once, waits until its start-of-work stamp at
   launch is confirmed and the store holds no unsent entry any more (that stamp resends
   everything), and ends it with SIGTERM;
5. checks every stamp of the run: each key recorded in the log ("setUnset return [<key>]", once
   the store's write has returned), planted, or seen in the store is either still in the store
   with its own time as value, or was received by the service with that time. A stamp that the
   agent removed from the store without a confirming answer is counted apart. A stamp whose
   "setUnset: [<key>]" line was written but whose write never returned (the kill came in
   between) was never made durable; it is counted as cut, not as lost, when it is nowhere.

Prints the figures at the end; the exit status is 1 when a stamp was lost or removed without
confirmation, a value did not match its key, the store failed its check or was set aside, and
also when the suite did not do what it was asked: fewer runs checked than asked for, a kill that
found the agent already ended (so nothing was killed), a restart that did not settle, or a
restarted agent that did not end with status 0 on SIGTERM. Else 0.
"""

import argparse
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))

import dbus  # noqa: E402
import dbus.lowlevel  # noqa: E402

from logind_mock import SignalSender  # noqa: E402
from private_session import LOG_LINE, PrivateSession, SessionError, wait_until  # noqa: E402

RAW_VALUES = {"arrival": "開始時の打刻", "leaving": "終了時の打刻"}
CONFIRMING = {"arrival": (200,), "leaving": (200, 201)}
BUS_NAME = "org.kelvoran.Timestamp"
OBJECT_PATH = "/org/kelvoran/Timestamp"
SET_RETURNED = re.compile(r"^setUnset return \[(.*)\]$")
SET_BEGUN = re.compile(r"^setUnset: \[(.*)\]$")
SETTLE_TIMEOUT = 60.0
CLOSE_TIMEOUT = 10.0


def kind_of(key):
    if RAW_VALUES["arrival"] in key:
        return "arrival"
    if RAW_VALUES["leaving"] in key:
        return "leaving"
    return None


def tim_of(key):
    return key.rpartition("_")[2]


def signal_agent(agent, number):
    """Sends signal `number` to the agent's process unless it has ended and been reaped already
    (its status then tells how it ended)."""
    if agent.poll() is None:
        os.kill(agent.pid, number)


class LogReader:
    """Reads what the agent appends to its log files, line by line, from where it last stopped.
    A line without its line feed yet (the kill came during its write) waits for the rest."""

    def __init__(self, folder):
        self.folder = folder
        self.offsets = {}

    def read_new(self):
        lines = []
        try:
            names = sorted(os.listdir(self.folder))
        except FileNotFoundError:
            return lines
        for name in names:
            path = os.path.join(self.folder, name)
            with open(path, "rb") as source:
                source.seek(self.offsets.get(name, 0))
                data = source.read()
            complete = data.rfind(b"\n") + 1
            self.offsets[name] = self.offsets.get(name, 0) + complete
            lines.extend(data[:complete].decode("utf-8", errors="replace").splitlines())
        return lines


def parsed(lines):
    """(message, function) of each line; (line, None) for one that is not whole."""
    result = []
    for line in lines:
        match = LOG_LINE.match(line)
        result.append((match["message"], match["function"]) if match else (line, None))
    return result


def unsent_in(path):
    """{key: value} of the unsent entries in the store file at `path` (none when missing)."""
    if not os.path.exists(path):
        return {}
    connection = sqlite3.connect(path, timeout=30)
    try:
        rows = connection.execute("SELECT key, value FROM defaults").fetchall()
    except sqlite3.OperationalError:  # no table yet
        rows = []
    finally:
        connection.close()
    return {key: value for key, value in rows if kind_of(str(key)) is not None}


def integrity_of(path):
    """PRAGMA integrity_check of the store at `path`: "ok", or what it found."""
    if not os.path.exists(path):
        return "ok"
    try:
        connection = sqlite3.connect(path, timeout=30)
        try:
            return "\n".join(row[0] for row in connection.execute("PRAGMA integrity_check"))
        finally:
            connection.close()
    except sqlite3.DatabaseError as error:
        return str(error)


def copy_store(store, folder):
    """Copies the store file and its journals into `folder`, as a kill left them; the copy's
    path."""
    copy = os.path.join(folder, os.path.basename(store))
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(store + suffix):
            shutil.copyfile(store + suffix, copy + suffix)
    return copy


class Totals:
    FIELDS = [
        ("runs", "runs checked"),
        ("kills", "kills that ended a running agent (SIGKILL)"),
        ("not_killed", "kills that found the agent already ended"),
        ("kills_before_first_stamp", "kills before the storm's first stamp was recorded"),
        ("stamps_made", "stamps made in the storms (setUnset return lines)"),
        ("keys_made", "distinct keys of those stamps (one per kind and second)"),
        ("planted", "entries planted before the storms"),
        ("in_store_at_kill", "unsent entries in the store at the kills"),
        ("requests", "stamp requests received by the service"),
        ("lost", "stamps lost"),
        ("removed_unconfirmed", "entries removed without a confirming answer"),
        ("wrong_value", "entries whose value is not their key's time"),
        ("integrity_failures", "integrity_check failures"),
        ("set_aside", "stores set aside as damaged"),
        ("cut_at_write", "stamps cut between their log line and their write"),
        ("torn_lines", "log lines not whole"),
        ("open_after_kill", "runs with service connections still open after the kill"),
        ("not_settled", "restarts that did not settle"),
        ("unclean_exits", "restarted agents that did not end with status 0 on SIGTERM"),
    ]

    MUST_BE_ZERO = {"not_killed", "lost", "removed_unconfirmed", "wrong_value",
                    "integrity_failures", "set_aside", "not_settled", "unclean_exits"}

    def __init__(self):
        for name, _text in self.FIELDS:
            setattr(self, name, 0)

    def failures(self, planned_runs):
        """Why the suite fails after `planned_runs` runs were asked for: a list of texts, empty
        when it passes. A suite that killed nothing, or whose restarts never settled, proved
        nothing: that fails it as a lost stamp does."""
        failures = ["%d %s" % (getattr(self, name), text) for name, text in self.FIELDS
                    if name in self.MUST_BE_ZERO and getattr(self, name)]
        if self.runs != planned_runs:
            failures.append("%d of the %d runs asked for were checked" % (self.runs, planned_runs))
        if self.kills != planned_runs:
            failures.append("%d of the %d runs asked for killed a running agent" % (
                self.kills, planned_runs))
        return failures

    def report(self, out, elapsed):
        for name, text in self.FIELDS:
            out.write("%-62s %d\n" % (text + ":", getattr(self, name)))
        out.write("%-62s %.1f s\n" % ("elapsed:", elapsed))


class CrashRun:
    def __init__(self, session, rng, options, totals, out):
        self.session = session
        self.rng = rng
        self.options = options
        self.totals = totals
        self.out = out
        self.log = LogReader(session.log_folder)
        self.preferences = os.path.dirname(session.store_path)
        self.sender = SignalSender(session.session_bus_address)
        self.locked = False

    def close(self):
        self.sender.close()

    # --- what the storm does -------------------------------------------------------------------

    def plant(self):
        entries = {}
        for _ in range(self.rng.randint(0, 4)):
            kind = self.rng.choice(("arrival", "leaving"))
            tim = time.strftime("%Y%m%d%H%M%S",
                                time.gmtime(1672531200 + self.rng.randrange(365 * 86400)))
            entries[RAW_VALUES[kind] + "_" + tim] = tim
        if entries:
            self.session.plant_store_entries(entries)
        return entries

    def script_slow_service(self):
        self.session.service_call("POST", "/_control/reset", {})
        rules = []
        fault = self.rng.random()
        if fault < 0.25:
            rules.append({"status": 503, "body": "busy", "times": self.rng.randint(1, 4)})
        elif fault < 0.4:
            rules.append({"drop": "before-status", "times": self.rng.randint(1, 3)})
        rules.append({"delay": round(self.rng.uniform(0.02, 0.4), 3)})
        self.session.script_service(*rules)

    def call(self, method):
        message = dbus.lowlevel.MethodCallMessage(BUS_NAME, OBJECT_PATH, BUS_NAME, method)
        message.set_no_reply(True)
        message.set_auto_start(False)
        self.sender.bus.send_message(message)
        self.sender.bus.flush()

    def storm(self, until, seen):
        next_poll = 0.0
        while True:
            now = time.monotonic()
            if now >= until:
                return
            if now >= next_poll:
                seen.update(unsent_in(self.session.store_path))
                next_poll = now + 0.1
            choice = self.rng.random()
            if choice < 0.85:
                self.locked = not self.locked
                self.sender.active_changed(self.locked)
            elif choice < 0.925:
                self.call("ArriveNow")
            else:
                self.call("LeaveNow")
            time.sleep(min(self.rng.expovariate(1 / 0.025), max(0.0, until - time.monotonic())))

    # --- one run -------------------------------------------------------------------------------

    def start_agent(self):
        session = self.session
        # A killed agent's bus name is released once the bus daemon sees the connection close;
        # until then a new one would find it taken and end at once.
        wait_until(lambda: not session.session_bus().name_has_owner(BUS_NAME), 30,
                   "the killed agent's bus name to be released")
        if session.agent is None:
            session.start_agent()
        else:
            session.start_agent_again()

    def settle(self):
        """Waits until the restarted agent's launch stamp is confirmed and the store holds no
        unsent entry; returns the log lines read meanwhile and whether it settled."""
        session = self.session
        lines = []
        launch_key = None
        deadline = time.monotonic() + SETTLE_TIMEOUT
        while time.monotonic() < deadline:
            new = self.log.read_new()
            lines.extend(new)
            if launch_key is None:
                for message, function in parsed(new):
                    match = SET_RETURNED.match(message) if function == "setUnsent(stamp:)" else None
                    if match:
                        launch_key = match[1]
                        break
            if launch_key is not None and not unsent_in(session.store_path):
                confirmed = [r for r in session.service_requests("arrival")
                             if r["tim"] == tim_of(launch_key) and r["status"] == 200
                             and r["answered"]]
                if confirmed:
                    return lines, True
            if session.agent.poll() is not None:
                break
            time.sleep(0.05)
        return lines, False

    def run(self, number):
        session, totals = self.session, self.totals
        with tempfile.TemporaryDirectory(prefix="kelvoran-crash-") as scratch:
            seen = dict(unsent_in(session.store_path))
            self.log.read_new()  # everything before this run

            planted = self.plant()
            seen.update(planted)
            totals.planted += len(planted)
            self.script_slow_service()

            kill_after = self.rng.uniform(0.0, self.options.max_kill_delay)
            self.start_agent()
            self.storm(time.monotonic() + kill_after, seen)
            signal_agent(session.agent, signal.SIGKILL)
            # An agent that had already ended (it failed at launch, or something else ended it)
            # was not killed: the run then proves nothing about a kill.
            killed = session.agent.wait(30) == -signal.SIGKILL
            if killed:
                totals.kills += 1
            else:
                totals.not_killed += 1

            copy = copy_store(session.store_path, scratch)
            integrity = integrity_of(copy)
            at_kill = unsent_in(copy)
            seen.update(at_kill)
            totals.in_store_at_kill += len(at_kill)
            storm_lines = self.log.read_new()
            received, still_open = self.requests_once_closed()

            self.script_fast_service()
            self.start_agent()
            restart_lines, settled = self.settle()
            signal_agent(session.agent, signal.SIGTERM)
            try:
                status = session.agent.wait(60)
            except subprocess.TimeoutExpired:  # a finding: the run is accounted all the same
                status = None
                session.agent.kill()
                session.agent.wait(30)
            restart_lines.extend(self.log.read_new())
            received += session.service_requests()
            integrity_after = integrity_of(session.store_path)
            final = unsent_in(session.store_path)

        self.account(number, kill_after, killed, planted, seen, final, storm_lines,
                     restart_lines, received, still_open, integrity, integrity_after, settled,
                     status)

    def requests_once_closed(self):
        """The service's records once every connection of the killed agent has ended, so that
        whether each answer was written whole is known; and the records of requests whose
        connections were still open after CLOSE_TIMEOUT seconds."""
        deadline = time.monotonic() + CLOSE_TIMEOUT
        while True:
            records = self.session.service_requests()
            still_open = [r for r in records if not (r["closed"] or r["answered"])]
            if not still_open or time.monotonic() >= deadline:
                return records, still_open
            time.sleep(0.05)

    def script_fast_service(self):
        self.session.service_call("POST", "/_control/reset", {})

    def account(self, number, kill_after, killed, planted, seen, final, storm_lines,
                restart_lines, received, still_open, integrity, integrity_after, settled, status):
        totals = self.totals
        storm = parsed(storm_lines)
        restart = parsed(restart_lines)
        returned, begun = set(), set()
        for message, function in storm + restart:
            if function != "setUnsent(stamp:)":
                continue
            if (match := SET_RETURNED.match(message)):
                returned.add(match[1])
            elif (match := SET_BEGUN.match(message)):
                begun.add(match[1])
        storm_stamps = [m[1] for m in (SET_RETURNED.match(message) for message, function in storm
                                       if function == "setUnsent(stamp:)") if m]
        storm_made = set(storm_stamps)
        totals.runs += 1
        totals.stamps_made += len(storm_stamps)
        totals.keys_made += len(storm_made)
        if not storm_made:
            totals.kills_before_first_stamp += 1
        totals.torn_lines += sum(1 for _message, function in storm + restart if function is None)

        stamps = [r for r in received if r["kind"] is not None]
        totals.requests += len(stamps)
        delivered = {(r["kind"], r["tim"]) for r in stamps}
        confirmed = {(r["kind"], r["tim"]) for r in stamps
                     if r["status"] in CONFIRMING[r["kind"]] and r["answered"]}

        problems = []
        if not killed:
            problems.append("the agent had already ended when it was to be killed")
        if integrity != "ok" or integrity_after != "ok":
            totals.integrity_failures += 1
            problems.append("integrity_check: %r after the kill, %r after the restart" % (
                integrity, integrity_after))
        aside = [name for name in os.listdir(self.preferences) if ".corrupt-" in name]
        if aside:
            totals.set_aside += 1
            problems.append("set aside: %r" % aside)
        for key, value in list(seen.items()) + list(final.items()):
            if value != tim_of(key):
                totals.wrong_value += 1
                problems.append("entry %s holds %r" % (key, value))
        for key in sorted(returned | set(seen) | begun):
            stamp = (kind_of(key), tim_of(key))
            if key in final or stamp in delivered:
                if key not in final and stamp not in confirmed:
                    totals.removed_unconfirmed += 1
                    problems.append("removed without a confirming answer: " + key)
                continue
            if key in returned or key in seen:
                totals.lost += 1
                problems.append("lost: " + key)
            else:
                totals.cut_at_write += 1
        if still_open:
            totals.open_after_kill += 1
            problems.append("connections still open %.0f s after the kill: %r" % (
                CLOSE_TIMEOUT, [(r["seq"], r["kind"], r["tim"], r["status"], r["drop"])
                                for r in still_open]))
        if not settled:
            totals.not_settled += 1
            problems.append("the restart did not settle within %.0f s; left: %r" % (
                SETTLE_TIMEOUT, sorted(final)))
        if status != 0:
            totals.unclean_exits += 1
            problems.append("the restarted agent ended with status %r on SIGTERM" % status)

        if self.options.verbose or problems:
            self.out.write("run %d: killed after %.3f s, %d planted, %d made (%d keys), "
                           "%d requests%s\n" % (
                number, kill_after, len(planted), len(storm_stamps), len(storm_made), len(stamps),
                "".join("\n    " + problem for problem in problems)))
            self.out.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--runs", type=int, default=10, help="kills to try (default 10)")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: random)")
    parser.add_argument("--executable", default=os.environ.get("KELVORAN_TIMESTAMP_EXECUTABLE"),
                        help="the agent (default: $KELVORAN_TIMESTAMP_EXECUTABLE)")
    parser.add_argument("--max-kill-delay", type=float, default=2.5,
                        help="kill at a uniformly random moment up to this many seconds after "
                             "the launch (default 2.5)")
    parser.add_argument("--verbose", action="store_true", help="one line per run")
    options = parser.parse_args()
    if not options.executable:
        parser.error("--executable or KELVORAN_TIMESTAMP_EXECUTABLE is needed")
    seed = options.seed if options.seed is not None else random.randrange(2 ** 32)
    sys.stdout.write("seed %d, %d runs, agent %s\n" % (seed, options.runs, options.executable))
    sys.stdout.flush()
    # The agent keeps an ignored SIGTERM ignored; a background job of a shell starts so.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)

    rng = random.Random(seed)
    totals = Totals()
    started = time.monotonic()
    with PrivateSession(executable=options.executable) as session:
        crash = CrashRun(session, rng, options, totals, sys.stdout)
        try:
            for number in range(1, options.runs + 1):
                try:
                    crash.run(number)
                except SessionError as error:
                    totals.not_settled += 1
                    sys.stdout.write("run %d: %s\n" % (number, error))
        finally:
            crash.close()
    totals.report(sys.stdout, time.monotonic() - started)
    failures = totals.failures(options.runs)
    for failure in failures:
        sys.stdout.write("FAILED: %s\n" % failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
