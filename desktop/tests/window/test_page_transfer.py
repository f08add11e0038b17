"""A running fetch in the real window: the title bar's transfer indicator,
its eased bar, jumping to the transfer and cancelling it."""

import os
import pathlib
import signal
import time
import types

import pytest

from page_helpers import Page, SlowProxy, needs_commands, wait_until

CANCELLED = "Fetch cancelled — downloaded chunks are kept for next time"

# Samples the indicator on every frame: its label and its fill's width.
WATCH_INDICATOR = """
window.__indicator = [];
const step = () => {
  const label = document.getElementById('tb-label');
  const fill = document.getElementById('tb-fill');
  if (label && fill) window.__indicator.push([label.textContent, parseFloat(fill.style.width) || 0]);
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
"""


@pytest.fixture
def slow_chunks(devserver):
    """The demo server behind a proxy that passes 128 KiB a second to each
    connection: a demo build's chunks, fetched side by side, arrive one
    after another over several seconds, the smallest first."""
    proxy = SlowProxy(devserver.address, 0.0, rate=128 << 10)
    yield types.SimpleNamespace(url=proxy.url, token=devserver.token)
    proxy.close()


def start_row_fetch(page, library):
    # The demo data has builds: a Builds page must draw their rows.
    page.wait_css("#rows .row")
    # A session started from the environment has no build root yet.
    assert page.app.call("set_build_root", {"buildRoot": str(library)})[0] == "ok"
    page.wait_css("[data-action=row-fetch]:not([disabled])")
    label = page.d.execute_script(
        "const b = document.querySelector('[data-action=row-fetch]:not([disabled])');"
        "const row = b.closest('.row'); const v = row.querySelector('.row__ver');"
        "b.click(); return v.textContent;")
    page.wait_css(".tb-transfer")
    return label


def fetch_destination(page):
    """The folder the running fetch writes: its destination below the build root."""
    t = page.d.execute_script("return state.transfer")
    name = t["dest"] or f"build:{t['buildId']}"
    status, path = page.app.call("destination", {"platform": t["platform"], "name": name})
    assert status == "ok", path
    return pathlib.Path(path)


def test_a_fetch_shows_in_the_title_bar_eases_its_bar_and_can_be_cancelled(windows, slow_chunks, scratch):
    page = Page(windows.open(server=slow_chunks))
    needs_commands(page.app, "resume", "list_games", "refresh", "fetch")
    page.wait_shell()
    page.d.execute_script(WATCH_INDICATOR)
    label = start_row_fetch(page, scratch / "library")
    folder = fetch_destination(page)
    assert page.attrs(".tb-transfer", "title") == ["Show this transfer"]
    assert page.text("#tb-label").startswith(f"{label} · ")
    # Every other fetch button is disabled while this one runs.
    assert not page.has("[data-action=row-fetch]:not([disabled])")
    # The smallest chunks have arrived: the bar moves.
    page.app.wait_for("return window.__indicator.some(([, w]) => w > 10)", 30)
    page.app.screenshot("page-shell-running-transfer")
    # Jump to the transfer: the detail page with its progress row.
    page.click(".tb-transfer")
    page.wait_css("#op-cancel")
    page.click("#op-cancel")
    page.app.wait_for("const b = document.getElementById('op-cancel');"
                      "return b === null || (b.disabled && b.textContent === 'Cancelling…')")
    page.wait_gone(".tb-transfer", timeout=60)
    samples = page.d.execute_script("return window.__indicator")
    widths = [w for _, w in samples]
    # The bar moved by small steps, back only where the install phase
    # restarted the counters, and the label followed it.
    assert widths[0] == 0 and max(widths) > 0
    assert sum(1 for a, b in zip(widths, widths[1:]) if b < a) <= 1
    steps = {round(b - a, 3) for a, b in zip(widths, widths[1:]) if b > a}
    assert len(steps) > 1, "the bar eases instead of jumping"
    for text, width in samples:
        assert text == f"{label} · {int(width)}%"
    # The largest chunk takes many seconds at this rate: the cancel lands
    # while chunks are still on their way, and no checkout is written.
    assert page.text(".toast") == CANCELLED and not page.has(".toast.error")
    assert any(line.startswith("call cancel_op") for line in page.app.record())
    assert not folder.exists()


