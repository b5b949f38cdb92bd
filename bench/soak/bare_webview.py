#!/usr/bin/python3
# A bare WebKitGTK 4.1 window on one address, nothing else: the control that
# the idle soak compares the application's web process with.
#   /usr/bin/python3 bench/soak/bare_webview.py <url>
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
from gi.repository import Gtk, WebKit2  # noqa: E402

window = Gtk.Window(default_width=960, default_height=720)
view = WebKit2.WebView()
window.add(view)
window.connect('destroy', Gtk.main_quit)
window.show_all()
view.load_uri(sys.argv[1])
Gtk.main()
