#!/usr/bin/python3
"""A stand-in for a desktop's org.kde.StatusNotifierWatcher on the session bus.

With it on the bus, and a host reported as registered, Qt's tray exports its item through
StatusNotifierItem and its menu at /MenuBar (com.canonical.dbusmenu) instead of falling back to
an XEmbed tray. Items are kept as the KDE watcher keeps them, "<service><object path>", and are
dropped when their bus name goes away.

Connects to $DBUS_SESSION_BUS_ADDRESS, prints "ready" on standard output once it owns the name,
and prints "registered <item>" / "unregistered <item>" for every change. Ends on SIGTERM or SIGINT,
or when a watcher started with --replace takes the name over.

Options: --without-host (no host reported as registered), --replace (take the name over),
--refuse-first N (answer the first N RegisterStatusNotifierItem calls with an error, printing
"refused <item>", as a watcher that is not ready to take items yet), --times (before each
"registered" line, "registered-at <ns>": CLOCK_MONOTONIC when the call came, in nanoseconds).
"""

import argparse
import signal
import sys
import time

from gi.repository import Gio, GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
DEFAULT_ITEM_PATH = "/StatusNotifierItem"

INTERFACE_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered">
      <arg name="service" type="s"/>
    </signal>
    <signal name="StatusNotifierItemUnregistered">
      <arg name="service" type="s"/>
    </signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Watcher:
    def __init__(self, connection, loop, options):
        self.connection = connection
        self.loop = loop
        self.options = options
        self.refusals_left = options.refuse_first
        self.items = []  # "<bus name><path>", in the order of registration
        self.hosts = []
        node = Gio.DBusNodeInfo.new_for_xml(INTERFACE_XML)
        self.interface = node.interfaces[0]
        connection.register_object(WATCHER_PATH, self.interface, self.on_method_call,
                                   self.on_get_property, None)
        connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus",
                                    "NameOwnerChanged", "/org/freedesktop/DBus", None,
                                    Gio.DBusSignalFlags.NONE, self.on_name_owner_changed)

    def emit(self, name, parameters=None):
        self.connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME, name, parameters)

    def on_method_call(self, connection, sender, path, interface, method, parameters, invocation):
        arrived = time.monotonic_ns()
        (argument,) = parameters.unpack()
        if method == "RegisterStatusNotifierItem" and self.refusals_left > 0:
            self.refusals_left -= 1
            say("refused " + argument)
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed",
                                         "Not taking items yet")
        elif method == "RegisterStatusNotifierItem":
            # A path alone means: this object of the caller's own connection.
            if argument.startswith("/"):
                service, item_path = sender, argument
            else:
                service, item_path = argument, DEFAULT_ITEM_PATH
            item = service + item_path
            invocation.return_value(None)
            if item not in self.items:
                self.items.append(item)
                if self.options.times:
                    say("registered-at %d" % arrived)
                say("registered " + item)
                self.emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
            if argument not in self.hosts:
                self.hosts.append(argument)
                self.emit("StatusNotifierHostRegistered")
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            # The point of this stand-in: a tray is there to show the items (unless told that
            # none is, with --without-host, as a watcher that starts before its panel's host).
            return GLib.Variant("b", not self.options.without_host)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def on_name_owner_changed(self, connection, sender, path, interface, signal_name, parameters):
        name, _old_owner, new_owner = parameters.unpack()
        if new_owner:
            return
        for item in [i for i in self.items if i.startswith(name + "/")]:
            self.items.remove(item)
            say("unregistered " + item)
            self.emit("StatusNotifierItemUnregistered", GLib.Variant("(s)", (item,)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--without-host", action="store_true")
    parser.add_argument("--replace", action="store_true")
    parser.add_argument("--refuse-first", type=int, default=0, metavar="N")
    parser.add_argument("--times", action="store_true")
    options = parser.parse_args()
    loop = GLib.MainLoop()
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    connection = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    Watcher(connection, loop, options)

    def acquired(_connection, _name):
        say("ready")

    def lost(_connection, _name):
        sys.stderr.write("fake watcher: could not own %s\n" % WATCHER_NAME)
        loop.quit()

    flags = Gio.BusNameOwnerFlags.ALLOW_REPLACEMENT
    if options.replace:
        flags |= Gio.BusNameOwnerFlags.REPLACE
    Gio.bus_own_name_on_connection(connection, WATCHER_NAME, flags, acquired, lost)
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signum, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
