#!/usr/bin/python3
"""End-to-end tests of the application as its users drive it: the executable,
started with --automation by WebKitWebDriver (Debian's webkit2gtk-driver),
driven through the W3C WebDriver protocol with Selenium (Debian's
python3-selenium), with its real window, bridge and engine connection, against
the engine stand-in (tools/engine-standin).

Each test gets a home of its own (XDG data, config and cache folders: the
engine's discovery file, the web view's storage), in which a recorder stands
for the system's browser, and a WebKitWebDriver of its own. All of them share a
private session bus. A failing test saves a screenshot of the page it was on
as <failures folder>/<test name>.png.

Needs a display (scripts/test runs the tests under Xvfb).

usage: e2e_test.py [unittest options: -v, -k <part of a test's name>, ...]

Environment (defaults: the build in build/ of this checkout):
  VANTREL_E2E_APP              the executable under test (build/app/vantrel-desktop);
                               a packaged one works as well
  VANTREL_E2E_DEVELOPMENT_APP  the same with the interface built as "development",
                               for its settings page (build/tests/e2e/development/vantrel-desktop)
  VANTREL_E2E_FAILURES         where failing tests leave their screenshots (build/tests/e2e/failures)
  VANTREL_E2E_NODE             the Node.js that runs the engine stand-in (node on the PATH)
"""
import inspect
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import warnings

from selenium import webdriver
from selenium.common.exceptions import SessionNotCreatedException, WebDriverException
from selenium.webdriver.common import service as common_service
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.service import Service

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import waiting  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(SOURCE, 'build')
APP = os.environ.get('VANTREL_E2E_APP', os.path.join(BUILD, 'app', 'vantrel-desktop'))
DEVELOPMENT_APP = os.environ.get('VANTREL_E2E_DEVELOPMENT_APP',
                                 os.path.join(BUILD, 'tests', 'e2e', 'development', 'vantrel-desktop'))
FAILURES = os.environ.get('VANTREL_E2E_FAILURES', os.path.join(BUILD, 'tests', 'e2e', 'failures'))
NODE = os.environ.get('VANTREL_E2E_NODE') or shutil.which('node')
STANDIN = os.path.join(SOURCE, 'tools', 'engine-standin', 'index.js')

PRODUCT = 'Vantrel Test'
IDENTIFIER = 'com.vantreltest.desktop'
START_PAGE = 'vantrel-desktop://app/'
UNREACHABLE_PROXY = 'http://127.0.0.1:9'
PATIENCE = 90  # seconds for anything the app does on a loaded machine
# How long an engine's answer to a health probe serves without another probe,
# in milliseconds: the page's poll interval by design. A copy of
# early_answer_lifetime in engine/connect.h (pollIntervalMs in
# ui/src/lib/pages/sign-in-page.svelte), kept as a copy so that a window cut
# short there shows here.
FRESHNESS_MS = 2000
# Seconds after which a request that answers at once has hung rather than
# been slow (a hang's bound, not a speed target).
HANG = 30
# No request to the driver waits longer than this, whatever goes wrong.
RemoteConnection.set_timeout(150)

session_bus = None


def setUpModule():
    global session_bus
    # Selenium 4.8's WebKitGTK options still carry the old "platform" key.
    warnings.filterwarnings('ignore', 'platform is not a w3c capability', DeprecationWarning)
    # A refused session leaves Selenium's connection to the driver to the collector.
    warnings.filterwarnings('ignore', category=ResourceWarning)
    # A private session bus: the app's one instance per session is claimed
    # here, never on the desktop's bus of whoever runs the tests.
    session_bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address'],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    os.environ['DBUS_SESSION_BUS_ADDRESS'] = session_bus.stdout.readline().strip()


def tearDownModule():
    session_bus.terminate()
    session_bus.wait()
    session_bus.stdout.close()


def available(control):
    """Whether a control takes presses: the pages keep focus on a busy button by marking it aria-disabled."""
    return control.is_enabled() and control.get_attribute('aria-disabled') != 'true'


def driver_service(environment, output):
    """WebKitWebDriver with `environment`, its output and the application's in
    the file `output`. Selenium names that file log_path up to 4.10 (Debian 12
    has 4.8) and log_output from 4.11 (Debian 13 has 4.31), where log_path is
    taken and ignored."""
    if 'log_output' in inspect.signature(common_service.Service.__init__).parameters:
        return Service('WebKitWebDriver', env=environment, log_output=output)
    return Service('WebKitWebDriver', env=environment, log_path=output)


