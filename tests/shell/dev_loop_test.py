#!/usr/bin/env python3
"""The development loop (tools/dev-loop/dev-loop, what ./scripts/dev runs) with
a real Vite server on 127.0.0.1:1420 and a real window under the display.

It runs against a temporary copy of the interface (its node_modules hard-linked
from ui/), with dev_loop_app: the development build of the application with an
observer that prints each document load and each change of the page's text,
with a mark drawn once per document and the X window's id. An edit of a
component shows in the same window and the same document; the page's engine
requests reach the stand-in that the application started, from the server's
origin; closing the window over the X connection (or Ctrl+C, a SIGINT to the
loop's process group as a terminal sends it) ends the loop and leaves none of
its processes behind. Errors are one line and a non-zero exit status.
Needs a display (scripts/test runs the tests under Xvfb).

usage: dev_loop_test.py <source folder> <dev_loop_app> <shipped vantrel-desktop>
"""
import ctypes
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE, DEV_APP, SHIPPED_APP = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
LOOP = os.path.join(SOURCE, 'tools', 'dev-loop', 'dev-loop')
ORIGIN = 'http://127.0.0.1:1420'
PATIENCE = 120  # seconds for a step that waits on Vite's first start
EDITED = os.path.join('src', 'lib', 'pages', 'sign-in-page.svelte')
BEFORE = 'Sign in once to use Vantrel from this app'
AFTER = 'Edited while the window stays open'


def copy_interface(folder):
    """ui/ without its build output, node_modules hard-linked (same file system) or else copied."""
    ui = os.path.join(SOURCE, 'ui')
    copy = os.path.join(folder, 'ui')
    shutil.copytree(ui, copy, ignore=shutil.ignore_patterns('node_modules', 'build', '.svelte-kit'))
    linked = subprocess.run(['cp', '-al', os.path.join(ui, 'node_modules'), copy], capture_output=True)
    if linked.returncode != 0:
        subprocess.run(['cp', '-a', os.path.join(ui, 'node_modules'), copy], check=True)
    # Vite's cache is written in place: the copy starts without one.
    shutil.rmtree(os.path.join(copy, 'node_modules', '.vite'), ignore_errors=True)
    return copy


