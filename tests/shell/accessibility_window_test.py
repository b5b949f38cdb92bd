#!/usr/bin/python3
"""The real window as a screen reader meets it: the shipped executable under
the display, read over AT-SPI (the accessibility bus of a private session bus,
python3-gi with Atspi).

The frame is named "Vantrel Test" and exposes the heading and the "Sign in"
button by name; pressing "Sign in" through its accessible action sends the
sign-in address to the desktop's default browser, here a recorder declared in
the test's own desktop files (never a real browser); once the stand-in that the
application started is approved there, the page's status region comes to say
"Connected". An engine that cannot start (its Node.js refuses to run) raises an
alert with the message the page shows for the host's failure. Each run has its
own data, configuration and cache folders.

Run it inside a session bus of its own (CTest does: dbus-run-session), where
the first AT-SPI client has the bus start the accessibility bus
(at-spi-bus-launcher, D-Bus activation) and its registry; and with a display
(scripts/test runs the tests under Xvfb).

usage: accessibility_window_test.py <vantrel-desktop>
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.request

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import waiting  # noqa: E402

APP = os.path.abspath(sys.argv[1])
del sys.argv[1:2]
PATIENCE = 90  # seconds: the window, its web process and the engine start on a loaded machine
APPLICATION_ID = 'com.vantreltest.desktop'


def wait_for(what, find, patience=PATIENCE):
    return waiting.wait_for(what, find, patience)


def walk(accessible):
    """The accessible and everything below it, read afresh from the bus."""
    try:
        accessible.clear_cache()
        children = [accessible.get_child_at_index(i) for i in range(accessible.get_child_count())]
    except GLib.Error:
        return  # gone while it was read: the next poll sees the new tree
    yield accessible
    for child in children:
        if child is not None:
            yield from walk(child)


def text_of(accessible):
    """All text that the accessible and its descendants hold, in tree order."""
    parts = []
    for node in walk(accessible):
        if 'Text' in node.get_interfaces():
            parts.append(Atspi.Text.get_text(node, 0, -1))
    return ' '.join(' '.join(parts).split())


def role(accessible):
    """The accessible's role, as AT-SPI numbers it: its names differ between
    releases (at-spi2-core 2.50 renamed "push button" to "button")."""
    return accessible.get_role()


class Application:
    """The executable in a process group of its own, with the test's folders and environment."""

    def __init__(self, folder, extra_environment=None):
        self.folder = folder
        environment = dict(os.environ)
        # A screen reader's session: the toolkit's bridge to AT-SPI stays on.
        for name in ('GTK_A11Y', 'NO_AT_BRIDGE'):
            environment.pop(name, None)
        environment.update({
            'XDG_DATA_HOME': os.path.join(folder, 'data'),
            'XDG_CONFIG_HOME': os.path.join(folder, 'config'),
            'XDG_CACHE_HOME': os.path.join(folder, 'cache'),
            'VANTREL_TEST_OPENED': os.path.join(folder, 'opened.txt'),
        })
        environment.update(extra_environment or {})
        self.opened = environment['VANTREL_TEST_OPENED']
        self._declare_recording_browser()
        self.log = open(os.path.join(folder, 'application.log'), 'w')
        self.process = subprocess.Popen([APP], env=environment, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def _declare_recording_browser(self):
        """The desktop's default browser, as the user's desktop files declare it: it records the URLs it gets."""
        recorder = os.path.join(self.folder, 'record-url')
        with open(recorder, 'w') as f:
            f.write('#!/bin/sh\necho "$1" >> "$VANTREL_TEST_OPENED"\n')
        os.chmod(recorder, stat.S_IRWXU)
        applications = os.path.join(self.folder, 'data', 'applications')
        os.makedirs(applications)
        with open(os.path.join(applications, 'vantrel-test-browser.desktop'), 'w') as f:
            f.write('[Desktop Entry]\nType=Application\nName=Test Browser\nExec=' + recorder +
                    ' %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n')
        os.makedirs(os.path.join(self.folder, 'config'))
        with open(os.path.join(self.folder, 'config', 'mimeapps.list'), 'w') as f:
            f.write('[Default Applications]\nx-scheme-handler/http=vantrel-test-browser.desktop\n'
                    'x-scheme-handler/https=vantrel-test-browser.desktop\n')

    def accessible(self):
        """The application's root on the accessibility bus, once it is there."""
        desktop = Atspi.get_desktop(0)
        desktop.clear_cache()
        for i in range(desktop.get_child_count()):
            candidate = desktop.get_child_at_index(i)
            try:
                if candidate is not None and candidate.get_process_id() == self.process.pid:
                    return candidate
            except GLib.Error:
                pass
        return None

    def find(self, what, matches, patience=PATIENCE):
        """Waits for a node of the application's tree for which `matches` holds."""
        def look():
            root = self.accessible()
            if root is None:
                return None
            return next((node for node in walk(root) if matches(node)), None)
        return wait_for(what, look, patience)

    def opened_addresses(self):
        """What the recording browser got, one address a line; empty while it got nothing."""
        try:
            with open(self.opened) as f:
                return f.read().strip()
        except FileNotFoundError:
            return ''

    def output(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def stop(self):
        """Ends the process group: the application, its web processes and the engine it started."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        try:
            os.killpg(self.process.pid, signal.SIGKILL)  # what did not end with the application
        except ProcessLookupError:
            pass
        self.log.close()


class AccessibilityWindowTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.environ.get('DISPLAY') or os.environ.get('WAYLAND_DISPLAY'),
                        'this test needs a display: run it under xvfb-run')
        self.assertTrue(os.environ.get('DBUS_SESSION_BUS_ADDRESS'), 'run it under dbus-run-session')
        self.folder = tempfile.mkdtemp(prefix='vantrel-a11y-')
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def start(self, **extra_environment):
        application = Application(self.folder, extra_environment)
        self.addCleanup(application.stop)
        self.addCleanup(lambda: self._output_on_failure(application))
        return application

    def _output_on_failure(self, application):
        if any(error for _, error in self._outcome.result.errors + self._outcome.result.failures):
            sys.stderr.write(f'--- application output\n{application.output()}---\n')

    def test_the_window_names_its_parts_and_the_status_region_says_connected_after_sign_in(self):
        application = self.start()
        root = application.find('the application', lambda node: role(node) == Atspi.Role.APPLICATION)
        self.assertEqual(root.get_name(), APPLICATION_ID)
        application.find('the frame "Vantrel Test"',
                         lambda node: role(node) == Atspi.Role.FRAME and node.get_name() == 'Vantrel Test')
        application.find('the heading "Connect Vantrel Test"',
                         lambda node: role(node) == Atspi.Role.HEADING and node.get_name() == 'Connect Vantrel Test')
        sign_in = application.find('the "Sign in" button',
                                   lambda node: role(node) == Atspi.Role.PUSH_BUTTON and node.get_name() == 'Sign in')
        status = application.find('the status region', lambda node: role(node) == Atspi.Role.STATUS_BAR)
        # The first poll has connected once "Connecting…" has gone; nobody is signed in yet.
        wait_for('the first poll', lambda: 'Connecting' not in text_of(status))
        self.assertNotIn('Connected', text_of(status))

        self.assertIn('Action', sign_in.get_interfaces(), 'the button offers an action')
        self.assertTrue(Atspi.Action.do_action(sign_in, 0))
        address = wait_for('the sign-in address at the recording browser', application.opened_addresses)
        self.assertEqual(len(address.splitlines()), 1, address)
        self.assertIn('/sign-in/', address)
        # The user approves in the browser.
        approval = urllib.request.Request(address, data=b'decision=approve', method='POST',
                                          headers={'content-type': 'application/x-www-form-urlencoded'})
        with urllib.request.urlopen(approval, timeout=30) as answer:
            self.assertEqual(answer.status, 200)

        said = wait_for('"Connected" in the status region', lambda: 'Connected' in text_of(status) and text_of(status))
        self.assertIn('Ada Lovelace', said)
        self.assertEqual(sum(role(node) == Atspi.Role.STATUS_BAR for node in walk(application.accessible())), 1)

    def test_an_engine_that_cannot_start_raises_an_alert_with_the_message_for_the_hosts_failure(self):
        # The engine's Node.js refuses to run at all; nothing else changes.
        application = self.start(NODE_OPTIONS='--no-such-option-for-vantrel-tests')
        alert = application.find(
            'the alert', lambda node: (role(node) in (Atspi.Role.NOTIFICATION, Atspi.Role.ALERT)
                                       and 'Vantrel setup failed.' in text_of(node)))
        self.assertIn('Could not connect to Vantrel', text_of(alert))
        self.assertEqual(application.opened_addresses(), '', 'nothing was opened')


if __name__ == '__main__':
    Atspi.init()
    unittest.main(verbosity=2)
