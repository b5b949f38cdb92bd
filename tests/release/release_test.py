#!/usr/bin/env python3
"""./scripts/release as a release engineer uses it.

Refusals: each bad input of `publish` and `keygen` is one line and exit
status 1, and the output folder is as it was (no half-written feed beside it).

Upgrade: an update made by the tool, installed for real. The tool makes a key
(keygen, with a password from the environment) and publishes version A, then
version B with --previous A, both built in one build folder of the test's own
with https://127.0.0.1 as the update host. B's feed is checked with Debian's
minisign and with `verify`. Then, in a private mount, PID and network
namespace (so that nothing changes on this machine: its root is an overlay
whose changes live in memory, and port 443 is that namespace's own),
apt-get installs A, tools/update-feed serves B's feed over HTTPS with an
authority the overlay's system trust store holds, and the installed A starts
under Xvfb with a stand-in for pkexec (a package of that name whose pkexec
runs its command as root, as polkit does once the user agrees). A must hand B
to apt-get, dpkg must list B, and the application started again must be B:
its update check's User-Agent names B's version.

Needs root (for the namespaces) and a root folder that is a mount point, so
that the namespace's mounts can be made private (a chroot's is not: there the
upgrade could only mount into the machine's own shared mounts); the upgrade
is skipped without them.
usage: release_test.py <source folder> <build folder> [test names]
       release_test.py inside <settings.json>   (the namespace's part; run by the test)
"""
import base64
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import waiting  # noqa: E402

PATIENCE = 180  # seconds to wait for each step of the upgrade before giving up
PACKAGE = 'vantrel-desktop'
PASSWORD = 'correct horse battery staple'
VERSION_A, VERSION_B = '0.1.0', '0.2.0-rc.1+5f3a'
DEBIAN_B = '0.2.0~rc.1+5f3a'


def wait_for(what, find, patience=PATIENCE):
    return waiting.wait_for(what, find, patience)


def snapshot(folder):
    """Every file under `folder` with its bytes: what a refused run must leave as it was."""
    return {str(path.relative_to(folder)): path.read_bytes() if path.is_file() else None
            for path in sorted(pathlib.Path(folder).rglob('*'))}


class Release:
    """./scripts/release, run without a terminal: a password comes from the environment only."""

    def __init__(self, source):
        self.tool = os.path.join(source, 'scripts', 'release')

    def run(self, *arguments, password=PASSWORD):
        env = dict(os.environ, VANTREL_RELEASE_KEY_PASSWORD=password)
        return subprocess.run([self.tool, *arguments], capture_output=True, text=True, env=env,
                              stdin=subprocess.DEVNULL, start_new_session=True)


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.release = Release(SOURCE)
        cls.temp = pathlib.Path(tempfile.mkdtemp(prefix='vantrel-release-'))
        made = cls.release.run('keygen', '--out', str(cls.temp / 'key'))
        assert made.returncode == 0, made.stderr
        cls.key = str(cls.temp / 'key' / 'vantrel-update.key')
        (cls.temp / 'notes.txt').write_text('Fixes.\n')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp, ignore_errors=True)

    def test_each_bad_input_is_one_line_and_leaves_the_output_folder_as_it_was(self):
        a_file = self.temp / 'a-file'
        a_file.write_text('not a folder')
        publish = ['publish', '--version', '0.2.0', '--notes', str(self.temp / 'notes.txt'), '--key', self.key,
                   '--base-url', 'https://downloads.example.com']
        cases = [
            ('a version that does not parse', ['--version', '1.2'], PASSWORD, False,
             '"1.2" is not a semantic version: expected major.minor.patch'),
            ('a version not newer than --previous', ['--previous', '0.2.0'], PASSWORD, False,
             'the version 0.2.0 is not newer than the previous version 0.2.0: builds of 0.2.0 would not install it'),
            ('a base URL that is not HTTPS', ['--base-url', 'http://downloads.example.com'], PASSWORD, False,
             'the base URL http://downloads.example.com is not an HTTPS URL: the application fetches updates over '
             'HTTPS only'),
            ('a missing key', ['--key', str(self.temp / 'missing.key')], PASSWORD, False,
             f'the secret key {self.temp / "missing.key"} does not exist'),
            ('a wrong password', [], 'not the password', False, f'wrong password for the secret key {self.key}'),
            ('an existing non-empty output', [], PASSWORD, True,
             'the output folder {out} is not empty: publish into a new or empty folder'),
            ('a failed package build', ['--build-dir', str(a_file)], PASSWORD, False,
             'the package build failed (its output is above)'),
        ]
        for name, changes, password, existing_output, line in cases:
            with self.subTest(name):
                parent = self.temp / name.replace(' ', '-')
                out = parent / 'feed'
                out.mkdir(parents=True)
                if existing_output:
                    (out / 'latest.json').write_text('{"version": "0.1.0"}')
                before = snapshot(parent)
                done = self.release.run(*publish, '--out', str(out), *changes, password=password)
                self.assertEqual(done.returncode, 1, done.stderr[-3000:])
                self.assertEqual(done.stderr.strip().splitlines()[-1], 'release publish: ' + line.format(out=out))
                self.assertEqual(snapshot(parent), before)

    def test_keygen_never_replaces_a_key(self):
        before = snapshot(self.temp / 'key')
        again = self.release.run('keygen', '--out', str(self.temp / 'key'), '--no-password')
        self.assertEqual(again.returncode, 1)
        self.assertEqual(again.stderr.strip(), f'release keygen: {self.key} exists: a key is made once and never '
                                               'replaced here')
        self.assertEqual(snapshot(self.temp / 'key'), before)


