#!/usr/bin/python3
"""Idle cost of the agent next to a bare Qt tray icon, both in one private session.

    /usr/bin/python3 bench/idle_cost.py --build-dir build/bench [--seconds 600] [--json FILE]

Starts a private headless session (tests/e2e/private_session.py: Xvfb, private buses, a fake
StatusNotifierWatcher, the local attendance service), then the baseline (bench/baseline_tray) and
the agent side by side in it, with the same environment. Once the agent's start-of-work stamp is
confirmed, both tray items are registered and a settling time has passed, nothing more happens
for --seconds seconds. Meanwhile every --interval seconds each process's threads are read from
/proc/PID/task/*/{stat,status}, and its memory from /proc/PID/status (VmRSS) and
/proc/PID/smaps_rollup (Pss, and the private pages: USS). Reading /proc does not wake the process
read.

Reports, for each program: resident memory at the end (and its peak during the window), CPU time
(utime+stime) and voluntary context switches spent in the window, and every thread's wake-ups in
the window (increments of its voluntary+involuntary context switch counters), split into those
within a few seconds of one of the agent's heartbeat log lines ("operation check...") and all
others. A thread that blocks and wakes again counts one voluntary switch per wake-up, so a wait
with a time-out that ends every second shows as one wake-up a second of that thread. At the end,
the mappings (libraries, heap, anonymous memory) that make up the difference in memory, from
/proc/PID/smaps.

With --strace the agent is also traced (strace -f -tt) during the window and the system calls of
its threads outside the heartbeats are listed: which wait timed out, on which thread. Tracing
slows every system call, so the figures of such a run are not the ones to report.

Needs what the end-to-end tests need (Debian's python3 with python3-dbus and python3-gi, Xvfb,
dbus-daemon, xdotool); strace for --strace.
"""

import argparse
import collections
import datetime
import json
import os
import platform
import re
import subprocess
import sys
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import dbus  # noqa: E402

from private_session import PrivateSession, SessionError, wait_until  # noqa: E402

HEARTBEAT = "operation check..."
LAUNCH = "applicationDidFinishLaunching(_:)"
# Seconds around a heartbeat line (second resolution) whose wake-ups belong to the heartbeat.
HEARTBEAT_BEFORE = 1.5
HEARTBEAT_AFTER = 2.5
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        return source.read()


def status_fields(text):
    fields = {}
    for line in text.splitlines():
        name, _colon, value = line.partition(":")
        fields[name.strip()] = value.strip()
    return fields


def kib(value):
    """"1234 kB" -> 1234."""
    return int(value.split()[0])


def stat_times(text):
    """(utime, stime) in clock ticks from a /proc stat line; the command may hold spaces."""
    after = text[text.rindex(")") + 2:].split()
    return int(after[11]), int(after[12])


class Sample:
    """One reading of a process: memory, CPU time and every thread's counters."""

    def __init__(self, pid):
        self.when = time.time()
        base = "/proc/%d" % pid
        status = status_fields(read_text(base + "/status"))
        self.rss_kib = kib(status["VmRSS"])
        self.pss_kib = None
        self.uss_kib = None
        try:
            rollup = status_fields(read_text(base + "/smaps_rollup"))
            self.pss_kib = kib(rollup["Pss"])
            self.uss_kib = kib(rollup["Private_Clean"]) + kib(rollup["Private_Dirty"])
        except (OSError, KeyError):
            pass
        utime, stime = stat_times(read_text(base + "/stat"))
        self.cpu_ticks = utime + stime
        # tid -> (name, voluntary, involuntary, cpu ticks)
        self.threads = {}
        for tid in os.listdir(base + "/task"):
            try:
                task_status = status_fields(read_text("%s/task/%s/status" % (base, tid)))
                task_utime, task_stime = stat_times(read_text("%s/task/%s/stat" % (base, tid)))
            except OSError:
                continue  # the thread ended meanwhile
            self.threads[int(tid)] = (
                task_status["Name"], int(task_status["voluntary_ctxt_switches"]),
                int(task_status["nonvoluntary_ctxt_switches"]), task_utime + task_stime)

    @property
    def voluntary(self):
        return sum(thread[1] for thread in self.threads.values())


