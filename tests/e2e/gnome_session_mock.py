#!/usr/bin/python3
"""A stand-in for gnome-session's client protocol on the session bus, for the end-to-end tests.

Like gnome-session it answers from the moment it owns org.gnome.SessionManager (its objects are
exported before the name is asked for). RegisterClient(app_id, startup_id) hands out one client
object per call (/org/gnome/SessionManager/Client1, Client2, ...). Logout(mode) runs the end of
the session as gnome-session does: QueryEndSession(flags) to every client, and once every client
has answered with EndSessionResponse, EndSession(flags); once every client has answered that too,
Stop() to every client. A phase that some client leaves unanswered ends after --phase-timeout
seconds all the same.

For the test, the interface org.kelvoran.Test.GnomeSession on /org/kelvoran/Test:
- Emit(member): that client signal (QueryEndSession and EndSession with flags 0, or Stop) to
  every client, from this connection, outside any logout;
- Registered() -> a(ss): the RegisterClient calls, in order;
- Responses() -> a(bsd): every EndSessionResponse call, as (is_ok, reason, wall-clock time);
- Emitted() -> a(sd): every client signal sent, as (member, wall-clock time).

Connects to $DBUS_SESSION_BUS_ADDRESS and ends on SIGTERM or SIGINT.
"""

import argparse
import signal
import time

from gi.repository import Gio, GLib

NAME = "org.gnome.SessionManager"
PATH = "/org/gnome/SessionManager"
CLIENT_PRIVATE = "org.gnome.SessionManager.ClientPrivate"
TEST_PATH = "/org/kelvoran/Test"

MANAGER_XML = """
<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg name="app_id" type="s" direction="in"/>
      <arg name="client_startup_id" type="s" direction="in"/>
      <arg name="client_id" type="o" direction="out"/>
    </method>
    <method name="Logout">
      <arg name="mode" type="u" direction="in"/>
    </method>
  </interface>
</node>
"""

CLIENT_XML = """
<node>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg name="is_ok" type="b" direction="in"/>
      <arg name="reason" type="s" direction="in"/>
    </method>
    <signal name="Stop"/>
    <signal name="QueryEndSession"><arg name="flags" type="u"/></signal>
    <signal name="EndSession"><arg name="flags" type="u"/></signal>
    <signal name="CancelEndSession"/>
  </interface>
</node>
"""

TEST_XML = """
<node>
  <interface name="org.kelvoran.Test.GnomeSession">
    <method name="Emit"><arg name="member" type="s" direction="in"/></method>
    <method name="Registered"><arg type="a(ss)" direction="out"/></method>
    <method name="Responses"><arg type="a(bsd)" direction="out"/></method>
    <method name="Emitted"><arg type="a(sd)" direction="out"/></method>
  </interface>
</node>
"""


class SessionManager:
    def __init__(self, connection, phase_timeout):
        self.connection = connection
        self.phase_timeout = phase_timeout
        self.clients = []  # object paths, in the order of registration
        self.registered = []
        self.responses = []
        self.emitted = []
        self.phase = None  # None, "QueryEndSession" or "EndSession"
        self.waiting = set()
        self.phase_timer = None
        self.client_interface = Gio.DBusNodeInfo.new_for_xml(CLIENT_XML).interfaces[0]
        connection.register_object(PATH, Gio.DBusNodeInfo.new_for_xml(MANAGER_XML).interfaces[0],
                                   self.on_manager_call, None, None)
        connection.register_object(TEST_PATH, Gio.DBusNodeInfo.new_for_xml(TEST_XML).interfaces[0],
                                   self.on_test_call, None, None)

    def emit_to_clients(self, member):
        parameters = None if member in ("Stop", "CancelEndSession") else GLib.Variant("(u)", (0,))
        for path in self.clients:
            self.connection.emit_signal(None, path, CLIENT_PRIVATE, member, parameters)
            self.emitted.append((member, time.time()))
        self.connection.flush_sync(None)

    def start_phase(self, member):
        self.phase = member
        self.waiting = set(self.clients)
        if self.phase_timer is not None:
            GLib.source_remove(self.phase_timer)
        self.phase_timer = GLib.timeout_add(int(self.phase_timeout * 1000), self.phase_timed_out)
        self.emit_to_clients(member)
        if not self.waiting:
            self.next_phase()

    def phase_timed_out(self):
        self.phase_timer = None
        self.next_phase()
        return False

    def next_phase(self):
        if self.phase == "QueryEndSession":
            self.start_phase("EndSession")
            return
        if self.phase_timer is not None:
            GLib.source_remove(self.phase_timer)
            self.phase_timer = None
        self.phase = None
        self.emit_to_clients("Stop")

    def on_manager_call(self, connection, sender, path, interface, method, parameters,
                        invocation):
        if method == "RegisterClient":
            app_id, startup_id = parameters.unpack()
            self.registered.append((app_id, startup_id))
            client = "%s/Client%d" % (PATH, len(self.clients) + 1)
            connection.register_object(client, self.client_interface, self.on_client_call,
                                       None, None)
            self.clients.append(client)
            invocation.return_value(GLib.Variant("(o)", (client,)))
        elif method == "Logout":
            invocation.return_value(None)
            self.start_phase("QueryEndSession")

    def on_client_call(self, connection, sender, path, interface, method, parameters,
                       invocation):
        is_ok, reason = parameters.unpack()
        self.responses.append((is_ok, reason, time.time()))
        invocation.return_value(None)
        if self.phase is not None and path in self.waiting:
            self.waiting.discard(path)
            if not self.waiting:
                self.next_phase()

    def on_test_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "Emit":
            (member,) = parameters.unpack()
            self.emit_to_clients(member)
            invocation.return_value(None)
        elif method == "Registered":
            invocation.return_value(GLib.Variant("(a(ss))", (self.registered,)))
        elif method == "Responses":
            invocation.return_value(GLib.Variant("(a(bsd))", (self.responses,)))
        elif method == "Emitted":
            invocation.return_value(GLib.Variant("(a(sd))", (self.emitted,)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--phase-timeout", type=float, default=60.0)
    options = parser.parse_args()
    loop = GLib.MainLoop()
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    connection = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    manager = SessionManager(connection, options.phase_timeout)
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "RequestName",
                                 GLib.Variant("(su)", (NAME, 4)), None,
                                 Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        raise SystemExit("%s is taken" % NAME)
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, loop.quit)
    loop.run()
    del manager


if __name__ == "__main__":
    main()
