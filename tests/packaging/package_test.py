#!/usr/bin/env python3
"""The Debian package as ./scripts/package makes it (lintian-checked there).

Reads its control data and file list, validates its desktop entry and AppStream
data with their own tools, then unpacks it into a temporary root, drives the
executable there through WebDriver with the end-to-end suite's start page tests
(tests/e2e), and starts the desktop entry's command from there, under the
display and with a home of its own: the window opens with the class the entry
names, the application starts the engine from the unpacked desktop-runtime,
and the page talks to that engine.
The temporary root stands in for an installed system, so its /usr/bin/node is
the machine's Node.js, as the nodejs dependency provides it.

The update from this package to a newer one runs the package build's own
update check: update_test_app, built in the package's build folder from the
same libraries and compiled configuration as the packaged executable (version,
packaging kind "deb"), which only points the updater at a feed and replaces
the hand-off's pkexec and the relaunch by recorders. The packaged executable
itself trusts only the system's store and runs the real pkexec, so it cannot be
pointed at a test feed without changing the machine. The newer package is this
package's own files re-packed by dpkg-deb at a higher version, served signed
over HTTPS on loopback by tools/update-feed. Nothing is installed.

Needs a display (scripts/test runs the tests under Xvfb).
usage: package_test.py <source folder>
"""
import base64
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import waiting  # noqa: E402

SOURCE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
PACKAGE = 'vantrel-desktop'
IDENTIFIER = 'com.vantreltest.desktop'
APP = f'usr/lib/{PACKAGE}'
PATIENCE = 90  # seconds to wait for each step before giving up


def configured_version():
    return re.search(r'development_version = "([^"]+)"', read_text(os.path.join(SOURCE, 'shell', 'configuration.cpp'))).group(1)


def newer_version(version):
    """The next patch release: newer than `version` in both semantic-version and dpkg order."""
    major, minor, patch = re.match(r'(\d+)\.(\d+)\.(\d+)', version).groups()
    return f'{major}.{minor}.{int(patch) + 1}'


def wait_for(what, find):
    return waiting.wait_for(what, find, PATIENCE)


def read_text(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


def read_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


def repack(deb, folder, version):
    """The package's own files and control data as a package of `version`."""
    subprocess.run(['dpkg-deb', '--raw-extract', deb, folder], check=True)
    control = os.path.join(folder, 'DEBIAN', 'control')
    text = re.sub(r'^Version: .*$', f'Version: {version}', read_text(control), count=1, flags=re.M)
    with open(control, 'w', encoding='utf-8') as f:
        f.write(text)
    newer = f'{folder}.deb'
    subprocess.run(['dpkg-deb', '--root-owner-group', '--build', folder, newer], check=True, stdout=subprocess.DEVNULL)
    return newer


class LoopbackFeed:
    """tools/update-feed serving `folder` over HTTPS on 127.0.0.1 with an authority made for it."""

    def __init__(self, folder):
        self.folder = folder
        self.tool = os.path.join(SOURCE, 'tools/update-feed/update-feed')
        subprocess.run([self.tool, 'tls', '--folder', folder], check=True)
        self.ca_file = os.path.join(folder, 'ca.pem')

    def __enter__(self):
        port_file = os.path.join(self.folder, 'port')
        self.server = subprocess.Popen([self.tool, 'serve', '--folder', self.folder, '--port-file', port_file],
                                       stdout=subprocess.DEVNULL)
        self.origin = 'https://127.0.0.1:' + wait_for('the feed to listen',
                                                      lambda: os.path.exists(port_file) and read_text(port_file))
        return self

    def __exit__(self, *_exception):
        self.server.terminate()
        self.server.wait(PATIENCE)

    def put(self, name, text):
        with open(os.path.join(self.folder, name), 'w', encoding='utf-8') as f:
            f.write(text)

    def requests(self):
        return [json.loads(line) for line in read_text(os.path.join(self.folder, 'requests.jsonl')).splitlines()]


def isolated_environment(home, **settings):
    """This environment with `home` as the user's home and its XDG folders, and `settings` added.

    The runtime folder beside `home` is the one a login session gives: without it WebKit keeps its sandbox's
    sockets under the cache folder instead."""
    runtime = os.path.join(os.path.dirname(home), 'runtime')
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = {key: value for key, value in os.environ.items()
           if not key.startswith('XDG_') and key not in ('WAYLAND_DISPLAY', 'HOME', *settings)}
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, '.local/share'), XDG_CACHE_HOME=os.path.join(home, '.cache'),
               XDG_CONFIG_HOME=os.path.join(home, '.config'), XDG_RUNTIME_DIR=runtime, **settings)
    return env


