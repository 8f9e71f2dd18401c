#!/usr/bin/env python3
"""Writes the package's Debian changelog from CHANGELOG.md: the entries under the heading of the
given version, wrapped as Debian's changelog format wants them.
    make-changelog.py CHANGELOG.md VERSION MAINTAINER EPOCH"""

import re
import sys
import textwrap
import time

changelog, version, maintainer, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

entries, current, inside = [], None, False
for line in open(changelog, encoding="utf-8"):
    heading = re.match(r"## (\S+)", line)
    if heading:
        inside = heading.group(1) == version
        continue
    if not inside:
        continue
    if line.startswith("- "):
        current = [line[2:].strip()]
        entries.append(current)
    elif line.strip() and current is not None:
        current.append(line.strip())

if not entries:
    sys.exit(f"make-changelog: no entries for {version} in {changelog}")

print(f"keyferry ({version}) unstable; urgency=medium\n")
for entry in entries:
    print(textwrap.fill(" ".join(entry), width=78, initial_indent="  * ", subsequent_indent="    ",
                        break_on_hyphens=False))
print(f"\n -- {maintainer}  {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime(epoch))}")