def segfault(pid):
    """Ends a process with SIGSEGV. The script engine's handler passes over
    the first one that is not its own fault and leaves the next to the
    system."""
    deadline = time.monotonic() + 10
    while pathlib.Path(f"/proc/{pid}").exists():
        assert time.monotonic() < deadline, f"process {pid} outlived SIGSEGV"
        try:
            os.kill(pid, signal.SIGSEGV)
        except ProcessLookupError:
            return
        time.sleep(0.2)


def test_a_fetch_shows_again_after_the_page_s_web_process_dies_and_can_be_cancelled(windows, slow_chunks, scratch):
    page = Page(windows.open(server=slow_chunks))
    needs_commands(page.app, "resume", "list_games", "refresh", "fetch")
    page.wait_shell()
    label = start_row_fetch(page, scratch / "library")
    folder = fetch_destination(page)
    # The user follows the fetch on its detail page.
    page.click(".tb-transfer")
    page.wait_css("#op-cancel")
    place = "return [state.view, state.page, state.detail && state.detail.key, state.game]"
    before = page.d.execute_script(place)
    page.app.screenshot("page-transfer-before-the-crash")
    calls = len(page.app.record())
    web = page.app.web_processes()
    assert web, "the shell runs no web process of its own"
    for pid in web:
        segfault(pid)
    # The shell loads the page again; it comes back signed in, where it was,
    # with the running fetch in the title bar and on its detail page.
    wait_until(lambda: any(line.startswith("call session_info") for line in page.app.record()[calls:]), 20)
    page.d = page.app.reattach()
    page.app.wait_for("return typeof state === 'object' && state.transfer && document.getElementById('op-cancel')")
    assert page.d.execute_script(place) == before
    assert page.text("#tb-label").startswith(f"{label} · ")
    # The progress events reach the new page.
    page.app.wait_for("return state.transfer.total > 0 && document.getElementById('op-bytes').textContent"
                      ".includes(' of ')")
    page.app.screenshot("page-transfer-after-the-crash")
    asked = [line.split()[1] for line in page.app.record()[calls:] if line.startswith("call ")]
    assert "fetch" not in asked, "the page started nothing new"
    page.click("#op-cancel")
    page.wait_gone(".tb-transfer", timeout=90)
    assert page.text(".toast") == CANCELLED and not page.has(".toast.error")
    assert not folder.exists()


def test_a_progress_event_only_moves_the_figures_of_the_running_transfer(windows, slow_chunks, scratch):
    page = Page(windows.open(server=slow_chunks))
    needs_commands(page.app, "resume", "list_games", "refresh", "fetch")
    page.wait_shell()
    start_row_fetch(page, scratch / "library")
    before = page.d.execute_script("return {...state.transfer}")
    # An event carrying keys of the transfer record besides its figures.
    after = page.d.execute_script(
        "onProgress({event: 'op-progress', payload: {phase: 'install', done: 5, total: 10,"
        " kind: 'stage', key: 'v:other', label: '<b>x</b>', buildId: 'f'.repeat(32), dest: 'elsewhere'}});"
        "return {...state.transfer};")
    for key in ("kind", "key", "label", "buildId", "platform", "dest"):
        assert after[key] == before[key], key
    assert (after["phase"], after["done"], after["total"]) == ("install", 5, 10)
    page.app.wait_for("return document.getElementById('tb-label').textContent.includes(' · ')")
    page.d.execute_script("document.querySelector('[data-action=cancel-op]').click()")
    page.wait_gone(".tb-transfer", timeout=60)
    # A late event after the transfer ended changes nothing.
    assert page.d.execute_script(
        "onProgress({payload: {phase: 'download', done: 1, total: 2}}); return state.transfer") is None


