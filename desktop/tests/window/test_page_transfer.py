"""A running fetch in the real window: the title bar's transfer indicator,
its eased bar, jumping to the transfer and cancelling it."""

import pytest

from page_helpers import Page, ViolationCounter, needs_commands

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
def windows(launch):
    counter = ViolationCounter(launch)
    yield counter
    counter.check()


@pytest.fixture
def slow_chunks(start_devserver):
    """The demo server answering each chunk request after two seconds."""
    return start_devserver(extra_args=["--fault-delay-ms", "2000"])


def start_row_fetch(page):
    # The demo data has builds: a Builds page without rows is not built yet.
    if not page.all(".row"):
        pytest.skip("the Builds page draws no build rows")
    page.wait_css("[data-action=row-fetch]:not([disabled])")
    label = page.d.execute_script(
        "const b = document.querySelector('[data-action=row-fetch]:not([disabled])');"
        "const row = b.closest('.row'); const v = row.querySelector('.row__ver');"
        "b.click(); return v.textContent;")
    page.wait_css(".tb-transfer")
    return label


def test_a_fetch_shows_in_the_title_bar_eases_its_bar_and_can_be_cancelled(windows, slow_chunks, scratch):
    page = Page(windows.open(server=slow_chunks))
    needs_commands(page.app, "resume", "list_games", "refresh", "fetch")
    page.wait_shell()
    page.d.execute_script(WATCH_INDICATOR)
    label = start_row_fetch(page)
    assert page.find(".tb-transfer").get_attribute("title") == "Show this transfer"
    assert page.text("#tb-label").startswith(f"{label} · ")
    # Every other fetch button is disabled while this one runs.
    assert not page.all("[data-action=row-fetch]:not([disabled])")
    page.app.screenshot("page-shell-running-transfer")
    # Jump to the transfer: the detail page with its progress row.
    page.find(".tb-transfer").click()
    page.wait_css("#op-cancel")
    page.app.wait_for("return window.__indicator.some(([, w]) => w > 0)", 30)
    page.find("#op-cancel").click()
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
    toast = page.text(".toast")
    assert toast is not None
    if toast == CANCELLED:
        assert not page.all(".toast.error")
    else:
        # The fetch had passed its last cancel test and finished.
        assert toast.startswith("Fetched ")


def test_a_progress_event_only_moves_the_figures_of_the_running_transfer(windows, slow_chunks):
    page = Page(windows.open(server=slow_chunks))
    needs_commands(page.app, "resume", "list_games", "refresh", "fetch")
    page.wait_shell()
    start_row_fetch(page)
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
