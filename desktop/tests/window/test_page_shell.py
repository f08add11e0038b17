"""The shell frame in the real window: the sidebar, the game switch,
notices, markup from the server shown as text, and the look of the shared
components as the stylesheet gives it to their markup."""

import json
import types

import pytest

from selenium.webdriver.common.action_chains import ActionChains

from browse_helpers import click_row
from page_helpers import Page, needs_commands, quote, server_request

GAME = "Demo Game"
MARKUP = '<img src=x onerror="window.__pwned=1">'


def signed_in(windows, server, **kwargs):
    page = Page(windows.open(server=server, **kwargs))
    needs_commands(page.app, "resume", "list_games", "refresh")
    page.wait_shell()
    return page


# Records every notice text and every refresh-button state the page shows.
WATCH_FRAME = """
window.__toasts = []; window.__refresh = [];
const note = () => {
  const t = document.querySelector('.toast');
  const s = t ? (t.classList.contains('error') ? 'error: ' : '') + t.textContent : null;
  if (s && window.__toasts[window.__toasts.length - 1] !== s) window.__toasts.push(s);
  const b = document.querySelector('[data-action=refresh]');
  const r = b ? (b.classList.contains('spin') ? 'spin' : '') + (b.disabled ? ' disabled' : '') : null;
  if (r !== null && window.__refresh[window.__refresh.length - 1] !== r) window.__refresh.push(r);
};
new MutationObserver(note).observe(document.getElementById('root'), {childList: true, subtree: true});
"""


def test_the_sidebar_lists_games_pages_streams_activity_and_the_user(windows, devserver):
    page = signed_in(windows, devserver)
    assert page.texts("select.game-select option") == [GAME]
    assert page.texts(".navitem > span:not(.navitem__badge)") == ["Builds", "Streams", "Commit"]
    # Only the Builds item counts, and only the build groups there are: one
    # per version (else revision, else id) across platforms.
    builds = server_request(devserver, "GET", "/builds?game=" + quote(GAME))
    groups = {f"v:{b['version']}" if b["version"] else f"r:{b['rev']}" if b["rev"] else f"id:{b['id']}" for b in builds}
    assert len(groups) < len(builds), "the demo data has versions built for several platforms"
    assert page.texts(".navitem__badge") == [str(len(groups))]
    assert page.has('.navitem[data-page="builds"] .navitem__badge')
    assert page.attrs(".navitem[data-active]", "data-page") == ["builds"]
    streams = server_request(devserver, "GET", "/streams?game=" + quote(GAME))
    links = list(zip(page.attrs(".chanlink", "data-stream"),
                     page.texts(".chanlink .chanlink__ver")))
    assert links == [(s["name"], s["platform"]) for s in streams]
    events = page.all(".act")
    assert events, "the demo data has activity"
    # Build ids in activity texts are cut to their first 10 digits.
    for text in page.texts(".act__txt"):
        assert not any(len(w) == 32 and all(c in "0123456789abcdef" for c in w) for w in text.split())
    # Page heads follow the navigation; the Commit page has no "Commit build" button.
    heads = {}
    for nav in ["streams", "commit", "builds"]:
        page.click(f'.navitem[data-page="{nav}"]')
        page.wait_css(f'.navitem[data-page="{nav}"][data-active]')
        heads[nav] = (page.text(".screen__title"), page.text(".screen__sub"),
                      bool(page.has('.screen__head [data-page="commit"]')))
    assert heads == {
        "builds": ("Builds", "Every build on the server, newest first.", True),
        "streams": ("Streams", "Mutable named pointers to a build ID. Sharing a build is sharing a stream.", True),
        "commit": ("Commit", "Chunk locally · upload only what the server doesn't have · move a stream pointer.",
                   False),
    }


def test_the_game_switch_selects_the_game_and_reloads_its_dashboard(windows, start_devserver):
    server = start_devserver(extra_args=["--game", "Second Game"])
    page = signed_in(windows, server)
    assert page.has(".chanlink")
    page.select("select.game-select", "Second Game")
    page.app.wait_for("return document.querySelector('.chanlink') === null")
    page.wait_shell()
    assert page.value("select.game-select") == "Second Game"
    assert page.app.call("session_info")[1]["game"] == "Second Game"
    # The new game has no streams and no activity.
    assert not page.has(".chanlink") and not page.has(".act")
    page.select("select.game-select", GAME)
    page.wait_css(".chanlink")
    assert page.app.call("session_info")[1]["game"] == GAME


