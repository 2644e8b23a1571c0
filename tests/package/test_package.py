"""The Debian packages, as dpkg-buildpackage builds them from the source package in debian/: their
control data and dependencies, every file where the desktop, polkit and the agent look for it,
and the executable unpacked from it running in a private session against the system settings
file it ships.

Also what a Debian maintainer checks before signing them: lintian's verdict on the source and
the binary packages, the hardening of the executable and of the private HTTPS module it loads,
the -dbgsym package that holds the split debug information of both, the AppStream metainfo, and
that the version grows from one commit to the next and the same commit makes the same packages.

The checkout's tree as it stands (changes not yet committed included) is built twice, side by
side, in two folders: a fresh clone, and a tarball of git archive.

Needs: KELVORAN_SOURCE_DIR (a git checkout), the package's build dependencies, and Debian's
dpkg-buildpackage, readelf, objdump, desktop-file-validate, man (man-db), lintian,
hardening-check (devscripts), gdb, appstreamcli (appstream), gdk-pixbuf with its SVG loader
(python3-gi, gir1.2-gdkpixbuf-2.0, librsvg2-common) and libduktape (the JavaScript engine
polkitd runs rules with).
"""

import ctypes
import glob
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ElementTree

SOURCE_DIR = os.environ.get(
    "KELVORAN_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from private_session import PrivateSession  # noqa: E402

PACKAGE = "kelvoran-timestamp"
DEBUG_PACKAGE = PACKAGE + "-dbgsym"
DOC_DIR = "usr/share/doc/" + PACKAGE
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
# The sizes panels ask the icon theme for (mate-panel 19 px).
PANEL_ICON_SIZES = (16, 19, 22, 24, 32, 48)
METAINFO = "usr/share/metainfo/org.kelvoran.Timestamp.metainfo.xml"
TRAY_SIZES = (16, 22, 24)
SETTINGS = "etc/xdg/kelvoran-timestamp/settings.conf"
DROP_IN_DIR = "etc/xdg/kelvoran-timestamp/settings.conf.d"
POLKIT_RULE = "usr/share/polkit-1/rules.d/kelvoran-timestamp.rules"
HOSTNAMED_POLICY = "/usr/share/polkit-1/actions/org.freedesktop.hostname1.policy"
SERIAL_ACTION = "org.freedesktop.hostname1.get-hardware-serial"
KNOWN_SETTINGS = {"ServiceHost", "CABundle", "ResendWhenOnline"}
MENU_LABELS = ["アバウト", "KELVORANページへ", "終了"]
# What the agent loads or runs without linking to it, named in the package by hand: xdg-open
# opens the service's page (QDesktopServices).
UNLINKED_DEPENDENCIES = ["qt6-qpa-plugins", "fonts-ipafont-gothic | fonts-noto-cjk",
                         "ca-certificates", "tzdata", "xdg-utils"]
# What only some machines need: polkitd reads the rule that lets hostnamed give out the serial
# number, Qt's Wayland platform runs the agent on a Wayland session without XWayland.
RECOMMENDED = ["polkitd", "qt6-wayland"]
# Compiler switches of Debian's hardening that GCC records in the debug information.
HARDENING_SWITCHES = ("-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection")


def run(command, **kwargs):
    """The finished command's standard output as text; raises with its output when it fails."""
    kwargs.setdefault("timeout", 300)
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            check=False, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(command), result.returncode,
                                                        result.stdout, result.stderr))
    return result.stdout


def build_commands(build_dir):
    """The build's compile commands, each as its list of switches."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as source:
        return [command["command"].split() for command in json.load(source)]


# A commit needs a name and an address, which a test machine's git may not be given.
GIT_IDENTITY = {"GIT_AUTHOR_NAME": "Package test", "GIT_AUTHOR_EMAIL": "test@kelvoran.example",
                "GIT_COMMITTER_NAME": "Package test",
                "GIT_COMMITTER_EMAIL": "test@kelvoran.example"}


def git(checkout, *arguments, env=None):
    return run(["git", "-C", checkout] + list(arguments),
               env=dict(os.environ, **(env or {}))).strip()


def tree_commit(checkout, scratch):
    """The commit of the checkout's tree as it stands: HEAD when nothing differs from it, else a
    commit on top of HEAD, with every change and every file git does not ignore, made through an
    index of its own (`scratch`), so that the checkout's index and branches stay as they are."""
    index = {"GIT_INDEX_FILE": os.path.join(scratch, "index")}
    git(checkout, "read-tree", "HEAD", env=index)
    git(checkout, "add", "--all", env=index)
    tree = git(checkout, "write-tree", env=index)
    if tree == git(checkout, "rev-parse", "HEAD^{tree}"):
        return git(checkout, "rev-parse", "HEAD")
    return git(checkout, "commit-tree", tree, "-p", "HEAD", "-m", "The checkout as it stands",
               env=GIT_IDENTITY)


def clone(checkout, commit, folder):
    """A fresh clone of `commit` in `folder`; it shares the checkout's objects, the commit of
    tree_commit() among them."""
    run(["git", "clone", "--quiet", "--shared", "--no-checkout", checkout, folder])
    git(folder, "checkout", "--quiet", "--detach", commit)
    return folder


def archive(checkout, commit, folder):
    """The tree of `commit` as `git archive` writes it, unpacked in `folder`: no .git."""
    os.makedirs(folder)
    tarball = folder + ".tar"
    git(checkout, "archive", "--output=" + tarball, commit)
    run(["tar", "-xf", tarball, "-C", folder])
    return folder


