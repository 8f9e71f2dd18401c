#!/usr/bin/env python3
"""Reads every #include of the project's own C and C++ code and checks the layers: the shared
protocol includes nothing of ours but itself; the peers' libraries (sender, C library) reach the
protocol and each other downwards, never the plug-ins; none of those three includes the framework.
The two plug-ins keep apart: the transmitter's sources reach the protocol, their own folder and
the helpers both plug-ins share (source/clock, source/editor), and nothing else of the plug-ins'
includes them.

    check_layers.py SOURCE_ROOT
"""
import re
import sys
from pathlib import Path

# What each folder may include of the project's own folders, and whether it may use JUCE.
RULES = {
    "protocol": ({"protocol"}, False),
    "sender": ({"protocol", "sender"}, False),
    "capi": ({"protocol", "sender", "capi"}, False),
    "source": ({"protocol", "source"}, True),
}

# Within the plug-ins' sources: what each folder may include of the others.
SOURCE_RULES = {
    "transmitter": {"transmitter", "clock", "editor"},
}
# A folder of the plug-ins' sources that only its own folder includes.
PRIVATE_SOURCE_FOLDERS = {"transmitter"}

# Where an angle-bracket include is looked up, in the order the builds' include paths give.
INCLUDE_ROOTS = [".", "source", "capi/include"]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def top_folder(path: Path, root: Path) -> str:
    return path.relative_to(root).parts[0]


def source_folder(path: Path, root: Path) -> str:
    parts = path.relative_to(root).parts
    return parts[1] if len(parts) > 2 else ""


def source_fault(including: Path, target: Path, root: Path):
    """Why one plug-in source may not include another, or None."""
    mine, theirs = source_folder(including, root), source_folder(target, root)
    if mine in SOURCE_RULES and theirs not in SOURCE_RULES[mine]:
        return f"source/{mine} reaches source/{theirs}"
    if theirs in PRIVATE_SOURCE_FOLDERS and mine != theirs:
        return f"source/{mine} reaches source/{theirs}, which only its own folder includes"
    return None


def resolve(root: Path, including: Path, kind: str, name: str):
    candidates = [including.parent / name] if kind == '"' else []
    candidates += [root / base / name for base in INCLUDE_ROOTS]
    for candidate in candidates:
        if candidate.is_file():
            return candidate.resolve()
    return None


def main() -> int:
    root = Path(sys.argv[1]).resolve()
    faults = []
    for folder, (allowed, may_use_juce) in RULES.items():
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in {".h", ".hpp", ".c", ".cpp", ".in"}:
                continue
            for kind, name in INCLUDE.findall(path.read_text(errors="replace")):
                where = f"{path.relative_to(root)}: #include {name}"
                if name.startswith("juce_") and not may_use_juce:
                    faults.append(f"{where} (the framework, in a JUCE-free layer)")
                    continue
                target = resolve(root, path, kind, name)
                if target is None or root not in target.parents:
                    continue  # a system or third-party header
                if top_folder(target, root) not in allowed:
                    faults.append(f"{where} (reaches {target.relative_to(root)})")
                elif folder == "source" and top_folder(target, root) == "source":
                    fault = source_fault(path, target, root)
                    if fault:
                        faults.append(f"{where} ({fault})")
    for fault in faults:
        print(fault)
    print(f"layers: {len(faults)} includes against the layering")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
