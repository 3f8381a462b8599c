"""The project's C++ sources, for the tools that check them (format.py, check-includes.py)."""
import os
import subprocess

SUFFIXES = ('.cpp', '.h', '.h.in')


def cpp_sources(root):
    """The C++ sources under root, relative to it: those git knows (tracked, or new and not
    ignored), or every one outside hidden and build folders when root is not a checkout."""
    try:
        out = subprocess.run(['git', '-C', root, 'ls-files', '-z', '--cached', '--others',
                              '--exclude-standard'], check=True, capture_output=True,
                             text=True).stdout
        names = [n for n in out.split('\0') if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith(('.', 'build'))]
            names += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    return sorted(n for n in names
                  if n.endswith(SUFFIXES) and os.path.isfile(os.path.join(root, n)))