def read_text(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


def write_text(path, text):
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def descendants(pid):
    """Every process below `pid`, with its start time (to tell a reused id apart)."""
    children = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open(f'/proc/{entry}/stat') as f:
                    fields = f.read().rsplit(')', 1)[1].split()
                children.setdefault(int(fields[1]), []).append((int(entry), fields[19]))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def alive(process):
    pid, started = process
    try:
        with open(f'/proc/{pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return fields[19] == started and fields[0] != 'Z'
    except OSError:
        return False


def command_of(pid):
    try:
        with open(f'/proc/{pid}/cmdline', 'rb') as f:
            return f.read().replace(b'\0', b' ').decode(errors='replace')
    except OSError:
        return '(gone)'


def close_window(window_id):
    """What a window manager's close button sends: WM_DELETE_WINDOW in a WM_PROTOCOLS client message."""
    x = ctypes.CDLL('libX11.so.6')
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                    ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                    ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [('client', ClientMessage), ('pad', ctypes.c_long * 24)]

    display = x.XOpenDisplay(None)
    assert display, 'cannot open the X display'
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window_id
    event.client.message_type = x.XInternAtom(display, b'WM_PROTOCOLS', 0)
    event.client.format = 32
    event.client.data[0] = x.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
    event.client.data[1] = 0  # CurrentTime
    x.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


class Loop:
    """The loop started as from a terminal: a session and process group of its own."""

    def __init__(self, folder, app, ui, runtime):
        self.folder = folder
        self.requests = os.path.join(folder, 'requests.log')
        # A short runtime folder, as a desktop's /run/user/<uid>: the web
        # sandbox's D-Bus proxy makes its sockets there, and a socket's address
        # is short (deep under the build folder, the page would run unsandboxed).
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, 'data'),
                   XDG_CACHE_HOME=os.path.join(folder, 'cache'), XDG_CONFIG_HOME=os.path.join(folder, 'config'),
                   XDG_RUNTIME_DIR=runtime, VANTREL_STANDIN_REQUEST_LOG=self.requests)
        self.stderr = open(os.path.join(folder, 'loop.err'), 'w+')
        self.process = subprocess.Popen([LOOP, app, ui], env=env, stdout=subprocess.PIPE, stderr=self.stderr,
                                        text=True, start_new_session=True)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.output.append(line)
            if line.startswith('{'):
                self.lines.put(json.loads(line))
        self.lines.put(None)

    def events(self, until, what):
        """Events up to the first for which `until` holds."""
        seen = []
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            try:
                event = self.lines.get(timeout=1)
            except queue.Empty:
                continue
            if event is None:
                break
            seen.append(event)
            if until(event):
                return seen
        raise AssertionError(f'gave up waiting for {what}; loop output:\n' + ''.join(self.output[-40:]) +
                             self.error_text())

    def error_text(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def wait(self, seconds=30):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError('the loop did not end')

    def stop(self):
        """After a failed test: the loop's own way out first, then whatever is left."""
        if self.process.poll() is None:
            processes = descendants(self.process.pid)
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                for pid, _ in [(self.process.pid, None)] + processes:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                self.process.wait()
        self.process.stdout.close()
        self.stderr.close()


def port_in_use():
    with socket.socket() as s:
        return s.connect_ex(('127.0.0.1', 1420)) == 0


class DevLoopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.environ.get('DISPLAY'), 'this test needs an X display: run it under xvfb-run'
        assert not port_in_use(), 'port 1420 is taken: stop what listens there (./scripts/dev?)'
        cls.temp = tempfile.mkdtemp(prefix='vantrel-dev-loop-', dir=os.path.dirname(DEV_APP))
        cls.ui = copy_interface(cls.temp)
        # The run's own when it has one (./scripts/test gives it one): the
        # accessibility bus, started once for the whole display, keeps its
        # socket there after this test has ended.
        cls.own_runtime = not os.environ.get('XDG_RUNTIME_DIR')
        cls.runtime = tempfile.mkdtemp(prefix='vantrel-run-') if cls.own_runtime else os.environ['XDG_RUNTIME_DIR']

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp, ignore_errors=True)
        if cls.own_runtime:
            shutil.rmtree(cls.runtime, ignore_errors=True)

    def start(self, app=DEV_APP, ui=None):
        folder = tempfile.mkdtemp(dir=self.temp)
        loop = Loop(folder, app, ui or self.ui, self.runtime)
        self.addCleanup(loop.stop)
        return loop

    def assert_nothing_left(self, processes):
        left = [f'{pid} {command_of(pid)}' for pid, started in processes if alive((pid, started))]
        self.assertEqual(left, [], 'processes of the loop still running')
        self.assertFalse(port_in_use(), 'the development server still listens')

    def test_an_edit_shows_in_the_same_window_and_document_and_closing_it_ends_everything(self):
        loop = self.start()
        shown = loop.events(lambda e: e['event'] == 'page' and BEFORE in e['text'], 'the sign-in page')
        loads = [e for e in shown if e['event'] == 'load']
        self.assertEqual([e['uri'] for e in loads], [ORIGIN + '/'])
        page = shown[-1]

        # The page talks to the engine the application started, from the server's origin.
        def page_called_setup_status():
            return os.path.exists(loop.requests) and any(
                {'method': 'POST', 'path': '/v1/operations/setup.status', 'origin': ORIGIN,
                 'status': 200}.items() <= json.loads(line).items()
                for line in read_text(loop.requests).splitlines())
        deadline = time.monotonic() + PATIENCE
        while not page_called_setup_status():
            self.assertLess(time.monotonic(), deadline, 'the page never called the engine')
            time.sleep(0.2)

        path = os.path.join(self.ui, EDITED)
        source = read_text(path)
        self.assertIn(BEFORE, source)
        self.addCleanup(write_text, path, source)
        write_text(path, source.replace(BEFORE, AFTER))
        updated = loop.events(lambda e: e['event'] == 'page' and AFTER in e['text'], 'the edit in the window')
        self.assertEqual([e for e in updated if e['event'] == 'load'], [], 'the document was loaded again')
        self.assertEqual(updated[-1]['mark'], page['mark'], 'the page is not the same document')
        self.assertEqual(updated[-1]['window'], page['window'], 'the window was made again')

        processes = descendants(loop.process.pid)
        commands = ' '.join(command_of(pid) for pid, _ in processes)
        for part in ('vite', 'dev_loop_app', 'engine/dist/index.js', 'WebKitWebProcess'):
            self.assertIn(part, commands)
        close_window(page['window'])
        self.assertEqual(loop.wait(), 0, loop.error_text())
        self.assert_nothing_left(processes)

    def test_ctrl_c_ends_everything(self):
        loop = self.start()
        loop.events(lambda e: e['event'] == 'page' and BEFORE in e['text'], 'the sign-in page')
        processes = descendants(loop.process.pid)
        os.killpg(loop.process.pid, signal.SIGINT)
        self.assertEqual(loop.wait(), 130, loop.error_text())
        self.assert_nothing_left(processes)

    def test_failures_are_one_line_and_a_non_zero_status(self):
        # Port 1420 taken.
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(('127.0.0.1', 1420))
            taken.listen()
            loop = self.start()
            self.assertEqual(loop.wait(), 1)
            self.assertEqual(loop.error_text().splitlines(),
                             ['dev: port 1420 on 127.0.0.1 is taken: stop what listens there '
                              '(another ./scripts/dev?) and run again'])

        # A server that fails to start.
        broken = os.path.join(self.temp, 'broken-ui')
        os.makedirs(os.path.join(broken, 'node_modules', '.bin'))
        fake = os.path.join(broken, 'node_modules', '.bin', 'vite')
        write_text(fake, '#!/bin/sh\nexit 1\n')
        os.chmod(fake, 0o755)
        loop = self.start(ui=broken)
        self.assertEqual(loop.wait(), 1)
        self.assertEqual(loop.error_text().splitlines(),
                         ["dev: the interface's development server did not start (its output is above)"])

        # A shipped executable asked to load the development server: it refuses, and the server is stopped.
        loop = self.start(app=SHIPPED_APP)
        self.assertEqual(loop.wait(PATIENCE), 101)
        self.assertEqual(loop.error_text().splitlines(),
                         ['Vantrel Desktop failed to start: this build shows only its embedded interface and never '
                          'loads a development server (VANTREL_DEV_SERVER_URL is set); ./scripts/dev builds one '
                          'that does'])
        self.assertFalse(port_in_use(), 'the development server still listens')


if __name__ == '__main__':
    unittest.main()
