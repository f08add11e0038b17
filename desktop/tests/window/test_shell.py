"""The shell in its real window: the embedded page files and their policy,
the host bridge, navigation and window rules, the dialogs and the window
itself. These run on the test pages with the test commands of
kovra-desktop-test, so that they do not depend on the application's page."""

import base64
import hashlib
import os
import pathlib
import re
import signal
import subprocess
import time

import pytest
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from conftest import APP_BINARY, ARTIFACTS, UI_DIR, HERE, real_page_present

TEST_PAGE = "/test/basic.html"
APP_ORIGIN = "kovra://app"
CONFIGURED_POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'"
TYPES = {".html": "text/html", ".js": "text/javascript", ".svg": "image/svg+xml", ".png": "image/png"}


@pytest.fixture
def app(launch):
    app = launch(page=TEST_PAGE, handler="test")
    app.wait_for("return window.scriptRan === true")
    return app


def expected_policy():
    policy = CONFIGURED_POLICY + "; script-src 'self'"
    app_js = UI_DIR / "app.js"
    if app_js.exists():
        digest = base64.b64encode(hashlib.sha256(app_js.read_bytes()).digest()).decode()
        policy += f" 'sha256-{digest}'"
    return policy


def embedded_files():
    """(key, file) of every page file the test build embeds."""
    files = []
    for root, prefix in ((UI_DIR, ""), (HERE / "pages", "/test")):
        if root.exists():
            for path in sorted(p for p in root.rglob("*") if p.is_file() and not p.name.startswith(".")):
                files.append((prefix + "/" + path.relative_to(root).as_posix(), path))
    return files


def fetch(app, path):
    status, value = app.run_async(
        "const r = await fetch(arguments[0]);"
        "const bytes = new Uint8Array(await r.arrayBuffer());"
        "const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));"
        "return {status: r.status, type: r.headers.get('content-type'),"
        "        policy: r.headers.get('content-security-policy'), size: bytes.length,"
        "        sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('')};", path)
    assert status == "ok", value
    return value


def test_every_page_file_is_served_unchanged_with_its_type_and_html_with_the_policy(app):
    files = embedded_files()
    assert any(key == TEST_PAGE for key, _ in files)
    for key, path in files:
        served = fetch(app, APP_ORIGIN + key)
        data = path.read_bytes()
        assert served["status"] == 200, key
        assert served["type"] == TYPES.get(path.suffix, "application/octet-stream"), key
        assert (served["size"], served["sha256"]) == (len(data), hashlib.sha256(data).hexdigest()), key
        assert served["policy"] == (expected_policy() if path.suffix == ".html" else None), key
    assert fetch(app, APP_ORIGIN + "/no-such-file.js")["status"] == 404
    assert app.driver.execute_script("return document.contentType") == "text/html"


def test_the_policy_blocks_inline_scripts_and_lets_styles_apply(app):
    d = app.driver
    assert d.execute_script("return [window.scriptRan, window.inlineScriptRan === undefined]") == [True, True]
    # A script element added later, and an inline handler, do not run either.
    d.execute_script(
        "const s = document.createElement('script'); s.textContent = 'window.lateInline = 1';"
        "document.body.appendChild(s);"
        "document.getElementById('root').insertAdjacentHTML('beforeend',"
        "  '<img id=\"handler\" src=\"missing.png\" onerror=\"window.handlerRan = 1\">');")
    app.wait_for("return window.__kovraPolicyViolations.length >= 3")
    assert d.execute_script("return [window.lateInline, window.handlerRan]") == [None, None]
    # The head's inline script, the one added later and the handler.
    assert sorted((v["directive"], v["blocked"]) for v in app.policy_violations()) == [
        ("script-src-attr", "inline"), ("script-src-elem", "inline"), ("script-src-elem", "inline")]
    styles = d.execute_script(
        "const css = (id, p) => getComputedStyle(document.getElementById(id))[p];"
        "return [css('sheet-rule', 'color'), css('attr-style', 'width'), css('attr-style', 'color')];")
    assert styles == ["rgb(10, 20, 30)", "123px", "rgb(40, 50, 60)"]
    # Style attributes set by script apply as well (the views draw bars so).
    d.execute_script("document.getElementById('attr-style').style.width = '77px'")
    assert d.execute_script("return getComputedStyle(document.getElementById('attr-style')).width") == "77px"


