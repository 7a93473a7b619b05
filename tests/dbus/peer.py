"""What the session-bus test peers share: owning their name and serving until SIGTERM."""
import sys

from gi.repository import Gio, GLib


def own_and_serve(connection, name, tag):
    """Owns `name` on `connection` and runs the main loop until SIGTERM; ends the peer (exit 1,
    a line naming `tag`) when someone else owns the name."""
    loop = GLib.MainLoop()

    def lost(_connection, _name):
        print("%s: %s is owned by someone else" % (tag, name), file=sys.stderr)
        loop.quit()
        sys.exit(1)

    Gio.bus_own_name_on_connection(connection, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   None, lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
