#!/usr/bin/env python3
"""Reads every #include of the project's own C and C++ code and checks the layers: the shared
protocol includes nothing of ours but itself; the peers' libraries (sender, C library) reach the
protocol and each other downwards, never the plug-in; none of those three includes the framework.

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

# Where an angle-bracket include is looked up, in the order the builds' include paths give.
INCLUDE_ROOTS = [".", "source", "capi/include"]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def top_folder(path: Path, root: Path) -> str:
    return path.relative_to(root).parts[0]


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
    for fault in faults:
        print(fault)
    print(f"layers: {len(faults)} includes against the layering")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