CALLS = [
    # command, arguments, expected outcome
    ("echo", {"list": [1, "two", None], "nested": {"k": True}}, ("ok", {"list": [1, "two", None], "nested": {"k": True}})),
    ("echo", None, ("ok", {})),
    ("fail", {"text": "fetch cancelled"}, ("err", "fetch cancelled")),
    ("fail", {"text": "http 503: {\"error\":\"x\"}\nsecond line"}, ("err", "http 503: {\"error\":\"x\"}\nsecond line")),
    ("later", {"ms": 400, "value": "a slow task's answer"}, ("ok", "a slow task's answer")),
    ("Echo", {}, ("err", "Command Echo not found")),
    ("echo ", {}, ("err", "Command echo  not found")),
    ("", {}, ("err", "Command  not found")),
    ("echo\x00junk", {}, ("err", "Command echo\x00junk not found")),
]


def test_command_calls_resolve_with_the_answer_or_reject_with_the_raw_text(app):
    for command, args, expected in CALLS:
        outcome = app.run_async(
            "try { return ['ok', await kovraHost.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])]; }"
            "catch (e) { return ['err', typeof e, e instanceof Error, e]; }", command, args)
        assert outcome[0] == "ok"
        result = outcome[1]
        if expected[0] == "ok":
            assert result == ["ok", expected[1]], command
        else:
            assert result == ["err", "string", False, expected[1]], command


def test_calls_reach_the_native_side_in_the_order_the_page_made_them(app):
    status, answers = app.run_async(
        "const calls = [];"
        "for (let i = 0; i < 60; i++) {"
        "  calls.push(i % 7 === 3 ? kovraHost.invoke('later', {ms: 60 - i, value: 'v' + i})"
        "                         : kovraHost.invoke('echo', {i}));"
        "}"
        "return Promise.all(calls);")
    assert status == "ok"
    assert answers == [f"v{i}" if i % 7 == 3 else {"i": i} for i in range(60)]
    reached = [line.split(" ", 2)[2] for line in app.record() if line.startswith("call ")]
    assert reached == [f'{{"ms":{60 - i},"value":"v{i}"}}' if i % 7 == 3 else f'{{"i":{i}}}' for i in range(60)]


def test_events_reach_their_listeners_with_the_payload_until_they_stop_listening(app):
    status, result = app.run_async(
        "const got = {tick: [], other: []};"
        "const stop = await kovraHost.listen('tick', (e) => got.tick.push(e));"
        "await kovraHost.listen('other', (e) => got.other.push(e));"
        "await kovraHost.invoke('emit', {event: 'tick', count: 5, payload: 'p \\u2014 \"q\"'});"
        "const until = (f) => new Promise((r) => { const t = () => f() ? r() : setTimeout(t, 10); t(); });"
        "await until(() => got.tick.length >= 5);"
        "stop();"
        "await kovraHost.invoke('emit', {event: 'tick', count: 2, payload: 'after'});"
        "await kovraHost.invoke('emit', {event: 'other', count: 1, payload: 'o'});"
        "await until(() => got.other.length >= 1);"
        "return got;")
    assert status == "ok", result
    assert result["tick"] == [{"event": "tick", "payload": {"n": n, "text": 'p \u2014 "q"'}} for n in range(5)]
    assert result["other"] == [{"event": "other", "payload": {"n": 0, "text": "o"}}]


def test_messages_without_the_bridge_are_refused(app):
    d = app.driver
    # Straight to the message channel, as a frame without the bridge would.
    status, reply = app.run_async(
        "return window.webkit.messageHandlers.kovraBridge.postMessage("
        "  {op: 'invoke', command: 'echo', args: '{}', token: 'guess'});")
    assert (status, reply) == ("ok", "0refused: the host bridge serves only the application's own page")
    # A frame of the app's own origin gets no bridge, and its messages fail.
    d.execute_script(
        "const f = document.createElement('iframe'); f.id = 'child'; f.src = 'basic.html';"
        "document.body.appendChild(f);")
    app.wait_for("const f = document.getElementById('child');"
                 "return f.contentWindow && f.contentWindow.scriptRan === true")
    status, result = app.run_async(
        "const w = document.getElementById('child').contentWindow;"
        "const reply = await w.webkit.messageHandlers.kovraBridge.postMessage("
        "  {op: 'invoke', command: 'echo', args: '{}'});"
        "return [typeof w.kovraHost, reply];")
    assert (status, result) == ("ok", ["undefined", "0refused: the host bridge serves only the application's own page"])
    assert not any(line.startswith("call ") for line in app.record())


NAVIGATIONS = [
    "location.href = 'https://example.com/'",
    "location.href = 'file:///etc/passwd'",
    "location.href = 'data:text/html,<p>elsewhere</p>'",
    "location.href = 'about:blank'",
    "document.getElementById('root').insertAdjacentHTML('beforeend',"
    " '<a id=\"away\" href=\"http://127.0.0.1:9/\">away</a>'); document.getElementById('away').click()",
]