def shell_without_commands(windows):
    """A window whose page draws the shell from a state the test sets; the
    test build's own commands stand behind it."""
    page = Page(windows.open(handler="test"))
    page.wait_css(".login-card")
    page.d.execute_script("Object.assign(state, {view: 'shell', user: 'alice', server: 'http://h',"
                          " data: {streams: [], history: [], builds: [], targets: [], events: []}}); render();")
    return page


# One frame of easing: (shown before, done, total) -> (shown after, title bar label).
EASING = [
    (None, 50, 100, 6.0, "L · 6%"),           # the first frame starts from 0
    (50, 30, 100, 30.0, "L · 30%"),           # more than 10 points back: a new phase jumps
    (50, 41, 100, 48.92, "L · 48%"),          # a smaller drop eases down
    (99.96, 100, 100, 100.0, "L · 100%"),     # within 0.05 it snaps to the target
    (99.9, 100, 100, 99.912, "L · 99%"),      # not yet: the label stays below 100
    (80, 300, 100, 82.4, "L · 82%"),          # done above total aims at 100
    (None, 0, 0, 0.0, "L · 0%"),              # no total yet: an empty bar
]


def test_each_frame_eases_the_bar_toward_the_reported_figure(windows):
    page = shell_without_commands(windows)
    got = page.d.execute_script("""
      return arguments[0].map(([shown, done, total]) => {
        state.transfer = {kind: 'fetch', label: 'L', phase: 'download', done, total, key: 'k'};
        if (shown !== null) state.transfer.shown = shown;
        render();
        progressFrame();
        cancelAnimationFrame(progressFrameHandle); progressFrameHandle = 0;
        return [state.transfer.shown, document.getElementById('tb-label').textContent,
                parseFloat(document.getElementById('tb-fill').style.width)];
      });""", [case[:3] for case in EASING])
    for (before, done, total, shown, label), (got_shown, got_label, width) in zip(EASING, got):
        case = (before, done, total)
        assert abs(got_shown - shown) < 1e-9, case
        assert got_label == label, case
        assert abs(width - shown) < 1e-6, case


def test_the_frame_loop_ends_with_the_transfer_and_labels_stay_text(windows):
    page = shell_without_commands(windows)
    page.d.execute_script(
        "state.transfer = {kind: 'fetch', label: '<img src=x onerror=\"window.__pwned=1\">', phase: 'download',"
        " done: 1, total: 2, key: 'k'}; render(); onProgress({payload: {phase: 'download', done: 3, total: 4}});")
    page.app.wait_for("return state.transfer.shown > 10")
    assert page.text("#tb-label").startswith('<img src=x onerror="window.__pwned=1"> · ')
    assert page.d.execute_script("return document.querySelectorAll('#root img').length") == 0
    page.d.execute_script("state.transfer = null;")
    page.app.wait_frames(3)
    assert page.d.execute_script("return progressFrameHandle") == 0
    assert page.d.execute_script("return window.__pwned === undefined")


# Jumping to the transfer: (transfer kind or None, dashboard loaded) -> page shown.
GOTO = [
    ("stage", True, "commit"),
    ("publish", True, "commit"),
    ("fetch", True, "streams"),     # its build group is gone from the dashboard
    ("stage", False, "streams"),    # no dashboard yet
]


def test_jumping_to_the_transfer_shows_its_page(windows):
    page = shell_without_commands(windows)
    for kind, loaded, shown in GOTO:
        page.d.execute_script(
            "state.page = 'streams'; state.transfer = {kind: arguments[0], label: 'x', phase: 'chunk', done: 0,"
            " total: 0, key: 'gone', platform: 'linux', dest: ''};"
            "state.data = arguments[1] ? {streams: [], history: [], builds: [], targets: [], events: []} : null;"
            "render();", kind, loaded)
        # A click dispatched in the page: its handler has run when this returns.
        page.d.execute_script("document.querySelector('.tb-transfer').click()")
        assert page.d.execute_script("return state.page") == shown, (kind, loaded)
    page.d.execute_script("state.transfer = null; render();")
