#!/usr/bin/python3
"""Launch cost: from exec to the tray item's registration, for one or more agent executables side
by side.

    /usr/bin/python3 bench/launch_to_tray.py [--runs 15] [--json FILE] NAME=EXECUTABLE ...

Each run starts a fresh private headless session (tests/e2e/private_session.py: Xvfb, buses, the
local attendance service) with a fake StatusNotifierWatcher that stamps every
RegisterStatusNotifierItem call with CLOCK_MONOTONIC (--times), starts the agent, and measures
from just before the process is started to that call. The executables take turns in an order
that rotates from round to round, so that none always runs first on a warm or a cold machine.
Reports, per executable, the median, the quartiles and the extremes in milliseconds, and each
median's ratio to the first executable's. Needs what the end-to-end tests need.
"""

import argparse
import json
import os
import statistics
import sys
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from private_session import PrivateSession  # noqa: E402


def one_launch(executable):
    """Milliseconds from exec to the item's registration with the watcher."""
    with PrivateSession(executable=executable, with_watcher=False) as session:
        session.start_watcher(options=["--times"])
        started = time.monotonic_ns()
        session.start_agent()
        line = session.watcher_output.wait_for(lambda line: line.startswith("registered-at "),
                                               60, "the item's registration")
        registered = int(line.split()[1])
        return (registered - started) / 1e6


def summary(samples):
    quartiles = statistics.quantiles(samples, n=4)
    return {"median_ms": statistics.median(samples), "q1_ms": quartiles[0],
            "q3_ms": quartiles[2], "min_ms": min(samples), "max_ms": max(samples),
            "runs": len(samples)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("agents", nargs="+", metavar="NAME=EXECUTABLE")
    options = parser.parse_args()
    agents = []
    for argument in options.agents:
        name, _, path = argument.partition("=")
        if not path or not os.access(path, os.X_OK):
            parser.error("no executable agent in %r" % argument)
        agents.append((name, os.path.abspath(path)))

    samples = {name: [] for name, _ in agents}
    for round_number in range(options.runs):
        shift = round_number % len(agents)
        for name, path in agents[shift:] + agents[:shift]:
            samples[name].append(one_launch(path))

    figures = {name: summary(values) for name, values in samples.items()}
    first = figures[agents[0][0]]["median_ms"]
    print("exec to RegisterStatusNotifierItem, %d runs each, order rotated" % options.runs)
    for name, _ in agents:
        f = figures[name]
        f["median_ratio_to_first"] = f["median_ms"] / first
        print("%-12s median %7.1f ms  (q1 %.1f, q3 %.1f, min %.1f, max %.1f)  x%.2f" % (
            name, f["median_ms"], f["q1_ms"], f["q3_ms"], f["min_ms"], f["max_ms"],
            f["median_ratio_to_first"]))
    if options.json:
        with open(options.json, "w", encoding="utf-8") as out:
            json.dump(figures, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
