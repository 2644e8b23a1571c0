#!/usr/bin/python3
"""Stamp latency of the agent next to a bare libcurl POST and a curl process, all against one
local service in one run.

    /usr/bin/python3 bench/stamp_latency.py --build-dir build/bench [--changes 200] [--json FILE]
        [--link-delay-ms 10]

Starts a private headless session (tests/e2e/private_session.py) with the local attendance
service, and in it:

1. Launch: the agent is started --launches times (each launch ended with SIGTERM, which the agent
   answers with its end-of-work stamp before it exits). Measured: from just before the process is
   started to the moment the service records the launch's start-of-work stamp.
2. Screen changes: --changes screensaver signals, ActiveChanged(true) and ActiveChanged(false) in
   turn, each a change of the locked state and so one stamp (end of work on a lock, start of work
   on an unlock). Measured: from just before the signal is sent on the session bus to the moment
   the service records the stamp's request ("time" of tests/service/README.md).
3. libcurl POSTs: with each screen change, one POST of the same form to the same service made by
   bench/curl_post_probe, a program on the agent's libcurl that is already running: a new easy
   handle, a new connection and a new TLS handshake each time, as the agent's every stamp.
   Measured: from just before the URL is written to the probe to the moment the service records
   it. The yardstick for what the agent adds between a signal and its request.
4. curl processes: with each screen change, one `curl -X POST --cacert <the service's CA> -H
   'X-OSX-NUMBER: ...'` of the same form: what any one stamp costs at least when made from
   scratch, process start included.

The three of each change run one after another, each once the service is quiet again, in an
order rotated from change to change, so that all meet the same load; all are timed by the same
clock (the harness's and the service's time.time() on one machine). Reports p50, p90, p99 and the
extremes, and the ratios of the agent's p50 to the others'. Needs what the end-to-end tests need,
and curl.

With --link-delay-ms D the service runs in a network namespace of its own behind a link that
holds every packet D milliseconds each way (bench/delayed_link.py; root only): the round trip of a
service 2D ms away, where a user meets it, instead of loopback's, where a 1 ms handshake makes
every local cost look large. The run then also reports curl's TCP connect time to the service, the
link's round trip as a client sees it.
"""

import argparse
import datetime
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import dbus  # noqa: E402
import dbus.lowlevel  # noqa: E402

from private_session import PrivateSession, SessionError, wait_until  # noqa: E402

DELAYED_LINK = os.path.join(SOURCE_DIR, "bench", "delayed_link.py")
LINK_NAMESPACE = "kelvoran-bench-%d" % os.getpid()
# The far end of bench/delayed_link.py's link.
LINK_REMOTE_ADDRESS = "10.77.0.2"

SERIAL = "LATENCY-BENCH-0001"
SCREENSAVER = ("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver")


class ServiceRecords:
    """Follows the service's requests.jsonl, which it writes and flushes line by line at each
    request's arrival."""

    def __init__(self, state_dir):
        self.path = os.path.join(state_dir, "requests.jsonl")
        self.offset = 0
        self.partial = b""

    def new(self):
        """The requests recorded since the last call."""
        try:
            with open(self.path, "rb") as source:
                source.seek(self.offset)
                data = source.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.partial + data
        lines = data.split(b"\n")
        self.partial = lines.pop()
        return [json.loads(line) for line in lines if line.strip()]

    def wait_for(self, kind, timeout, what):
        """The next recorded request of `kind`; every other request recorded meanwhile is an
        error (nothing else may reach the service during a measurement)."""
        deadline = time.monotonic() + timeout
        while True:
            for record in self.new():
                if record["kind"] == kind:
                    return record
                raise SessionError("an unexpected request at the service while waiting for %s: "
                                   "%r" % (what, record))
            if time.monotonic() > deadline:
                raise SessionError("timed out after %.0f s waiting for %s" % (timeout, what))
            time.sleep(0.0005)

    def quiet_for(self, seconds):
        """Waits `seconds`; fails when any request arrives meanwhile."""
        time.sleep(seconds)
        arrived = self.new()
        if arrived:
            raise SessionError("unexpected requests at the service: %r" % arrived)


def percentile(values, fraction):
    """The nearest-rank percentile of `values`."""
    ordered = sorted(values)
    rank = max(1, int(round(fraction * len(ordered) + 0.5 - 1e-9)))
    return ordered[min(rank, len(ordered)) - 1]


def figures(milliseconds):
    return {
        "count": len(milliseconds),
        "p50_ms": round(statistics.median(milliseconds), 2),
        "p90_ms": round(percentile(milliseconds, 0.90), 2),
        "p99_ms": round(percentile(milliseconds, 0.99), 2),
        "min_ms": round(min(milliseconds), 2),
        "max_ms": round(max(milliseconds), 2),
        "mean_ms": round(statistics.fmean(milliseconds), 2),
    }