def memory_by_mapping(pid):
    """{mapping name: (Rss KiB, Pss KiB)} from /proc/PID/smaps: files by path, anonymous memory
    as "[heap]", "[stack]" or "[anonymous]"."""
    totals = collections.defaultdict(lambda: [0, 0])
    name = None
    for line in read_text("/proc/%d/smaps" % pid).splitlines():
        first = line.split(None, 1)[0]
        if "-" in first and not first.endswith(":"):
            parts = line.split(None, 5)
            name = parts[5].strip() if len(parts) > 5 else "[anonymous]"
        elif first in ("Rss:", "Pss:") and name is not None:
            totals[name][0 if first == "Rss:" else 1] += int(line.split()[1])
    return {key: tuple(value) for key, value in totals.items()}


def mapping_differences(agent, baseline, count=15):
    """The mappings that make the agent's Pss larger than the baseline's, largest first."""
    rows = []
    for name in set(agent) | set(baseline):
        a_rss, a_pss = agent.get(name, (0, 0))
        b_rss, b_pss = baseline.get(name, (0, 0))
        rows.append({"mapping": name, "agent_rss_kib": a_rss, "agent_pss_kib": a_pss,
                     "baseline_rss_kib": b_rss, "baseline_pss_kib": b_pss})
    rows.sort(key=lambda row: row["agent_pss_kib"] - row["baseline_pss_kib"], reverse=True)
    return rows[:count]


def in_heartbeat(moment, heartbeats):
    return any(beat - HEARTBEAT_BEFORE <= moment <= beat + HEARTBEAT_AFTER for beat in heartbeats)


def summarize(name, pid, samples, heartbeats):
    """Figures of one program over the window its samples span."""
    first, last = samples[0], samples[-1]
    seconds = last.when - first.when
    threads = collections.OrderedDict()
    for tid, (thread_name, _v, _n, _c) in sorted(last.threads.items()):
        threads[tid] = {"name": thread_name, "tid": tid, "wakeups_outside_heartbeats": 0,
                        "wakeups_in_heartbeats": 0, "wakeup_times": []}
    for before, after in zip(samples, samples[1:]):
        for tid, (thread_name, voluntary, involuntary, _cpu) in after.threads.items():
            previous = before.threads.get(tid)
            if previous is None:
                continue
            switches = (voluntary - previous[1]) + (involuntary - previous[2])
            if switches <= 0:
                continue
            entry = threads.setdefault(tid, {"name": thread_name, "tid": tid,
                                             "wakeups_outside_heartbeats": 0,
                                             "wakeups_in_heartbeats": 0, "wakeup_times": []})
            # A wake-up lies somewhere between the two readings.
            if in_heartbeat(before.when, heartbeats) or in_heartbeat(after.when, heartbeats):
                entry["wakeups_in_heartbeats"] += switches
            else:
                entry["wakeups_outside_heartbeats"] += switches
                entry["wakeup_times"].append(round(after.when - first.when, 1))
    return {
        "program": name,
        "pid": pid,
        "seconds": round(seconds, 1),
        "rss_kib_end": last.rss_kib,
        "rss_kib_peak": max(sample.rss_kib for sample in samples),
        "pss_kib_end": last.pss_kib,
        "pss_kib_peak": max((s.pss_kib for s in samples if s.pss_kib is not None), default=None),
        "uss_kib_end": last.uss_kib,
        "cpu_ms_window": (last.cpu_ticks - first.cpu_ticks) * 1000 // CLOCK_TICKS,
        "cpu_ms_total": last.cpu_ticks * 1000 // CLOCK_TICKS,
        "voluntary_switches_window": last.voluntary - first.voluntary,
        "voluntary_switches_total": last.voluntary,
        "threads": list(threads.values()),
    }


def heartbeat_times(session):
    """The moments (seconds since the epoch) of the agent's heartbeat lines so far."""
    times = []
    for entry in session.log_entries():
        if entry["message"] == HEARTBEAT and entry["function"] == LAUNCH and entry["time"]:
            local = datetime.datetime.strptime(entry["time"], "%Y/%m/%d %H:%M:%S")
            times.append(local.timestamp())
    return times


def registered_item_count(bus_address):
    """How many items the session's StatusNotifierWatcher holds, asked on a connection of its
    own that is closed at once."""
    bus = dbus.bus.BusConnection(bus_address)
    try:
        watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        return len(watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                               dbus_interface="org.freedesktop.DBus.Properties"))
    finally:
        bus.close()


