#!/usr/bin/env python3
"""Checks that README.md and docs/*.md name only links, paths and code names that exist.

Reads each document outside its code blocks (fenced, or indented by four
spaces after a blank line) and judges:

Links. Every Markdown link `[text](target)` whose target has no scheme
(http:, https:, mailto:, ...) must lead to a file or folder of the checkout,
relative to the document; a `#anchor` (alone, or after a .md file) must be
the slug of a heading there, made as GitHub makes it (lower case, punctuation
other than - and _ dropped, spaces as -, a repeated heading gets -1, -2, ...).

Backticked paths. A code span (after a leading ./ is dropped) is a path when
it holds no space or any of < > * ? { } [ ] $ ~ … | : = , and either
  - its first component is a top-level entry of the checkout (shell/,
    scripts/test, .ci/run, ...): it must exist, unless git ignores it (build
    output such as ui/node_modules is judged by no one); or
  - it ends in a source file's extension (.cpp .h .in .py .js .mjs .ts
    .svelte .sh .cmake) or is CMakeLists.txt: some tracked file's path must
    end with it (`startup.cpp`, `engine-standin/index.js`), unless git
    ignores it (build/app/.../index.js).
Any other span with a slash (/usr/bin/pkexec, build/app/, desktop-runtime/)
is a place on a machine or in a build, not judged.

Backticked code names. A span that is not a path is a code name when it is
  - a call: a name, optionally qualified with :: or ., then (...) with
    anything inside (`foo_bar()`, `ApplicationBuilder::build()`,
    `window.__vantrelHost.invoke(command, args)`);
  - a qualified name: names joined by :: (`engine::early_connect_script`);
  - a lower-case snake_case name with at least one _ (`engine_connect`);
  - a camelCase name: a lower-case start and an upper-case letter later,
    letters and digits only (`takeEarlyEngineStart`).
Each name in it (each part between :: or .) must occur as a whole word in
the tracked sources: *.cpp *.h *.in *.py *.js *.mjs *.ts *.svelte *.sh
*.cmake, CMakeLists.txt and the tracked scripts without an extension (those
starting with #!). The documents themselves never count, nor do this
file and its cases (check_docs_test.py), which quote names as examples.
Not judged: spans with spaces (commands), starting with - (options),
holding = (settings), ALL_CAPS names (environment and CMake variables),
dotted names without a call (operations such as setup.status, sysctl keys),
hyphenated names (packages, programs), single plain words and PascalCase
words.

Each failure is one line, <document>:<line>: <what>, and the exit status is 1.

usage: check_docs.py [<checkout>]   (default: the checkout holding this file)
"""
import os
import re
import subprocess
import sys

SOURCE_EXTENSIONS = ('.cpp', '.h', '.in', '.py', '.js', '.mjs', '.ts', '.svelte', '.sh', '.cmake')
NOT_IN_A_PATH = set(' \t\n<>*?{}[]$~…|:=,')
NAME = r'[A-Za-z_~][A-Za-z0-9_]*'
CALL = re.compile(rf'^({NAME}(?:(?:::|\.){NAME})*)\(.*\)$', re.DOTALL)
QUALIFIED = re.compile(rf'^{NAME}(?:::{NAME})+$')
SNAKE = re.compile(r'^_*[a-z][a-z0-9]*(?:_[a-z0-9]+)+$')
CAMEL = re.compile(r'^[a-z][a-z0-9]*[A-Z][A-Za-z0-9]*$')
LINK = re.compile(r'(?<!!)\[(?:[^\]]|\n)*?\]\(([^()\s]*)\)|!\[[^\]]*\]\(([^()\s]*)\)')
CODE_SPAN = re.compile(r'(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)', re.DOTALL)
SCHEME = re.compile(r'^[A-Za-z][A-Za-z0-9+.-]*:')
WORD = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')
# This check and its cases quote names as examples: they vouch for none.
CHECK_FILES = ('tests/docs/check_docs.py', 'tests/docs/check_docs_test.py')


def tracked_files(root):
    listed = subprocess.run(['git', '-C', root, 'ls-files', '-z'], capture_output=True, check=True).stdout
    return [path for path in listed.decode().split('\0') if path]


def is_ignored(root, path):
    """Whether git ignores the path or a folder it lies in (a pattern such as node_modules/ names folders).

    The folders are asked first, outermost first: git refuses to judge a path
    beyond a symbolic link, which a build folder may hold."""
    parts = path.rstrip('/').split('/')
    folders = ['/'.join(parts[:end]) + '/' for end in range(1, len(parts) + 1)]
    for candidate in folders + ['/'.join(parts)]:
        asked = subprocess.run(['git', '-C', root, 'check-ignore', '-q', '--no-index', candidate],
                               stderr=subprocess.DEVNULL)
        if asked.returncode == 0:
            return True
    return False


def source_words(root, files):
    words = set()
    for path in files:
        if path in CHECK_FILES:
            continue
        name = os.path.basename(path)
        full = os.path.join(root, path)
        if not os.path.isfile(full):
            continue
        if not (name.endswith(SOURCE_EXTENSIONS) or name == 'CMakeLists.txt'):
            if '.' in name:
                continue
            with open(full, 'rb') as script:
                if script.read(2) != b'#!':
                    continue
        with open(full, encoding='utf-8', errors='replace') as source:
            words.update(WORD.findall(source.read()))
    return words