def machine_description():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo", encoding="utf-8") as source:
        for line in source:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg", encoding="utf-8") as source:
        load = " ".join(source.read().split()[:3])
    curl = subprocess.run(["curl", "--version"], capture_output=True, text=True,
                          check=False).stdout.split("\n", 1)[0]
    return "%d CPUs (%s), kernel %s, Python %s, %s, load average %s" % (
        os.cpu_count(), cpu, platform.release(), platform.python_version(), curl, load)


def stop_agent(session, timeout=60):
    """Ends the running agent with SIGTERM and waits for it; its end-of-work stamp is sent and
    answered before it exits."""
    os.kill(session.agent.pid, signal.SIGTERM)
    status = session.wait_for_exit(timeout)
    if status != 0:
        raise SessionError("the agent ended with status %s; stderr:\n%s" % (
            status, session.agent_stderr()))


def start_delayed_link(delay_ms):
    """bench/delayed_link.py, once its link carries packets; it ends when its input is closed."""
    link = subprocess.Popen([sys.executable, DELAYED_LINK, "--netns", LINK_NAMESPACE,
                             "--delay-ms", str(delay_ms)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    if link.stdout.readline().strip() != "ready":
        link.wait(10)
        raise SessionError("the delayed link did not come up (status %s)" % link.returncode)
    return link


def stop_delayed_link(link):
    link.stdin.close()
    link.wait(30)


def tcp_connect_ms(url, ca_bundle, count=5):
    """curl's TCP connect times to the service of `url`, in milliseconds."""
    times = []
    for _ in range(count):
        result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "--cacert", ca_bundle, "-w",
                                 "%{time_connect}", url], capture_output=True, text=True,
                                check=True, stdin=subprocess.DEVNULL)
        times.append(float(result.stdout) * 1000)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "bench"),
                        help="a Release build holding kelvoran-timestamp")
    parser.add_argument("--agent", help="the agent (default: BUILD_DIR/kelvoran-timestamp)")
    parser.add_argument("--probe", help="the libcurl yardstick (default: "
                        "BUILD_DIR/bench/curl_post_probe)")
    parser.add_argument("--changes", type=int, default=200,
                        help="screen lock state changes, locks and unlocks in turn (default 200)")
    parser.add_argument("--launches", type=int, default=5,
                        help="launches timed to their first stamp (default 5)")
    parser.add_argument("--gap", type=float, default=0.2,
                        help="seconds of quiet after each stamp before the next measurement")
    parser.add_argument("--json", help="also write the figures and every sample to this file")
    parser.add_argument("--link-delay-ms", type=float, default=None,
                        help="put the service behind a link holding each packet this long each "
                        "way (root only; see bench/delayed_link.py)")
    options = parser.parse_args()
    if options.changes < 2 or options.launches < 1:
        parser.error("at least 2 changes and 1 launch")
    agent_path = os.path.abspath(options.agent or
                                 os.path.join(options.build_dir, "platform", "linux", "app",
                                              "kelvoran-timestamp"))
    probe_path = os.path.abspath(options.probe or
                                 os.path.join(options.build_dir, "bench", "curl_post_probe"))
    for path in (agent_path, probe_path):
        if not os.access(path, os.X_OK):
            parser.error("no executable at %s" % path)

    link = None
    session_options = {}
    if options.link_delay_ms is not None:
        link = start_delayed_link(options.link_delay_ms)
        session_options = {"service_address": LINK_REMOTE_ADDRESS,
                           "service_prefix": ["ip", "netns", "exec", LINK_NAMESPACE]}
    try:
        return measure(options, agent_path, probe_path, session_options)
    finally:
        if link is not None:
            stop_delayed_link(link)


