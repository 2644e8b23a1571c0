#!/usr/bin/python3
"""A stand-in for systemd-hostnamed on a private "system" bus, for the one method the agent calls.

    fake_hostnamed.py SERIAL

GetHardwareSerial() on /org/freedesktop/hostname1 (interface org.freedesktop.hostname1) returns
SERIAL, as hostnamed returns the firmware's serial number to a caller polkit lets read it.
Connects to $DBUS_SYSTEM_BUS_ADDRESS, answers from the moment it owns org.freedesktop.hostname1,
prints "ready" on standard output then, and ends on SIGTERM or SIGINT.
"""

import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.hostname1"
PATH = "/org/freedesktop/hostname1"
INTERFACE_XML = """
<node>
  <interface name="org.freedesktop.hostname1">
    <method name="GetHardwareSerial">
      <arg name="serial" type="s" direction="out"/>
    </method>
  </interface>
</node>
"""


def main():
    serial = sys.argv[1]
    loop = GLib.MainLoop()
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SYSTEM, None)
    connection = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)

    def on_method_call(_connection, _sender, _path, _interface, method, _parameters, invocation):
        if method == "GetHardwareSerial":
            invocation.return_value(GLib.Variant("(s)", (serial,)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    interface = Gio.DBusNodeInfo.new_for_xml(INTERFACE_XML).interfaces[0]
    connection.register_object(PATH, interface, on_method_call, None, None)

    def acquired(_connection, _name):
        sys.stdout.write("ready\n")
        sys.stdout.flush()

    def lost(_connection, _name):
        sys.stderr.write("fake hostnamed: could not own %s\n" % NAME)
        loop.quit()

    Gio.bus_own_name_on_connection(connection, NAME, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signum, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
