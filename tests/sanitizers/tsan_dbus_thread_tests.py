#!/usr/bin/python3
"""Runs the ThreadSanitizer build's tests labelled dbus-thread, and runs a failed one again only
when the sanitizer's own runtime, not a finding, ended it.

    tsan_dbus_thread_tests.py BUILD_DIR JOBS [PREFIX...]

These tests run Qt's D-Bus connection thread. GCC 12's ThreadSanitizer runtime fails its own CHECK
("CHECK failed: sanitizer_mutex.h", in IsThreadStackOrTls) while it builds the report of a race
that it sees in that thread when Qt deletes an event posted from another thread: Qt is not built
with the sanitizer, so its hand-over is invisible. One of these tests died that way in every run.
So here the runtime also passes over what the interceptors see when called from a library that is
not instrumented (ignore_noninstrumented_modules=1): Qt, libdbus and GLib, whose own locking the
sanitizer cannot see, so that no suppression has to name those libraries. Every access of our own
instrumented code is still checked; what the runtime then also passes over are the interceptors (memcpy, free, ...) in threads that such a library started
(std::thread and QThread included), which in these tests run Qt's code only: their code of ours
runs on the main thread. The other tests of the stage run without it.

Should the runtime still fail its CHECK, the test runs again. A test that failed for any other
reason, or whose output holds a ThreadSanitizer report or a failed assertion as well, fails the
stage at once. At most MAX_RERUNS reruns in all; the number used is printed, so that a rise shows.

PREFIX is the command that runs ctest (setarch -R where the kernel's mmap randomisation is too
wide for the runtime). TSAN_OPTIONS comes from the environment.
"""

import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

LABEL = "dbus-thread"
MAX_RERUNS = 6
RUNTIME_CHECK = "ThreadSanitizer: CHECK failed:"
PARAMETER_MARK = "  # GetParam() = "
FINDINGS = ("WARNING: ThreadSanitizer:", "[  FAILED  ]", "ERROR: ThreadSanitizer")


def rerun_pattern(name):
    """A ctest regular expression that matches the test `name` and nothing else. A parameterised
    test's name ends in what GoogleTest printed of its parameter, which for a struct is its bytes,
    pointers included, and so may differ at the next discovery: that part matches anything."""
    base, _, _ = name.partition(PARAMETER_MARK)
    escaped = "".join("\\" + c if c in "^$.|?*+()[]{}\\" else c for c in base)
    return escaped + "(" + "".join("\\" + c if c in "()" else c for c in PARAMETER_MARK) + ".*)?"


def run_ctest(prefix, build_dir, jobs, junit, names=None):
    command = prefix + ["ctest", "--test-dir", build_dir, "--output-on-failure",
                        "--timeout", "900", "-j", str(jobs), "--no-tests=error",
                        "--output-junit", junit, "-L", LABEL]
    if names:
        command += ["-R", "^(" + "|".join(rerun_pattern(name) for name in names) + ")$"]
    env = dict(os.environ)
    # die_after_fork=0: Qt's QProcess starts its children with clone(CLONE_VM | CLONE_VFORK), so
    # the child runs in the test's own memory until it execs, and the runtime's note that it is
    # a child of a multi-threaded process lands in the test itself: the next thread the test
    # starts (a fake session's delivery thread after a mocked logind was started) would end it
    # as a child's would be. Nothing runs in those children but exec.
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "")
                           + ":ignore_noninstrumented_modules=1:die_after_fork=0")
    return subprocess.run(command, stdin=subprocess.DEVNULL, env=env).returncode


def failures(junit):
    """(name, output) of every failed test case in the JUnit file."""
    failed = []
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        if case.get("status") == "fail" or case.find("failure") is not None:
            output = case.findtext("system-out") or ""
            failed.append((case.get("name"), output))
    return failed


def main():
    build_dir, jobs, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    reruns = 0
    names = None
    with tempfile.TemporaryDirectory() as scratch:
        junit = os.path.join(scratch, "results.xml")
        while True:
            status = run_ctest(prefix, build_dir, jobs, junit, names)
            if status == 0:
                print("ThreadSanitizer runtime CHECK reruns: %d" % reruns)
                return 0
            failed = failures(junit)
            if not failed:
                print("ctest failed (status %d) without a failed test case" % status)
                return 1
            for name, output in failed:
                if RUNTIME_CHECK not in output or any(f in output for f in FINDINGS):
                    print("%s failed, and not only through the runtime's own CHECK" % name)
                    return 1
            if reruns + len(failed) > MAX_RERUNS:
                print("more than %d reruns for the runtime's own CHECK" % MAX_RERUNS)
                return 1
            reruns += len(failed)
            names = [name for name, _output in failed]
            print("ThreadSanitizer's runtime failed its own CHECK in %s; running again" %
                  ", ".join(names))


if __name__ == "__main__":
    sys.exit(main())
