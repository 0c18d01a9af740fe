#!/usr/bin/python3
"""A small GTK window to drag a file from, as a file manager would: a real
XDND drag of a text/uri-list, started by pressing the pointer on it.

    drag_source.py FILE X Y

Shows a 120 x 60 window at X, Y and prints "ready" once it is mapped.
Debian's python3-gi and gir1.2-gtk-3.0.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    path, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    uri = GLib.filename_to_uri(path, None)
    window = Gtk.Window(title="drag source")
    window.set_default_size(120, 60)
    window.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    window.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_add_uri_targets()

    def data_get(_widget, _context, data, _info, _time):
        data.set_uris([uri])

    box.connect("drag-data-get", data_get)
    window.connect("destroy", Gtk.main_quit)

    def mapped(*_):
        print("ready", flush=True)

    window.connect("map-event", mapped)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