def tree_version(folder):
    return run(["bash", os.path.join(folder, "scripts", "version")]).strip()


def build_packages(folder, build):
    """Runs dpkg-buildpackage in the clone `folder` as the README says (the changelog's entry
    first, then `build`: -F for the source and binary packages, -b for the binaries); returns the
    files it made beside the clone, by name."""
    run(["bash", "scripts/version", "--write-changelog"], cwd=folder)
    jobs = max(2, len(os.sched_getaffinity(0)) // 4)
    environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": os.path.dirname(folder),
                   "LANG": "C.UTF-8", "DEB_BUILD_OPTIONS": "parallel=%d" % jobs}
    run(["dpkg-buildpackage", "-us", "-uc", build], cwd=folder, env=environment, timeout=900)
    parent = os.path.dirname(folder)
    return {name: os.path.join(parent, name) for name in os.listdir(parent)
            if os.path.isfile(os.path.join(parent, name))}


def build_side_by_side(builds):
    """Runs build_packages() for every (folder, build) at once; their results in that order."""
    results = [None] * len(builds)

    def build(index, arguments):
        try:
            results[index] = build_packages(*arguments)
        except BaseException as error:  # handed to the caller below
            results[index] = error

    threads = [threading.Thread(target=build, args=(index, arguments))
               for index, arguments in enumerate(builds)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result in results:
        if isinstance(result, BaseException):
            raise result
    return results


def lintian_tags(output):
    """lintian's findings as (severity letter, tag, rest of the line)."""
    return [match.groups() for match in
            (re.match(r"^([EWIPXO]): \S+: (\S+)\s*(.*)$", line) for line in output.splitlines())
            if match]


def build_id(executable):
    """The GNU build ID of an ELF file, as hex."""
    return re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", executable])).group(1)


def desktop_entry(path):
    """The [Desktop Entry] group of a desktop file as {key: value}."""
    entry, group = {}, None
    with open(path, encoding="utf-8") as source:
        for line in source.read().splitlines():
            if line.startswith("[") and line.endswith("]"):
                group = line[1:-1]
            elif group == "Desktop Entry" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                entry[key.strip()] = value.strip()
    return entry


def png_size(path):
    """(width, height) of a PNG file, from its IHDR chunk."""
    with open(path, "rb") as source:
        head = source.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("%s is no PNG" % path)
    return struct.unpack(">II", head[16:24])


def owning_package(path):
    """The Debian package that installed the file at `path`. dpkg knows a file by the path its
    package ships it under, which on a merged /usr may differ from the one the loader used."""
    candidates = []
    for candidate in (path, os.path.realpath(path)):
        candidates.append(candidate)
        if candidate.startswith("/usr/lib/"):
            candidates.append(candidate[len("/usr"):])
    for candidate in candidates:
        result = subprocess.run(["dpkg", "-S", candidate], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60, check=False)
        if result.returncode == 0:
            return result.stdout.split(":", 1)[0].strip()
    raise AssertionError("no package owns %s" % path)


def parse_depends(field):
    """The alternatives of a Depends field, each as a list of package names, versions dropped."""
    return [[re.sub(r"\s*\(.*\)", "", name).strip() for name in group.split("|")]
            for group in field.split(",") if group.strip()]


class Duktape:
    """Evaluates JavaScript with libduktape, the engine polkitd itself runs rules with."""

    # duk_peval_string(): DUK_COMPILE_EVAL | SAFE | NOSOURCE | STRLEN | NOFILENAME.
    PEVAL_FLAGS = (1 << 3) | (1 << 7) | (1 << 9) | (1 << 10) | (1 << 11)

    def __init__(self):
        self.lib = ctypes.CDLL("libduktape.so.207")
        self.lib.duk_create_heap.restype = ctypes.c_void_p
        self.lib.duk_create_heap.argtypes = [ctypes.c_void_p] * 5
        self.lib.duk_destroy_heap.argtypes = [ctypes.c_void_p]
        self.lib.duk_eval_raw.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                          ctypes.c_uint]
        self.lib.duk_eval_raw.restype = ctypes.c_int
        self.lib.duk_safe_to_lstring.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        self.lib.duk_safe_to_lstring.restype = ctypes.c_char_p

    def evaluate(self, source):
        """The value of the script's last statement as text; raises on an error."""
        heap = self.lib.duk_create_heap(None, None, None, None, None)
        try:
            failed = self.lib.duk_eval_raw(heap, source.encode("utf-8"), 0, self.PEVAL_FLAGS)
            text = self.lib.duk_safe_to_lstring(heap, -1, None).decode("utf-8")
        finally:
            self.lib.duk_destroy_heap(heap)
        if failed:
            raise AssertionError("JavaScript error: " + text)
        return text