def machine_description():
    cpu = "unknown CPU"
    try:
        for line in read_text("/proc/cpuinfo").splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    memory = status_fields(read_text("/proc/meminfo")).get("MemTotal", "?")
    return "%d CPUs (%s), %s RAM, kernel %s, Python %s, load average %s" % (
        os.cpu_count(), cpu, memory, platform.release(), platform.python_version(),
        " ".join(read_text("/proc/loadavg").split()[:3]))


def print_report(result):
    agent, baseline = result["agent"], result["baseline"]
    print("\nIdle window: %.1f s (after %.0f s of settling); heartbeats in it: %d" % (
        agent["seconds"], result["settle_seconds"], len(result["heartbeats_in_window"])))
    print("Machine: " + result["machine"])
    rows = [
        ("VmRSS at the end, KiB", "rss_kib_end"),
        ("VmRSS peak, KiB", "rss_kib_peak"),
        ("Pss at the end, KiB", "pss_kib_end"),
        ("Pss peak, KiB", "pss_kib_peak"),
        ("private (USS) at the end, KiB", "uss_kib_end"),
        ("CPU time in the window, ms", "cpu_ms_window"),
        ("CPU time since start, ms", "cpu_ms_total"),
        ("voluntary switches in the window", "voluntary_switches_window"),
        ("voluntary switches since start", "voluntary_switches_total"),
    ]
    print("\n%-36s %12s %12s %8s" % ("", "agent", "baseline", "ratio"))
    for label, key in rows:
        a, b = agent[key], baseline[key]
        ratio = "%.2f" % (a / b) if a is not None and b else "-"
        print("%-36s %12s %12s %8s" % (label, a, b, ratio))
    for program in (agent, baseline):
        print("\nWake-ups of %s's threads in the window (outside / within heartbeats):" %
              program["program"])
        for thread in program["threads"]:
            times = thread["wakeup_times"]
            shown = ", ".join("%g" % t for t in times[:8]) + (" ..." if len(times) > 8 else "")
            label = "%s (%d%s)" % (thread["name"], thread["tid"],
                                   ", main" if thread["tid"] == program["pid"] else "")
            print("  %-30s %6d / %-4d %s" % (label, thread["wakeups_outside_heartbeats"],
                                             thread["wakeups_in_heartbeats"],
                                             ("at s " + shown) if times else ""))
    print("\nWhere the agent's memory exceeds the baseline's (Rss / Pss KiB, at the end):")
    for row in result["largest_mapping_differences"]:
        print("  %+7d Pss  agent %6d / %-6d baseline %6d / %-6d %s" % (
            row["agent_pss_kib"] - row["baseline_pss_kib"], row["agent_rss_kib"],
            row["agent_pss_kib"], row["baseline_rss_kib"], row["baseline_pss_kib"],
            row["mapping"]))
    own = sum(t["wakeups_outside_heartbeats"] for t in agent["threads"])
    print("\nAgent wake-ups outside heartbeats: %d; memory ratio (Pss) %.2f, (VmRSS) %.2f" % (
        own, agent["pss_kib_end"] / baseline["pss_kib_end"],
        agent["rss_kib_end"] / baseline["rss_kib_end"]))


