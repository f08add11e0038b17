"""The shell frame in the real window: the sidebar, the game switch,
notices, and markup from the server shown as text."""

import json
import types

import pytest
from selenium.webdriver.support.ui import Select

from page_helpers import Page, ViolationCounter, needs_commands, quote, server_request

GAME = "Demo Game"
MARKUP = '<img src=x onerror="window.__pwned=1">'


@pytest.fixture
def windows(launch):
    counter = ViolationCounter(launch)
    yield counter
    counter.check()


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
    assert [o.text for o in Select(page.find("select.game-select")).options] == [GAME]
    assert page.texts(".navitem") == ["Builds", "Streams", "Commit"]
    assert [e.get_attribute("data-page") for e in page.all(".navitem[data-active]")] == ["builds"]
    streams = server_request(devserver, "GET", "/streams?game=" + quote(GAME))
    links = list(zip([e.get_attribute("data-stream") for e in page.all(".chanlink")],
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
        page.find(f'.navitem[data-page="{nav}"]').click()
        page.wait_css(f'.navitem[data-page="{nav}"][data-active]')
        heads[nav] = (page.text(".screen__title"), page.text(".screen__sub"),
                      bool(page.all('.screen__head [data-page="commit"]')))
    assert heads == {
        "builds": ("Builds", "Every build on the server, newest first.", True),
        "streams": ("Streams", "Mutable named pointers to a build ID. Sharing a build is sharing a stream.", True),
        "commit": ("Commit", "Chunk locally · upload only what the server doesn't have · move a stream pointer.",
                   False),
    }


def test_the_game_switch_selects_the_game_and_reloads_its_dashboard(windows, start_devserver):
    server = start_devserver(extra_args=["--game", "Second Game"])
    page = signed_in(windows, server)
    assert page.all(".chanlink")
    Select(page.find("select.game-select")).select_by_visible_text("Second Game")
    page.app.wait_for("return document.querySelector('.chanlink') === null")
    page.wait_shell()
    assert page.find("select.game-select").get_attribute("value") == "Second Game"
    assert page.app.call("session_info")[1]["game"] == "Second Game"
    # The new game has no streams and no activity.
    assert not page.all(".chanlink") and not page.all(".act")
    Select(page.find("select.game-select")).select_by_visible_text(GAME)
    page.wait_css(".chanlink")
    assert page.app.call("session_info")[1]["game"] == GAME


def test_a_failed_reload_shows_one_notice_at_a_time_that_goes_after_a_while(windows, devserver):
    page = signed_in(windows, devserver)
    streams_before = len(page.all(".chanlink"))
    page.d.execute_script(WATCH_FRAME)
    devserver.stop()
    page.find("[data-action=refresh]").click()
    page.wait_text(".toast.error", "could not load builds: ")
    toasts = page.d.execute_script("return window.__toasts")
    assert [t.split(": ", 2)[:2] for t in toasts] == [["error", "could not load games"],
                                                      ["error", "could not load builds"]]
    assert len(page.all(".toast")) == 1
    # The refresh button spun while the reload ran, and the last dashboard stays.
    assert "spin disabled" in page.d.execute_script("return window.__refresh")
    page.app.wait_for("const b = document.querySelector('[data-action=refresh]'); return b && !b.disabled")
    assert len(page.all(".chanlink")) == streams_before
    page.wait_gone(".toast", timeout=12)


def test_markup_from_the_server_shows_as_text_and_runs_nothing(windows, start_devserver, scratch):
    token = "markup-user-token"
    accounts = scratch / "accounts.json"
    accounts.write_text(json.dumps({"users": [{"name": MARKUP, "token": token}]}))
    server = start_devserver(extra_args=["--accounts", str(accounts)])
    builds = server_request(server, "GET", "/builds?game=" + quote(GAME))
    build = builds[0]
    server_request(server, "PUT", "/streams/" + quote(MARKUP),
                   {"game": GAME, "platform": build["platform"], "build_id": build["id"]})
    server_request(server, "PATCH", "/builds/" + build["id"], {"broken": None, "pinned": None, "note": MARKUP})
    page = signed_in(windows, types.SimpleNamespace(url=server.url, token=token))
    page.wait_css(".chanlink")
    assert page.d.execute_script("return document.querySelectorAll('#root img').length") == 0
    assert page.d.execute_script("return window.__pwned === undefined")
    assert page.text(".sidebar__me > span") == MARKUP
    assert MARKUP in [e.get_attribute("data-stream") for e in page.all(".chanlink")]
    assert MARKUP in page.texts(".chanlink__name")
    assert any(t.startswith(MARKUP) for t in page.texts(".act__txt"))
    # Every page of the shell draws the same data without running it.
    for nav in ["streams", "commit", "builds"]:
        page.find(f'.navitem[data-page="{nav}"]').click()
        page.wait_css(f'.navitem[data-page="{nav}"][data-active]')
        assert page.d.execute_script("return document.querySelectorAll('#root img').length") == 0
    assert page.d.execute_script("return window.__pwned === undefined")