def without_code_blocks(text):
    """The text with the lines of its code blocks blanked, so line numbers stay."""
    lines = text.split('\n')
    kept = []
    fence = None
    in_indented = False
    previous_blank = True
    for line in lines:
        stripped = line.lstrip()
        if fence:
            if stripped.startswith(fence):
                fence = None
            kept.append('')
            continue
        if stripped.startswith('```') or stripped.startswith('~~~'):
            fence = stripped[:3]
            kept.append('')
            continue
        indented = line.startswith('    ') or line.startswith('\t')
        if indented and (previous_blank or in_indented):
            in_indented = True
            kept.append('')
            continue
        in_indented = in_indented and not line.strip()
        previous_blank = not line.strip()
        kept.append(line)
    return '\n'.join(kept)


def heading_slugs(text):
    slugs = set()
    seen = {}
    for line in without_code_blocks(text).split('\n'):
        match = re.match(r'^#{1,6}\s+(.*?)\s*#*\s*$', line)
        if not match:
            continue
        title = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', match.group(1)).replace('`', '')
        slug = re.sub(r'[^\w\- ]', '', title.lower()).replace(' ', '-')
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        slugs.add(slug if count == 0 else f'{slug}-{count}')
    return slugs


class Tree:
    def __init__(self, root):
        self.root = root
        self.files = tracked_files(root)
        self.folders = {os.path.dirname(path) for path in self.files}
        for folder in list(self.folders):
            while folder:
                folder = os.path.dirname(folder)
                self.folders.add(folder)
        self.top_level = {path.split('/')[0] for path in self.files}
        self.words = source_words(root, self.files)
        self._slugs = {}

    def has(self, path):
        path = path.rstrip('/')
        return path in self.folders or path in self.files

    def slugs(self, document):
        if document not in self._slugs:
            with open(os.path.join(self.root, document), encoding='utf-8') as text:
                self._slugs[document] = heading_slugs(text.read())
        return self._slugs[document]


def judge_link(tree, document, target):
    if not target or SCHEME.match(target):
        return None
    path, _, anchor = target.partition('#')
    if path:
        joined = os.path.normpath(os.path.join(os.path.dirname(document), path))
        if joined.startswith('..') or not os.path.exists(os.path.join(tree.root, joined)):
            return f'link to a missing file: {target}'
    else:
        joined = document
    if anchor and joined.endswith('.md') and anchor not in tree.slugs(joined):
        return f'link to a missing heading: {target}'
    return None


def judge_path(tree, token):
    path = token[2:] if token.startswith('./') else token
    if not path or any(character in NOT_IN_A_PATH for character in path) or path.startswith(('/', '-')):
        return None
    name = os.path.basename(path.rstrip('/'))
    if path.split('/')[0] in tree.top_level and ('/' in path or path in tree.top_level):
        if tree.has(path) or is_ignored(tree.root, path):
            return None
        return f'no such path in the tree: {token}'
    if name.endswith(SOURCE_EXTENSIONS) or name == 'CMakeLists.txt':
        if any(file == path or file.endswith('/' + path) for file in tree.files) or is_ignored(tree.root, path):
            return None
        return f'no tracked file named: {token}'
    return None


def code_names(token):
    """The names a code span quotes as code, or [] when it quotes no code name."""
    call = CALL.match(token)
    if call:
        return re.split(r'::|\.', call.group(1))
    if QUALIFIED.match(token):
        return token.split('::')
    if SNAKE.match(token) or CAMEL.match(token):
        return [token]
    return []


def judge_span(tree, token):
    if '/' in token or token.endswith(SOURCE_EXTENSIONS) or token == 'CMakeLists.txt' or \
            token.split('/')[0] in tree.top_level:
        return judge_path(tree, token)
    names = code_names(token)
    missing = [name for name in names if name.lstrip('~') not in tree.words]
    if missing:
        return f'no such name in the sources: {missing[0]}' + ('' if len(names) == 1 else f' (in {token})')
    return None


def check_document(tree, document):
    with open(os.path.join(tree.root, document), encoding='utf-8') as file:
        text = without_code_blocks(file.read())
    failures = []

    def line_of(offset):
        return text.count('\n', 0, offset) + 1

    for match in CODE_SPAN.finditer(text):
        token = ' '.join(match.group(2).split())
        problem = judge_span(tree, token)
        if problem:
            failures.append(f'{document}:{line_of(match.start())}: {problem}')
    prose = CODE_SPAN.sub(lambda span: ' ' * len(span.group(0)), text)
    for match in LINK.finditer(prose):
        problem = judge_link(tree, document, match.group(1) or match.group(2))
        if problem:
            failures.append(f'{document}:{line_of(match.start())}: {problem}')
    return sorted(failures, key=lambda failure: int(failure.split(':')[1]))


def documents(root):
    found = ['README.md'] if os.path.isfile(os.path.join(root, 'README.md')) else []
    folder = os.path.join(root, 'docs')
    if os.path.isdir(folder):
        found += sorted('docs/' + name for name in os.listdir(folder) if name.endswith('.md'))
    return found


def main(root):
    tree = Tree(root)
    failures = [failure for document in documents(root) for failure in check_document(tree, document)]
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print(f'{len(failures)} name(s) or link(s) in the documentation do not exist in the tree', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else
                  os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
