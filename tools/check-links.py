#!/usr/bin/env python3
"""Fails when a relative link or image in the project's Markdown pages does not resolve.

    check-links.py [source directory]

Checks README.md, CHANGELOG.md and docs/*.md: every inline link and image, every
reference definition and every HTML src or href that is not a URL must name a file or
folder of the tree, and a #fragment must name a heading of the Markdown page it points to.
Code blocks and code spans are skipped. The checker first runs its own table of cases, so
that a checker which passes everything fails instead.
"""

import glob
import os
import re
import sys
import tempfile

INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HTML = re.compile(r"""<(?:img|a|source)\b[^>]*?\b(?:src|href|srcset)\s*=\s*["']([^"']+)["']""", re.I)
EXTERNAL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(text):
    """Yields (line number, line, line with code spans blanked) outside code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.lstrip()
        marker = re.match(r"(`{3,}|~{3,})", stripped)
        if fence:
            if marker and marker.group(1)[0] == fence[0] and len(marker.group(1)) >= len(fence):
                fence = None
            continue
        if marker:
            fence = marker.group(1)
            continue
        if line.startswith("    ") and not stripped.startswith(("-", "*", "|")):
            continue  # an indented code block
        yield number, line, re.sub(r"(`+)(.+?)\1", lambda m: " " * len(m.group(0)), line)


def slug(heading):
    """The anchor that GitHub gives a heading."""
    text = re.sub(r"[`*_]|<[^>]+>", "", heading.strip().lower())
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


ANCHORS = {}  # page -> its anchors, read once


def anchors(path):
    cache = ANCHORS
    if path not in cache:
        found, seen = set(), {}
        with open(path, encoding="utf-8") as f:
            for _, line, _ in prose_lines(f.read()):
                m = re.match(r"^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$", line)
                if m:
                    base = slug(m.group(1))
                    n = seen.get(base, 0)
                    seen[base] = n + 1
                    found.add(base if n == 0 else f"{base}-{n}")
                for name in re.findall(r"""<a\s+(?:name|id)\s*=\s*["']([^"']+)["']""", line):
                    found.add(name)
        cache[path] = found
    return cache[path]


def targets(line):
    for regex in (INLINE, REFERENCE, HTML):
        for m in regex.finditer(line):
            yield m.group(1)


def check_page(page, root):
    errors = []
    with open(page, encoding="utf-8") as f:
        text = f.read()
    for number, _, line in prose_lines(text):
        for target in targets(line):
            if not target or EXTERNAL.match(target) or target.startswith("//"):
                continue
            path, _, fragment = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            where = f"{os.path.relpath(page, root)}:{number}"
            if not os.path.exists(resolved):
                errors.append(f"{where}: {target}: no such file")
            elif not os.path.realpath(resolved).startswith(os.path.realpath(root) + os.sep):
                errors.append(f"{where}: {target}: outside the source tree")
            elif fragment and resolved.endswith(".md") and fragment not in anchors(resolved):
                errors.append(f"{where}: {target}: no heading #{fragment}")
    return errors


# (page text of docs/page.md, the errors it must give); the tree also holds README.md
# with the headings "# Top", "## The `make test` line", "## Twice", "## Twice".
CASES = [
    ("[a](../README.md) [b](page.md) [c](./) [d](../docs)", []),
    ("[a](missing.md)", ["missing.md: no such file"]),
    ("![plot](../bench/plot.svg)", ["../bench/plot.svg: no such file"]),
    ('<img src="gone.svg" alt="x" width="3">', ["gone.svg: no such file"]),
    ("[ref]: ../nowhere.md", ["../nowhere.md: no such file"]),
    ('[a](../README.md "a title") [b](<../README.md>)', []),
    ("[a](../README.md#top) [b](../README.md#the-make-test-line) [c](../README.md#twice-1)", []),
    ("[a](../README.md#twice-2)", ["no heading #twice-2"]),
    ("[a](#here)\n\n## Here", []),
    ("[a](#elsewhere)", ["no heading #elsewhere"]),
    ("[a](../../outside.md)", ["outside the source tree"]),
    ("`[a](gone.md)`\n\n```\n[b](gone.md)\n```\n\n    [c](gone.md)", []),
    ("[a](https://example.org/x) [b](mailto:x@example.org) [c](//example.org)", []),
    ("[a [nested] text](gone.md)", ["gone.md: no such file"]),
]


def self_test():
    failures = []
    with tempfile.TemporaryDirectory() as outer:
        root = os.path.join(outer, "tree")
        os.makedirs(os.path.join(root, "docs"))
        open(os.path.join(outer, "outside.md"), "w").close()
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write("# Top\n\n## The `make test` line\n\n## Twice\n\n## Twice\n")
        page = os.path.join(root, "docs", "page.md")
        for text, expected in CASES:
            with open(page, "w") as f:
                f.write(text + "\n")
            errors = check_page(page, root)
            ANCHORS.clear()
            if len(errors) != len(expected) or not all(e in got for e, got in zip(expected, errors)):
                failures.append(f"self-test: {text!r} gave {errors}, expected {expected}")
    return failures


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    pages = [os.path.join(root, name) for name in ("README.md", "CHANGELOG.md")]
    pages += sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    errors = self_test()
    for page in pages:
        if not os.path.exists(page):
            errors.append(f"{os.path.relpath(page, root)}: missing")
            continue
        errors += check_page(page, root)
    for error in errors:
        print(error, file=sys.stderr)
    if not errors:
        print(f"{len(pages)} pages, every relative link resolves")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