def write_recorder(path, command):
    with open(path, 'w', encoding='utf-8') as f:
        f.write(f'#!/bin/sh\n{command}\n')
    os.chmod(path, 0o700)


def process_gone(pid):
    """Ended, or ended and not yet reaped by its parent."""
    try:
        return read_text(f'/proc/{pid}/stat').rsplit(') ', 1)[1].startswith('Z')
    except FileNotFoundError:
        return True


def desktop_entry_values(path):
    values = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            key, sep, value = line.rstrip('\n').partition('=')
            if sep:
                values[key] = value
    return values


def os_release(field):
    with open('/etc/os-release') as f:
        for line in f:
            key, _, value = line.strip().partition('=')
            if key == field:
                return value.strip('"')
    return ''


# The Debian release this runs on, by its code name.
RELEASE = os_release('VERSION_CODENAME')
# The libraries that Debian 13's 64-bit time transition renamed, among those checked by name.
RENAMED_FOR_64_BIT_TIME = {'libgtk-3-0': 'libgtk-3-0t64', 'libcurl4': 'libcurl4t64'}


def dependency_names():
    """packaging/dependency-names.tsv: for each name, whether each release gives it ('yes'/'no')."""
    rows = []
    with open(os.path.join(SOURCE, 'packaging', 'dependency-names.tsv')) as f:
        rows = [line.rstrip('\n').split('\t') for line in f if line.strip() and not line.startswith('#')]
    header, *names = rows
    return {row[0]: dict(zip(header[1:], row[1:])) for row in names}


