"""How a window benchmark script starts itself under pytest, in a virtual
display and a private keyring, as run-window-tests sets up the window
tests: no accessibility bus, and a sanitizer tree's leak report left out
(GTK and WebKit keep caches until exit). Needs neither Selenium nor
pytest in the python3 that runs it."""
import os
import pathlib

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]


def exec_under_pytest(script, build, pytest_args, env_extra=None):
    """Replaces this process with pytest running `script` against the build
    tree `build`; `env_extra` is added to the environment."""
    env = dict(os.environ, KOVRA_BUILD_DIR=str(pathlib.Path(build).resolve()), NO_AT_BRIDGE="1", GTK_A11Y="none",
               PYTHONDONTWRITEBYTECODE="1", **(env_extra or {}))
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    here = pathlib.Path(script).resolve()
    # Debian's Selenium is installed for /usr/bin/python3 only.
    command = [str(SOURCE_DIR / "scripts" / "with-keyring"), "xvfb-run", "-a", "-s", "-screen 0 1280x900x24",
               "/usr/bin/python3", "-m", "pytest", "-p", "no:cacheprovider", "-W", "ignore::DeprecationWarning",
               "-q", "-s", "--rootdir", str(here.parent), str(here), *pytest_args]
    os.execvpe(command[0], command, env)