# A stand-in for polkitd's rule runtime: the polkit object of its init.js, and the first rule
# that does not answer NOT_HANDLED decides, as in polkitd.
POLKIT_HARNESS = """
var polkit = {
  Result: {NO: "no", YES: "yes", AUTH_SELF: "auth_self", AUTH_SELF_KEEP: "auth_self_keep",
           AUTH_ADMIN: "auth_admin", AUTH_ADMIN_KEEP: "auth_admin_keep", NOT_HANDLED: null},
  rules: [],
  addRule: function(rule) { this.rules.push(rule); },
  addAdminRule: function(rule) {},
  log: function(message) {},
  spawn: function(argv) { throw new Error("spawn is not expected"); }
};
%s
;
JSON.stringify(%s.map(function(request) {
  var action = {id: request.action, lookup: function(key) { return undefined; }};
  var subject = {user: "alice", groups: ["alice"], local: request.local, active: request.active,
                 session: "c1", seat: "seat0", pid: 4242, system_unit: "",
                 isInGroup: function(group) { return this.groups.indexOf(group) >= 0; },
                 isInNetGroup: function(group) { return false; }};
  for (var i = 0; i < polkit.rules.length; i++) {
    var result = polkit.rules[i](action, subject);
    if (result) { return result; }
  }
  return "not handled";
}));
"""


class PackageTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(SOURCE_DIR, ".git")):
            raise unittest.SkipTest("%s is no git checkout" % SOURCE_DIR)
        cls.temporary = tempfile.mkdtemp(prefix="kelvoran-package-")
        try:
            cls.commit = tree_commit(SOURCE_DIR, cls.temporary)
            # The commit twice, in two folders of different names and depths: a clone, and a
            # tarball of git archive (no .git; the commit named in scripts/version.commit) whose
            # files are a day older than the commit, as in a checkout made long before. A build
            # must take neither the folder nor the files' times into the packages.
            cls.folders = [
                clone(SOURCE_DIR, cls.commit, os.path.join(cls.temporary, "first", PACKAGE)),
                archive(SOURCE_DIR, cls.commit,
                        os.path.join(cls.temporary, "second", "build-folder", PACKAGE))]
            commit_time = int(git(cls.folders[0], "log", "-1", "--format=%ct"))
            for folder, _dirs, names in os.walk(cls.folders[1]):
                for name in names:
                    os.utime(os.path.join(folder, name), (commit_time - 86400,) * 2,
                             follow_symlinks=False)
            cls.version = tree_version(cls.folders[0])
            cls.made = build_side_by_side([(cls.folders[0], "-F"), (cls.folders[1], "-b")])
            name = "%s_%s_%s.deb"
            architecture = run(["dpkg", "--print-architecture"]).strip()
            cls.package = cls.made[0].get(name % (PACKAGE, cls.version, architecture))
            cls.debug_package = cls.made[0].get(name % (DEBUG_PACKAGE, cls.version,
                                                        architecture))
            if not cls.package or not cls.debug_package:
                raise AssertionError("dpkg-buildpackage made %r" % sorted(cls.made[0]))
            cls.build_dir = os.path.join(cls.folders[0], "obj-" + run(
                ["dpkg-architecture", "-qDEB_HOST_GNU_TYPE"]).strip())
            cls.commands = build_commands(cls.build_dir)
            cls.root = os.path.join(cls.temporary, "root")
            run(["dpkg-deb", "-x", cls.package, cls.root])
            cls.debug_root = os.path.join(cls.temporary, "debug-root")
            run(["dpkg-deb", "-x", cls.debug_package, cls.debug_root])
            cls.control_dir = os.path.join(cls.temporary, "control")
            run(["dpkg-deb", "-e", cls.package, cls.control_dir])
        except BaseException:
            shutil.rmtree(cls.temporary, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temporary, ignore_errors=True)

    def field(self, name, package=None):
        return run(["dpkg-deb", "-f", package or self.package, name]).strip()

    def path(self, relative):
        return os.path.join(self.root, relative)

    @property
    def executable(self):
        return self.path("usr/bin/kelvoran-timestamp")

    @property
    def module(self):
        """The HTTPS module: the one file of that name, in a folder of the package's own under a
        library folder."""
        found = glob.glob(self.path("usr/lib/**/kelvoran-timestamp/kelvoran-http.so"),
                          recursive=True)
        self.assertEqual(len(found), 1, found)
        return found[0]

    @property
    def elf_files(self):
        return (self.executable, self.module)

    def test_control_data_names_the_package_its_version_and_conffiles(self):
        self.assertEqual(self.field("Package"), PACKAGE)
        self.assertEqual(self.field("Version"), self.version)
        self.assertEqual(self.field("Architecture"), run(["dpkg", "--print-architecture"]).strip())
        self.assertEqual(os.path.basename(self.package), "%s_%s_%s.deb" % (
            PACKAGE, self.field("Version"), self.field("Architecture")))
        # Every file under /etc is the administrator's to edit: a conffile, kept on upgrades.
        # The drop-in folder is there, for an administrator's own files.
        shipped = sorted("/" + os.path.relpath(os.path.join(folder, name), self.root)
                         for folder, _dirs, names in os.walk(self.path("etc")) for name in names)
        with open(os.path.join(self.control_dir, "conffiles"), encoding="utf-8") as source:
            self.assertEqual(sorted(source.read().split()), shipped)
        self.assertIn("/" + SETTINGS, shipped)
        self.assertTrue(os.path.isdir(self.path(DROP_IN_DIR)))

    def test_depends_on_every_linked_library_and_on_what_the_agent_loads_unlinked(self):
        depends = parse_depends(self.field("Depends"))
        for alternatives in UNLINKED_DEPENDENCIES:
            self.assertIn(parse_depends(alternatives)[0], depends)

        # The package of every library the executable and the module name, found the way the
        # loader finds it: libcurl's among them, though the executable loads it only through the
        # module, after its tray item is up.
        single = {names[0] for names in depends if len(names) == 1}
        linked = {}
        for elf in self.elf_files:
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                                run(["readelf", "-d", elf]))
            self.assertTrue(needed)
            listed = run(["ldd", elf])
            resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", listed, re.MULTILINE))
            # The dynamic loader itself (the module's thread-local variables need it), which
            # ldd lists by its path alone.
            resolved.update((os.path.basename(path), path) for path in
                            re.findall(r"^\s*(/\S+) \(0x", listed, re.MULTILINE))
            linked[elf] = resolved
            for library in needed:
                with self.subTest(elf=os.path.basename(elf), library=library):
                    self.assertIn(library, resolved)
                    self.assertIn(owning_package(resolved[library]), single)
        self.assertIn("libcurl.so.4", linked[self.module])
        self.assertFalse([name for name in linked[self.executable] if "curl" in name],
                         linked[self.executable])

    def test_recommends_what_only_some_sessions_need_without_depending_on_it(self):
        recommends = parse_depends(self.field("Recommends"))
        depends = {name for names in parse_depends(self.field("Depends")) for name in names}
        for package in RECOMMENDED:
            with self.subTest(package=package):
                self.assertIn([package], recommends)
                self.assertNotIn(package, depends)

    def test_executable_and_module_are_stripped_and_load_nothing_from_the_build(self):
        self.assertTrue(os.access(self.executable, os.X_OK))
        for elf in self.elf_files:
            dynamic = run(["readelf", "-d", elf])
            self.assertNotIn("RPATH", dynamic)
            self.assertNotIn("RUNPATH", dynamic)
            sections = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)",
                                      run(["readelf", "-S", "-W", elf]), re.MULTILINE))
            self.assertIn(".text", sections)
            for section in (".debug_info", ".debug_line", ".symtab", ".comment"):
                with self.subTest(elf=os.path.basename(elf), section=section):
                    self.assertNotIn(section, sections)
            # Where a debugger finds the split information: by build ID, else by this name.
            self.assertIn(".gnu_debuglink", sections)

        # A private module: no SONAME, read-only as Debian ships shared objects, and only the
        # one function the agent asks for exported.
        self.assertNotIn("SONAME", run(["readelf", "-d", self.module]))
        self.assertEqual(os.stat(self.module).st_mode & 0o7777, 0o644)
        exported = re.findall(r"^\s*\d+: [0-9a-f]+\s+\d+ \S+\s+GLOBAL\s+DEFAULT\s+\d+ (\S+)",
                              run(["readelf", "--dyn-syms", "-W", self.module]), re.MULTILINE)
        self.assertEqual(exported, ["kelvoran_http_session_create_v1"])

    def test_lintian_finds_no_error_or_warning_in_the_source_or_the_binary_packages(self):
        # The .changes of the full build names the .dsc, the source tarball and both packages.
        changes = self.made[0]["%s_%s_%s.changes" % (PACKAGE, self.version,
                                                     self.field("Architecture"))]
        with open(changes, encoding="utf-8") as source:
            listed = source.read()
        for name in ("%s_%s.dsc" % (PACKAGE, self.version), os.path.basename(self.package),
                     os.path.basename(self.debug_package)):
            self.assertIn(" " + name + "\n", listed)
        result = subprocess.run(
            ["lintian", "-i", "-I", "-E", "--pedantic", changes],
            capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL, check=False)
        # 1 is lintian's verdict on an error tag, found below; anything else is lintian failing.
        self.assertIn(result.returncode, (0, 1), result.stderr)
        output = result.stdout
        tags = lintian_tags(output)
        # Findings below a warning that are still faults: the hardening and stripping this
        # package promises, and an override that no longer matches what it excuses.
        faults = [(severity, tag, rest) for severity, tag, rest in tags
                  if severity in "EW" or tag.startswith("hardening-")
                  or tag in ("binary-has-unneeded-section", "unstripped-binary-or-object",
                             "unused-override", "mismatched-override")]
        self.assertEqual(faults, [], output)

    def test_executable_and_module_are_built_with_debians_hardening(self):
        # hardening-check reads the binary: PIE, a stack protector, full RELRO. Its fortify
        # check wants at least one call it can see checked, and every fortifiable call here has
        # a size bounded at compile time; its CET check wants the property note, which the
        # linker drops because Debian 12's C start-up files carry none. Both are checked below.
        # A shared object is position-independent by its kind, which hardening-check says
        # ("regular shared library").
        for elf, checks in ((self.executable, ("Position Independent Executable",)),
                            (self.module, ())):
            report = subprocess.run(
                ["hardening-check", "--nofortify", "--nocfprotection", elf],
                capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL, check=False)
            self.assertEqual(report.returncode, 0, report.stdout + report.stderr)
            for check in checks + ("Stack protected", "Read-only relocations",
                                   "Immediate binding"):
                with self.subTest(elf=os.path.basename(elf), check=check):
                    self.assertRegex(report.stdout, r"(?m)^ %s: yes$" % re.escape(check))
            dynamic = run(["readelf", "-d", elf])
            self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
            self.assertRegex(dynamic, r"(?m)\(FLAGS_1\)\s+Flags: NOW" +
                             (" PIE" if elf == self.executable else "$"))
            self.assertRegex(run(["readelf", "-l", "-W", elf]), r"(?m)^\s+GNU_RELRO\s")

        # The build's compile commands, which made every object of the package: each one
        # hardened and optimised (_FORTIFY_SOURCE does nothing without optimisation).
        self.assertTrue(self.commands)
        for switches in self.commands:
            for flag in HARDENING_SWITCHES + ("-D_FORTIFY_SOURCE=2",):
                with self.subTest(flag=flag):
                    self.assertTrue(any(switch == flag or switch.startswith(flag + "=")
                                        for switch in switches), " ".join(switches))
            self.assertTrue(any(re.fullmatch(r"-O[123s]", switch) for switch in switches))

        # The same switches as GCC recorded them, compile unit by compile unit, in the debug
        # information of the -dbgsym package, the module's own unit among them.
        units = self.compile_units(self.debug_file) + self.compile_units(self.module_debug_file)
        self.assertTrue([name for name, _producer in units
                         if name.endswith("platform/linux/http/http_module.cpp")], units)
        # The project's own units are named relative to the source folder ("./") or to the
        # build folder ("build/": the batches of files), never by the folder the package was
        # built in.
        self.assertEqual([name for name, _producer in units
                          if name.startswith(self.temporary)], [])
        own = [(name, producer) for name, producer in units
               if name.startswith(("./", "build/"))]
        self.assertTrue([name for name, _producer in own if name.startswith("build/")], own)
        self.assertTrue(own, "no compile unit of the project in the debug information")
        for name, producer in own:
            switches = producer.split()
            for flag in HARDENING_SWITCHES:
                with self.subTest(unit=name, flag=flag):
                    self.assertTrue(any(switch == flag or switch.startswith(flag + "=")
                                        for switch in switches), producer)

        # -fcf-protection marks every function's entry as an indirect-branch target (endbr64);
        # the -dbgsym package's symbols say where a function starts.
        if run(["dpkg", "--print-architecture"]).strip() == "amd64":
            main = re.search(r"^([0-9a-f]+) T main$", run(["nm", self.debug_file]), re.MULTILINE)
            self.assertIsNotNone(main)
            start = int(main.group(1), 16)
            entry = run(["objdump", "-d", "--start-address=%#x" % start,
                         "--stop-address=%#x" % (start + 4), self.executable])
            self.assertRegex(entry, r"(?m)^\s*%x:\s+f3 0f 1e fa\s+endbr64" % start)

    @property
    def dwz_file(self):
        """The -dbgsym package's file of what the executable's and the module's debug
        information share (dh_dwz), which both name in .gnu_debugaltlink."""
        return os.path.join(self.debug_root, "usr/lib/debug/.dwz",
                            run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip(),
                            PACKAGE + ".debug")

    def shared_string(self, offset):
        """The string at `offset` of the dwz file's .debug_str, which readelf cannot follow to."""
        if not hasattr(self, "shared_strings"):
            dump = run(["readelf", "-W", "--decompress", "--string-dump=.debug_str",
                        self.dwz_file], errors="replace")
            self.shared_strings = sorted(
                (int(start, 16), text) for start, text in
                re.findall(r"^\s*\[\s*([0-9a-f]+)\]  (.*)$", dump, re.MULTILINE))
        start, text = max(entry for entry in self.shared_strings if entry[0] <= offset)
        return text[offset - start:]

    def compile_units(self, debug_file):
        """(DW_AT_name, DW_AT_producer) of every compile unit in a -dbgsym package's file."""
        info = run(["readelf", "--debug-dump=info", debug_file])
        units = []
        for unit in info.split("(DW_TAG_compile_unit)")[1:]:
            attributes = {}
            for name, shared, value in re.findall(
                    r"^\s*<[0-9a-f]+>\s+(DW_AT_producer|DW_AT_name)\s*:"
                    r"(?: \(alt indirect string, offset: (0x[0-9a-f]+)\)| \([^)]*\):)? (.*)$",
                    unit.split("DW_TAG_", 1)[0], re.MULTILINE):
                attributes[name] = self.shared_string(int(shared, 16)) if shared else value
            units.append((attributes.get("DW_AT_name", ""), attributes.get("DW_AT_producer", "")))
        return units

    def debug_file_of(self, elf):
        identifier = build_id(elf)
        return os.path.join(self.debug_root, "usr/lib/debug/.build-id", identifier[:2],
                            identifier[2:] + ".debug")

    @property
    def debug_file(self):
        return self.debug_file_of(self.executable)

    @property
    def module_debug_file(self):
        return self.debug_file_of(self.module)

    def test_dbgsym_package_holds_the_executables_and_the_modules_debug_information(self):
        version = self.field("Version")
        control = {name: self.field(name, self.debug_package) for name in
                   ("Package", "Version", "Architecture", "Section", "Depends",
                    "Auto-Built-Package", "Build-Ids", "Source")}
        control["Build-Ids"] = sorted(control["Build-Ids"].split())
        self.assertEqual(control, {
            "Package": DEBUG_PACKAGE, "Version": version,
            "Architecture": self.field("Architecture"), "Section": "debug",
            "Depends": "%s (= %s)" % (PACKAGE, version), "Auto-Built-Package": "debug-symbols",
            "Build-Ids": sorted(build_id(elf) for elf in self.elf_files), "Source": PACKAGE})
        self.assertEqual(os.path.basename(self.debug_package), "%s_%s_%s.deb" % (
            DEBUG_PACKAGE, version, control["Architecture"]))

        # One file under the build-ID path for the executable and one for the module, one of
        # what both share, data not programs, and the documentation folder the main package's,
        # through a link.
        files = sorted(os.path.relpath(os.path.join(folder, name), self.debug_root)
                       for folder, _dirs, names in os.walk(self.debug_root) for name in names)
        debug_files = (self.debug_file, self.module_debug_file, self.dwz_file)
        self.assertEqual(files, sorted([os.path.relpath(debug_file, self.debug_root)
                                        for debug_file in debug_files] +
                                       ["usr/share/doc/" + DEBUG_PACKAGE]))
        for debug_file in debug_files:
            self.assertEqual(os.stat(debug_file).st_mode & 0o7777, 0o644)
        self.assertEqual(os.readlink(os.path.join(self.debug_root, "usr/share/doc",
                                                  DEBUG_PACKAGE)), PACKAGE)

        # A debugger pointed at the unpacked package finds the file by the build ID alone and
        # reads the source lines from it.
        for stripped, function, source in (
                (self.executable, "main", r"platform/linux/app/main\.cpp"),
                (self.module, "kelvoran_http_session_create_v1",
                 r"platform/linux/http/http_module\.cpp")):
            with self.subTest(stripped=stripped):
                result = subprocess.run(
                    ["gdb", "-batch", "-nx", "-ex",
                     "set debug-file-directory " + os.path.join(self.debug_root, "usr/lib/debug"),
                     "-ex", "file " + stripped, "-ex", "info line " + function],
                    capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                    check=False)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, r'Line \d+ of "[^"]*' + source + '"')

    def test_copyright_and_changelog_are_where_debian_keeps_them(self):
        with open(self.path(DOC_DIR + "/copyright"), encoding="utf-8") as source:
            copyright_text = source.read()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertRegex(copyright_text, r"(?m)^Files: \*$")
        # A native package's changelog is the package's own: changelog.gz.
        with gzip.open(self.path(DOC_DIR + "/changelog.gz"), "rt", encoding="utf-8") as source:
            changelog = source.read()
        # The newest entry is the version being packaged, signed by the package's maintainer and
        # dated by the commit it was built from.
        self.assertEqual(changelog.splitlines()[0].split(";")[0],
                         "%s (%s) bookworm" % (PACKAGE, self.field("Version")))
        unpacked = os.path.join(self.temporary, "changelog")
        with open(unpacked, "w", encoding="utf-8") as out:
            out.write(changelog)
        self.assertEqual(run(["dpkg-parsechangelog", "-l", unpacked, "-S", "Maintainer"]).strip(),
                         self.field("Maintainer"))
        self.assertEqual(run(["dpkg-parsechangelog", "-l", unpacked, "-S", "Timestamp"]).strip(),
                         git(self.folders[0], "log", "-1", "--format=%ct"))
        self.assertIn(git(self.folders[0], "rev-parse", "HEAD"), changelog.split("\n -- ")[0])
        # Compressed as dpkg and lintian expect: no name or time in the gzip header.
        with open(self.path(DOC_DIR + "/changelog.gz"), "rb") as source:
            header = source.read(10)
        self.assertEqual(header[4:8], b"\0\0\0\0")
        self.assertEqual(header[3] & 0x08, 0)

    def test_description_lines_fit_a_terminal(self):
        description = self.field("Description").splitlines()
        self.assertGreater(len(description), 1)
        for line in description:
            with self.subTest(line=line):
                self.assertLessEqual(len(line), 80)

    def test_desktop_entry_is_valid_and_names_the_installed_program_and_icon(self):
        entry_path = self.path("usr/share/applications/kelvoran-timestamp.desktop")
        run(["desktop-file-validate", entry_path])
        entry = desktop_entry(entry_path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "KELVORAN Timestamp")
        # A bare program name: found on PATH, in /usr/bin for the package.
        for key in ("Exec", "TryExec"):
            self.assertEqual(entry[key].split(" ", 1)[0], "kelvoran-timestamp", key)
        self.assertEqual(entry["StartupWMClass"], "kelvoran-timestamp")
        self.assertTrue(os.access(self.path("usr/bin/" + entry["Exec"].split(" ", 1)[0]),
                                  os.X_OK))

        icon = entry["Icon"]
        self.assertEqual(icon, "kelvoran-timestamp")
        hicolor = self.path("usr/share/icons/hicolor")
        for size in ICON_SIZES:
            with self.subTest(size=size):
                self.assertEqual(
                    png_size(os.path.join(hicolor, "%dx%d" % (size, size), "apps", icon + ".png")),
                    (size, size))
        svg = ElementTree.parse(os.path.join(hicolor, "scalable", "apps", icon + ".svg"))
        self.assertEqual(svg.getroot().tag, "{http://www.w3.org/2000/svg}svg")
        # Nothing in the theme that the icon-theme lookup would not reach.
        stray = [name for name in glob.glob(os.path.join(hicolor, "*", "*", "*"))
                 if os.path.splitext(os.path.basename(name))[0] != icon]
        self.assertEqual(stray, [])

    def test_every_theme_icon_loads_with_gdk_pixbuf_at_the_sizes_panels_ask_for(self):
        # GTK panels load the theme's icons with gdk-pixbuf, which tells the format from the
        # file's first bytes: an SVG whose "<svg" comes too late is "image-missing" there.
        import gi  # pylint: disable=import-outside-toplevel
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf, GLib  # pylint: disable=import-outside-toplevel
        icons = sorted(glob.glob(self.path("usr/share/icons/hicolor/*/apps/*")))
        self.assertEqual(len(icons), len(ICON_SIZES) + 1, icons)
        for icon in icons:
            for size in PANEL_ICON_SIZES:
                with self.subTest(icon=os.path.relpath(icon, self.root), size=size):
                    try:
                        pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(icon, size, size)
                    except GLib.Error as error:
                        self.fail(error.message)
                    self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (size, size))

    def test_appstream_metainfo_is_valid_and_names_the_desktop_entry_and_this_release(self):
        metainfo = self.path(METAINFO)
        run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
        # The installed tree as a software centre reads it: the metainfo with its desktop entry.
        run(["appstreamcli", "validate-tree", "--no-net", self.root])
        component = ElementTree.parse(metainfo).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(component.findtext("id") + ".metainfo.xml", os.path.basename(metainfo))
        launchable = component.find("launchable")
        self.assertEqual(launchable.get("type"), "desktop-id")
        self.assertTrue(os.path.isfile(self.path("usr/share/applications/" + launchable.text)))
        commit_date = git(self.folders[0], "log", "-1", "--date=format-local:%Y-%m-%d",
                          "--format=%cd", env={"TZ": "UTC"})
        self.assertEqual([(release.get("version"), release.get("date"))
                          for release in component.iter("release")],
                         [(self.version, commit_date)])

    def test_the_same_commit_in_two_folders_makes_identical_packages(self):
        packages = [sorted(name for name in made if name.endswith(".deb")) for made in self.made]
        self.assertEqual(packages[0], packages[1])
        self.assertEqual(len(packages[0]), 2, packages[0])
        for name in packages[0]:
            with self.subTest(package=name):
                with open(self.made[0][name], "rb") as first, \
                        open(self.made[1][name], "rb") as second:
                    self.assertTrue(first.read() == second.read(), "the two builds differ")
        # Neither folder's path in the package's files (std::source_location's file names). The
        # -dbgsym package's files are compressed: their folders are checked through the compile
        # units' names (test_executable_and_module_are_built_with_debians_hardening).
        for folder, _dirs, names in os.walk(self.root):
            for name in names:
                path = os.path.join(folder, name)
                if not os.path.islink(path):
                    with open(path, "rb") as source:
                        named = self.temporary.encode() in source.read()
                    with self.subTest(file=os.path.relpath(path, self.root)):
                        self.assertFalse(named, "names the folder it was built in")

    def test_the_version_grows_with_every_commit_and_comes_with_the_source_package(self):
        commit_time = int(git(self.folders[0], "log", "-1", "--format=%ct"))
        stamp = git(self.folders[0], "log", "-1", "--date=format-local:%Y%m%d%H%M%S",
                    "--format=%cd", env={"TZ": "UTC"})
        self.assertRegex(self.version, r"^\d+\.\d+\.\d+\+git%s\.%s$" % (stamp, self.commit[:12]))
        # The same in the tarball of git archive, from the commit it names.
        self.assertFalse(os.path.exists(os.path.join(self.folders[1], ".git")))
        self.assertEqual(tree_version(self.folders[1]), self.version)

        # The next commit, a second later.
        following = clone(SOURCE_DIR, self.commit, os.path.join(self.temporary, "next", PACKAGE))
        git(following, "commit", "--quiet", "--allow-empty", "-m", "The next commit",
            env=dict(GIT_IDENTITY, GIT_COMMITTER_DATE="@%d +0000" % (commit_time + 1)))
        next_version = tree_version(following)
        self.assertNotEqual(next_version, self.version)
        run(["dpkg", "--compare-versions", self.version, "lt", next_version])

        # Without a checkout, in the unpacked source package, the version is the changelog's.
        unpacked = os.path.join(self.temporary, "source-package")
        run(["dpkg-source", "--no-check", "-x",
             self.made[0]["%s_%s.dsc" % (PACKAGE, self.version)], unpacked])
        self.assertFalse(os.path.exists(os.path.join(unpacked, ".git")))
        self.assertEqual(tree_version(unpacked), self.version)

    def test_polkit_rule_grants_the_serial_number_to_local_active_users_only(self):
        with open(self.path(POLKIT_RULE), encoding="utf-8") as source:
            rule = source.read()
        if os.path.exists(HOSTNAMED_POLICY):
            # The action the rule names is the one hostnamed checks.
            actions = [action.get("id") for action in
                       ElementTree.parse(HOSTNAMED_POLICY).getroot().iter("action")]
            self.assertIn(SERIAL_ACTION, actions)

        cases = [
            ("the user at the machine", SERIAL_ACTION, True, True, "yes"),
            ("a remote session", SERIAL_ACTION, False, True, "not handled"),
            ("a session in the background", SERIAL_ACTION, True, False, "not handled"),
            ("another hostnamed action", "org.freedesktop.hostname1.set-hostname", True, True,
             "not handled"),
            ("the product UUID", "org.freedesktop.hostname1.get-product-uuid", True, True,
             "not handled"),
        ]
        requests = [{"action": action, "local": local, "active": active}
                    for _name, action, local, active, _expected in cases]
        results = json.loads(Duktape().evaluate(POLKIT_HARNESS % (rule, json.dumps(requests))))
        for (name, _action, _local, _active, expected), result in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(result, expected)

    def test_man_page_is_installed_and_reads_without_warnings(self):
        page = self.path("usr/share/man/man1/kelvoran-timestamp.1.gz")
        self.assertTrue(os.path.isfile(page), "no manual page")
        for width in ("80", "100"):
            with self.subTest(width=width):
                result = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                                        text=True, timeout=60, stdin=subprocess.DEVNULL,
                                        env=dict(os.environ, MANWIDTH=width, LANG="C.UTF-8",
                                                 MAN_KEEP_FORMATTING="", PAGER="cat"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                text = result.stdout
                words = " ".join(text.split())
                for heading in ("NAME", "SYNOPSIS", "OPTIONS", "STATUS OUTPUT", "EXIT STATUS",
                                "FILES", "SETTINGS", "ENVIRONMENT", "D-BUS INTERFACE"):
                    self.assertRegex(text, "(?m)^%s$" % re.escape(heading))
                for named in ("--help", "--version", "--status", "ServiceHost", "CABundle",
                              "settings.conf", "kelvoran-timestamp.sqlite3", "Status()",
                              "LeaveWithUnSentKey(s)", "org.kelvoran.Timestamp.Error.InvalidKey",
                              "kelvoran-timestamp.rules", "XDG_STATE_HOME", "TZ",
                              "TimeoutStopSec=5s", "ResendWhenOnline=", "agent.lock"):
                    self.assertIn(named, words)

    def test_installed_executable_answers_its_options(self):
        result = subprocess.run([self.executable, "--version"], capture_output=True, text=True,
                                timeout=60, stdin=subprocess.DEVNULL,
                                env={"PATH": "/usr/bin:/bin", "HOME": self.temporary})
        self.assertEqual(result.returncode, 0, result.stderr)
        # The build's version, then the About dialog's (project version and build number).
        self.assertRegex(result.stdout, r"^kelvoran-timestamp %s \(\d+\.\d+\.\d+\.\d+\)\n$" %
                         re.escape(self.version))
        result = subprocess.run([self.executable, "--no-such-option"], capture_output=True,
                                text=True, timeout=60, stdin=subprocess.DEVNULL,
                                env={"PATH": "/usr/bin:/bin", "HOME": self.temporary})
        self.assertEqual(result.returncode, 2)
        self.assertIn("Usage: kelvoran-timestamp [options]", result.stderr)

    def test_example_settings_name_only_known_keys(self):
        with open(self.path(SETTINGS), encoding="utf-8") as source:
            lines = source.read().splitlines()
        # QSettings reads ";" as the start of a comment, and nothing else.
        active = [line for line in lines if line.strip() and not line.lstrip().startswith(";")]
        self.assertEqual(active, ["[General]"])
        offered = {match[1] for match in
                   (re.match(r"^;([A-Za-z]+)=", line) for line in lines) if match}
        self.assertEqual(offered, KNOWN_SETTINGS)

    def test_installed_agent_starts_in_a_private_session_with_the_system_settings(self):
        with PrivateSession(serial="PACKAGE-SERIAL-0001", executable=self.executable) as session:
            # The user's own file is the example as shipped, which sets nothing; the system
            # file is the example with both keys switched on for the local service.
            user_settings = os.path.join(session.config_home, "kelvoran-timestamp",
                                         "settings.conf")
            shutil.copyfile(self.path(SETTINGS), user_settings)
            with open(self.path(SETTINGS), encoding="utf-8") as source:
                example = source.read()
            system = example.replace(
                ";ServiceHost=timestamp.kelvoran.example",
                "ServiceHost=127.0.0.1:%d" % session.service_port).replace(
                ";CABundle=/usr/local/share/ca-certificates/company-ca.crt",
                "CABundle=" + os.path.join(session.service_state, "ca.pem"))
            self.assertIn("\nServiceHost=127.0.0.1:", system)
            self.assertIn("\nCABundle=/", system)
            config_dirs = tempfile.mkdtemp(prefix="xdg-", dir=self.temporary)
            os.makedirs(os.path.join(config_dirs, "kelvoran-timestamp"))
            with open(os.path.join(config_dirs, "kelvoran-timestamp", "settings.conf"), "w",
                      encoding="utf-8") as out:
                out.write(system)

            session.start_agent({"XDG_CONFIG_DIRS": config_dirs})
            session.wait_for_stdout_line(
                "https://127.0.0.1:%d/api/osx/v1/" % session.service_port, timeout=60)
            arrival, = session.wait_for_service_requests("arrival", 1, timeout=60)
            self.assertEqual(arrival["serial"], "PACKAGE-SERIAL-0001")
            # The service learns which build stamped.
            self.assertEqual([value for name, value in arrival["headers"]
                              if name.lower() == "user-agent"],
                             ["kelvoran-timestamp/" + self.version])
            self.assertEqual([item["label"] for item in session.menu_items()], MENU_LABELS)
            # The image named "icon", built into the executable, at the sizes panels ask for.
            pixmaps = {(int(width), int(height)): bytes(data)
                       for width, height, data in session.item_property("IconPixmap")}
            for size in TRAY_SIZES:
                with self.subTest(size=size):
                    self.assertIn((size, size), pixmaps)
                    self.assertTrue(any(pixmaps[(size, size)][0::4]), "fully transparent")
            self.assertEqual(
                [e["message"] for e in session.log_entries() if e["function"] == "loadSettings()"],
                [])

            session.click_menu_item("終了")
            self.assertEqual(session.wait_for_exit(60), 0, session.agent_stderr())
            session.wait_for_service_requests("leaving", 1, timeout=30)


if __name__ == "__main__":
    unittest.main()
