#!/usr/bin/env python3
"""The documentation check over a small checkout in a temporary folder: a table
of snippets it must let pass or must fail, and its command line's output."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_docs  # noqa: E402

SOURCES = {
    'src/app.cpp': 'namespace app { void do_work() {} }\nvoid Widget::paint() {}\n',
    'src/app.h': '#pragma once\n',
    'ui/client.ts': 'export function answerTo(question: string) { return question; }\n',
    'scripts/go': '#!/bin/sh\nrun_everything\n',
    'notes.txt': 'not_a_source_word\n',
    'tests/docs/check_docs.py': '# only_in_the_check()\n',
    '.gitignore': '/build/\n',
    'docs/other.md': '# Other\n\n## A heading\n\nMentions only_in_docs.\n',
}

# (what, snippet, the failure it must report or None)
CASES = [
    ('a tracked path', 'See `src/app.cpp`.', None),
    ('a tracked folder', 'See `src/` and `src`.', None),
    ('a script called with ./', 'Run `./scripts/go`.', None),
    ('a file name of the tree', 'See `app.cpp` and `src/app.h`.', None),
    ('a build output the tree ignores', 'Built as `build/out/app.cpp`.', None),
    ('a build output beyond a symbolic link', 'Built as `build/linked/gone/app.cpp`.', None),
    ('a call of a source function', '`do_work()` and `app::do_work()` run.', None),
    ('a qualified name', 'See `app::do_work`.', None),
    ('a method', '`Widget::paint()` draws.', None),
    ('a camelCase function', 'The client calls `answerTo`.', None),
    ('a call with arguments', '`answerTo(question)` answers.', None),
    ('a word of a script without an extension', '`run_everything` runs it.', None),
    ('commands, options and settings', '`ctest -R gone_away`, `--gone-away`, `GONE_AWAY=1`, `-DGONE=ON`.', None),
    ('environment variables and messages', '`GONE_AWAY` and `Update failed: gone_away()`.', None),
    ('package and program names', '`python3-gone`, `gone-away`, `gone`.', None),
    ('dotted operation names', '`setup.gone` and `kernel.gone_away`.', None),
    ('places outside the tree', '`/usr/bin/gone`, `~/.cache/gone/`, `$HOME/gone.cpp`, `desktop/gone.json`.',
     None),
    ('patterns', '`src/<area>/`, `src/*.cpp`, `gone_*`.', None),
    ('a link to a file', 'Read [other](docs/other.md).', None),
    ('a link to a heading', 'Read [it](docs/other.md#a-heading) and [here](#here).\n\n## Here', None),
    ('a web link', 'Read [it](https://example.com/gone.md).', None),
    ('an indented code block', 'Run:\n\n    gone_away() `gone_away()` [x](gone.md)\n\nDone.', None),
    ('a fenced code block', '```\n`gone_away()` [x](gone.md)\n```', None),
    ('a link inside a code span', 'Write `[x](gone.md)`.', None),
    ('a missing path', 'See `src/gone.cpp`.', 'no such path in the tree: src/gone.cpp'),
    ('a missing folder', 'See `scripts/gone/`.', 'no such path in the tree: scripts/gone/'),
    ('a missing file name', 'See `gone.cpp`.', 'no tracked file named: gone.cpp'),
    ('a renamed function', '`do_more()` runs.', 'no such name in the sources: do_more'),
    ('a renamed namespace member', 'See `app::gone_away`.',
     'no such name in the sources: gone_away (in app::gone_away)'),
    ('a renamed method', '`Widget::draw()` draws.', 'no such name in the sources: draw (in Widget::draw())'),
    ('a renamed camelCase function', 'The client calls `answerFrom`.', 'no such name in the sources: answerFrom'),
    ('a snake_case name', 'It sends `do_work_now`.', 'no such name in the sources: do_work_now'),
    ('a word only in a document', '`only_in_docs` works.', 'no such name in the sources: only_in_docs'),
    ('a word only in the check', '`only_in_the_check()` works.', 'no such name in the sources: only_in_the_check'),
    ('a word only in a text file', '`not_a_source_word` works.', 'no such name in the sources: not_a_source_word'),
    ('a link to a missing file', 'Read [it](docs/gone.md).', 'link to a missing file: docs/gone.md'),
    ('a link to a missing heading', 'Read [it](docs/other.md#gone).', 'link to a missing heading: docs/other.md#gone'),
    ('a link to a missing heading here', 'Read [it](#gone).', 'link to a missing heading: #gone'),
    ('a link out of the checkout', 'Read [it](../outside.md).', 'link to a missing file: ../outside.md'),
]


class DocumentationCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix='docs-check-')
        cls.root = cls.folder.name
        for path, text in SOURCES.items():
            os.makedirs(os.path.join(cls.root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(cls.root, path), 'w') as file:
                file.write(text)
        os.makedirs(os.path.join(cls.root, 'build'))
        os.symlink(os.path.join(cls.root, 'src'), os.path.join(cls.root, 'build', 'linked'))
        subprocess.run(['git', 'init', '-q', cls.root], check=True)
        subprocess.run(['git', '-C', cls.root, 'add', '.'], check=True)
        cls.tree = check_docs.Tree(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def check(self, snippet):
        with open(os.path.join(self.root, 'README.md'), 'w') as file:
            file.write('# Readme\n\n' + snippet + '\n')
        self.tree._slugs.clear()
        return check_docs.check_document(self.tree, 'README.md')

    def test_snippets(self):
        for what, snippet, failure in CASES:
            with self.subTest(what):
                failures = self.check(snippet)
                if failure is None:
                    self.assertEqual(failures, [])
                else:
                    self.assertEqual(failures, [f'README.md:3: {failure}'])

    def test_names_the_line_of_a_span_and_of_a_link(self):
        failures = self.check('First `do_work()`.\nThen a span that\nwraps `do_more()` and\n[a link](gone.md).')
        self.assertEqual(failures, ['README.md:5: no such name in the sources: do_more',
                                    'README.md:6: link to a missing file: gone.md'])

    def test_command_line_fails_naming_the_document_and_passes_a_true_one(self):
        command = [sys.executable, os.path.join(HERE, 'check_docs.py'), self.root]
        self.check('Runs `do_work()`.')
        passed = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual((passed.returncode, passed.stderr), (0, ''))
        with open(os.path.join(self.root, 'docs', 'bad.md'), 'w') as file:
            file.write('# Bad\n\nRuns `do_more()` from [there](../src/gone.cpp).\n')
        try:
            failed = subprocess.run(command, capture_output=True, text=True)
        finally:
            os.remove(os.path.join(self.root, 'docs', 'bad.md'))
        self.assertEqual(failed.returncode, 1)
        self.assertEqual(failed.stderr.splitlines()[:2], ['docs/bad.md:3: no such name in the sources: do_more',
                                                          'docs/bad.md:3: link to a missing file: ../src/gone.cpp'])


if __name__ == '__main__':
    unittest.main()
