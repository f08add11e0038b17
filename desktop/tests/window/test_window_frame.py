"""The window's frame under a window manager (run-window-tests
--window-manager=metacity): one title bar, the page's, which moves and
maximises the window and holds its buttons; the toolkit's edges resize it;
native popups are dark like the page."""

import os
import re
import subprocess
import time

import pytest

from conftest import real_page_present
from page_helpers import Page, wait_until

pytestmark = [
    pytest.mark.skipif(not os.environ.get("KOVRA_WINDOW_MANAGER"), reason="needs a window manager"),
    pytest.mark.skipif(not real_page_present(), reason="the page is not in desktop/ui yet"),
]


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True, text=True).stdout


def client_window(app):
    """The program's window as the window manager knows it."""
    ids = xdotool("search", "--onlyvisible", "--pid", app.pid(), "--name", "Kovra").split()
    assert len(ids) == 1, ids
    return ids[0]


def prop(window, name):
    out = subprocess.run(["xprop", "-id", window, name], capture_output=True, text=True).stdout
    return out.split("=", 1)[1].strip() if "=" in out else ""


def maximised(window):
    state = prop(window, "_NET_WM_STATE")
    return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state


def centre(page, css):
    """The screen point at the middle of the element."""
    x, y = page.d.execute_script(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [r.left + r.width / 2, r.top + r.height / 2];", css)
    rect = page.d.get_window_rect()
    return round(rect["x"] + x), round(rect["y"] + y)


def press_drag(page, start, end):
    """A press at `start`, a move in small steps to `end`, a release. The
    steps after the first wait until the window follows it: the window
    manager takes the pointer only once the toolkit has asked it to, which
    takes a while on a busy machine, and moves before that reach no one."""
    before = page.d.get_window_rect()
    following = False
    xdotool("mousemove", *start, "mousedown", "1")
    for i in range(1, 11):
        xdotool("mousemove", start[0] + (end[0] - start[0]) * i // 10, start[1] + (end[1] - start[1]) * i // 10)
        deadline = time.monotonic() + 2
        while not following and time.monotonic() < deadline:
            following = page.d.get_window_rect() != before
            time.sleep(0.05)
    assert following, "the window does not follow the pointer"
    xdotool("mouseup", "1")


def settled_rect(page, changed):
    """The window's place and size once `changed(rect)` holds and the window
    manager has done with the pointer's moves (the rect holds still)."""
    deadline = time.monotonic() + 15
    last, still = None, 0
    while True:
        rect = page.d.get_window_rect()
        still = still + 1 if rect == last and changed(rect) else 0
        if still == 3:
            return rect
        assert time.monotonic() < deadline, f"the window stayed at {rect}"
        last = rect
        time.sleep(0.15)


@pytest.fixture
def page(windows):
    page = Page(windows.open())
    page.wait_css("form[data-submit=\"login\"]")
    page.window = client_window(page.app)
    return page


def test_the_window_has_one_title_bar_the_page_s(page):
    # No frame of the manager's around the window (its title bar was 37 px).
    assert prop(page.window, "_NET_FRAME_EXTENTS") in ("", "0, 0, 0, 0")
    # The toolkit's frame around the page: the shadow the compositing manager
    # draws, and the edges that resize the window.
    assert all(int(n) > 0 for n in prop(page.window, "_GTK_FRAME_EXTENTS").split(", "))
    assert page.count(".titlebar") == 1
    assert page.attrs(".wincontrols .winbtn", "title") == ["Minimize", "Maximize", "Close"]
    # The page's bar is at the window's top edge.
    assert page.d.execute_script("return document.querySelector('.titlebar').getBoundingClientRect().top") == 0
    page.app.screenshot("window-frame-one-title-bar")


def test_dragging_the_title_bar_moves_the_window(page):
    before = page.d.get_window_rect()
    x, y = centre(page, ".titlebar__title")
    press_drag(page, (x, y), (x + 120, y + 60))
    after = settled_rect(page, lambda r: (r["x"], r["y"]) != (before["x"], before["y"]))
    # The move starts a few pixels into the drag, where the page hands it on.
    assert abs(after["x"] - before["x"] - 120) <= 8 and abs(after["y"] - before["y"] - 60) <= 8, (before, after)
    assert (after["width"], after["height"]) == (before["width"], before["height"])


def steady(page):
    """Waits until the window and the page it shows keep their size: the
    next click aims at where things are drawn."""
    last = None
    while True:
        now = page.d.execute_script("return [innerWidth, innerHeight]"), page.d.get_window_rect()
        if now == last:
            page.app.wait_frames(2)
            return
        last = now
        time.sleep(0.2)


def click(page, css, repeat=1):
    x, y = centre(page, css)
    xdotool("mousemove", x, y, "click", "--repeat", repeat, "--delay", "80", "1")


def test_a_double_click_on_the_title_bar_maximises_and_restores(page):
    for expected in (True, False):
        click(page, ".titlebar__title", repeat=2)
        wait_until(lambda: maximised(page.window) == expected, 10)
        steady(page)
        # Clicks that follow at once on the same spot would be the third and
        # fourth of one series, not a second double-click.
        time.sleep(1)


def test_the_page_s_buttons_maximise_minimise_and_close_the_window(page):
    for expected in (True, False):
        click(page, ".winbtn[title=Maximize]")
        wait_until(lambda: maximised(page.window) == expected, 10)
        steady(page)
    click(page, ".winbtn[title=Minimize]")
    wait_until(lambda: "_NET_WM_STATE_HIDDEN" in prop(page.window, "_NET_WM_STATE"), 10)
    xdotool("windowactivate", "--sync", page.window)
    wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in prop(page.window, "_NET_WM_STATE"), 10)
    pid = page.app.pid()
    click(page, ".winbtn[title=Close]")
    wait_until(lambda: not os.path.exists(f"/proc/{pid}") or
               open(f"/proc/{pid}/stat").read().split()[2] == "Z", 15)


# Just outside the page: the toolkit's resize edges, right and bottom.
EDGES = [
    (lambda r: (r["x"] + r["width"] + 2, r["y"] + r["height"] // 2), (100, 0)),
    (lambda r: (r["x"] + r["width"] // 2, r["y"] + r["height"] + 2), (0, 80)),
]


@pytest.mark.parametrize("edge, grow", EDGES)
def test_the_window_resizes_from_its_edges(page, edge, grow):
    # Away from the display's edges.
    page.d.set_window_rect(x=40, y=40, width=1000, height=700)
    before = settled_rect(page, lambda r: (r["width"], r["height"]) == (1000, 700))
    start = edge(before)
    press_drag(page, start, (start[0] + grow[0], start[1] + grow[1]))
    after = settled_rect(page, lambda r: (r["width"], r["height"]) != (before["width"], before["height"]))
    grown = (after["width"] - before["width"], after["height"] - before["height"])
    assert abs(grown[0] - grow[0]) <= 8 and abs(grown[1] - grow[1]) <= 8, grown


def screen_pixels(x, y, width, height):
    """The display's pixels in the box, as (r, g, b) rows."""
    ppm = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "ppm:-"],
                         check=True, capture_output=True).stdout
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
    data = ppm[header.end():]
    return [data[i:i + 3] for i in range(0, len(data), 3)]


def test_the_destination_select_s_native_menu_is_dark_like_the_page(windows, devserver):
    page = Page(windows.open(server=devserver))
    page.wait_shell()
    page.click("#rows .row .row__ver")
    page.wait_css("select[data-change=dest]")
    steady(page)
    x, y = centre(page, "select[data-change=dest]")
    box = (x - 150, y - 40, 300, 120)
    closed = screen_pixels(*box)
    xdotool("mousemove", x, y, "click", "1")
    deadline = time.monotonic() + 10
    while True:
        opened = screen_pixels(*box)
        menu = [p for p, q in zip(opened, closed) if p != q]
        if len(menu) > len(opened) // 4:
            break
        assert time.monotonic() < deadline, "no menu opened over the select"
        time.sleep(0.1)
    time.sleep(0.3)
    shot = page.app.screenshot("window-frame-dest-menu").with_name("window-frame-dest-menu-screen.png")
    subprocess.run(["import", "-window", "root", str(shot)], check=True)
    xdotool("key", "Escape")
    # A light menu is mostly white behind its text; a dark one has only its
    # text light.
    light = sum(1 for p in menu if min(p) > 200)
    assert light < len(menu) // 5, f"{light} of {len(menu)} pixels of the menu are light"
