"""The application as shipped: the product binary's start, and the command
layer behind the bridge of the real window."""

import os
import subprocess

import pytest

from conftest import APP_BINARY, real_page_present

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
