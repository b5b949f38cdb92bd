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
import gzip
import json
import os
import pathlib
import re
import shutil
import signal
import socket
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
VERSION_STAGING = '0.3.0-rc.1'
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

    def command(self, *arguments, password=PASSWORD, environment=None, **options):
        env = dict(os.environ, VANTREL_RELEASE_KEY_PASSWORD=password, **(environment or {}))
        return subprocess.Popen([self.tool, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env, stdin=subprocess.DEVNULL, start_new_session=True, **options)

    def run(self, *arguments, timeout=None, **options):
        with self.command(*arguments, **options) as process:
            try:
                stdout, stderr = process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                raise
        return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def key_pipe(key_file):
    """A pipe holding the key file's text, as <(cat key) gives it: the read end, to pass to the tool."""
    read_end, write_end = os.pipe()
    os.write(write_end, pathlib.Path(key_file).read_bytes())
    os.close(write_end)
    return read_end


def source_commit():
    """The commit the tool records for this checkout ("-dirty" when it has changes; the tests allow them)."""
    head = subprocess.run(['git', '-C', SOURCE, 'rev-parse', 'HEAD'], capture_output=True, text=True, check=True)
    changes = subprocess.run(['git', '-C', SOURCE, 'status', '--porcelain'], capture_output=True, text=True).stdout
    return head.stdout.strip() + ('-dirty' if changes.strip() else '')


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.release = Release(SOURCE)
        cls.temp = pathlib.Path(tempfile.mkdtemp(prefix='vantrel-release-'))
        made = cls.release.run('keygen', '--out', str(cls.temp / 'key'))
        assert made.returncode == 0, made.stderr
        cls.key = str(cls.temp / 'key' / 'vantrel-update.key')
        cls.pubkey = made.stdout.strip().splitlines()[-1].removeprefix('VANTREL_UPDATE_PUBKEY=')
        (cls.temp / 'notes.txt').write_text('Fixes.\n')
        # The release checks are built (the first time, with a line saying so) before the cases, whose output
        # is then their line alone.
        built = cls.release.run('publish', '--version', '1.2', '--notes', str(cls.temp / 'notes.txt'), '--key',
                                cls.key, '--base-url', 'https://downloads.example.com', '--out',
                                str(cls.temp / 'unused'), '--allow-dirty')
        assert built.stderr.endswith('is not a semantic version: expected major.minor.patch\n'), built.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp, ignore_errors=True)

    def test_each_bad_input_is_one_line_and_leaves_the_feed_as_it_was(self):
        a_file = self.temp / 'a-file'
        a_file.write_text('not a folder')
        loose_key = self.temp / 'loose.key'
        shutil.copyfile(self.key, loose_key)
        os.chmod(loose_key, 0o644)
        staging_ca = self.temp / 'staging-ca.pem'
        staging_ca.write_text('-----BEGIN CERTIFICATE-----\n')
        publish = ['publish', '--version', '0.2.0', '--notes', str(self.temp / 'notes.txt'), '--key', self.key,
                   '--base-url', 'https://downloads.example.com', '--allow-dirty']
        released = {'desktop/latest.json': '{"version": "0.2.0", "platforms": {}}',
                    f'desktop/{PACKAGE}_0.2.0_amd64.deb': 'the first 0.2.0'}
        feed = ['--feed', '{feed}']
        # (name, changed arguments, password, files in the feed folder beforehand, the line);
        # --out {feed} is added unless the case gives --feed.
        cases = [
            ('a version that does not parse', ['--version', '1.2'], PASSWORD, {},
             '"1.2" is not a semantic version: expected major.minor.patch'),
            ('a version not newer than --previous', ['--previous', '0.2.0'], PASSWORD, {},
             'the version 0.2.0 is not newer than the previous version 0.2.0: builds of 0.2.0 would not install it'),
            ('the same version again into the feed', feed, PASSWORD, released,
             'the feed\'s latest release is 0.2.0: the version 0.2.0 is not newer than the previous version 0.2.0: '
             'builds of 0.2.0 would not install it'),
            ('a lower version into the feed', [*feed, '--version', '0.1.9'], PASSWORD, released,
             'the feed\'s latest release is 0.2.0: the version 0.1.9 is not newer than the previous version 0.2.0: '
             'builds of 0.2.0 would not install it'),
            ('a version whose package the feed holds', [*feed, '--version', '0.3.0'], PASSWORD,
             {**released, f'desktop/{PACKAGE}_0.3.0_amd64.deb': 'left by a publish that stopped'},
             f'the feed {{feed}} already holds {PACKAGE}_0.3.0_amd64.deb: a published file is never rewritten; '
             'release a new version'),
            ('--previous beside a feed', [*feed, '--version', '0.3.0', '--previous', '0.1.0'], PASSWORD, released,
             '--previous is for a first release: the feed\'s latest.json names 0.2.0'),
            ('a feed folder without latest.json', feed, PASSWORD, {'desktop/other.deb': 'x'},
             'the feed {feed} has files but no desktop/latest.json: give the folder that mirrors the host, or an '
             'empty one for the first release'),
            ('a base URL that is not HTTPS', ['--base-url', 'http://downloads.example.com'], PASSWORD, {},
             'the base URL http://downloads.example.com is not an HTTPS URL: the application fetches updates over '
             'HTTPS only'),
            ('a missing key', ['--key', str(self.temp / 'missing.key')], PASSWORD, {},
             f'the secret key {self.temp / "missing.key"} does not exist'),
            ('a key others can read', ['--key', str(loose_key)], PASSWORD, {},
             f'the secret key {loose_key} has permissions 0644, readable by others: make it readable by its owner '
             f'only (chmod 600 {loose_key}) and consider it exposed'),
            ('a wrong password', [], 'not the password', {}, f'wrong password for the secret key {self.key}'),
            ('a wrong password for a key from a pipe', ['--key', '/dev/fd/{pipe}'], 'not the password', {},
             'wrong password for the secret key /dev/fd/{pipe}'),
            ('a staging build of a release version', ['--staging-ca', str(staging_ca)], PASSWORD, {},
             f'a staging build trusts {staging_ca} besides the system\'s store: give it a pre-release version (such '
             'as 0.2.0-rc.1), never a release\'s'),
            ('an existing non-empty output', [], PASSWORD, {'latest.json': '{"version": "0.1.0"}'},
             'the output folder {feed} is not empty: publish into a new or empty folder'),
            ('a failed package build', ['--build-dir', str(a_file)], PASSWORD, {},
             re.compile(r'the package build failed: its output is in /\S+\.log')),
        ]
        for name, changes, password, files, line in cases:
            with self.subTest(name):
                parent = self.temp / name.replace(' ', '-')
                out = parent / 'feed'
                out.mkdir(parents=True)
                for path, text in files.items():
                    (out / path).parent.mkdir(parents=True, exist_ok=True)
                    (out / path).write_text(text)
                before = snapshot(parent)
                pipe = key_pipe(self.key)
                try:
                    arguments = [*publish, *([] if '--feed' in changes else ['--out', str(out)]), *changes]
                    arguments = [argument.format(feed=out, pipe=pipe) for argument in arguments]
                    done = self.release.run(*arguments, password=password, pass_fds=(pipe,))
                finally:
                    os.close(pipe)
                self.assertEqual(done.returncode, 1, done.stderr[-3000:])
                if isinstance(line, str):
                    # Checked before anything is built: the line is all the tool says.
                    self.assertEqual(done.stderr, f'release publish: {line.format(feed=out, pipe=pipe)}\n')
                else:
                    self.assertRegex(done.stderr.strip().splitlines()[-1], '^release publish: ' + line.pattern + '$')
                    os.unlink(done.stderr.strip().split()[-1])  # the failed build's log, kept for the engineer
                self.assertEqual(snapshot(parent), before)

    def test_a_feed_at_a_url_is_read_from_its_host(self):
        served = self.temp / 'host'
        feed_tool = os.path.join(SOURCE, 'tools/update-feed/update-feed')
        subprocess.run([feed_tool, 'tls', '--folder', str(served)], check=True)
        (served / 'latest.json').write_text('{"version": "0.2.0", "platforms": {}}')
        (served / 'held.deb').write_text('published earlier')
        (served / 'routes.json').write_text(json.dumps({
            '/desktop/latest.json': {'file': 'latest.json'},
            f'/desktop/{PACKAGE}_0.3.0_amd64.deb': {'file': 'held.deb'}}))
        with subprocess.Popen([feed_tool, 'serve', '--folder', str(served), '--port-file', str(served / 'port')],
                              stdout=subprocess.DEVNULL) as server:
            try:
                port = wait_for('the host to listen', lambda: (served / 'port').exists() and (
                    served / 'port').read_text().strip())
                host = f'https://127.0.0.1:{port}'
                cases = [
                    ('the same version again', '0.2.0', 'the feed\'s latest release is 0.2.0: the version 0.2.0 is '
                     'not newer than the previous version 0.2.0: builds of 0.2.0 would not install it'),
                    ('a version whose package the host has', '0.3.0', f'the feed {host} already holds '
                     f'{PACKAGE}_0.3.0_amd64.deb: a published file is never rewritten; release a new version'),
                ]
                for name, version, line in cases:
                    with self.subTest(name):
                        out = self.temp / f'from-host-{version}'
                        done = self.release.run(
                            'publish', '--version', version, '--notes', str(self.temp / 'notes.txt'), '--key',
                            self.key, '--base-url', host, '--feed', host, '--out', str(out), '--allow-dirty',
                            environment={'SSL_CERT_FILE': str(served / 'ca.pem')})
                        self.assertEqual((done.returncode, done.stderr), (1, f'release publish: {line}\n'))
                        self.assertFalse(out.exists())
            finally:
                server.terminate()

    def test_a_checkout_with_changes_is_refused_before_anything_else(self):
        clone = self.temp / 'clone'
        subprocess.run(['git', 'clone', '--quiet', '--shared', SOURCE, str(clone)], check=True)
        # The tool under test, committed in the clone, so that its only changes are the two below.
        shutil.copyfile(self.release.tool, clone / 'scripts/release')
        subprocess.run(['git', '-C', str(clone), '-c', 'user.name=Tests', '-c', 'user.email=tests@example.com',
                        'commit', '--quiet', '--allow-empty', '--all', '--message', 'The release tool under test'],
                       check=True)
        with open(clone / 'README.md', 'a') as readme:
            readme.write('A change.\n')
        (clone / 'untracked.txt').write_text('new')
        done = Release(str(clone)).run('publish', '--version', '0.2.0', '--notes', str(self.temp / 'notes.txt'),
                                       '--key', self.key, '--base-url', 'https://downloads.example.com', '--out',
                                       str(self.temp / 'clone-feed'), timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, 'release publish: the checkout has changes that are not committed (README.md, '
                                      'untracked.txt): commit them, or publish with --allow-dirty in an emergency '
                                      '(the release then says so)\n')
        self.assertFalse((self.temp / 'clone-feed').exists())
        self.assertFalse((clone / 'build-release-tools').exists(), 'nothing was built')

    def test_keygen_never_replaces_a_key(self):
        before = snapshot(self.temp / 'key')
        again = self.release.run('keygen', '--out', str(self.temp / 'key'), '--no-password')
        self.assertEqual(again.returncode, 1)
        self.assertEqual(again.stderr.strip(), f'release keygen: {self.key} exists: a key is made once and never '
                                               'replaced here')
        self.assertEqual(snapshot(self.temp / 'key'), before)

    def test_any_file_is_signed_and_checked_with_the_key_from_a_pipe_or_the_environment(self):
        folder = self.temp / 'signing'
        folder.mkdir()
        files = [folder / 'notes.pdf', folder / 'tool.tar.gz']
        for file in files:
            file.write_bytes(os.urandom(3000))
        pipe = key_pipe(self.key)
        try:
            by_pipe = self.release.run('sign', '--key', f'/dev/fd/{pipe}', str(files[0]), pass_fds=(pipe,))
        finally:
            os.close(pipe)
        by_environment = self.release.run('sign', str(files[1]), environment={
            'VANTREL_RELEASE_KEY': pathlib.Path(self.key).read_text()})
        for signed, file in [(by_pipe, files[0]), (by_environment, files[1])]:
            with self.subTest(file.name):
                self.assertEqual((signed.returncode, signed.stdout), (0, f'Signed {file}: {file}.minisig\n'),
                                 signed.stderr)
                self.assertNotIn(PASSWORD, signed.stdout + signed.stderr)
                checked = subprocess.run(['minisign', '-V', '-P', minisign_public_key_line(self.pubkey), '-m',
                                          str(file)], capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stderr)
                self.assertIn(f'\tfile:{file.name}', checked.stdout)

        other = self.release.run('keygen', '--out', str(self.temp / 'other-key'), '--no-password')
        other_pubkey = other.stdout.strip().splitlines()[-1].removeprefix('VANTREL_UPDATE_PUBKEY=')
        changed = folder / 'changed.pdf'
        changed.write_bytes(files[0].read_bytes()[:-1] + b'!')
        shutil.copyfile(f'{files[0]}.minisig', f'{changed}.minisig')
        cases = [
            ('both signed files', self.pubkey, files, 0,
             [f'{file}: signed by this key (trusted comment: timestamp:' for file in files]),
            ('a changed file', self.pubkey, [changed], 1,
             [f'{changed}: not signed by this key: Signature verification failed']),
            ('another key', other_pubkey, [files[0]], 1,
             [f'{files[0]}: not signed by this key: Signature key id in {files[0]}.minisig is ']),
            ('a file without a signature', self.pubkey, [self.temp / 'notes.txt'], 1,
             [f'{self.temp / "notes.txt"}: {self.temp / "notes.txt"}.minisig does not exist']),
        ]
        for name, pubkey, checked_files, status, line_starts in cases:
            with self.subTest(name):
                done = self.release.run('verify', '--pubkey', pubkey, *map(str, checked_files))
                self.assertEqual(done.returncode, status, done.stderr)
                lines = done.stdout.splitlines()
                self.assertEqual(len(lines), len(line_starts), done.stdout)
                for line, start in zip(lines, line_starts):
                    self.assertTrue(line.startswith(start), f'{line!r} does not start with {start!r}')

        again = self.release.run('pubkey', '--key', self.key)
        self.assertEqual(again.stdout, f'VANTREL_UPDATE_PUBKEY={self.pubkey}\n', again.stderr)
        twice = self.release.run('sign', '--key', self.key, str(files[0]))
        self.assertEqual(twice.stderr, f'release sign: {files[0]}.minisig exists: a signature is never replaced '
                                       'here\n')

    def test_the_password_is_not_in_the_tools_environment_while_it_runs(self):
        # The key comes from a named pipe that is written only once the tool waits for it, after it read
        # its environment: then its /proc environ must not hold the password.
        fifo = self.temp / 'key.fifo'
        os.mkfifo(fifo, 0o600)
        file = self.temp / 'signed-while-watched.txt'
        file.write_text('x')
        with self.release.command('sign', '--key', str(fifo), str(file)) as tool:
            writer = wait_for('the tool to open the key', lambda: opened_for_writing(fifo), patience=60)
            environ = pathlib.Path(f'/proc/{tool.pid}/environ').read_bytes()
            with os.fdopen(writer, 'wb') as key:
                key.write(pathlib.Path(self.key).read_bytes())
            stdout, stderr = tool.communicate()
        self.assertEqual(tool.returncode, 0, stderr)
        self.assertIn(b'PATH=', environ)
        self.assertNotIn(PASSWORD.encode(), environ)
        self.assertNotIn(b'VANTREL_RELEASE_KEY_PASSWORD', environ)