def wait_until(predicate, what, timeout=PATIENCE):
    return waiting.wait_for(what, predicate, timeout, interval=0.2)


def read_json(path):
    try:
        with open(path, encoding='utf-8') as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def png_size(image):
    """(width, height) of a PNG image, from its header."""
    return int.from_bytes(image[16:20], 'big'), int.from_bytes(image[20:24], 'big')


def webkit_version(version):
    """A semantic version as WebKit reports it: three numbers, trailing zeros left out ("1.0.0" -> "1")."""
    numbers = version.split('-')[0].split('+')[0].split('.')
    while len(numbers) > 1 and numbers[-1] == '0':
        numbers.pop()
    return '.'.join(numbers)


def executable_version(executable):
    """The version that `executable --version` prints after the product's name
    ("Vantrel Test 1.0.0 (commit …)" -> "1.0.0"); it needs no display."""
    printed = subprocess.run([executable, '--version'], capture_output=True, text=True, timeout=PATIENCE,
                             check=True).stdout
    if not printed.startswith(PRODUCT + ' '):
        raise AssertionError(f'{executable} --version printed {printed!r}')
    return printed[len(PRODUCT) + 1:].split()[0]


def answered_within(seconds, what, request):
    """What `request()` returns, failing once it has not answered within `seconds`
    (the request itself goes on in the background up to the client's own limit)."""
    outcome = {}

    def run():
        try:
            outcome['value'] = request()
        except BaseException as error:  # handed to the test below
            outcome['error'] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(seconds)
    if worker.is_alive():
        raise AssertionError(f'{what} did not answer within {seconds} s')
    if 'error' in outcome:
        raise outcome['error']
    return outcome['value']


def descendants(pid):
    """The processes started by `pid`, and by those, as far down as they go."""
    children = {}
    for name in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{name}/stat', encoding='utf-8') as f:
                parent = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(name))
    found, waiting = [], [pid]
    while waiting:
        for child in children.get(waiting.pop(), []):
            found.append(child)
            waiting.append(child)
    return found


