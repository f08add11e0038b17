"""The shell frame in the real window: the sidebar, the game switch,
notices, and markup from the server shown as text."""

import json
import types

import pytest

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
    # Only the Builds item counts, and only the build groups there are.
    groups = page.d.execute_script("return groupBuilds(state.data.builds).length")
    assert page.texts(".navitem__badge") == ([str(groups)] if groups else [])
    assert page.has('.navitem[data-page="builds"] .navitem__badge') == bool(groups)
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
