"""Which libkeyferry an installed copy of the package loads, in a clean environment with an empty
HOME: the one inside the package (a pip wheel), the one recorded when it was installed (CMake's
install, the Debian package), and KEYFERRY_LIBRARY over both. CTest passes the built library in
KEYFERRY_LIBRARY."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "keyferry"


@pytest.fixture
def installed(tmp_path):
    """A copy of the package under tmp_path/site, and the built library to place around it."""
    site = tmp_path / "site"
    shutil.copytree(PACKAGE, site / "keyferry", ignore=shutil.ignore_patterns("__pycache__"))
    (tmp_path / "home").mkdir()
    return tmp_path, pathlib.Path(os.environ["KEYFERRY_LIBRARY"])


def loaded_library(tmp_path, **environment):
    """The path the package loaded its library from, imported by this interpreter under env -i."""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path / "home"), "PYTHONPATH": str(tmp_path / "site"),
           **environment}
    result = subprocess.run([sys.executable, "-c", "import keyferry._native as n; print(n.lib._name)"], env=env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize("beside, recorded, override, expected", [
    (True, False, False, "beside"),
    (False, True, False, "recorded"),
    (True, True, False, "beside"),
    (True, True, True, "override"),
])
def test_the_package_loads_its_own_library_whatever_home_says(installed, beside, recorded, override, expected):
    tmp_path, library = installed
    places = {"beside": tmp_path / "site" / "keyferry" / "libkeyferry.so.1",
              "recorded": tmp_path / "lib" / "libkeyferry.so.1",
              "override": tmp_path / "override" / "libkeyferry.so.1"}
    for name, wanted in (("beside", beside), ("recorded", recorded), ("override", override)):
        if wanted:
            places[name].parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(library, places[name])
    if recorded:
        (tmp_path / "site" / "keyferry" / "_installed.py").write_text(f"LIBRARY = {str(places['recorded'])!r}\n")

    environment = {"KEYFERRY_LIBRARY": str(places["override"])} if override else {}
    assert loaded_library(tmp_path, **environment) == str(places[expected])