def running(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        with open(f'/proc/{pid}/stat', encoding='utf-8') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


def processes_for(data, holding=b''):
    """Running processes that use the data folder `data` and whose command line holds `holding`."""
    marker = f'XDG_DATA_HOME={data}'.encode()
    found = []
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open(f'/proc/{name}/cmdline', 'rb') as f:
                command = f.read()
            with open(f'/proc/{name}/environ', 'rb') as f:
                environment = f.read().split(b'\0')
        except OSError:
            continue
        if holding in command and marker in environment and running(name):
            found.append(int(name))
    return found


def executable_of(pid):
    """The program `pid` runs, '' once it has gone."""
    try:
        return os.path.realpath(os.readlink(f'/proc/{pid}/exe'))
    except OSError:
        return ''


def engines_for(data):
    """Processes started with --release-version (stand-ins or engines) that use the data folder `data`."""
    return processes_for(data, b'--release-version')


class Home:
    """A user's folders for one test, with a recorder registered as the default
    browser: it appends each URL it is asked to open to `opened`."""

    def __init__(self, folder):
        self.folder = folder
        self.data = os.path.join(folder, 'data')
        self.config = os.path.join(folder, 'config')
        self.cache = os.path.join(folder, 'cache')
        self.opened = os.path.join(folder, 'opened.txt')
        self.discovery = os.path.join(self.data, 'Vantrel', 'engine.json')
        recorder = os.path.join(folder, 'browser')
        with open(recorder, 'w', encoding='utf-8') as f:
            f.write(f'#!/bin/sh\necho "$1" >> "{self.opened}"\n')
        os.chmod(recorder, 0o755)
        os.makedirs(os.path.join(self.data, 'applications'))
        with open(os.path.join(self.data, 'applications', 'e2e-browser.desktop'), 'w', encoding='utf-8') as f:
            f.write('[Desktop Entry]\nType=Application\nName=Recording browser\n'
                    f'Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n')
        os.makedirs(self.config)
        with open(os.path.join(self.config, 'mimeapps.list'), 'w', encoding='utf-8') as f:
            f.write('[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n'
                    'x-scheme-handler/https=e2e-browser.desktop\n')

    def environment(self):
        environment = dict(os.environ)
        environment.update(XDG_DATA_HOME=self.data, XDG_CONFIG_HOME=self.config, XDG_CACHE_HOME=self.cache)
        # The update check goes through a proxy where nothing listens, and so
        # fails at once with its one line; loopback (the engine) goes direct.
        environment.update(https_proxy=UNREACHABLE_PROXY, no_proxy='127.0.0.1,localhost')
        return environment

    def opened_urls(self):
        try:
            with open(self.opened, encoding='utf-8') as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class AppTestCase(unittest.TestCase):
    """Starts what a test needs and ends all of it, screenshots on failure."""

    def setUp(self):
        self.assertTrue(os.environ.get('DISPLAY') or os.environ.get('WAYLAND_DISPLAY'),
                        'these tests need a display: run them under xvfb-run')
        folder = tempfile.mkdtemp(prefix='vantrel-e2e-')
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.home = Home(folder)
        # Engines the app started outlive it by design; the test ends them.
        self.addCleanup(lambda: [os.kill(pid, signal.SIGTERM) for pid in engines_for(self.home.data)])
        self.driver = None

    def failed(self):
        # unittest records a failure as it happens, before tearDown.
        result = self._outcome.result
        return any(test is self for test, _ in result.errors + result.failures)

    def tearDown(self):
        # The driver is still up here: the page is what the test failed on.
        if self.driver is not None and self.service.process.poll() is None and self.failed():
            os.makedirs(FAILURES, exist_ok=True)
            shot = os.path.join(FAILURES, self.id().rsplit('.', 1)[-1] + '.png')
            try:
                image = answered_within(HANG, 'the screenshot', self.driver.get_screenshot_as_png)
                with open(shot, 'wb') as f:
                    f.write(image)
                print(f'\nscreenshot of the failing page: {shot}')
            except WebDriverException as error:
                print(f'\nno screenshot of the failing page: {error.msg}')
            except AssertionError as error:
                print(f'\nno screenshot of the failing page: {error}')

    def start_engine(self, *arguments):
        """A production engine stand-in already running for this home, as the app finds one.
        It writes each request it answers to `self.engine_requests`."""
        self.engine_requests = os.path.join(self.home.folder, 'engine-requests.jsonl')
        environment = dict(self.home.environment(), VANTREL_STANDIN_REQUEST_LOG=self.engine_requests)
        engine = subprocess.Popen([NODE, STANDIN, '--release-version', 'e2e', *arguments],
                                  env=environment, stdout=subprocess.DEVNULL)
        self.addCleanup(engine.wait)
        self.addCleanup(engine.terminate)
        wait_until(lambda: read_json(self.home.discovery) or engine.poll() is not None,
                   'the stand-in\'s discovery file')
        self.assertIsNone(engine.poll(), f'the engine stand-in {STANDIN} ended')
        return engine

    def engine_answered(self):
        """(method, path, status, arrival in ms) of each request that the engine answered, preflights left out."""
        try:
            with open(self.engine_requests, encoding='utf-8') as f:
                lines = [json.loads(line) for line in f if line.endswith('\n')]
        except FileNotFoundError:
            return []
        return [(line['method'], line['path'], line['status'], line['arrival'])
                for line in lines if line['method'] != 'OPTIONS']

    def engine_asked(self):
        """(method, path) of each request that the engine answered, preflights left out."""
        return [(method, path) for method, path, _, _ in self.engine_answered()]

    def app_version(self):
        """The version the application gives its page."""
        return self.driver.execute_async_script(
            'const done = arguments[arguments.length - 1];'
            'window.__vantrelHost.invoke("plugin:app|version", {}).then(done, (failure) => done(String(failure)));')

    def options(self, executable, arguments, browser_name):
        options = webdriver.WebKitGTKOptions()
        options.binary_location = executable
        for argument in arguments:
            options.add_argument(argument)
        # The driver checks the name the application gives its sessions: a
        # request for another browser fails at once.
        options.set_capability('browserName', browser_name)
        return options

    def drive(self, executable=APP, arguments=('--automation',), browser_name=PRODUCT, settings=None):
        """A WebDriver session with `executable`, which the driver starts with `arguments`,
        for a request that names `browser_name`; `settings` change the driver's
        environment (None: the variable unset)."""
        environment = self.home.environment()
        for name, value in (settings or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        # The driver's output and that of the application it starts.
        self.output = os.path.join(self.home.folder, 'driver-output.txt')
        self.service = driver_service(environment, self.output)
        self.service.start()
        self.addCleanup(self.service.stop)
        self.driver = webdriver.Remote(command_executor=self.service.service_url,
                                       options=self.options(executable, arguments, browser_name))
        # A test may have ended the driver itself.
        service, driver = self.service, self.driver
        self.addCleanup(lambda: service.process.poll() is None and driver.quit())
        return self.driver

    def app_output(self):
        with open(self.output, encoding='utf-8', errors='replace') as f:
            return f.read()

    # What a user sees and presses.
    def wait_for(self, xpath, what, enabled=False):
        def shown(driver):
            return next((element for element in driver.find_elements(By.XPATH, xpath)
                         if element.is_displayed() and (available(element) or not enabled)), None)
        return WebDriverWait(self.driver, PATIENCE).until(shown, f'{what} did not show')

    def button(self, name, enabled=False):
        return self.wait_for(f'//button[normalize-space()="{name}"] | //a[normalize-space()="{name}"]',
                             f'"{name}"', enabled)

    def text(self, text):
        return self.wait_for(f'//*[normalize-space(text())="{text}"]', f'"{text}"')

    def sign_in_offered(self):
        return self.button('Sign in', enabled=True)


class StartPage(AppTestCase):

    def test_start_page_offers_sign_in_against_a_running_engine(self):
        engine = self.start_engine()
        driver = self.drive()
        self.assertEqual(driver.capabilities['browserName'], PRODUCT)
        # The executable's own version, as WebKit carries it; the page is given the same.
        version = executable_version(APP)
        self.assertEqual(driver.capabilities['browserVersion'], webkit_version(version))
        self.assertEqual(self.app_version(), version)
        self.assertEqual(driver.current_url, START_PAGE)
        self.wait_for('//h1[normalize-space()="Connect Vantrel Test"]', 'the heading')
        self.sign_in_offered()
        self.text('This takes less than a minute.')
        # The running engine was used, none started beside it.
        self.assertEqual(engines_for(self.home.data), [engine.pid])
        settings = ('POST', '/v1/operations/settings.read')
        wait_until(lambda: settings in self.engine_asked(), 'the page\'s settings.read')
        answered = self.engine_answered()
        # Nothing was asked before the engine answered a health probe (the
        # engine writes each request down once it has answered it).
        self.assertEqual(answered[0][:3], ('GET', '/v1/operations', 200))
        # A probe is made again only once the last one's answer is older than
        # the freshness window: the probe made as the application started
        # serves the page's engine_connect if it comes within that time.
        probes = [arrival for method, path, _, arrival in answered if (method, path) == ('GET', '/v1/operations')]
        for earlier, later in zip(probes, probes[1:]):
            self.assertGreaterEqual(later - earlier, FRESHNESS_MS, f'probes at {probes}')
        # The first setup.status is sent once engine_connect has answered,
        # which it does after its probes: every probe came before it.
        statuses = sorted(arrival for method, path, _, arrival in answered
                          if (method, path) == ('POST', '/v1/operations/setup.status'))
        self.assertLess(probes[-1], statuses[0], f'probes at {probes}, setup.status at {statuses}')
        # The status is asked once as the page starts: the page takes the one
        # the host's script asked for. Any other is a poll, which comes a poll
        # interval after the page was set up at the earliest, so at most one
        # arrives within a poll interval of the document's start.
        document_start = driver.execute_script('return performance.timeOrigin')
        early = [arrival for arrival in statuses if arrival < document_start + FRESHNESS_MS]
        self.assertLessEqual(len(early), 1, f'document started at {document_start}, setup.status at {statuses}')
        # The update check ran as at every start, and went where the test pointed it.
        wait_until(lambda: 'Desktop update check failed: ' in self.app_output(), 'the update check\'s failure line')
        self.assertIn('127.0.0.1 port 9', self.app_output())

    def test_sign_in_through_the_engine_reaches_the_signed_in_view(self):
        self.start_engine()
        self.drive()
        self.sign_in_offered().click()
        self.text('Waiting for browser sign-in')
        sign_in_url = wait_until(self.home.opened_urls, 'the sign-in page in the browser')[0]
        # What the user does in the browser: approve the sign-in.
        approval = urllib.parse.urlencode({'decision': 'approve'}).encode()
        with urllib.request.urlopen(sign_in_url, data=approval, timeout=30) as answer:
            self.assertEqual(answer.status, 200)
        self.text('Connected')
        self.text('Ada Lovelace')
        self.text('ada@example.com')

    def test_an_engine_that_cannot_start_shows_its_alert(self):
        # The executable alone in a folder without its desktop-runtime: no engine runs and none can start.
        lonely = os.path.join(self.home.folder, 'app')
        os.makedirs(lonely)
        shutil.copy2(APP, lonely)
        self.drive(os.path.join(lonely, os.path.basename(APP)))
        self.text('Could not connect to Vantrel')
        self.text('Vantrel setup failed.')
        self.assertEqual(engines_for(self.home.data), [])

    def test_a_blank_link_goes_to_the_systems_browser_not_into_the_window(self):
        self.start_engine()
        driver = self.drive()
        self.sign_in_offered()
        url = 'https://vantreltest.com/docs?from=e2e'
        driver.execute_script(
            'const a = document.createElement("a");'
            'a.href = arguments[0]; a.target = "_blank"; a.id = "e2e-link"; a.textContent = "Documentation";'
            'document.querySelector("h1").after(a);', url)
        driver.find_element(By.ID, 'e2e-link').click()
        self.assertEqual(wait_until(self.home.opened_urls, 'the link in the browser'), [url])
        self.assertEqual(driver.window_handles, [driver.current_window_handle])
        self.assertEqual(driver.current_url, START_PAGE)
        self.sign_in_offered()

    def test_window_title_and_size(self):
        self.start_engine()
        driver = self.drive()
        self.sign_in_offered()
        self.assertEqual(driver.title, PRODUCT)
        self.assertEqual(driver.get_window_size(), {'width': 800, 'height': 600})
        driver.set_window_size(1024, 700)
        wait_until(lambda: driver.get_window_size() == {'width': 1024, 'height': 700}, 'the new window size')
        wait_until(lambda: driver.execute_script('return window.innerWidth') == 1024, 'the page at the new width')


    def test_a_still_page_gives_its_screenshot(self):
        # Whatever the user's environment says of WebKit's renderer (the
        # application chooses it for an automation launch).
        for renderer in (None, '1'):
            with self.subTest(WEBKIT_DISABLE_DMABUF_RENDERER=renderer):
                self.home = Home(tempfile.mkdtemp(prefix='vantrel-e2e-', dir=self.home.folder))
                self.start_engine()
                driver = self.drive(settings={'WEBKIT_DISABLE_DMABUF_RENDERER': renderer})
                heading = self.wait_for('//h1[normalize-space()="Connect Vantrel Test"]', 'the heading')
                self.sign_in_offered()
                # Nothing moves on the page now.
                window = answered_within(HANG, 'the screenshot', driver.get_screenshot_as_png)
                self.assertEqual(window[:8], b'\x89PNG\r\n\x1a\n')
                self.assertEqual(png_size(window), (800, 600))
                # The heading's own picture: its box in whole pixels, which
                # WebKit rounds outwards where the layout puts it between pixels.
                part = answered_within(HANG, 'the heading\'s screenshot', lambda: heading.screenshot_as_png)
                rect = heading.rect
                for shown, laid_out in zip(png_size(part), (rect['width'], rect['height'])):
                    self.assertLess(abs(shown - laid_out), 2, f'{png_size(part)} for {rect}')


class DevelopmentSettings(AppTestCase):

    def badge(self, label):
        return self.wait_for('//*[@data-slot="settings-row"][.//*[normalize-space()="Active environment"]]'
                             f'//*[@data-slot="badge"][normalize-space()="{label}"]', f'the active environment {label}')

    def test_choose_an_environment_preview_confirm_and_apply(self):
        self.start_engine()
        first_address = read_json(self.home.discovery)['address']
        self.drive(DEVELOPMENT_APP)
        self.button('Development settings').click()
        self.wait_for('//h1[normalize-space()="Development settings"]', 'the settings page')
        self.badge('Production')
        apply = self.button('Apply and restart Engine')
        self.assertFalse(available(apply))

        self.wait_for('//*[@role="combobox"][@aria-label="Vantrel environment"]', 'the environment select').click()
        self.wait_for('//*[@role="option"][normalize-space()="QA"]', 'the option QA').click()
        # The engine's preview of QA, and what the app derives from it.
        self.text('https://qa.vantreltest.com')
        self.text('qa')
        self.button('Apply and restart Engine', enabled=True).click()
        dialog = self.wait_for('//*[@role="dialog"]', 'the confirmation dialog')
        self.assertIn('Apply QA?', dialog.text)
        self.button('Apply and restart').click()
        # The stand-in restarts on QA at a new address; the page finds it again through the app.
        self.badge('QA')
        self.assertNotEqual(read_json(self.home.discovery)['address'], first_address)


class AutomationBoundaries(AppTestCase):

    def test_without_automation_the_window_serves_no_driver(self):
        # The driver starts the application with the inspector address it then
        # connects to; a launch without --automation serves no inspector, so the
        # request never gets a session and the window is an ordinary one.
        self.start_engine()
        output = os.path.join(self.home.folder, 'driver-output.txt')
        service = driver_service(self.home.environment(), output)
        service.start()
        self.addCleanup(service.stop)
        request = json.dumps({'capabilities': {'alwaysMatch': {
            'browserName': PRODUCT, 'webkitgtk:browserOptions': {'binary': APP, 'args': []}}}})

        answer = {}

        def ask():  # never answered while the driver runs: it ends with the driver
            try:
                with urllib.request.urlopen(urllib.request.Request(
                        f'{service.service_url}/session', request.encode(), {'Content-Type': 'application/json'}),
                        timeout=PATIENCE) as response:
                    answer['body'] = response.read()
            except urllib.error.HTTPError as refused:
                answer['body'] = refused.read()
            except OSError:
                pass
        threading.Thread(target=ask, daemon=True).start()
        app = wait_until(lambda: [pid for pid in processes_for(self.home.data)
                                  if executable_of(pid) == os.path.realpath(APP)], 'the application')[0]
        self.addCleanup(lambda: running(app) and os.kill(app, signal.SIGTERM))
        wait_until(lambda: ('POST', '/v1/operations/settings.read') in self.engine_asked(), 'the page\'s settings.read')
        with open(f'/proc/{app}/environ', 'rb') as f:
            given = dict(entry.split(b'=', 1) for entry in f.read().split(b'\0') if b'=' in entry)
        host, _, port = given[b'WEBKIT_INSPECTOR_SERVER'].decode().rpartition(':')
        with socket.socket() as client:
            self.assertNotEqual(client.connect_ex((host, int(port))), 0, 'the window serves the driver an inspector')
        self.assertEqual(answer, {}, 'the driver answered the session request')

    def test_a_request_for_another_browser_leaves_nothing_running(self):
        with self.assertRaises(SessionNotCreatedException) as refused:
            self.drive(browser_name='Another browser')
        self.assertIn('Failed to match capabilities', refused.exception.msg)
        # The driver stays for the client's next request; what it started for this one ends.
        wait_until(lambda: processes_for(self.home.data) == [self.service.process.pid],
                   'the refused launch and what it started to end')

    def test_a_new_window_is_refused_and_the_window_stays(self):
        self.start_engine()
        driver = self.drive()
        self.sign_in_offered()
        main = driver.current_window_handle
        with self.assertRaises(WebDriverException) as refused:
            driver.switch_to.new_window('window')
        self.assertIn('failed to create a new browsing context', refused.exception.msg)
        self.assertEqual(driver.window_handles, [main])
        self.assertEqual(driver.title, PRODUCT)

    def test_the_application_and_what_it_started_end_with_their_driver(self):
        for ending in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(ending=ending.name):
                self.home = Home(tempfile.mkdtemp(prefix='vantrel-e2e-', dir=self.home.folder))
                # No engine runs: the application starts its own.
                self.drive()
                self.sign_in_offered()
                started = descendants(self.service.process.pid)
                engines = engines_for(self.home.data)
                self.assertTrue(engines and set(engines) <= set(started), f'the engine {engines} is not the app\'s')
                # With its session still open, the driver goes.
                self.service.process.send_signal(ending)
                self.service.process.wait()
                wait_until(lambda: not any(running(pid) for pid in started + processes_for(self.home.data)),
                           'the application and what it started to end')

    def test_an_automation_launch_never_hands_over_to_a_running_instance(self):
        self.start_engine()
        # The user's own window, holding the session's one instance.
        ordinary = subprocess.Popen([APP], env=self.home.environment(), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.addCleanup(ordinary.wait)
        self.addCleanup(ordinary.terminate)

        def claimed():
            answer = subprocess.run(['gdbus', 'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
                                     '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner',
                                     IDENTIFIER], capture_output=True, text=True)
            return answer.stdout.strip() == '(true,)'

        wait_until(claimed, 'the ordinary launch to claim the session\'s instance')
        self.drive()
        self.sign_in_offered()
        self.assertIsNone(ordinary.poll(), 'the running instance ended')
        self.assertTrue(claimed())


if __name__ == '__main__':
    unittest.main()
