#!/usr/bin/env python3
"""Reads the plug-in's Windows resources back (version information, manifest and icon groups):
compiled from the resource script with the MinGW resource compiler, or, with --module, from the
built module itself, whose kind, export table and imported DLLs are checked too.
    check_windows_resources.py WINDRES RESOURCE_SCRIPT WORK_FOLDER
    check_windows_resources.py --module "Keyferry Receiver.vst3"   (the DLL inside the bundle)"""

import pathlib
import struct
import subprocess
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24

VERSION = (pathlib.Path(__file__).resolve().parents[2] / "VERSION").read_text().strip()

# What a statically linked module may import: Windows' own DLLs, nothing of a toolchain or a library.
SYSTEM_DLLS = {"advapi32.dll", "comctl32.dll", "comdlg32.dll", "d2d1.dll", "d3d11.dll", "dbghelp.dll", "dcomp.dll",
               "dwmapi.dll", "dwrite.dll", "dxgi.dll", "gdi32.dll", "imm32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",
               "oleaut32.dll", "rpcrt4.dll", "sapi.dll", "shell32.dll", "shlwapi.dll", "uiautomationcore.dll",
               "user32.dll", "uxtheme.dll", "version.dll", "wininet.dll", "winmm.dll", "ws2_32.dll"}


def resources(data):
    """Yields (type, name, bytes) of every entry of a .res file."""
    offset = 0
    while offset < len(data):
        data_size, header_size = struct.unpack_from("<II", data, offset)
        fields, position = [], offset + 8
        for _ in range(2):  # type, then name: 0xFFFF and an ordinal, or a UTF-16 string
            (first,) = struct.unpack_from("<H", data, position)
            if first == 0xFFFF:
                fields.append(struct.unpack_from("<H", data, position + 2)[0])
                position += 4
            else:
                end = position
                while struct.unpack_from("<H", data, end)[0] != 0:
                    end += 2
                fields.append(data[position:end].decode("utf-16-le"))
                position = end + 2
        start = offset + header_size
        yield fields[0], fields[1], data[start : start + data_size]
        offset = (start + data_size + 3) & ~3


class PortableExecutable:
    """The parts of a PE32+ image (a 64-bit DLL) this check reads: headers, exports, imports and
    the resource tree, each reached through its data directory and the section that holds it."""

    def __init__(self, data):
        self.data = data
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe : pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        self.machine, sections, _, _, _, optional_size, self.characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        (self.magic,) = struct.unpack_from("<H", data, optional)
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(16)]
        self.sections = [struct.unpack_from("<8sIIII", data, optional + optional_size + 40 * i) for i in range(sections)]

    def offset(self, rva):
        for _, virtual_size, address, raw_size, raw in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} in no section")

    def text(self, rva):
        at = self.offset(rva)
        return self.data[at : self.data.index(b"\0", at)].decode("ascii")

    def exports(self):
        rva, _ = self.directories[0]
        at = self.offset(rva)
        name, _, functions, count, _, names, _ = struct.unpack_from("<IIIIIII", self.data, at + 12)
        named = sorted(self.text(struct.unpack_from("<I", self.data, self.offset(names) + 4 * i)[0]) for i in range(count))
        return self.text(name), named, functions

    def imports(self):
        rva, _ = self.directories[1]
        at, found = self.offset(rva), []
        while any(self.data[at : at + 20]):
            found.append(self.text(struct.unpack_from("<I", self.data, at + 12)[0]))
            at += 20
        return found

    def resources(self):
        """Yields (type, name, bytes) of every resource, like resources() of a .res file."""
        rva, _ = self.directories[2]
        base = self.offset(rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + numbered):
                key, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                if key & 0x80000000:
                    (length,) = struct.unpack_from("<H", self.data, base + (key & 0x7FFFFFFF))
                    start = base + (key & 0x7FFFFFFF) + 2
                    key = self.data[start : start + 2 * length].decode("utf-16-le")
                yield key, target

        for kind, names in entries(0):
            for name, languages in entries(names & 0x7FFFFFFF):
                for _, leaf in entries(languages & 0x7FFFFFFF):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    at = self.offset(data_rva)
                    yield kind, name, self.data[at : at + size]


def version_strings(block):
    text = block.decode("utf-16-le", errors="replace")
    found = {}
    for key in ("CompanyName", "FileDescription", "FileVersion", "ProductName", "ProductVersion"):
        at = text.find(key + "\0")
        value = text[at + len(key) :].lstrip("\0").split("\0", 1)[0] if at >= 0 else None
        found[key] = value
    return found, text


