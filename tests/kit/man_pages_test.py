#!/usr/bin/env python3
"""The manual pages as groff renders them. A macro like .BR alternates fonts with no
space between its arguments, so a missing quote or space runs two words together
("--browsername") with nothing to show for it in the source. Checked here:
- every word of the SYNOPSIS and of each tag line (a command or option at the left
  margin) is a word of the page's source, so none is two words run together;
- the options the page shows are those the program's own --help lists;
- groff renders the page without a warning.
usage: man_pages_test.py PAGE PROGRAM [PAGE PROGRAM ...]
Exits 77 (skipped) when groff is not installed."""

import re
import shutil
import subprocess
import sys

SEPARATORS = r"[\s\[\]|=,.;:()\"{}<>/]+"


def words(text):
    return {w for w in re.split(SEPARATORS, text) if w}


def source_words(source):
    text = "\n".join(line for line in source.splitlines() if not line.startswith(".\\\""))
    text = re.sub(r"^\.[A-Za-z]+", " ", text, flags=re.M)  # macro names
    text = text.replace("\\-", "-")
    text = re.sub(r"\\f[BIRP]", " ", text)
    text = re.sub(r"\\\(..", " ", text)
    text = text.replace("\\&", "")
    return words(text)


def render(page):
    # Wide lines and no hyphenation, so that every rendered word is whole; -P-cbou: plain
    # characters, no bold or underline sequences.
    run = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rLL=250n", "-rHY=0", "-P-cbou", page],
                         capture_output=True, text=True, check=True)
    return run.stdout, run.stderr


def checked_lines(rendered):
    """The SYNOPSIS lines, and the tag lines (the text at the margin) of COMMANDS and
    OPTIONS. Elsewhere a page joins words on purpose (browser-pid.json)."""
    section = None
    for line in rendered.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            section = line
        elif section == "SYNOPSIS" and line.strip():
            yield section, line.strip()
        elif section in ("COMMANDS", "OPTIONS") and re.match(r"^ {7}\S", line):
            yield section, line.strip()


def options(text):
    return set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", text))


def main(pairs):
    if shutil.which("groff") is None:
        print("skipped: groff is not installed, so the manual pages cannot be rendered "
              "(Debian package groff-base, which man-db brings)")
        return 77
    faults = []
    for page, program in pairs:
        with open(page, encoding="utf-8") as f:
            vocabulary = source_words(f.read())
        rendered, warnings = render(page)
        if warnings:
            faults.append(f"{page}: groff warns:\n{warnings}")
        shown = ""
        for section, line in checked_lines(rendered):
            unknown = sorted(words(line) - vocabulary)
            if unknown:
                faults.append(f"{page}: {section} line {line!r} renders {unknown}, "
                              "which the source does not have: words run together?")
            shown += line + "\n"
        usage = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
        # -h is the short --help; the host knows only --help.
        if options(shown) - {"-h"} != options(usage) - {"-h"}:
            faults.append(f"{page}: options shown {sorted(options(shown))} but {program} --help lists "
                          f"{sorted(options(usage))}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    args = sys.argv[1:]
    if not args or len(args) % 2:
        sys.exit(__doc__)
    sys.exit(main(list(zip(args[::2], args[1::2]))))