def measure(options, agent_path, probe_path, session_options):
    connect_ms = []
    with PrivateSession(serial=SERIAL, executable=agent_path, **session_options) as session:
        records = ServiceRecords(session.service_state)
        ca_bundle = os.path.join(session.service_state, "ca.pem")
        base = "https://%s:%d" % (session.service_address, session.service_port)
        if options.link_delay_ms is not None:
            connect_ms = tcp_connect_ms(base + "/", ca_bundle)
            records.new()  # the page requests above are no stamps

        # 1. Launches, each to its first stamp at the service.
        launch_ms = []
        for number in range(options.launches):
            started = time.time()
            if number == 0:
                session.start_agent()
            else:
                session.start_agent_again()
            arrival = records.wait_for("arrival", 60, "launch %d's start-of-work stamp" % number)
            launch_ms.append((arrival["time"] - started) * 1000)
            wait_until(lambda: not any("打刻" in key for key in session.store_entries()), 60,
                       "the launch stamp to be confirmed")
            if number + 1 < options.launches:
                stop_agent(session)
                records.wait_for("leaving", 60, "launch %d's end-of-work stamp" % number)
        records.quiet_for(1.0)

        # 2, 3 and 4. Screen changes, each with one bare request of either kind, in an order
        # rotated from change to change.
        probe = subprocess.Popen([probe_path, ca_bundle, "X-OSX-NUMBER: " + SERIAL],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env=session.agent_environment(), text=True, bufsize=1)
        bus = dbus.bus.BusConnection(session.session_bus_address)
        agent_ms = {"leaving": [], "arrival": []}
        curl_ms = []
        probe_ms = []

        def screen_change(change, kind):
            message = dbus.lowlevel.SignalMessage(SCREENSAVER[1], SCREENSAVER[0],
                                                  "ActiveChanged")
            message.append(dbus.Boolean(kind == "leaving"), signature="b")
            sent = time.time()
            bus.send_message(message)
            bus.flush()
            record = records.wait_for(kind, 60, "the stamp of change %d" % change)
            agent_ms[kind].append((record["time"] - sent) * 1000)

        def stamp_url(kind):
            tim = datetime.datetime.now().strftime("%Y%m%d%H%M%S")
            return "%s/api/osx/v1/stamp/%s?tim=%s" % (base, kind, tim)

        def curl_process(change, kind):
            command = ["curl", "-sS", "-o", "/dev/null", "-X", "POST", "--cacert", ca_bundle,
                       "-H", "X-OSX-NUMBER: " + SERIAL, stamp_url(kind)]
            started = time.time()
            curl = subprocess.Popen(command, stdin=subprocess.DEVNULL)
            record = records.wait_for(kind, 60, "curl request %d" % change)
            curl_ms.append((record["time"] - started) * 1000)
            if curl.wait(60) != 0:
                raise SessionError("curl failed with status %d" % curl.returncode)

        def libcurl_post(change, kind):
            url = stamp_url(kind)
            started = time.time()
            probe.stdin.write(url + "\n")
            probe.stdin.flush()
            record = records.wait_for(kind, 60, "libcurl request %d" % change)
            probe_ms.append((record["time"] - started) * 1000)
            answer = probe.stdout.readline().split()
            if answer[:2] != ["done", "0"]:
                raise SessionError("the libcurl POST failed: %r" % answer)

        try:
            steps = [screen_change, libcurl_post, curl_process]
            for change in range(options.changes):
                kind = "leaving" if change % 2 == 0 else "arrival"
                shift = change % len(steps)
                for step in steps[shift:] + steps[:shift]:
                    step(change, kind)
                    # The agent's answer, the removal of its entry and, after a start of work,
                    # the walk over the store all happen within the gap.
                    records.quiet_for(options.gap)
        finally:
            bus.close()
            probe.stdin.close()
            probe.wait(30)
        if session.agent.poll() is not None:
            raise SessionError("the agent ended during the run")
        unsent = [key for key in session.store_entries() if "打刻" in key]

    both = agent_ms["leaving"] + agent_ms["arrival"]
    result = {
        "machine": machine_description(),
        "agent": agent_path,
        "link_delay_ms_each_way": options.link_delay_ms,
        "tcp_connect_ms": connect_ms,
        "launch_to_first_stamp": figures(launch_ms),
        "screen_change_to_request": figures(both),
        "lock_to_request": figures(agent_ms["leaving"]),
        "unlock_to_request": figures(agent_ms["arrival"]),
        "bare_curl_post": figures(curl_ms),
        "libcurl_post": figures(probe_ms),
        "p50_ratio": round(statistics.median(both) / statistics.median(curl_ms), 2),
        "p50_ratio_libcurl": round(statistics.median(both) / statistics.median(probe_ms), 3),
        "lock_p50_ratio_libcurl": round(
            statistics.median(agent_ms["leaving"]) / statistics.median(probe_ms), 3),
        "unsent_entries_left": unsent,
        "samples_ms": {"launch": launch_ms, "lock": agent_ms["leaving"],
                       "unlock": agent_ms["arrival"], "curl": curl_ms, "libcurl": probe_ms},
    }

    print("Machine: " + result["machine"])
    if connect_ms:
        print("Service behind a link of %.1f ms each way; curl's TCP connect: %s ms" % (
            options.link_delay_ms, ", ".join("%.1f" % value for value in connect_ms)))
    print("\n%-34s %6s %8s %8s %8s %8s %8s" % ("ms", "n", "p50", "p90", "p99", "min", "max"))
    for label, key in (("launch -> first stamp received", "launch_to_first_stamp"),
                       ("screen change -> request received", "screen_change_to_request"),
                       ("  lock -> end-of-work request", "lock_to_request"),
                       ("  unlock -> start-of-work request", "unlock_to_request"),
                       ("libcurl POST -> request received", "libcurl_post"),
                       ("curl process -> request received", "bare_curl_post")):
        row = result[key]
        print("%-34s %6d %8.2f %8.2f %8.2f %8.2f %8.2f" % (
            label, row["count"], row["p50_ms"], row["p90_ms"], row["p99_ms"], row["min_ms"],
            row["max_ms"]))
    print("\nAgent p50 / in-process libcurl POST p50: %.3f (lock alone %.3f); "
          "/ curl process p50: %.2f" % (result["p50_ratio_libcurl"],
                                       result["lock_p50_ratio_libcurl"], result["p50_ratio"]))
    if unsent:
        print("Unsent entries left at the end: %r" % unsent)
    if options.json:
        with open(options.json, "w", encoding="utf-8") as out:
            json.dump(result, out, indent=2, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
