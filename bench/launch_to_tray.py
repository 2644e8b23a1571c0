#!/usr/bin/python3
"""Launch to tray item: the agent next to a bare Qt tray, each launch timed to its registration.

    /usr/bin/python3 bench/launch_to_tray.py --agent after=build/release/kelvoran-timestamp \
        [--agent before=OTHER/kelvoran-timestamp ...] [--baseline PATH] [--rounds 30] [--json FILE]
        [--other-tray LABEL=PATH ...]

Each agent has a private headless session of its own (tests/e2e/private_session.py) with the
local attendance service; the bare tray (bench/baseline_tray) runs in the first one. Instead of
the session's own StatusNotifierWatcher, the benchmark starts the same fake watcher with its
output on a pipe it reads itself, so that the moment a "registered" line arrives is taken at once,
without a reader thread between.

A round launches every program once, one after the other, in an order rotated from round to
round, so that each meets the same load: from just before the process is started (the same
setpriv wrapper for all) to the moment the watcher reports the program's
RegisterStatusNotifierItem call. The program is then ended (the agent with SIGTERM, which it
answers with its end-of-work stamp) and the next is launched once the watcher has dropped the
item. An agent launches into the store its previous launch left, as it does at every login but the
first; the first round, which also creates the store, is not counted.

Reports each program's median, p90 and extremes, and the ratio of each agent's median to the bare
tray's. --other-tray adds another program that only shows a tray item (an older build of the
bare tray, say), launched and ended like the bare tray. Needs what the end-to-end tests need.
"""

import argparse
import contextlib
import os
import json
import select
import signal
import statistics
import subprocess
import sys
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import idle_cost  # noqa: E402
from private_session import (END_WITH_RUNNER, PYTHON, WATCHER_SCRIPT,  # noqa: E402
                             PrivateSession, SessionError, wait_until)


class TimedLines:
    """A child's output pipe, read in the caller's thread, each line with the moment it was
    read (time.monotonic())."""

    def __init__(self, process):
        self.process = process
        self.fd = process.stdout.fileno()
        self.pending = b""

    def next_line(self, timeout, what):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise SessionError("timed out after %.0f s waiting for %s" % (timeout, what))
            ready, _, _ = select.select([self.fd], [], [], remaining)
            if ready:
                chunk = os.read(self.fd, 4096)
                if not chunk:
                    raise SessionError("the watcher ended while waiting for %s" % what)
                self.pending += chunk
        moment = time.monotonic()
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode(), moment

    def wait_for(self, prefix, timeout, what):
        while True:
            line, moment = self.next_line(timeout, what)
            if line.startswith(prefix):
                return line, moment


class Program:
    def __init__(self, label, path, session, is_agent):
        self.label = label
        self.path = path
        self.session = session
        self.is_agent = is_agent
        self.samples_ms = []


def start_watcher(session):
    """The fake watcher in `session`, reporting on a pipe; the session's own was not started."""
    process = subprocess.Popen(END_WITH_RUNNER + [PYTHON, "-u", WATCHER_SCRIPT],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=session.agent_environment(),
                               start_new_session=True)
    lines = TimedLines(process)
    lines.wait_for("ready", 30, "the watcher to own its name")
    return process, lines


def launch_stamp_confirmed(session, arrivals_before):
    """Whether the service has had the launch's arrival stamp and its entry has left the store."""
    if len(session.service_requests("arrival")) <= arrivals_before:
        return False
    return not any("打刻" in key for key in session.store_entries())


