"""The application as shipped: the product binary's start, and the command
layer behind the bridge of the real window."""

import os
import pathlib
import re
import subprocess
import time

import pytest

from conftest import APP_BINARY, real_page_present
from page_helpers import wait_until

PRODUCT = APP_BINARY.parent / "kovra-desktop"

pytestmark = pytest.mark.skipif(not PRODUCT.exists(), reason="the command layer is not built")


def test_the_product_binary_cannot_be_automated():
    imported = subprocess.run(["nm", "-D", "--undefined-only", str(PRODUCT)], capture_output=True, text=True,
                              check=True).stdout
    assert "webkit_web_view_load_uri" in imported
    assert "automation" not in imported
    tested = subprocess.run(["nm", "-D", "--undefined-only", str(APP_BINARY)], capture_output=True, text=True,
                            check=True).stdout
    assert "webkit_web_context_set_automation_allowed" in tested


def test_without_a_display_the_program_says_so_in_one_line_and_fails(scratch):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KOVRA_SERVER")}
    env.update(HOME=str(scratch), KOVRA_STORE=str(scratch / "store"))
    done = subprocess.run([str(PRODUCT)], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 101
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("error while running kovra desktop: cannot open a window: no display")


COMMANDS = [
    # command, arguments, outcome
    ("session_info", None, ("ok", {"hasToken": True, "server": "http://127.0.0.1:9", "buildRoot": "", "game": ""})),
    ("set_game", None, ("err", "invalid args `game` for command `set_game`: command set_game missing required key game")),
    ("set_build_root", {"buildRoot": 7},
     ("err", "invalid args `buildRoot` for command `set_build_root`: invalid type: integer `7`, expected a string")),
    ("set_game", {"game": "Starfall"}, ("ok", None)),
    ("Session_info", {}, ("err", "Command Session_info not found")),
    ("no_such_command", {}, ("err", "Command no_such_command not found")),
    ("session_info\x00junk", {}, ("err", "Command session_info\x00junk not found")),
]


def test_the_command_layer_answers_through_the_bridge(launch):
    app = launch(page="/test/basic.html", handler="app", env={"KOVRA_SERVER": "http://127.0.0.1:9", "KOVRA_TOKEN": "t"})
    app.wait_for("return window.scriptRan === true")
    for command, args, expected in COMMANDS:
        assert app.call(command, args) == expected, command
    assert app.call("session_info")[1]["game"] == "Starfall"


@pytest.mark.skipif(not real_page_present(), reason="the page is not in desktop/ui yet")
def test_the_page_starts_in_the_window_without_policy_violations(launch):
    app = launch(page="/index.html", handler="app")
    app.wait_for("const root = document.getElementById('root'); return root && root.children.length > 0", 90)
    app.screenshot("page-start")
    assert app.policy_violations() == []


def bus_names():
    listed = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
                            capture_output=True, text=True, check=True, timeout=30).stdout
    return set(re.findall(r'string "([^"]+)"', listed))


def run_name(home):
    """The name on the session bus of the run of HOME `home`: the
    application identifier with a digest of its per-user folder's path."""
    folder = os.path.realpath(pathlib.Path(home) / ".kovra").encode()
    digest = subprocess.run(["b3sum", "--no-names"], input=folder, capture_output=True, check=True).stdout
    return "dev.kovra.desktop.u" + digest.decode()[:16]


LAUNCH_ID = "kovra-launcher-7_TIME4242"  # as an X11 launcher makes them: the time of the click after "_TIME"