def minisign_public_key_line(pubkey_value):
    return base64.b64decode(pubkey_value).decode().splitlines()[1]


class Upgrade(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest('the upgrade needs root for its private namespaces')
        cls.release = Release(SOURCE)
        cls.temp = pathlib.Path(tempfile.mkdtemp(prefix='vantrel-release-upgrade-'))
        started = time.monotonic()
        made = cls.release.run('keygen', '--out', str(cls.temp / 'key'))
        assert made.returncode == 0, made.stderr
        cls.pubkey = made.stdout.strip().splitlines()[-1].removeprefix('VANTREL_UPDATE_PUBKEY=')
        cls.key = str(cls.temp / 'key' / 'vantrel-update.key')
        (cls.temp / 'notes.txt').write_text('The first release candidate of 0.2.\n')
        # A Windows installer beside B's package: signed and listed under its own key.
        cls.installer = cls.temp / f'Vantrel Test_{VERSION_B}_x64-setup.exe'
        cls.installer.write_bytes(b'MZ' + bytes(range(256)) * 16)
        with_installer = ['--artefact', f'windows-x86_64-nsis={cls.installer}']
        for version, out, more in [(VERSION_A, 'feed-a', []),
                                   (VERSION_B, 'feed-b', ['--previous', VERSION_A, *with_installer])]:
            published = cls.release.run('publish', '--version', version, '--notes', str(cls.temp / 'notes.txt'),
                                        '--key', cls.key, '--base-url', 'https://127.0.0.1', '--out',
                                        str(cls.temp / out), '--build-dir', BUILD, *more)
            assert published.returncode == 0, published.stdout[-3000:] + published.stderr[-5000:]
        cls.published = published.stdout
        print(f'publishing A and B took {time.monotonic() - started:.0f} s', file=sys.stderr)
        cls.feed_b = cls.temp / 'feed-b' / 'desktop'
        cls.manifest = json.loads((cls.feed_b / 'latest.json').read_text())
        cls.deb_a = next((cls.temp / 'feed-a' / 'desktop').glob('*.deb'))
        cls.deb_b = next(cls.feed_b.glob('*.deb'))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp, ignore_errors=True)

    def verify(self, *arguments, feed=None):
        return self.release.run('verify', '--feed', str(feed or self.feed_b.parent), *arguments)

    def test_feed_is_as_the_update_host_serves_it_and_minisign_accepts_it(self):
        self.assertEqual(sorted(path.name for path in self.feed_b.parent.iterdir()), ['desktop'])
        self.assertEqual(sorted(path.name for path in self.feed_b.iterdir()),
                         sorted(['latest.json', self.deb_b.name, self.deb_b.name + '.minisig', self.installer.name,
                                 self.installer.name + '.minisig']))
        self.assertEqual(self.deb_b.name, f'{PACKAGE}_{DEBIAN_B}_amd64.deb')
        self.assertEqual(self.manifest['version'], VERSION_B)
        self.assertEqual(self.manifest['notes'], 'The first release candidate of 0.2.')
        self.assertRegex(self.manifest['pub_date'], r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$')
        self.assertEqual(list(self.manifest['platforms']), ['linux-x86_64-deb', 'windows-x86_64-nsis'])
        self.assertEqual(self.manifest['platforms']['linux-x86_64-deb']['url'],
                         f'https://127.0.0.1/desktop/{PACKAGE}_0.2.0~rc.1%2B5f3a_amd64.deb')
        self.assertEqual(self.manifest['platforms']['windows-x86_64-nsis']['url'],
                         'https://127.0.0.1/desktop/Vantrel%20Test_0.2.0-rc.1%2B5f3a_x64-setup.exe')
        for platform_key, name in [('linux-x86_64-deb', self.deb_b.name), ('windows-x86_64-nsis', self.installer.name)]:
            with self.subTest(platform_key):
                signature_file = self.feed_b / (name + '.minisig')
                entry = self.manifest['platforms'][platform_key]
                self.assertEqual(base64.b64decode(entry['signature']), signature_file.read_bytes())
                checked = subprocess.run(['minisign', '-V', '-P', minisign_public_key_line(self.pubkey), '-m',
                                          str(self.feed_b / name), '-x', str(signature_file)],
                                         capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stderr)
                trusted = [line for line in checked.stdout.splitlines() if line.startswith('Trusted comment: ')][0]
                self.assertIn(f'\tfile:{name}\tversion:{VERSION_B}\t', trusted)
                signature_line = signature_file.read_text().splitlines()[1]
                self.assertEqual(base64.b64decode(signature_line)[:2], b'ED', 'the prehashed algorithm')
        self.assertNotIn(PASSWORD, self.published)
        url = self.manifest['platforms']['linux-x86_64-deb']['url']
        self.assertEqual(self.published.splitlines()[1:3],
                         [f'  a build of {VERSION_A} (deb) would install {PACKAGE} {DEBIAN_B} from {url}',
                          f'  a build of {VERSION_A} (nsis) would install an installer executable from '
                          f'{self.manifest["platforms"]["windows-x86_64-nsis"]["url"]}'])

    def test_verify_says_what_a_build_would_do(self):
        other = self.temp / 'other-key'
        made = self.release.run('keygen', '--out', str(other), '--no-password')
        other_pubkey = made.stdout.strip().splitlines()[-1].removeprefix('VANTREL_UPDATE_PUBKEY=')
        url = self.manifest['platforms']['linux-x86_64-deb']['url']
        changed = self.temp / 'changed-feed'
        shutil.copytree(self.feed_b.parent, changed)
        with open(changed / 'desktop' / self.deb_b.name, 'r+b') as package:
            package.seek(-1, os.SEEK_END)
            last = package.read(1)
            package.seek(-1, os.SEEK_END)
            package.write(bytes([last[0] ^ 1]))
        cases = [
            ('the previous release installs it', self.pubkey, VERSION_A, 0,
             f'a build of {VERSION_A} (deb) would install {PACKAGE} {DEBIAN_B} from {url}'),
            ('a build of the release itself takes no update', self.pubkey, VERSION_B, 1,
             f'a build of {VERSION_B} (deb) would take no update: the release {VERSION_B} is not newer'),
            ('a build with another key refuses the signature', other_pubkey, VERSION_A, 1,
             'Desktop update check failed: the signature was made with a different key than the configured public '
             'key'),
            ('a changed artefact fails its signature', self.pubkey, VERSION_A, 1,
             'Desktop update check failed: the signature does not match the downloaded file', changed),
        ]
        for name, pubkey, version, status, line, *feed in cases:
            with self.subTest(name):
                done = self.verify('--pubkey', pubkey, '--from', version, feed=feed[0] if feed else None)
                self.assertEqual(done.returncode, status, done.stderr[-2000:])
                self.assertEqual(done.stdout, line + '\n')

    def test_installed_previous_release_upgrades_itself_with_apt(self):
        private = subprocess.run(['unshare', '--mount', '--propagation', 'private', 'true'],
                                 capture_output=True, text=True)
        if private.returncode != 0:
            self.skipTest(f'no private mount namespace can be made here (in a chroot?): {private.stderr.strip()}')
        started = time.monotonic()
        folder = self.temp / 'upgrade'
        feed = folder / 'served'
        feed.mkdir(parents=True)
        subprocess.run([os.path.join(SOURCE, 'tools/update-feed/update-feed'), 'tls', '--folder', str(feed)],
                       check=True)
        path = '/desktop/' + urllib.parse.quote(self.deb_b.name, safe='')
        routes = {'/desktop/latest.json': {'file': str(self.feed_b / 'latest.json')}, path: {'file': str(self.deb_b)}}
        (feed / 'routes.json').write_text(json.dumps(routes))
        settings = {'source': SOURCE, 'scratch': str(folder / 'namespace'), 'feed': str(feed),
                    'package': str(self.deb_a), 'app_log': str(folder / 'app.log')}
        (folder / 'settings.json').write_text(json.dumps(settings))
        dpkg_status = pathlib.Path('/var/lib/dpkg/status').read_bytes()
        inside = subprocess.run(['unshare', '--mount', '--net', '--pid', '--fork', '--propagation', 'private',
                                 sys.executable, __file__, 'inside', str(folder / 'settings.json')],
                                capture_output=True, text=True, timeout=6 * PATIENCE)
        app_log = (folder / 'app.log').read_text() if (folder / 'app.log').exists() else ''
        self.assertEqual(inside.returncode, 0,
                         f'{inside.stdout[-3000:]}\n{inside.stderr[-5000:]}\napplication:\n{app_log[-3000:]}')
        outcome = json.loads(inside.stdout.strip().splitlines()[-1])
        print(f'the upgrade in the namespace took {time.monotonic() - started:.0f} s', file=sys.stderr)

        self.assertEqual(outcome['installed_before'], f'install ok installed {VERSION_A}')
        self.assertEqual(outcome['exit_status_of_a'], 0, app_log)
        self.assertEqual(outcome['installed_after'], f'install ok installed {DEBIAN_B}')
        self.assertIn('Unpacking vantrel-desktop (' + DEBIAN_B, outcome['apt_log'])
        agents = outcome['user_agents']
        self.assertEqual(agents[:2], [f'vantrel-desktop-updater/{VERSION_A}'] * 2, 'the manifest, then the package')
        self.assertEqual(agents[2], f'vantrel-desktop-updater/{VERSION_B}', 'the application started again is B')
        self.assertNotIn('Desktop update check failed', app_log)
        # The machine itself is as it was.
        self.assertEqual(pathlib.Path('/var/lib/dpkg/status').read_bytes(), dpkg_status)
        self.assertFalse(os.path.exists(f'/usr/lib/{PACKAGE}'))


def mount(*arguments):
    subprocess.run(['mount', *arguments], check=True)


def standin_pkexec(folder):
    """A package named pkexec (satisfying the application's dependency) whose pkexec runs its command as is:
    as root, as the real one does once polkit's agent has the user's consent."""
    root = folder / 'pkexec-standin'
    (root / 'DEBIAN').mkdir(parents=True)
    (root / 'usr/bin').mkdir(parents=True)
    (root / 'DEBIAN/control').write_text('Package: pkexec\nVersion: 0.0-standin\nArchitecture: all\n'
                                         'Maintainer: Vantrel tests <tests@example.com>\n'
                                         'Description: stand-in for pkexec that asks nothing\n')
    (root / 'usr/bin/pkexec').write_text('#!/bin/sh\nexec "$@"\n')
    os.chmod(root / 'usr/bin/pkexec', 0o755)
    subprocess.run(['dpkg-deb', '--root-owner-group', '--build', str(root), str(folder / 'pkexec-standin.deb')],
                   check=True, stdout=subprocess.DEVNULL)
    return folder / 'pkexec-standin.deb'


def inside(settings_file):
    """In fresh mount, PID and network namespaces: an overlay of / to install in, the feed on port 443, the
    installed application under Xvfb. Prints the outcome as one JSON line."""
    settings = json.loads(pathlib.Path(settings_file).read_text())
    scratch = pathlib.Path(settings['scratch'])
    scratch.mkdir(parents=True)
    mount('-t', 'tmpfs', 'tmpfs', str(scratch))
    for name in ('upper', 'work', 'root'):
        (scratch / name).mkdir()
    root = scratch / 'root'
    mount('-t', 'overlay', 'overlay', '-o', f'lowerdir=/,upperdir={scratch}/upper,workdir={scratch}/work', str(root))
    mount('-t', 'proc', 'proc', str(root / 'proc'))
    mount('--rbind', '/dev', str(root / 'dev'))
    mount('--rbind', '/sys', str(root / 'sys'))
    for fresh in ('tmp', 'run'):
        mount('-t', 'tmpfs', 'tmpfs', str(root / fresh))
    os.chmod(root / 'tmp', 0o1777)
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)

    # The feed's authority, trusted by the overlay's system store as a company's own would be.
    ca = pathlib.Path(settings['feed'], 'ca.pem').read_text()
    with open(root / 'etc/ssl/certs/ca-certificates.crt', 'a') as store:
        store.write(ca)
    server = subprocess.Popen([os.path.join(settings['source'], 'tools/update-feed/update-feed'), 'serve', '--folder',
                               settings['feed'], '--port', '443'], stdout=subprocess.DEVNULL)
    incoming = root / 'var/cache/vantrel-release-test'
    incoming.mkdir(parents=True)
    shutil.copyfile(settings['package'], incoming / 'a.deb')
    shutil.copyfile(standin_pkexec(scratch), incoming / 'pkexec.deb')

    environment = {'HOME': '/root', 'PATH': '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
                   'LANG': 'C.UTF-8', 'DISPLAY': ':7', 'XDG_RUNTIME_DIR': '/tmp/runtime',
                   'DEBIAN_FRONTEND': 'noninteractive'}

    def in_root(*command, **options):
        return subprocess.run(['chroot', str(root), *command], env=environment, capture_output=True, text=True,
                              **options)

    def installed():
        return in_root('dpkg-query', '--show', '--showformat=${Status} ${Version}', PACKAGE).stdout.strip()

    steps = [in_root('dpkg', '-i', '/var/cache/vantrel-release-test/pkexec.deb'),
             in_root('apt-get', 'install', '--yes', '--no-install-recommends', '/var/cache/vantrel-release-test/a.deb')]
    for step in steps:
        if step.returncode != 0:
            sys.exit(f'{step.args} failed:\n{step.stdout[-3000:]}\n{step.stderr[-3000:]}')
    installed_before = installed()

    os.makedirs(root / 'tmp/runtime', mode=0o700)
    display = subprocess.Popen(['chroot', str(root), 'Xvfb', ':7', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'],
                               env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for('the display', lambda: (root / 'tmp/.X11-unix/X7').exists())
    with open(settings['app_log'], 'w') as app_log:
        app = subprocess.Popen(['chroot', str(root), f'/usr/bin/{PACKAGE}'], env=environment, cwd='/',
                               stdout=app_log, stderr=app_log)
    exit_status = app.wait(PATIENCE)
    requests = pathlib.Path(settings['feed'], 'requests.jsonl')

    def user_agents():
        lines = requests.read_text().splitlines() if requests.exists() else []
        return [value for line in lines for name, value in json.loads(line)['headers'] if name == 'User-Agent']

    try:
        wait_for('dpkg to list the new version', lambda: installed() != installed_before)
        wait_for('the application started again to check for updates', lambda: len(user_agents()) >= 3)
    except AssertionError as error:
        print(json.dumps({'waiting': str(error), 'installed': installed(), 'user_agents': user_agents()}))
        sys.exit(1)
    apt_log = (root / 'var/log/apt/term.log').read_text(errors='replace')
    print(json.dumps({'installed_before': installed_before, 'exit_status_of_a': exit_status,
                      'installed_after': installed(), 'apt_log': apt_log, 'user_agents': user_agents()}))
    server.terminate()
    display.terminate()


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == 'inside':
        inside(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    SOURCE, BUILD = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
