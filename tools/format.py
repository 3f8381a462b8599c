#!/usr/bin/env python3
"""The project's C++ sources checked against .clang-format, or formatted in place.

usage: format.py [--check | --apply] [source root]
--check (the default) runs clang-format --dry-run -Werror and fails on any difference;
--apply rewrites the files (tools/kvsources.py lists them). A check prints clang-format's
first places and the list of the files that differ.
"""
import os
import shutil
import subprocess
import sys

from kvsources import cpp_sources


def clang_format():
    for name in (os.environ.get('CLANG_FORMAT'), 'clang-format', 'clang-format-14'):
        if name and shutil.which(name):
            return name
    sys.exit('format.py: no clang-format (the Debian package clang-format; tools/setup.sh)')


def main(argv):
    mode = '--check'
    if argv and argv[0] in ('--check', '--apply'):
        mode = argv.pop(0)
    root = os.path.abspath(argv[0] if argv else os.path.join(os.path.dirname(__file__), '..'))
    files = cpp_sources(root)
    tool = clang_format()
    args = ['--dry-run', '-Werror'] if mode == '--check' else ['-i']
    failed = []
    report = []
    # In batches, so that one command line never grows past the system's limit.
    for i in range(0, len(files), 50):
        batch = files[i:i + 50]
        result = subprocess.run([tool, '--style=file'] + args + batch, cwd=root,
                                capture_output=True, text=True)
        if result.returncode != 0:
            report += result.stderr.splitlines()
            failed += sorted({line.split(':', 1)[0] for line in result.stderr.splitlines()
                              if line.split(':', 1)[0] in batch})
    # The first places only: a tree far from its format would fill the screen.
    shown = 30
    for line in report[:shown]:
        print(line, file=sys.stderr)
    if len(report) > shown:
        print(f'... {len(report) - shown} more lines of clang-format', file=sys.stderr)
    if mode == '--apply':
        print(f'format.py: {len(files)} files formatted')
        return 0 if not failed else 1
    if failed:
        print(f'format.py: {len(failed)} of {len(files)} files differ from .clang-format '
              f'(make format rewrites them):', file=sys.stderr)
        for name in failed:
            print(f'  {name}', file=sys.stderr)
        return 1
    print(f'format.py: {len(files)} files as .clang-format wants them')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