def test_navigation_away_from_the_app_origin_is_refused(app):
    d = app.driver
    d.execute_script("window.marker = 'still here'")
    for navigation in NAVIGATIONS:
        d.execute_script(navigation)
        time.sleep(0.3)
        assert d.current_url == APP_ORIGIN + TEST_PAGE, navigation
        assert d.execute_script("return window.marker") == "still here", navigation
    # Within the origin a navigation goes ahead, and the new page gets the bridge.
    d.execute_script("location.href = 'basic.html?again'")
    app.wait_for("return location.search === '?again' && window.scriptRan === true")
    assert d.execute_script("return [window.marker, typeof window.kovraHost]") == [None, "object"]


def test_no_second_window_opens(app):
    d = app.driver
    opened = d.execute_script(
        "return [window.open('basic.html') === null, window.open('https://example.com/', '_blank') === null];")
    d.execute_script(
        "document.getElementById('root').insertAdjacentHTML('beforeend',"
        " '<a id=\"tab\" target=\"_blank\" href=\"basic.html\">tab</a>'); document.getElementById('tab').click();")
    time.sleep(0.3)
    assert opened == [True, True]
    assert len(d.window_handles) == 1
    assert len(app_windows()) == 1


def app_windows():
    """The X11 top-level windows of the test build: their xprop text."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    windows = []
    for window_id in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
        props = subprocess.run(["xprop", "-id", window_id], capture_output=True, text=True).stdout
        info = subprocess.run(["xwininfo", "-id", window_id], capture_output=True, text=True).stdout
        if '"kovra-desktop-test"' in props and "Map State: IsViewable" in info:
            windows.append(props)
    return windows


def test_the_window_has_its_title_icon_and_sizes(app):
    d = app.driver
    [props] = app_windows()
    assert '_NET_WM_NAME(UTF8_STRING) = "Kovra \u2014 Build Distribution"' in props
    # The hint holds the toolkit's resize edges around the page; the page's
    # own minimum is the window's inner size below.
    assert "program specified minimum size" in props
    assert "maximum size" not in props
    assert "bitmap id # to use for icon" in props
    rect = d.get_window_rect()
    assert (rect["width"], rect["height"]) == (1280, 820)
    d.set_window_rect(width=400, height=300)
    rect = d.get_window_rect()
    assert (rect["width"], rect["height"]) == (900, 620)
    d.set_window_rect(width=2000, height=1400)
    rect = d.get_window_rect()
    assert (rect["width"], rect["height"]) == (2000, 1400)


DIALOGS = [
    # the page's call, the stand-in's answers, the expected result, the question asked
    ("kovraHost.pickFolder()", {"folder": "/home/jo/builds \"nightly\"\\x"}, "/home/jo/builds \"nightly\"\\x", None),
    ("kovraHost.pickFolder()", {}, None, None),
    ("kovraHost.confirm('Delete this managed checkout? This removes its files from disk.')", {"confirm": True}, True,
     "Delete this managed checkout? This removes its files from disk."),
    ("kovraHost.confirm('Clear?')", {"confirm": False}, False, "Clear?"),
]


def test_the_folder_picker_and_the_confirmation_answer_the_page(app):
    for call, answers, expected, question in DIALOGS:
        app.set_dialogs(**answers)
        before = len(app.record())
        assert app.run_async("return " + call) == ("ok", expected), call
        asked = app.record()[before:]
        assert asked == ([f"dialog confirm {question}"] if question else ["dialog pick-folder"]), call


def shown_dialog(app, press=None):
    """The native question dialog as the test build reads it, once it is on
    screen; with `press`, that key or button is then used on it."""
    deadline = time.monotonic() + 10
    while True:
        status, shown = app.call("dialog", {"press": press} if press else {})
        assert status == "ok", shown
        if shown is not None:
            return shown
        if time.monotonic() > deadline:
            raise AssertionError("no question dialog came up")
        time.sleep(0.05)


# The user's answer to the native question: a key or a button, and what the
# page learns.
ANSWERS = [("Return", False), ("_Yes", True), ("_No", False)]


def test_the_native_confirmation_asks_yes_or_no_and_enter_alone_declines(launch):
    app = launch(page=TEST_PAGE, handler="test", args=["--native-dialogs"])
    app.wait_for("return window.scriptRan === true")
    question = "Delete this managed checkout? This removes its files from disk."
    for press, answer in ANSWERS:
        app.driver.execute_script("window.answer = undefined;"
                                  "kovraHost.confirm(arguments[0]).then((v) => { window.answer = v; })", question)
        assert shown_dialog(app) == {"text": question, "buttons": ["_No", "_Yes"], "default": "_No"}, press
        shown_dialog(app, press)
        assert app.wait_for("return window.answer !== undefined && [window.answer]")[0] is answer, press
        deadline = time.monotonic() + 10
        while app.call("dialog", {})[1] is not None:
            assert time.monotonic() < deadline, "the dialog stays after its answer"
            time.sleep(0.05)


def test_window_operations_and_the_drag_region(app):
    d = app.driver
    # Before the window is minimised: a minimised page paints nothing.
    app.screenshot("shell-test-page")
    for op, recorded in [("minimize", "minimize"), ("toggleMaximize", "toggle-maximize"),
                         ("startDragging", "start-dragging")]:
        before = len(app.record())
        assert app.run_async(f"return kovraHost.window.{op}()") == ("ok", None)
        assert app.record()[before:] == [f"window {recorded}"]
    bar = d.find_element(By.ID, "bar")
    before = len(app.record())
    ActionChains(d).move_to_element(bar).click_and_hold().move_by_offset(40, 5).release().perform()
    ActionChains(d).double_click(bar).perform()
    # A press on anything but the marked element itself does nothing.
    ActionChains(d).double_click(d.find_element(By.ID, "attr-style")).perform()
    time.sleep(0.3)
    assert [line for line in app.record()[before:] if line.startswith("window ")] == [
        "window start-dragging", "window toggle-maximize"]
    assert (ARTIFACTS / "shell-test-page.png").stat().st_size > 0


def test_closing_from_the_page_ends_the_program(launch):
    app = launch(page=TEST_PAGE, handler="test")
    app.wait_for("return window.scriptRan === true")
    try:
        app.driver.execute_script("kovraHost.window.close()")
    except WebDriverException:
        pass  # the session may end with the window before it answers
    deadline = time.monotonic() + 10
    while app_windows() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert app_windows() == []


def thread_names(pid):
    names = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass  # a thread that ended meanwhile
    return names


# Threads that paint through GL: the software rasterizer's own, and the
# engine's GL painters and compositor (its name cut to its last 15 letters).
GL_PAINTING_THREADS = ("llvmpipe-", "SkiaGPUWorker", "eadedCompositor")


def test_on_a_software_rasterizer_the_page_is_painted_without_gl(app):
    [web] = app.web_processes()
    # The virtual display's GL is Mesa's software rasterizer. The engine opens
    # an EGL display in every web process at start (it stops without one), so
    # the rasterizer's library is loaded there all the same; nothing paints
    # with it.
    assert "/swrast_dri.so" in pathlib.Path(f"/proc/{web}/maps").read_text()
    app.driver.execute_script("document.body.style.transform = 'translateZ(0)'")
    app.screenshot("shell-painted-without-gl")
    painting = [name for name in thread_names(web) if name.startswith(GL_PAINTING_THREADS)]
    assert painting == []


@pytest.mark.skipif(not real_page_present(), reason="the page is not in desktop/ui yet")
def test_a_page_whose_web_process_dies_is_loaded_again(launch):
    app = launch()
    app.wait_for("return document.querySelector('form[data-submit=\"login\"]')")
    boots = lambda: sum(line.startswith("call session_info") for line in app.record())
    assert boots() == 1
    shell = app.pid()
    try:
        web = app.web_processes()
        assert web, "the shell runs no web process of its own"
        for pid in web:
            os.kill(pid, signal.SIGKILL)
        # The session ends with the process; the program stays and boots the page again.
        deadline = time.monotonic() + 20
        while boots() < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert boots() == 2
        assert "web process crashed; loading the page again" in (app.home / "driver.log").read_text()
    finally:
        os.kill(shell, signal.SIGTERM)


DRAG_SOURCE = APP_BINARY.parent / "kovra-drag-source"

DROPS = [
    # dropped or only dragged across, the events the page gets
    (False, ["file-drag-enter", "file-drop"]),
    (True, ["file-drag-enter", "file-drag-leave"]),
]


def test_native_file_drops_reach_the_page_with_their_paths(app, scratch):
    folders = [scratch / "build one", scratch / "build-two"]
    for folder in folders:
        folder.mkdir()
    paths = [str(f) for f in folders]
    app.driver.execute_script(
        "window.dropEvents = [];"
        "for (const name of ['file-drag-enter', 'file-drag-leave', 'file-drop'])"
        "  kovraHost.listen(name, (e) => window.dropEvents.push(e));")
    for leave, expected in DROPS:
        app.driver.execute_script("window.dropEvents.length = 0")
        args = [str(DRAG_SOURCE), "400", "300", *(["--leave"] if leave else []), *paths]
        subprocess.run(args, check=True, timeout=30)
        app.wait_for("return window.dropEvents.length >= 2")
        time.sleep(0.3)
        events = app.driver.execute_script("return window.dropEvents")
        assert [e["event"] for e in events] == expected, leave
        assert events[0]["payload"] == {"paths": paths}
        if not leave:
            assert events[1]["payload"] == {"paths": paths}