def opened_for_writing(fifo):
    """A descriptor writing to the FIFO once a reader has it open, else None."""
    try:
        return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return None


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
        cls.feed = cls.temp / 'feed'
        # A is the feed's first release; B is added to that feed, first as a dry run.
        publish = ['publish', '--notes', str(cls.temp / 'notes.txt'), '--key', cls.key, '--base-url',
                   'https://127.0.0.1', '--build-dir', BUILD, '--allow-dirty']
        runs = [('A', [*publish, '--version', VERSION_A, '--out', str(cls.feed)]),
                ('B, a dry run', [*publish, '--version', VERSION_B, '--feed', str(cls.feed), '--dry-run']),
                ('B', [*publish, '--version', VERSION_B, '--feed', str(cls.feed), '--artefact',
                       f'windows-x86_64-nsis={cls.installer}'])]
        for name, arguments in runs:
            published = cls.release.run(*arguments)
            assert published.returncode == 0, f'{name}: {published.stdout[-3000:]}{published.stderr[-5000:]}'
            if name == 'A':
                cls.first_release = snapshot(cls.feed)
            if name == 'B, a dry run':
                cls.dry_run, cls.after_dry_run = published, snapshot(cls.feed)
        cls.published = published
        print(f'publishing A and B (and B as a dry run) took {time.monotonic() - started:.0f} s', file=sys.stderr)
        cls.feed_b = cls.feed / 'desktop'
        cls.manifest = json.loads((cls.feed_b / 'latest.json').read_text())
        cls.deb_a = cls.feed_b / f'{PACKAGE}_{VERSION_A}_amd64.deb'
        cls.deb_b = cls.feed_b / f'{PACKAGE}_{DEBIAN_B}_amd64.deb'
        cls.commit = source_commit()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp, ignore_errors=True)

    def verify(self, *arguments, feed=None):
        return self.release.run('verify', '--feed', str(feed or self.feed_b.parent), *arguments)

    def test_feed_holds_both_releases_as_the_update_host_serves_them_and_minisign_accepts_them(self):
        self.assertEqual(sorted(path.name for path in self.feed.iterdir()), ['desktop'])
        self.assertEqual(sorted(path.name for path in self.feed_b.iterdir()),
                         sorted(['latest.json', 'SHA256SUMS', self.deb_a.name, self.deb_a.name + '.minisig',
                                 self.deb_b.name, self.deb_b.name + '.minisig', self.installer.name,
                                 self.installer.name + '.minisig']))
        # A's files as its publish wrote them (its sums kept first); the dry run wrote nothing.
        now = snapshot(self.feed)
        for name, data in self.first_release.items():
            if name == 'desktop/SHA256SUMS':
                self.assertTrue(now[name].startswith(data), now[name])
            elif name != 'desktop/latest.json':
                self.assertEqual(now[name], data, name)
        self.assertEqual(self.after_dry_run, self.first_release)
        self.assertTrue(self.dry_run.stdout.startswith(f'Would publish {VERSION_B} (commit {self.commit}) in '),
                        self.dry_run.stdout)
        sums = subprocess.run(['sha256sum', '--check', '--strict', 'SHA256SUMS'], cwd=self.feed_b,
                              capture_output=True, text=True)
        self.assertEqual(sums.returncode, 0, sums.stdout + sums.stderr)
        self.assertEqual(sorted(sums.stdout.splitlines()),
                         sorted(f'{name}: OK' for name in (self.deb_a.name, self.deb_b.name, self.installer.name)))

        self.assertEqual(self.manifest['version'], VERSION_B)
        self.assertEqual(self.manifest['notes'], 'The first release candidate of 0.2.')
        self.assertRegex(self.manifest['pub_date'], r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$')
        self.assertEqual(list(self.manifest['platforms']), ['linux-x86_64-deb', 'windows-x86_64-nsis'])
        self.assertEqual(self.manifest['platforms']['linux-x86_64-deb']['url'],
                         f'https://127.0.0.1/desktop/{PACKAGE}_0.2.0~rc.1%2B5f3a_amd64.deb')
        self.assertEqual(self.manifest['platforms']['windows-x86_64-nsis']['url'],
                         'https://127.0.0.1/desktop/Vantrel%20Test_0.2.0-rc.1%2B5f3a_x64-setup.exe')
        for name, version in [(self.deb_a.name, VERSION_A), (self.deb_b.name, VERSION_B),
                              (self.installer.name, VERSION_B)]:
            with self.subTest(name):
                signature_file = self.feed_b / (name + '.minisig')
                checked = subprocess.run(['minisign', '-V', '-P', minisign_public_key_line(self.pubkey), '-m',
                                          str(self.feed_b / name), '-x', str(signature_file)],
                                         capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stderr)
                trusted = [line for line in checked.stdout.splitlines() if line.startswith('Trusted comment: ')][0]
                self.assertIn(f'\tfile:{name}\tversion:{version}\tcommit:{self.commit}', trusted)
                signature_line = signature_file.read_text().splitlines()[1]
                self.assertEqual(base64.b64decode(signature_line)[:2], b'ED', 'the prehashed algorithm')
        for platform_key, name in [('linux-x86_64-deb', self.deb_b.name), ('windows-x86_64-nsis', self.installer.name)]:
            self.assertEqual(base64.b64decode(self.manifest['platforms'][platform_key]['signature']),
                             (self.feed_b / (name + '.minisig')).read_bytes())
        self.assertNotIn(PASSWORD, self.published.stdout + self.published.stderr)
        url = self.manifest['platforms']['linux-x86_64-deb']['url']
        self.assertEqual(self.published.stdout.splitlines()[:3],
                         [f'Published {VERSION_B} (commit {self.commit}) in {self.feed}:',
                          f'  a build of {VERSION_A} (deb) would install {PACKAGE} {DEBIAN_B} from {url}',
                          f'  a build of {VERSION_A} (nsis) would install an installer executable from '
                          f'{self.manifest["platforms"]["windows-x86_64-nsis"]["url"]}'])
        # The build's phases as they came, and none of the build tools' own output.
        self.assertIn(f'==> Building the Debian package {DEBIAN_B}', self.published.stderr)
        self.assertIn('    ==> Checking the package with lintian', self.published.stderr)
        self.assertEqual([line for line in self.published.stderr.splitlines() if not line.lstrip().startswith('==> ')],
                         [])

    def test_a_staging_build_trusts_its_test_host(self):
        folder = self.temp / 'staging'
        served = folder / 'served'
        feed_tool = os.path.join(SOURCE, 'tools/update-feed/update-feed')
        subprocess.run([feed_tool, 'tls', '--folder', str(served)], check=True)
        authority = served / 'ca.pem'
        with socket.socket() as probe:
            probe.bind(('127.0.0.1', 0))
            port = probe.getsockname()[1]
        host = f'https://127.0.0.1:{port}'
        published = self.release.run('publish', '--version', VERSION_STAGING, '--notes', str(self.temp / 'notes.txt'),
                                     '--key', self.key, '--base-url', host, '--staging-ca', str(authority), '--out',
                                     str(folder / 'feed'), '--build-dir', BUILD, '--allow-dirty')
        self.assertEqual(published.returncode, 0, published.stdout[-3000:] + published.stderr[-3000:])
        self.assertIn(f'A staging build: it trusts {authority} besides the system\'s store.', published.stdout)
        unpacked = folder / 'unpacked'
        subprocess.run(['dpkg-deb', '-x', str(next((folder / 'feed/desktop').glob('*.deb'))), str(unpacked)],
                       check=True)

        # The installed candidate finds the next one on the test host, over HTTPS with that authority. Its
        # engine's Node.js is /bin/false, so that no engine outlives the run.
        runtime_node = unpacked / f'usr/lib/{PACKAGE}/desktop-runtime/node'
        runtime_node.unlink()
        runtime_node.symlink_to('/bin/false')
        (served / 'latest.json').write_text(json.dumps({'version': '0.3.0-rc.2', 'platforms': {'linux-x86_64-deb': {
            'url': f'{host}/desktop/{PACKAGE}_0.3.0~rc.2_amd64.deb', 'signature': 'not needed: never downloaded'}}}))
        (served / 'routes.json').write_text(json.dumps({'/desktop/latest.json': {'file': 'latest.json'}}))
        home = folder / 'home'
        (folder / 'runtime').mkdir(mode=0o700)
        environment = {name: value for name, value in os.environ.items()
                       if not name.startswith(('XDG_', 'DBUS_')) and name not in ('DISPLAY', 'WAYLAND_DISPLAY')}
        environment.update(HOME=str(home), XDG_RUNTIME_DIR=str(folder / 'runtime'))
        with subprocess.Popen([feed_tool, 'serve', '--folder', str(served), '--port', str(port)],
                              stdout=subprocess.DEVNULL) as server, open(folder / 'app.log', 'w') as app_log:
            app = subprocess.Popen(['xvfb-run', '-a', '-s', '-screen 0 1280x800x24 -noreset',
                                    str(unpacked / f'usr/lib/{PACKAGE}/{PACKAGE}')],
                                   env=environment, stdout=app_log, stderr=app_log, start_new_session=True)
            try:
                requests = served / 'requests.jsonl'
                agents = wait_for('the staging build to ask the test host', lambda: requests.exists() and [
                    value for line in requests.read_text().splitlines()
                    for name, value in json.loads(line)['headers'] if name == 'User-Agent'])
            finally:
                os.killpg(app.pid, signal.SIGTERM)
                app.wait(PATIENCE)
                server.terminate()
        self.assertEqual(agents[0], f'vantrel-desktop-updater/{VERSION_STAGING}')

    def test_the_package_names_its_commit_in_its_changelog_and_version(self):
        unpacked = self.temp / 'unpacked-b'
        subprocess.run(['dpkg-deb', '-x', str(self.deb_b), str(unpacked)], check=True)
        changelog = gzip.decompress((unpacked / f'usr/share/doc/{PACKAGE}/changelog.gz').read_bytes()).decode()
        head, dirty = self.commit.removesuffix('-dirty'), self.commit.endswith('-dirty')
        self.assertIn(f'  * Built from commit {head}{", with changes that were not committed" if dirty else ""}.\n',
                      changelog)
        # Without a display, as a bug report's reader runs it.
        environment = {name: value for name, value in os.environ.items()
                       if name not in ('DISPLAY', 'WAYLAND_DISPLAY')}
        executable = str(unpacked / f'usr/lib/{PACKAGE}/{PACKAGE}')
        for argument, output in [('--version', f'Vantrel Test {VERSION_B} (commit {self.commit})\n'),
                                 ('--help', 'Usage: vantrel-desktop [--version | --help]\n')]:
            with self.subTest(argument):
                done = subprocess.run([executable, argument], env=environment, capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual((done.returncode, done.stderr), (0, ''))
                self.assertTrue(done.stdout.startswith(output), done.stdout)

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

        def feed_with(name, change):
            """A copy of the feed whose latest.json is changed by `change`."""
            copy = self.temp / name
            shutil.copytree(self.feed, copy)
            manifest = json.loads((copy / 'desktop/latest.json').read_text())
            change(manifest)
            (copy / 'desktop/latest.json').write_text(json.dumps(manifest))
            return copy

        deb = self.manifest['platforms']['linux-x86_64-deb']
        other_version = feed_with('other-version', lambda manifest: manifest.update(version='0.3.0'))
        other_host = feed_with('other-host', lambda manifest: manifest['platforms'].update(
            {'linux-x86_64-deb': {**deb, 'url': url.replace('https://127.0.0.1/', 'https://elsewhere.example/')}}))
        outside = feed_with('outside', lambda manifest: manifest['platforms'].update(
            {'linux-x86_64-deb': {**deb, 'url': f'https://127.0.0.1/files/{self.deb_b.name}'}}))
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
            ('a package that is not the version the manifest names', self.pubkey, VERSION_A, 1,
             f'Desktop update check failed: the Debian package\'s version `{DEBIAN_B}` is not the release\'s '
             '`0.3.0` it was downloaded for', other_version),
            ('an artefact on another host than the feed\'s', self.pubkey, VERSION_A, 1,
             'the release\'s urls name two hosts or folders, https://elsewhere.example/ and https://127.0.0.1/, not '
             'one feed (give --base-url)', other_host),
            ('an artefact outside the feed\'s desktop/ folder', self.pubkey, VERSION_A, 1,
             f'the release\'s url https://127.0.0.1/files/{self.deb_b.name} is not a file in a desktop/ folder, as '
             'this feed folder serves it (give --base-url)', outside),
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
    display = subprocess.Popen(['chroot', str(root), 'Xvfb', ':7', '-nolisten', 'tcp', '-screen', '0', '1280x800x24', '-noreset'],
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
