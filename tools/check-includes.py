#!/usr/bin/env python3
"""Every #include of the project's C++ sources goes down the rooms' order, as
docs/architecture.md draws it: a room includes its own headers and those of the rooms
below it, never those of a room above or beside it.

usage: check-includes.py [source root]
Its own table of cases runs first; then every source file of the tree is checked. A header
is known by its file name (the project's header names are unique); names that are no
project header (Qt, the C++ library, the system) are not checked.
"""
import os
import re
import sys

from kvsources import cpp_sources

# Each room, by path prefix (the longest prefix wins), and the rooms it may include.
ROOMS = {
    'support/': {'support/'},
    'host/core/': {'host/core/', 'support/'},
    'host/ecma/': {'host/ecma/', 'host/core/', 'support/'},
    'src/engine/': {'src/engine/'},
    'src/index/': {'src/index/', 'src/engine/', 'host/core/', 'support/'},
    'src/script/': {'src/script/', 'src/index/', 'src/engine/', 'host/core/', 'host/ecma/',
                    'support/'},
    'src/plugin/': {'src/plugin/', 'src/script/', 'src/index/', 'src/engine/', 'host/core/',
                    'host/ecma/'},
    # The stand-in host program loads the plug-in through Qt's plug-in loader alone.
    'app/': {'app/', 'host/core/', 'host/ecma/'},
    'tests/shared/': {'tests/shared/', 'src/', 'host/', 'support/'},
    # The consumer project sees the installed tree: the library's and the host's headers.
    'tests/install/': {'src/index/', 'host/core/'},
    'tests/': {'tests/', 'src/', 'host/', 'support/', 'app/'},
    'bench/': {'bench/', 'src/', 'host/', 'support/', 'tests/shared/'},
    'fuzz/': {'fuzz/', 'src/', 'host/', 'support/', 'tests/shared/', 'app/'},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def room_of(path):
    best = None
    for prefix in ROOMS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
            best = prefix
    return best


def allowed(path, header_path):
    """Whether the file at path may include the project's header at header_path."""
    room = room_of(path)
    if room is None:
        return False
    return any(header_path.startswith(prefix) for prefix in ROOMS[room])


# (including file, included project header, allowed?)
CASES = [
    ('src/index/kvspatialindexpro.cpp', 'src/engine/spatial_tree.h', True),
    ('src/plugin/kvspatialindexproplugin.cpp', 'src/script/kvecmaspatialindexpro.h', True),
    ('src/script/kvecmaspatialindexpro.cpp', 'host/ecma/kvecmahelper.h', True),
    ('host/core/kvrequireheap.cpp', 'support/kvslottable.h', True),
    ('tests/auto/enginemodel/tst_enginemodel.cpp', 'src/engine/spatial_tree_p.h', True),
    ('bench/kvbench.cpp', 'src/index/kvresultmap_p.h', True),
    ('src/engine/tree.cpp', 'src/index/kvspatialindexpro.h', False),
    ('src/index/kvspatialindexpro.cpp', 'src/script/kvecmaspatialindexpro.h', False),
    ('src/index/kvspatialindexpro.cpp', 'host/ecma/kvecmahost.h', False),
    ('src/script/kvecmaspatialindexpro.cpp', 'src/plugin/kvpluginbase.h', False),
    ('host/core/kvbox.cpp', 'src/index/kvspatialindexpro.h', False),
    ('host/core/kvbox.cpp', 'host/ecma/kvecmahost.h', False),
    ('support/kvslottable.h', 'host/core/kvrequireheap.h', False),
    ('app/kvhost/main.cpp', 'src/index/kvspatialindexpro.h', False),
    ('tests/shared/kvtesthelpers.cpp', 'tests/auto/enginemodel/model.h', False),
    ('tests/install/consumer/consumer.cpp', 'src/engine/spatial_tree.h', False),
    ('examples/new.cpp', 'src/index/kvspatialindexpro.h', False),  # a room not in the table
]


def main(argv):
    wrong = [c for c in CASES if allowed(c[0], c[1]) != c[2]]
    for path, header, expected in wrong:
        print(f'check-includes.py: own case wrong: {path} including {header} should be '
              f'{"allowed" if expected else "refused"}', file=sys.stderr)
    if wrong:
        return 1

    root = os.path.abspath(argv[0] if argv else os.path.join(os.path.dirname(__file__), '..'))
    files = cpp_sources(root)
    headers = {}
    for name in files:
        if name.endswith(('.h', '.h.in')):
            headers.setdefault(os.path.basename(name)[:-3] if name.endswith('.in') else
                               os.path.basename(name), []).append(name)
    problems = []
    for name in files:
        if room_of(name) is None:
            problems.append(f'{name}: in no room of the table in tools/check-includes.py')
            continue
        with open(os.path.join(root, name), encoding='utf-8') as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                found = headers.get(os.path.basename(m.group(1)))
                if not found:
                    continue
                if not any(allowed(name, h) for h in found):
                    problems.append(f'{name}:{number}: includes {found[0]}, against the '
                                    f'rooms\' order (docs/architecture.md)')
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        return 1
    print(f'check-includes.py: {len(CASES)} own cases and the includes of {len(files)} files '
          f'agree with the rooms\' order')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