def test_a_failed_reload_shows_one_notice_at_a_time_that_goes_after_a_while(windows, devserver):
    page = signed_in(windows, devserver)
    streams_before = page.count(".chanlink")
    page.d.execute_script(WATCH_FRAME)
    devserver.stop()
    page.click("[data-action=refresh]")
    page.wait_text(".toast.error", "could not load builds: ")
    toasts = page.d.execute_script("return window.__toasts")
    assert [t.split(": ", 2)[:2] for t in toasts] == [["error", "could not load games"],
                                                      ["error", "could not load builds"]]
    assert page.count(".toast") == 1
    # The refresh button spun while the reload ran, and the last dashboard stays.
    assert "spin disabled" in page.d.execute_script("return window.__refresh")
    page.app.wait_for("const b = document.querySelector('[data-action=refresh]'); return b && !b.disabled")
    assert page.count(".chanlink") == streams_before
    page.wait_gone(".toast", timeout=12)


def test_markup_from_the_server_shows_as_text_and_runs_nothing(windows, start_devserver, scratch):
    token = "markup-user-token"
    accounts = scratch / "accounts.json"
    accounts.write_text(json.dumps({"users": [{"name": MARKUP, "token": token}]}))
    server = start_devserver(extra_args=["--accounts", str(accounts)])
    builds = server_request(server, "GET", "/builds?game=" + quote(GAME))
    build = builds[0]
    # The markup user moves the markup stream, so that the activity names both.
    server_request(server, "PUT", "/streams/" + quote(MARKUP),
                   {"game": GAME, "platform": build["platform"], "build_id": build["id"]}, token=token)
    for each in builds:
        server_request(server, "PATCH", "/builds/" + each["id"], {"broken": None, "pinned": None, "note": MARKUP},
                       token=token)
    page = signed_in(windows, types.SimpleNamespace(url=server.url, token=token))
    page.wait_css(".chanlink")
    assert page.d.execute_script("return document.querySelectorAll('#root img').length") == 0
    assert page.d.execute_script("return window.__pwned === undefined")
    assert page.text(".sidebar__me > span") == MARKUP
    assert MARKUP in page.attrs(".chanlink", "data-stream")
    assert MARKUP in page.texts(".chanlink__name")
    assert any(t.startswith(MARKUP) for t in page.texts(".act__txt"))
    # Every page of the shell draws the same data without running it.
    for nav in ["streams", "commit", "builds"]:
        page.click(f'.navitem[data-page="{nav}"]')
        page.wait_css(f'.navitem[data-page="{nav}"][data-active]')
        assert page.d.execute_script("return document.querySelectorAll('#root img').length") == 0
    # Where the Builds page draws builds, their notes read as typed.
    if page.has(".row"):
        assert MARKUP in page.texts(".featured__notes")
    assert page.d.execute_script("return window.__pwned === undefined")


# Wraps the page's timers to see which notice timer runs and for how long.
WATCH_TIMERS = """
window.__timers = [];
const set = window.setTimeout, clear = window.clearTimeout;
window.setTimeout = (f, ms, ...rest) => { const id = set(f, ms, ...rest); __timers.push(['set', ms, id]); return id; };
window.clearTimeout = (id) => { __timers.push(['clear', id]); clear(id); };
"""


def test_a_newer_notice_replaces_the_shown_one_and_gets_its_own_five_seconds(windows):
    page = Page(windows.open(handler="test"))
    page.wait_css(".login-card")
    # The timers the two notices started (the driver keeps timers of its own).
    timers = page.d.execute_script(WATCH_TIMERS + "toast('first'); toast('<b>second</b>', true);"
                                   "window.setTimeout = set; window.clearTimeout = clear; return __timers;")
    assert page.texts(".toast") == ["<b>second</b>"]
    assert page.has(".toast.error") and not page.has("#root b")
    sets = [t for t in timers if t[0] == "set"]
    clears = [t[1] for t in timers if t[0] == "clear"]
    assert [ms for _, ms, _ in sets] == [5000, 5000]
    # The first notice's timer was cancelled, the second's was not.
    assert sets[0][2] in clears and sets[1][2] not in clears
    page.wait_gone(".toast", timeout=20)
    assert page.d.execute_script("return state.toast") is None


DIM = "rgb(146, 154, 164)"         # --text-dim
PANEL = "rgb(19, 21, 27)"          # --panel
PANEL_2 = "rgb(23, 26, 33)"        # --panel-2
LINE = "rgb(38, 42, 51)"           # --line