def main():
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    if sys.argv[1] == "--module":
        bundle = pathlib.Path(sys.argv[2])
        compiled = bundle / "Contents" / "x86_64-win" / bundle.name
        image = PortableExecutable(compiled.read_bytes())
        expect(image.machine == 0x8664 and image.magic == 0x20B, "a 64-bit x86-64 image")
        expect(image.characteristics & 0x2000, "a DLL")
        module_name, exports, functions = image.exports()
        expect(module_name == bundle.name, f"module name {module_name}")
        expect(exports == ["ExitDll", "GetPluginFactory", "InitDll"] and functions == 3,
               f"exports {exports}, {functions} functions in all (none by ordinal alone)")
        # Linked statically: nothing but the system's own DLLs.
        foreign = [name for name in image.imports() if name.lower() not in SYSTEM_DLLS]
        expect(not foreign, f"needs DLLs that are not the system's: {foreign}")
        entries = list(image.resources())
    else:
        windres, script, work = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
        work.mkdir(parents=True, exist_ok=True)
        compiled = work / "KeyferryReceiver.res"
        subprocess.run([windres, "--preprocessor=cpp", "--preprocessor-arg=-xc-header", script, "-O", "res", "-o", str(compiled)],
                       check=True)
        entries = list(resources(compiled.read_bytes()))
    by_type = {}
    for kind, name, body in entries:
        by_type.setdefault(kind, []).append((name, body))

    # Version information: the strings and the fixed part.
    versions = by_type.get(RT_VERSION, [])
    expect(len(versions) == 1, "one version resource")
    if versions:
        body = versions[0][1]
        strings, text = version_strings(body)
        expect(strings == {"CompanyName": "Halvork", "FileDescription": "Keyferry Receiver", "FileVersion": VERSION,
                           "ProductName": "Keyferry Receiver", "ProductVersion": VERSION}, f"version strings {strings}")
        expect("040904E4" in text or "040904e4" in text, "string table for language 0x0409, code page 1252")
        fixed = body.find(struct.pack("<I", 0xFEEF04BD))
        expect(fixed > 0, "fixed file information present")
        if fixed > 0:
            (_, _, file_ms, file_ls, product_ms, product_ls, _, flags, os_, file_type, subtype) = struct.unpack_from(
                "<11I", body, fixed)
            major, minor, patch = (int(part) for part in VERSION.split("."))
            expect((file_ms, file_ls) == ((major << 16) | minor, patch << 16),
                   f"file version {VERSION}.0, got {file_ms:08x}{file_ls:08x}")
            expect((product_ms, product_ls) == (0, 0), "product version 0.0.0.0")
            expect((flags, os_, file_type, subtype) == (0, 0, 0, 0), "flags, operating system and file type 0")

    # Manifest.
    manifests = by_type.get(RT_MANIFEST, [])
    expect(len(manifests) == 1 and manifests[0][0] == 2, "one manifest, with the id of a DLL's (2)")
    if manifests:
        manifest = manifests[0][1].decode("utf-8")
        expect('level="asInvoker"' in manifest and 'uiAccess="false"' in manifest, "asInvoker without UI access")
        expect("Microsoft.Windows.Common-Controls" in manifest and 'version="6.0.0.0"' in manifest, "Common Controls 6.0.0.0")

    # Icons: two named groups of the same three sizes at 32 bits, each entry a real image.
    groups = dict(by_type.get(RT_GROUP_ICON, []))
    expect(sorted(groups) == ["IDI_ICON1", "IDI_ICON2"], f"icon groups {sorted(groups)}")
    images = dict(by_type.get(RT_ICON, []))
    for name, body in groups.items():
        _, kind, count = struct.unpack_from("<HHH", body, 0)
        sizes = []
        for i in range(count):
            width, height, _, _, planes, bits, size, ordinal = struct.unpack_from("<BBBBHHIH", body, 6 + 14 * i)
            sizes.append((width, height, bits))
            image = images.get(ordinal, b"")
            expect(len(image) == size, f"{name} image {ordinal} has its {size} bytes")
            if image:
                header_width, header_height, _, header_bits = struct.unpack_from("<iiHH", image, 4)
                expect((header_width, header_height, header_bits) == (width, 2 * height, 32),
                       f"{name} image {ordinal} is a {width} px 32-bit bitmap")
        expect(kind == 1 and sizes == [(16, 16, 32), (32, 32, 32), (48, 48, 32)], f"{name} sizes {sizes}")

    if failures:
        print("Windows resources do not match:\n  " + "\n  ".join(failures))
        return 1
    print(f"Windows resources match: {len(entries)} entries in {compiled}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
