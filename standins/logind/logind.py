#!/usr/bin/python3
"""Stand-in for logind's inhibitor locks on a private bus.

Owns org.freedesktop.login1 on the bus named by --address (else DBUS_SYSTEM_BUS_ADDRESS), answers
Manager.Inhibit with the write end of a pipe, and writes one JSON line per event to --record. Tests steer it
through the control object (see README.md).
"""

import argparse
import json
import os
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

LOGIN1 = "org.freedesktop.login1"
MANAGER = "org.freedesktop.login1.Manager"
CONTROL_PATH = "/com/varnex/LogindStandin"
CONTROL = "com.varnex.LogindStandin.Control"


class Recorder:
    def __init__(self, path):
        self._out = open(path, "a", buffering=1, encoding="utf-8")

    def write(self, **event):
        self._out.write(json.dumps(event, sort_keys=True) + "\n")


class Behaviour:
    """What the next Inhibit does: answer at once (the default), fail, answer late, or never answer."""

    def __init__(self):
        self.next = None  # None, ("fail", name, message), ("late", ms) or ("never",)

    def take(self):
        taken, self.next = self.next, None
        return taken


class Manager(dbus.service.Object):
    def __init__(self, bus, recorder, behaviour):
        super().__init__(bus, "/org/freedesktop/login1")
        self._recorder = recorder
        self._behaviour = behaviour
        self._next_id = 1
        self._never = []  # callbacks of calls that are never answered, kept so they are not answered by GC

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h", sender_keyword="sender",
                         async_callbacks=("reply", "fail"))
    def Inhibit(self, what, who, why, mode, sender=None, reply=None, fail=None):
        lock_id = self._next_id
        self._next_id += 1
        plan = self._behaviour.take()
        answer = plan[0] if plan else "now"
        self._recorder.write(event="inhibit", id=lock_id, what=str(what), who=str(who), why=str(why),
                             mode=str(mode), sender=str(sender), answer=answer)
        if answer == "fail":
            fail(dbus.exceptions.DBusException(plan[2], name=plan[1]))
        elif answer == "never":
            self._never.append((reply, fail))
        elif answer == "late":
            GLib.timeout_add(plan[1], self._hand_out, lock_id, reply)
        else:
            self._hand_out(lock_id, reply)

    def _hand_out(self, lock_id, reply):
        read_end, write_end = os.pipe()
        reply(dbus.types.UnixFd(write_end))
        os.close(write_end)  # the message carried its own copy
        self._recorder.write(event="handed_out", id=lock_id)

        def closed(fd, _condition):
            self._recorder.write(event="closed", id=lock_id)
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, closed)
        return False

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass


class Control(dbus.service.Object):
    """The tests' levers. Each method is one lever; add new ones here and in README.md."""

    def __init__(self, bus, recorder, behaviour, manager, address):
        super().__init__(bus, CONTROL_PATH)
        self._address = address
        self._recorder = recorder
        self._behaviour = behaviour
        self._manager = manager

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def FailNextInhibit(self, name, message):
        self._behaviour.next = ("fail", str(name), str(message))

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def DelayNextInhibit(self, milliseconds):
        self._behaviour.next = ("late", int(milliseconds))

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def NeverAnswerNextInhibit(self):
        self._behaviour.next = ("never",)

    @dbus.service.method(CONTROL, in_signature="b", out_signature="")
    def EmitPrepareForSleep(self, start):
        self._recorder.write(event="prepare_for_sleep", start=bool(start))
        self._manager.PrepareForSleep(bool(start))

    @dbus.service.method(CONTROL, in_signature="b", out_signature="")
    def EmitPrepareForSleepAsStranger(self, start):
        # A second connection that does not own login1 sends the same signal from the same path: a listener
        # must judge it by its sender.
        stranger = dbus.bus.BusConnection(self._address)
        message = dbus.lowlevel.SignalMessage("/org/freedesktop/login1", MANAGER, "PrepareForSleep")
        message.append(bool(start), signature="b")
        self._recorder.write(event="prepare_for_sleep_stranger", start=bool(start),
                             sender=str(stranger.get_unique_name()))
        stranger.send_message(message)
        stranger.flush()
        stranger.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--address", default=os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"))
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    if not args.address:
        print("logind stand-in: no bus address (--address or DBUS_SYSTEM_BUS_ADDRESS)", file=sys.stderr)
        return 2

    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    recorder = Recorder(args.record)
    behaviour = Behaviour()
    manager = Manager(bus, recorder, behaviour)
    Control(bus, recorder, behaviour, manager, args.address)
    name = dbus.service.BusName(LOGIN1, bus, do_not_queue=True)
    recorder.write(event="ready", name=LOGIN1)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _conn: loop.quit())
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    del name
    return 0


if __name__ == "__main__":
    sys.exit(main())