def launch_once(program, watcher):
    """Milliseconds from the start of the program to its item's registration; the program is
    ended again before this returns."""
    if program.is_agent:
        arrivals = len(program.session.service_requests("arrival"))
    started = time.monotonic()
    if program.is_agent:
        session = program.session
        process = (session.start_agent() if session.agent is None else
                   session.start_agent_again())
    else:
        process = subprocess.Popen(END_WITH_RUNNER + [program.path], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=program.session.agent_environment(),
                                   start_new_session=True)
    _line, registered = watcher.wait_for("registered ", 60, program.label + "'s tray item")
    if program.is_agent:
        # Its start-of-work stamp confirmed first, so that the next launch finds no unsent entry.
        # The item is registered before the store is opened, let alone written.
        wait_until(lambda: launch_stamp_confirmed(program.session, arrivals), 60,
                   "the launch stamp to be confirmed")
    process.send_signal(signal.SIGTERM)
    status = process.wait(60)
    # The bare tray has no handler for the signal.
    if status != (0 if program.is_agent else -signal.SIGTERM):
        raise SessionError("%s ended with status %s" % (program.label, status))
    watcher.wait_for("unregistered ", 60, program.label + "'s item to go")
    return (registered - started) * 1000


def figures(samples):
    ordered = sorted(samples)
    return {
        "count": len(ordered),
        "median_ms": round(statistics.median(ordered), 1),
        "p90_ms": round(ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))], 1),
        "min_ms": round(ordered[0], 1),
        "max_ms": round(ordered[-1], 1),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", action="append", required=True,
                        help="LABEL=PATH of an agent build; repeat to compare builds")
    parser.add_argument("--baseline",
                        default=os.path.join(SOURCE_DIR, "build", "bench", "bench",
                                             "baseline_tray"),
                        help="the bare tray (bench/baseline_tray)")
    parser.add_argument("--other-tray", action="append", default=[],
                        help="LABEL=PATH of another bare tray program to time beside it")
    parser.add_argument("--rounds", type=int, default=30, help="counted rounds (default 30)")
    parser.add_argument("--json", help="also write the figures and samples to this file")
    options = parser.parse_args()
    def labelled_paths(texts, option):
        pairs = []
        for text in texts:
            label, equals, path = text.partition("=")
            if not equals or not os.access(path, os.X_OK):
                parser.error("%s wants LABEL=PATH of an executable, not %r" % (option, text))
            pairs.append((label, os.path.abspath(path)))
        return pairs

    agents = labelled_paths(options.agent, "--agent")
    other_trays = labelled_paths(options.other_tray, "--other-tray")
    if not os.access(options.baseline, os.X_OK):
        parser.error("no executable at %s" % options.baseline)

    with contextlib.ExitStack() as stack:
        programs, watchers = [], {}
        for label, path in agents:
            session = stack.enter_context(PrivateSession(
                serial="LAUNCH-%s" % label, executable=path, with_watcher=False))
            process, lines = start_watcher(session)
            stack.callback(lambda p=process: (p.terminate(), p.wait(10)))
            watchers[id(session)] = lines
            programs.append(Program(label, path, session, True))
        for label, path in other_trays:
            programs.append(Program(label, path, programs[0].session, False))
        programs.append(Program("bare tray", os.path.abspath(options.baseline),
                                programs[0].session, False))

        for round_number in range(options.rounds + 1):
            shift = round_number % len(programs)
            for program in programs[shift:] + programs[:shift]:
                elapsed = launch_once(program, watchers[id(program.session)])
                if round_number > 0:
                    program.samples_ms.append(elapsed)

    baseline = programs[-1]
    result = {"machine": idle_cost.machine_description(), "rounds": options.rounds, "programs": {}}
    print("Machine: " + result["machine"])
    print("\nexec -> RegisterStatusNotifierItem, ms   %6s %8s %8s %8s %8s %8s" % (
        "n", "median", "p90", "min", "max", "ratio"))
    for program in programs:
        row = figures(program.samples_ms)
        row["ratio_to_bare_tray"] = round(
            statistics.median(program.samples_ms) / statistics.median(baseline.samples_ms), 3)
        row["samples_ms"] = [round(value, 2) for value in program.samples_ms]
        result["programs"][program.label] = row
        print("  %-38s %6d %8.1f %8.1f %8.1f %8.1f %8.3f" % (
            program.label, row["count"], row["median_ms"], row["p90_ms"], row["min_ms"],
            row["max_ms"], row["ratio_to_bare_tray"]))
    if options.json:
        with open(options.json, "w", encoding="utf-8") as out:
            json.dump(result, out, indent=2, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