# One example of each shared component on the page that draws it:
# (selector, property, computed value). A rule whose selector misses the
# markup it was written for leaves the browser's defaults here.
STYLES = {
    "builds": [
        (".screen__head .btn--primary", "font-size", "13.5px"),
        (".screen__head .btn--primary", "font-weight", "600"),
        (".screen__head .btn--primary", "border-top-left-radius", "8px"),
        (".screen__head .btn--primary", "padding", "9px 14px"),
        (".screen__head .btn--primary", "background-color", "rgb(34, 192, 140)"),
        (".screen__head .btn--primary", "color", "rgb(6, 20, 13)"),
        (".row .spill[data-small]", "font-size", "10.5px"),
        (".row .spill[data-small]", "font-weight", "600"),
        (".row .spill[data-small]", "padding", "1.5px 8px"),
        (".row .spill[data-small]", "border-top-left-radius", "99px"),
        (".chanpill:not([data-active])", "font-size", "12.5px"),
        (".chanpill:not([data-active])", "padding", "6px 12px"),
        (".chanpill:not([data-active])", "background-color", PANEL_2),
        (".chanpill:not([data-active])", "color", DIM),
        (".row .status[data-small]", "font-size", "11px"),
        (".row .status[data-small]", "font-weight", "600"),
        (".row .status--ok", "color", "rgb(55, 211, 154)"),
        (".navitem__badge", "font-size", "11px"),
        (".navitem__badge", "background-color", "rgb(11, 12, 16)"),
        (".navitem__badge", "border-top-left-radius", "99px"),
        (".row .ptag", "font-size", "10.5px"),
        (".row .ptag", "border-top-left-radius", "5px"),
        (".row .ptag", "background-color", "rgb(28, 32, 41)"),
        (".row", "border-top-left-radius", "11px"),
        (".row", "padding", "14px 16px"),
        (".row", "background-color", PANEL),
        (".featured", "border-top-left-radius", "16px"),
        (".featured", "padding", "20px 22px"),
        ("select.game-select", "padding", "8px 28px 8px 10px"),
    ],
    "detail": [
        (".dest select", "padding", "9px 28px 9px 10px"),
        (".dest select", "font-size", "12.5px"),
        (".dest select", "border-top-left-radius", "8px"),
        (".dest select", "background-color", PANEL_2),
        (".panel", "border-top-left-radius", "13px"),
        (".panel", "padding", "17px 18px"),
        (".panel__h", "font-size", "12px"),
        (".panel__h", "text-transform", "uppercase"),
    ],
    "commit": [
        ("#commit-platform", "padding", "10px 11px"),
        ("label[for=commit-platform]", "font-size", "12px"),
        ("label[for=commit-platform]", "font-weight", "600"),
        ("label[for=commit-platform]", "color", DIM),
        ("label[for=commit-note]", "font-size", "12px"),
        ("#dropzone", "border-top-style", "dashed"),
        ("#dropzone", "border-top-left-radius", "14px"),
        ("#dropzone", "padding", "34px 20px"),
        ("#dropzone", "background-color", PANEL),
        ("#dropzone p", "font-size", "12px"),
        ("#dropzone p", "color", DIM),
    ],
    "settings": [
        (".modal-wrap", "background-color", "rgba(5, 7, 10, 0.62)"),
        (".modal-wrap", "z-index", "10"),
        (".modal", "width", "460px"),
        (".modal", "padding", "21px"),
        (".modal", "border-top-left-radius", "14px"),
        (".modal", "background-color", PANEL),
        (".modal h2", "font-size", "17px"),
        (".modal h2", "font-weight", "600"),
        (".modal > p", "font-size", "12px"),
        (".modal > p", "color", DIM),
        (".modal .field > label", "font-size", "12px"),
        (".modal .field > label", "color", DIM),
        (".modal-foot", "margin-top", "18px"),
        (".modal-foot .btn--ghost", "background-color", PANEL_2),
        (".modal-foot .btn--ghost", "border-top-color", LINE),
        (".modal-foot .btn--ghost", "border-top-width", "1px"),
    ],
}

COMPUTED = """
return arguments[0].map(([css, property]) => {
  const e = document.querySelector(css);
  return e === null ? null : getComputedStyle(e).getPropertyValue(property);
});
"""


def off_the_components(page):
    """Rests the pointer on the title bar, so that no hover look is read."""
    ActionChains(page.d).move_to_element(page.find(".titlebar")).perform()
    page.app.wait_frames(2)


def styles_differing(page, where):
    cases = STYLES[where]
    got = page.d.execute_script(COMPUTED, [[css, prop] for css, prop, _ in cases])
    return [(css, prop, value, want) for (css, prop, want), value in zip(cases, got) if value != want]


def test_each_shared_component_takes_its_look_from_the_stylesheet(windows, devserver):
    page = signed_in(windows, devserver)
    page.settle(60)
    wrong = {}
    off_the_components(page)
    wrong["builds"] = styles_differing(page, "builds")
    click_row(page, "1.2.0")
    page.wait_css(".dest select")
    off_the_components(page)
    wrong["detail"] = styles_differing(page, "detail")
    page.app.screenshot("page-styles-detail")
    page.click('.navitem[data-page="commit"]')
    page.wait_css("#dropzone")
    off_the_components(page)
    wrong["commit"] = styles_differing(page, "commit")
    page.app.screenshot("page-styles-commit")
    page.click(".sidebar__foot [data-action=open-settings]")
    page.wait_css(".modal .modal-foot")
    off_the_components(page)
    wrong["settings"] = styles_differing(page, "settings")
    page.app.screenshot("page-styles-settings")
    assert wrong == {where: [] for where in STYLES}
