#!/usr/bin/python3
"""Idle memory of one or more builds of the agent next to a bare Qt tray and nm-tray, in one run.

    /usr/bin/python3 bench/footprint.py --agent after=build/release/kelvoran-timestamp \
        [--agent before=OTHER/kelvoran-timestamp ...] [--baseline PATH] [--nm-tray PATH]
        [--settle 15] [--samples 15] [--json FILE]

Each agent runs in a private headless session of its own (tests/e2e/private_session.py: Xvfb,
private buses, a fake StatusNotifierWatcher, the local attendance service), all at the same time;
the bare tray (bench/baseline_tray) and nm-tray (Debian's nm-tray, a Qt tray applet of similar
size; left out when not installed) run in the first session. Once every agent's start-of-work
stamp is confirmed and every tray item is registered, and --settle seconds have passed, every
process is read --samples times, a second apart: VmRSS from /proc/PID/status, Pss and the private
pages (USS) from /proc/PID/smaps_rollup. The medians are reported with their ratios to the bare
tray and to nm-tray, and, for each agent after the first, the mappings where it differs most from
the first one, and for the first one where it differs most from the bare tray.

VmRSS and USS of a process do not depend on what else runs; Pss divides every shared page among
the processes that map it, so the Pss of programs sharing libraries in one run is lower than the
same program's alone. Compare USS for the agent's own cost, VmRSS for what `ps` shows.

Needs what the end-to-end tests need; nm-tray for its column.
"""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idle_cost  # noqa: E402
from idle_cost import PrivateSession, SessionError, wait_until  # noqa: E402

END_WITH_RUNNER = ["/usr/bin/setpriv", "--pdeathsig", "KILL", "--"]


def labelled(text):
    label, equals, path = text.partition("=")
    if not equals or not label or not path:
        raise argparse.ArgumentTypeError("expected LABEL=PATH, got %r" % text)
    return label, os.path.abspath(path)


def start_reference(session, path):
    return subprocess.Popen(END_WITH_RUNNER + [path], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=session.agent_environment(), start_new_session=True)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def median_figures(samples):
    return {
        "rss_kib": statistics.median(s.rss_kib for s in samples),
        "pss_kib": statistics.median(s.pss_kib for s in samples),
        "uss_kib": statistics.median(s.uss_kib for s in samples),
    }


def main():
    source_dir = idle_cost.SOURCE_DIR
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", action="append", type=labelled, required=True,
                        help="LABEL=PATH of an agent build; repeat to compare builds")
    parser.add_argument("--baseline",
                        default=os.path.join(source_dir, "build", "bench", "bench",
                                             "baseline_tray"),
                        help="the bare tray (bench/baseline_tray)")
    parser.add_argument("--nm-tray", default="/usr/bin/nm-tray",
                        help="the second yardstick; none when the path does not exist")
    parser.add_argument("--settle", type=float, default=15.0,
                        help="seconds between the last tray item and the first reading")
    parser.add_argument("--samples", type=int, default=15, help="readings, one a second")
    parser.add_argument("--json", help="also write the figures to this file")
    options = parser.parse_args()
    for _label, path in options.agent + [("baseline", options.baseline)]:
        if not os.access(path, os.X_OK):
            parser.error("no executable at %s" % path)
    with_nm_tray = os.access(options.nm_tray, os.X_OK)

    with contextlib.ExitStack() as stack:
        sessions = []
        for label, path in options.agent:
            session = stack.enter_context(
                PrivateSession(serial="FOOTPRINT-%s" % label, executable=path))
            sessions.append((label, session))
        first = sessions[0][1]
        references = {"bare tray": start_reference(first, options.baseline)}
        if with_nm_tray:
            references["nm-tray"] = start_reference(first, options.nm_tray)
        for process in references.values():
            stack.callback(stop, process)

        processes = {}
        for label, session in sessions:
            processes[label] = session.start_agent()
        for label, session in sessions:
            session.wait_for_service_requests("arrival", 1, timeout=60)
            wait_until(lambda s=session: not any("打刻" in key for key in s.store_entries()), 60,
                       "%s's launch stamp to be confirmed" % label)
        wait_until(lambda: idle_cost.registered_item_count(first.session_bus_address) >=
                   1 + len(references), 60, "every tray item of the first session")
        for label, session in sessions[1:]:
            wait_until(lambda s=session: idle_cost.registered_item_count(
                s.session_bus_address) >= 1, 60, "%s's tray item" % label)
        processes.update(references)
        time.sleep(options.settle)

        samples = {name: [] for name in processes}
        for _ in range(options.samples):
            for name, process in processes.items():
                if process.poll() is not None:
                    raise SessionError("%s ended (status %s)" % (name, process.returncode))
                samples[name].append(idle_cost.Sample(process.pid))
            time.sleep(1.0)
        mappings = {name: idle_cost.memory_by_mapping(process.pid)
                    for name, process in processes.items()}

    figures = {name: median_figures(rows) for name, rows in samples.items()}
    result = {"machine": idle_cost.machine_description(), "samples": options.samples,
              "figures": figures, "differences": {}}
    print("Machine: " + result["machine"])
    print("Medians of %d readings, KiB; ratios of VmRSS / Pss / USS\n" % options.samples)
    yardsticks = [name for name in ("bare tray", "nm-tray") if name in figures]
    header = "%-12s %9s %9s %9s" % ("", "VmRSS", "Pss", "USS")
    for name in yardsticks:
        header += "   %-20s" % ("/ " + name)
    print(header)
    for name, row in figures.items():
        line = "%-12s %9d %9d %9d" % (name, row["rss_kib"], row["pss_kib"], row["uss_kib"])
        for yardstick in yardsticks:
            other = figures[yardstick]
            line += "   %-20s" % ("%.3f %.3f %.3f" % (
                row["rss_kib"] / other["rss_kib"], row["pss_kib"] / other["pss_kib"],
                row["uss_kib"] / other["uss_kib"]))
        print(line)
    first_label = options.agent[0][0]
    comparisons = [(first_label, "bare tray")] + [(label, first_label)
                                                  for label, _ in options.agent[1:]]
    for name, against in comparisons:
        rows = idle_cost.mapping_differences(mappings[name], mappings[against], count=100000)
        result["differences"]["%s - %s" % (name, against)] = rows
        print("\nWhere %s's Rss exceeds %s's, or falls short of it (Rss KiB):" % (name, against))
        rows = sorted(rows, key=lambda r: abs(r["agent_rss_kib"] - r["baseline_rss_kib"]),
                      reverse=True)
        for row in rows[:20]:
            print("  %+7d  %6d / %-6d %s" % (row["agent_rss_kib"] - row["baseline_rss_kib"],
                                            row["agent_rss_kib"], row["baseline_rss_kib"],
                                            row["mapping"]))
    if options.json:
        with open(options.json, "w", encoding="utf-8") as out:
            json.dump(result, out, indent=2, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