def strace_summary(path, heartbeats):
    """System calls of the trace that returned outside the heartbeats, counted by thread and
    call (the first words of the line), with the first time of each."""
    counts = collections.OrderedDict()
    with open(path, encoding="utf-8", errors="replace") as source:
        for line in source:
            parts = line.split(None, 2)
            if len(parts) < 3 or not parts[0].isdigit():
                continue
            tid, clock, rest = parts
            try:
                hours, minutes, seconds = clock.split(":")
            except ValueError:
                continue
            today = datetime.datetime.now().replace(hour=int(hours), minute=int(minutes),
                                                    second=0, microsecond=0)
            moment = today.timestamp() + float(seconds)
            # Each call is counted once, where it returns; "+++" and "---" are not calls.
            if (in_heartbeat(moment, heartbeats) or rest.startswith(("+++", "---")) or
                    rest.rstrip().endswith("<unfinished ...>")):
                continue
            named = re.match(r"(?:<\.\.\. )?(\w+)", rest)
            if named is None:
                continue
            call = named.group(1)
            key = (int(tid), call)
            if key not in counts:
                counts[key] = [0, clock]
            counts[key][0] += 1
    return [{"tid": tid, "call": call, "count": count, "first": first}
            for (tid, call), (count, first) in counts.items()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "bench"),
                        help="a Release build holding kelvoran-timestamp and bench/baseline_tray")
    parser.add_argument("--agent", help="the agent (default: BUILD_DIR/kelvoran-timestamp)")
    parser.add_argument("--baseline",
                        help="the baseline (default: BUILD_DIR/bench/baseline_tray)")
    parser.add_argument("--seconds", type=float, default=600.0,
                        help="length of the idle window (default 600)")
    parser.add_argument("--settle", type=float, default=15.0,
                        help="seconds between the confirmed launch stamp and the window")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between readings")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--strace", help="trace the agent in the window into this file")
    options = parser.parse_args()
    agent_path = os.path.abspath(options.agent or
                                 os.path.join(options.build_dir, "platform", "linux", "app",
                                              "kelvoran-timestamp"))
    baseline_path = os.path.abspath(options.baseline or
                                    os.path.join(options.build_dir, "bench", "baseline_tray"))
    for path in (agent_path, baseline_path):
        if not os.access(path, os.X_OK):
            parser.error("no executable at %s" % path)

    with PrivateSession(serial="IDLE-BENCH-0001", executable=agent_path) as session:
        baseline = subprocess.Popen([baseline_path], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=session.agent_environment(), start_new_session=True)
        tracer = None
        try:
            agent = session.start_agent()
            session.wait_for_service_requests("arrival", 1, timeout=60)
            wait_until(lambda: not any("打刻" in key for key in session.store_entries()), 60,
                       "the launch stamp to be confirmed")
            # Both items registered: each program's tray is up. The bus connection that asks
            # is closed again before the settling time, so that its name change lies outside
            # the window.
            wait_until(lambda: registered_item_count(session.session_bus_address) >= 2, 60,
                       "two StatusNotifierItems")
            time.sleep(options.settle)
            for process, name in ((agent, "agent"), (baseline, "baseline")):
                if process.poll() is not None:
                    raise SessionError("the %s ended (status %s)" % (name, process.returncode))

            if options.strace:
                tracer = subprocess.Popen(["strace", "-f", "-tt", "-qq", "-o", options.strace,
                                           "-p", str(agent.pid)], stdin=subprocess.DEVNULL)
                time.sleep(1.0)
            samples = {"agent": [], "baseline": []}
            start = time.monotonic()
            while True:
                samples["agent"].append(Sample(agent.pid))
                samples["baseline"].append(Sample(baseline.pid))
                elapsed = time.monotonic() - start
                if elapsed >= options.seconds:
                    break
                time.sleep(min(options.interval, options.seconds - elapsed))
            if tracer is not None:
                tracer.terminate()
                tracer.wait(30)
            mappings = mapping_differences(memory_by_mapping(agent.pid),
                                           memory_by_mapping(baseline.pid))

            window_start = samples["agent"][0].when
            window_end = samples["agent"][-1].when
            heartbeats = heartbeat_times(session)
            result = {
                "machine": machine_description(),
                "settle_seconds": options.settle,
                "heartbeats_in_window": [round(t - window_start, 1) for t in heartbeats
                                         if window_start <= t <= window_end],
                "agent": summarize("agent", agent.pid, samples["agent"], heartbeats),
                "baseline": summarize("baseline", baseline.pid, samples["baseline"], heartbeats),
                "agent_log_lines_in_window": [
                    e["message"] for e in session.log_entries() if e["time"] and window_start - 1
                    <= datetime.datetime.strptime(e["time"], "%Y/%m/%d %H:%M:%S").timestamp()
                    <= window_end],
                "agent_running_at_end": agent.poll() is None,
                "largest_mapping_differences": mappings,
            }
            if options.strace:
                result["strace_outside_heartbeats"] = strace_summary(options.strace, heartbeats)
        finally:
            if tracer is not None and tracer.poll() is None:
                tracer.kill()
                tracer.wait()
            if baseline.poll() is None:
                baseline.terminate()
                try:
                    baseline.wait(10)
                except subprocess.TimeoutExpired:
                    baseline.kill()
                    baseline.wait()

    print_report(result)
    print("Agent log lines in the window: %r" % result["agent_log_lines_in_window"])
    if options.strace:
        print("\nSystem calls of the agent outside heartbeats (thread, call, count, first):")
        for row in result["strace_outside_heartbeats"]:
            print("  %(tid)d %(call)s %(count)d %(first)s" % row)
    if options.json:
        with open(options.json, "w", encoding="utf-8") as out:
            json.dump(result, out, indent=2, ensure_ascii=False)
    return 0 if result["agent_running_at_end"] else 1


if __name__ == "__main__":
    sys.exit(main())
