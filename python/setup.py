"""What pyproject.toml cannot say: the version from the project's VERSION file, and libkeyferry
built from the C library's sources into the package (Linux), so that a wheel loads its own
library whatever HOME, the loader's path or the system's packages say. The sources are those of
capi/, sender/ and protocol/ that CMake builds for this system, picked by the same file-name
suffixes (_posix, _linux, _other, _windows)."""

import concurrent.futures
import os
import pathlib
import shlex
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
LIBRARY = "libkeyferry.so.1"


def version():
    return (ROOT / "VERSION").read_text().strip()


def sources():
    def wanted(path):
        stem = path.stem
        if stem.endswith("_windows") or stem.endswith("_other"):
            return False  # Linux only: _posix and _linux
        return True

    found = [ROOT / "capi" / "keyferry.cpp"]
    found += sorted(p for p in (ROOT / "sender").glob("*.cpp") if wanted(p))
    found += sorted(p for p in (ROOT / "protocol").glob("*/*.cpp") if wanted(p))
    return found


class BuildWithLibrary(build_py):
    """Copies the package and, on Linux, compiles libkeyferry.so.1 into it."""

    def run(self):
        super().run()
        if sys.platform.startswith("linux"):
            self.build_library(pathlib.Path(self.build_lib) / "keyferry" / LIBRARY)

    def build_library(self, target):
        compiler = shlex.split(os.environ.get("CXX", "c++"))
        flags = ["-std=c++17", "-O2", "-fPIC", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
                 "-DKEYFERRY_BUILDING_SHARED", "-I" + str(ROOT), "-I" + str(ROOT / "capi" / "include")]
        objects_dir = pathlib.Path(self.get_finalized_command("build").build_temp) / "libkeyferry"
        objects_dir.mkdir(parents=True, exist_ok=True)

        def compile_one(source):
            name = "_".join(source.relative_to(ROOT).with_suffix(".o").parts)
            output = objects_dir / name
            subprocess.run(compiler + flags + ["-c", str(source), "-o", str(output)], check=True)
            return output

        self.announce("building " + LIBRARY, level=2)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            objects = list(pool.map(compile_one, sources()))
        # Only the C interface is exported: the sender's C++ symbols stay inside.
        subprocess.run(compiler + ["-shared", "-Wl,-soname," + LIBRARY, "-Wl,--exclude-libs,ALL", "-pthread"]
                       + [str(o) for o in objects] + ["-o", str(target)], check=True)


class PlatformDistribution(Distribution):
    """A wheel with a compiled library in it is for one platform, not for any."""

    def has_ext_modules(self):
        return sys.platform.startswith("linux")


setup(version=version(), cmdclass={"build_py": BuildWithLibrary}, distclass=PlatformDistribution)