SECOND_STARTS = [
    # case, environment beyond the first window's, status, standard error, what the window was asked
    ("the first window on the session bus", {}, 0, "", ["window present"]),
    ("from a launcher", {"DESKTOP_STARTUP_ID": LAUNCH_ID}, 0, "", [f"window present {LAUNCH_ID}"]),
    ("no session bus", {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"}, 1, "Kovra is already running\n", []),
]


def window_property(window, name):
    """A property of an X window as xprop prints it after "=" (a window
    after "#"); None when the window has none."""
    shown = subprocess.run(["xprop", "-id", window, name], capture_output=True, text=True, check=True).stdout
    found = re.search(r"[=#] (.*)$", shown.strip())
    return found.group(1).strip('"') if found else None


def test_a_second_start_on_the_same_folder_hands_over_and_ends(windows, devserver, scratch):
    from browse_helpers import GAME, signed_in
    page = signed_in(windows, devserver)
    app = page.app
    assert app.call("set_game", {"game": GAME}) == ("ok", None)
    prefs = pathlib.Path(app.env["HOME"]) / ".kovra" / "desktop.json"
    before = prefs.read_bytes()
    folder = sorted(path.name for path in prefs.parent.iterdir())
    window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kovra"], capture_output=True, text=True,
                            check=True).stdout.split()
    assert len(window) == 1

    for case, env, status, stderr, asked in SECOND_STARTS:
        seen = len(app.record())
        done = subprocess.run([str(APP_BINARY), "--handler=app"], capture_output=True, text=True,
                              env={**app.env, **env}, timeout=30)
        assert (done.returncode, done.stderr, done.stdout) == (status, stderr, ""), case
        assert [line for line in app.record()[seen:] if line.startswith("window ")] == asked, case
        assert app.call("session_info")[0] == "ok", case
        assert prefs.read_bytes() == before, case
        assert sorted(path.name for path in prefs.parent.iterdir()) == folder, case
        if "DESKTOP_STARTUP_ID" in env:
            # The window took the launcher's identifier, which ends its
            # notification, and the time of the launch as the user's last
            # (on the window itself, or where a window manager asks for it,
            # on the window that keeps its time).
            assert window_property(window[0], "_NET_STARTUP_ID") == LAUNCH_ID
            timed = [window[0], window_property(window[0], "_NET_WM_USER_TIME_WINDOW")]
            assert "4242" in [window_property(w, "_NET_WM_USER_TIME") for w in timed if w]
    app.screenshot("second-start-handed-over")

    # Another HOME is another folder: its copy runs beside the first, on the
    # same display and session bus.
    other_home = scratch / "other" / "home"
    other_home.mkdir(parents=True)
    first = run_name(app.env["HOME"])
    assert first in bus_names()
    other = subprocess.Popen([str(APP_BINARY), "--handler=app"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env={**app.env, "HOME": str(other_home), "KOVRA_STORE": str(scratch / "other" / "store")})
    try:
        wait_until(lambda: other.poll() is not None or run_name(other_home) in bus_names(), 60)
        assert other.poll() is None
        assert first in bus_names()
    finally:
        other.terminate()
        other.wait(30)
    assert app.call("session_info")[0] == "ok"


def start_copy(home, record):
    """A start of the application as a launcher makes it, on HOME `home`."""
    env = {k: v for k, v in os.environ.items() if k not in ("KOVRA_SERVER", "KOVRA_TOKEN")}
    env.update(HOME=str(home), KOVRA_STORE=str(home.parent / "store"))
    return subprocess.Popen([str(APP_BINARY), "--handler=app", "--page=/test/basic.html", f"--record={record}"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


SAME_FOLDER_STARTS = [
    # case, what stands at the lock file's name, when the further starts come after the first (s)
    ("a second start at once", None, [0]),
    ("a second start 0.1 s after", None, [0.1]),
    ("a second start 0.3 s after", None, [0.3]),
    ("ten starts at once", None, [0] * 9),
    ("a folder at the lock file's name", "folder", [0.3]),
    ("a link to nowhere at the lock file's name", "link", [0.3]),
]


@pytest.mark.parametrize("case,at_lock,delays", SAME_FOLDER_STARTS, ids=[c[0] for c in SAME_FOLDER_STARTS])
def test_starts_on_one_folder_make_one_window_whenever_they_come(scratch, case, at_lock, delays):
    home = scratch / "home"
    (home / ".kovra").mkdir(parents=True)
    nowhere = scratch / "made-by-the-lock"
    if at_lock == "folder":
        (home / ".kovra" / "desktop.lock").mkdir()
    elif at_lock == "link":
        (home / ".kovra" / "desktop.lock").symlink_to(nowhere)
    records = [scratch / f"record-{n}.txt" for n in range(len(delays) + 1)]
    copies = [start_copy(home, records[0])]
    started = time.monotonic()
    try:
        for n, delay in enumerate(delays, 1):
            time.sleep(max(0.0, started + delay - time.monotonic()))
            copies.append(start_copy(home, records[n]))
        # Every start but one hands over, also to a copy still building its
        # window, and ends with status 0; the one left holds the folder.
        wait_until(lambda: sum(copy.poll() is not None for copy in copies) >= len(delays), 120)
        running = [n for n, copy in enumerate(copies) if copy.poll() is None]
        assert len(running) == 1, case
        ended = [copies[n].communicate() + (copies[n].returncode,) for n in range(len(copies)) if n not in running]
        assert ended == [("", "", 0)] * len(delays), case
        presented = records[running[0]].read_text().splitlines()
        assert presented.count("window present") == len(delays), case
        assert not nowhere.exists(), case
    finally:
        for copy in copies:
            if copy.poll() is None:
                copy.terminate()
            copy.communicate(timeout=30)