def apt_gives(name):
    """Whether this machine's apt knows `name` as a package or as a name that a package provides."""
    shown = subprocess.run(['apt-cache', 'showpkg', name], capture_output=True, text=True).stdout
    versions, _, provides = shown.partition('Reverse Provides:')
    listed = versions.partition('Versions:')[2].partition('Reverse Depends:')[0].strip()
    return bool(listed) or bool(provides.strip())


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        made = subprocess.run([os.path.join(SOURCE, 'scripts', 'package')], capture_output=True, text=True)
        if made.returncode != 0:
            raise AssertionError(f'./scripts/package failed:\n{made.stdout[-4000:]}\n{made.stderr[-4000:]}')
        cls.deb = made.stdout.strip().splitlines()[-1]
        cls.temp = tempfile.mkdtemp(prefix='vantrel-package-')
        cls.root = os.path.join(cls.temp, 'root')
        subprocess.run(['dpkg-deb', '-x', cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp, ignore_errors=True)

    def control(self, field):
        return subprocess.run(['dpkg-deb', '-f', self.deb, field], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_control_data_names_the_package_its_debian_version_and_what_it_needs(self):
        self.assertEqual(self.control('Package'), PACKAGE)
        self.assertEqual(self.control('Version'), configured_version().replace('-', '~', 1))
        self.assertEqual(self.control('Architecture'),
                         subprocess.run(['dpkg', '--print-architecture'], capture_output=True, text=True).stdout.strip())
        depends = self.depends()
        # Computed from the executable's libraries, by the names this release
        # gives them, and what it runs without linking.
        renamed = RENAMED_FOR_64_BIT_TIME if RELEASE != 'bookworm' else {}
        for needed in ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libcurl4', 'libc6',
                       'nodejs', 'pkexec', 'libgl1-mesa-dri', 'fonts-dejavu-core']:
            self.assertIn(renamed.get(needed, needed), depends)
        self.assertTrue(self.control('Description'))

    def test_its_dependencies_are_names_that_the_releases_it_is_for_give(self):
        # Built on Debian 12, the oldest release supported, the package is the
        # one released for both; built on a later one, for that one.
        wanted = ['bookworm', 'trixie'] if RELEASE == 'bookworm' else [RELEASE]
        table = dependency_names()
        for name in self.depends():
            self.assertIn(name, table, f'{name} is not in packaging/dependency-names.tsv: add the releases that give it')
            for release in wanted:
                self.assertIn(release, table[name], f'packaging/dependency-names.tsv has no column for {release}')
                self.assertEqual(table[name][release], 'yes', f'{name}: Debian {release} does not give it')
            # The table's word for this release is what this release's apt says.
            self.assertTrue(apt_gives(name), f'{name}: the table says {RELEASE} gives it, and apt knows no such name')

    def depends(self):
        return [d.strip().split(' ')[0] for d in self.control('Depends').split(',')]

    def test_files_are_laid_out_with_their_modes_and_owned_by_root(self):
        listing = subprocess.run(['dpkg-deb', '-c', self.deb], capture_output=True, text=True, check=True).stdout
        entries = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            name, _, target = name.partition(' -> ')
            entries[name.removeprefix('./').rstrip('/')] = (mode, owner, target)
        expected = {
            f'{APP}/{PACKAGE}': ('-rwxr-xr-x', ''),
            f'{APP}/vantrel-update-waiter': ('-rwxr-xr-x', ''),
            f'{APP}/vantrel-update-installer': ('-rwxr-xr-x', ''),
            f'usr/share/polkit-1/actions/{IDENTIFIER}.update.policy': ('-rw-r--r--', ''),
            f'usr/bin/{PACKAGE}': ('lrwxrwxrwx', f'../lib/{PACKAGE}/{PACKAGE}'),
            f'{APP}/desktop-runtime/node': ('lrwxrwxrwx', '../../../bin/node'),
            f'{APP}/desktop-runtime/engine/dist/index.js': ('-rwxr-xr-x', ''),
            f'{APP}/desktop-runtime/engine/dist/package.json': ('-rw-r--r--', ''),
            f'usr/share/applications/{IDENTIFIER}.desktop': ('-rw-r--r--', ''),
            f'usr/share/metainfo/{IDENTIFIER}.metainfo.xml': ('-rw-r--r--', ''),
            f'usr/share/icons/hicolor/32x32/apps/{IDENTIFIER}.png': ('-rw-r--r--', ''),
            f'usr/share/icons/hicolor/128x128/apps/{IDENTIFIER}.png': ('-rw-r--r--', ''),
            f'usr/share/icons/hicolor/256x256/apps/{IDENTIFIER}.png': ('-rw-r--r--', ''),
            f'usr/share/doc/{PACKAGE}/copyright': ('-rw-r--r--', ''),
            f'usr/share/doc/{PACKAGE}/changelog.gz': ('-rw-r--r--', ''),
            f'usr/share/man/man1/{PACKAGE}.1.gz': ('-rw-r--r--', ''),
        }
        for name, (mode, target) in expected.items():
            self.assertIn(name, entries)
            self.assertEqual(entries[name][0], mode, name)
            self.assertEqual(entries[name][2], target, name)
        for name, (mode, owner, _target) in entries.items():
            self.assertTrue(name == 'usr' or name.startswith('usr/'), f'{name} is outside /usr')
            self.assertEqual(owner, 'root/root', name)
            if mode[0] != 'l':
                self.assertNotIn('w', mode[4:], f'{name} is writable by others than root: {mode}')

    def test_desktop_entry_and_appstream_data_pass_their_validators(self):
        entry = os.path.join(self.root, f'usr/share/applications/{IDENTIFIER}.desktop')
        checked = subprocess.run(['desktop-file-validate', entry], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(checked.stdout.strip(), '', 'no warnings or hints either')
        values = desktop_entry_values(entry)
        self.assertEqual(values['Name'], 'Vantrel Test')
        self.assertEqual(values['Icon'], IDENTIFIER)
        self.assertEqual(values['StartupWMClass'], IDENTIFIER)
        if not shutil.which('appstreamcli'):
            self.skipTest('appstreamcli is not installed')
        metainfo = os.path.join(self.root, f'usr/share/metainfo/{IDENTIFIER}.metainfo.xml')
        checked = subprocess.run(['appstreamcli', 'validate', '--no-net', '--pedantic', metainfo],
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_unpacked_app_opens_its_window_starts_its_engine_and_the_page_connects(self):
        self.assertTrue(os.environ.get('DISPLAY'), 'this test needs an X display: run it under xvfb-run')
        node = shutil.which('node')
        self.assertIsNotNone(node, 'Node.js not found')
        os.makedirs(os.path.join(self.root, 'usr/bin'), exist_ok=True)
        os.symlink(os.path.realpath(node), os.path.join(self.root, 'usr/bin/node'))

        home = os.path.join(self.temp, 'home')
        data, cache = os.path.join(home, '.local/share'), os.path.join(home, '.cache')
        requests = os.path.join(self.temp, 'requests.log')
        env = isolated_environment(home, PATH=os.path.join(self.root, 'usr/bin') + os.pathsep + os.environ['PATH'],
                                   VANTREL_STANDIN_REQUEST_LOG=requests)
        os.makedirs(home)

        entry = desktop_entry_values(os.path.join(self.root, f'usr/share/applications/{IDENTIFIER}.desktop'))
        with open(os.path.join(self.temp, 'app.log'), 'w') as app_log:
            app = subprocess.Popen(shlex.split(entry['Exec']), env=env, cwd=home, stdout=app_log, stderr=app_log)
        engine_pid = None
        try:
            # The window, found by the class the desktop entry names.
            window_class = '^' + re.escape(entry['StartupWMClass']) + '$'
            wait_for('the window', lambda: subprocess.run(
                ['xdotool', 'search', '--all', '--onlyvisible', '--pid', str(app.pid), '--class', '--classname',
                 window_class], capture_output=True, text=True).stdout.strip())

            # The engine, started from the unpacked desktop-runtime with the app's version.
            discovery_file = os.path.join(data, 'Vantrel', 'engine.json')
            discovery = wait_for('the engine\'s discovery file',
                                 lambda: os.path.exists(discovery_file) and json.loads(read_text(discovery_file)))
            engine_pid = discovery['processId']
            command = read_text(f'/proc/{engine_pid}/cmdline').split('\0')[:-1]
            runtime = os.path.join(self.root, APP, 'desktop-runtime')
            self.assertEqual(command, [os.path.join(runtime, 'node'), os.path.join(runtime, 'engine/dist/index.js'),
                                       '--release-version', configured_version()])
            self.assertEqual(discovery['releaseVersion'], configured_version())

            # The page's own calls, made from the app's origin with the engine's token.
            def page_called_setup_status():
                return os.path.exists(requests) and any(
                    {'method': 'POST', 'path': '/v1/operations/setup.status', 'origin': 'vantrel-desktop://app',
                     'status': 200}.items() <= json.loads(line).items()
                    for line in read_text(requests).splitlines())
            wait_for('the page to call the engine', page_called_setup_status)
            self.assertIsNone(app.poll(), 'the app is still running')
        finally:
            app.terminate()
            app.wait(PATIENCE)
            if engine_pid:
                os.kill(engine_pid, signal.SIGTERM)
                wait_for('the engine to stop', lambda: process_gone(engine_pid))

        # The web view's data and cache are in folders named after the identifier, and nowhere else.
        self.assertTrue(os.path.isdir(os.path.join(data, IDENTIFIER)))
        self.assertTrue(os.path.isdir(os.path.join(cache, IDENTIFIER)))
        for folder, subfolders, _files in os.walk(home):
            for name in subfolders:
                self.assertNotIn(name, (PACKAGE, 'webkitgtk', 'webkit'), os.path.join(folder, name))

    def test_unpacked_app_is_driven_through_webdriver(self):
        # The end-to-end suite's start page tests, with the packaged executable.
        suite = os.path.join(SOURCE, 'tests', 'e2e', 'e2e_test.py')
        env = dict(os.environ, VANTREL_E2E_APP=os.path.join(self.root, APP, PACKAGE),
                   VANTREL_E2E_FAILURES=os.path.join(self.temp, 'e2e-failures'))
        run = subprocess.run([suite, '-k', 'StartPage'], env=env, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])

    def test_update_from_the_package_build_hands_a_newer_package_to_apt_get(self):
        self.assertTrue(os.environ.get('DISPLAY'), 'this test needs an X display: run it under xvfb-run')
        folder = os.path.join(self.temp, 'update')
        os.makedirs(folder)
        build = os.path.dirname(os.path.dirname(self.deb))  # build-deb/package/<file>.deb
        built = subprocess.run(['cmake', '--build', build, '--target', 'update_test_app'], capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
        app = os.path.join(build, 'tests/updates/app/update_test_app')

        version = newer_version(configured_version())
        newer = repack(self.deb, os.path.join(folder, 'repack'), version)
        subprocess.run(['minisign', '-G', '-W', '-p', 'key.pub', '-s', 'key.sec'], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(['minisign', '-S', '-s', 'key.sec', '-m', newer, '-x', 'newer.minisig'], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)
        signature = base64.b64encode(read_bytes(os.path.join(folder, 'newer.minisig'))).decode()
        public_key = base64.b64encode(read_bytes(os.path.join(folder, 'key.pub'))).decode()

        recorded, relaunched = os.path.join(folder, 'arguments'), os.path.join(folder, 'relaunched')
        authorise, relaunch = os.path.join(folder, 'authorise'), os.path.join(folder, 'relaunch')
        query, dpkg_record = os.path.join(folder, 'query'), os.path.join(folder, 'dpkg')
        handed, handed_mode = os.path.join(folder, 'handed.deb'), os.path.join(folder, 'handed-mode')
        # The authorisation recorder keeps the package and its folder's mode (the folder is
        # removed once the install has ended) and "installs" it: dpkg's record then lists it.
        write_recorder(authorise, f"printf '%s\\n' \"$@\" > '{recorded}'\nfor last; do :; done\n"
                                  f"cp \"$last\" '{handed}'\nstat -c %a \"$(dirname \"$last\")\" > '{handed_mode}'\n"
                                  f"printf 'installed {version}' > '{dpkg_record}'")
        write_recorder(query, f"cat '{dpkg_record}'")
        with open(dpkg_record, 'w') as record:
            record.write('installed ' + configured_version().replace('-', '~', 1))
        write_recorder(relaunch, f"echo \"relaunched$VANTREL_UPDATE_FAILED\" > '{relaunched}'")
        home, temporary = os.path.join(folder, 'home'), os.path.join(folder, 'tmp')
        os.makedirs(home)
        os.makedirs(temporary)
        env = isolated_environment(home, TMPDIR=temporary)
        errors = os.path.join(folder, 'stderr')

        feed_folder = os.path.join(folder, 'feed')
        with LoopbackFeed(feed_folder) as feed:
            shutil.copyfile(newer, os.path.join(feed_folder, 'newer.deb'))
            # The manifest's path names the packaging kind the build fills in for {{bundle_type}}.
            feed.put('routes.json', json.dumps({'/desktop/deb/latest.json': {'file': 'latest.json'},
                                                '/artefacts/newer.deb': {'file': 'newer.deb'}}))
            # The Debian key leads to the package; the generic key, which a build not
            # marked as packaged for Debian (or one trying it first) would take, to nothing.
            feed.put('latest.json', json.dumps({
                'version': version, 'pub_date': '2026-12-16T12:00:00Z',
                'platforms': {'linux-x86_64-deb': {'url': feed.origin + '/artefacts/newer.deb', 'signature': signature},
                              'linux-x86_64': {'url': feed.origin + '/artefacts/generic.deb', 'signature': signature}}}))

            with open(errors, 'w') as error_stream:
                updating = subprocess.Popen([app, feed.origin + '/desktop/{{bundle_type}}/latest.json', public_key,
                                             feed.ca_file, authorise, query, relaunch],
                                            env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=error_stream)
            try:
                def failure_line():
                    return [line for line in read_text(errors).splitlines() if line.startswith('Desktop update check')]
                wait_for('the update to end the application or fail',
                         lambda: updating.poll() is not None or failure_line())
                self.assertEqual(failure_line(), [])
                self.assertEqual(updating.wait(PATIENCE), 0)
            finally:
                if updating.poll() is None:
                    updating.terminate()
                    updating.wait(PATIENCE)
            requests = feed.requests()

        self.assertEqual([request['path'] for request in requests], ['/desktop/deb/latest.json', '/artefacts/newer.deb'])
        self.assertIn(['User-Agent', f'vantrel-desktop-updater/{configured_version()}'], requests[0]['headers'])

        # The hand-off ran the package tool on the downloaded package, then, with dpkg
        # listing the new version, started the application again without a failure.
        wait_for('the relaunch after the install',
                 lambda: os.path.exists(relaunched) and read_text(relaunched).endswith('\n'))
        self.assertEqual(read_text(relaunched), 'relaunched\n')
        # The root side of the install is named with the version and the SHA-256 that were checked.
        arguments = read_text(recorded).splitlines()
        self.assertEqual(len(arguments), 4, arguments)
        self.assertEqual(os.path.basename(arguments[0]), 'vantrel-update-installer')
        self.assertEqual(arguments[1:3], [version.replace('-', '~', 1),
                                          hashlib.sha256(read_bytes(newer)).hexdigest()])
        package = arguments[-1]
        self.assertEqual(os.path.dirname(os.path.dirname(package)), temporary)
        self.assertEqual(read_text(handed_mode), '700\n')
        self.assertEqual(read_bytes(handed), read_bytes(newer))
        self.assertEqual(os.listdir(temporary), [])


if __name__ == '__main__':
    if SOURCE is None:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
