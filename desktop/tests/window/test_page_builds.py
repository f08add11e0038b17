"""The Builds page and a build's detail page in the real window, against
the demo server: groups and their states, the search, the stream filter,
prices, and fetching a build into a stream checkout and a pinned copy."""

import pathlib
import shlex

import pytest

from page_helpers import Page, ViolationCounter, needs_commands, quote, server_request

GAME = "Demo Game"
CANCELLED = "Fetch cancelled — downloaded chunks are kept for next time"


@pytest.fixture
def windows(launch):
    counter = ViolationCounter(launch)
    yield counter
    counter.check()


def signed_in(windows, server):
    page = Page(windows.open(server=server))
    needs_commands(page.app, "resume", "list_games", "refresh", "preflight")
    page.wait_shell()
    page.wait_css("#rows .row")
    return page


def row_of(page, version):
    return page.d.execute_script(
        "return [...document.querySelectorAll('#rows .row')].find("
        "r => r.querySelector('.row__ver').textContent === arguments[0]) || null", version)


def open_version(page, version):
    row_of(page, version).click()
    page.wait_css(".detail__head")


def demo_builds(server):
    return server_request(server, "GET", "/builds?game=" + quote(GAME))


def test_the_builds_page_groups_platforms_and_shows_states_and_prices(windows, devserver):
    # One version broken on every platform gives a "Broken" group.
    for b in demo_builds(devserver):
        if b["version"] == "1.1.0":
            server_request(devserver, "PATCH", f"/builds/{b['id']}", {"broken": True, "pinned": None, "note": None})
    page = signed_in(windows, devserver)
    rows = page.d.execute_script(
        "return [...document.querySelectorAll('#rows .row')].map(r => ({"
        " ver: r.querySelector('.row__ver').textContent,"
        " status: r.querySelector('.status').textContent,"
        " plats: [...r.querySelectorAll('.ptag')].map(p => p.textContent + (p.hasAttribute('data-dim') ? '*' : '')),"
        " pills: [...r.querySelectorAll('.spill')].map(p => p.textContent + (p.classList.contains('spill--past') ? '~' : ''))}))")
    assert [r["ver"] for r in rows] == ["1.2.0", "1.1.0", "1.0.0"]
    by_ver = {r["ver"]: r for r in rows}
    assert by_ver["1.2.0"]["status"] == "Ready"
    assert by_ver["1.1.0"]["status"] == "Broken"
    assert by_ver["1.0.0"]["status"] == "Partial"
    assert by_ver["1.0.0"]["plats"] == ["linux*", "windows"]
    assert by_ver["1.2.0"]["pills"] == ["nightly"]
    # live still points at the windows build; nightly moved on.
    assert by_ver["1.0.0"]["pills"] == ["live", "nightly~"]
    # Every headline build's price arrives and is shown on its row.
    page.app.wait_for("return document.querySelectorAll('#rows .row__delta:not(.row__delta--dim)').length === 3", 60)
    featured = page.text(".featured h2")
    assert featured == "1.2.0"
    page.app.wait_for("return document.querySelector('.featured__pitch') !== null", 30)
    assert "to fetch for a fresh copy." in page.text(".featured__pitch")
    page.app.screenshot("page-builds")


@pytest.mark.parametrize("query, shown", [
    ("1.1", ["1.1.0"]),
    ("  QA ", ["1.1.0"]),          # a stream's name, case and blanks aside
    ("41337", ["1.1.0"]),          # a revision
    ("   ", ["1.2.0", "1.1.0", "1.0.0"]),
    ("no such build", []),
])
def test_the_search_redraws_only_the_list_and_keeps_the_focus(windows, devserver, query, shown):
    page = signed_in(windows, devserver)
    box = page.find("input[data-input=q]")
    box.send_keys(query)
    versions = page.d.execute_script(
        "return [...document.querySelectorAll('#rows .row__ver')].map(e => e.textContent)")
    assert versions == shown
    assert page.d.execute_script("return document.activeElement.dataset.input") == "q"
    assert page.all(".featured")
    if not shown:
        assert page.text("#rows .empty") == "no builds match — clear the search or stream filter"


def test_a_stream_pill_filters_and_all_brings_the_list_back(windows, devserver):
    page = signed_in(windows, devserver)
    page.find(".chanpill[data-stream=qa]").click()
    page.wait_css(".chanpill[data-stream=qa][data-active]")
    assert not page.all("input[data-input=q]") and not page.all(".featured")
    # One platform, one entry: the tag alone and the singular count.
    assert page.text(".chain__count") == "1 build in history"
    assert not page.all(".chain__head .platpick") and page.text(".chain__head .ptag") == "windows"
    page.find(".chanpill[data-stream=nightly]").click()
    page.wait_css(".chain__head .platpick__btn[data-active]")
    assert page.text(".chain__count") == "3 builds in history"
    cards = page.d.execute_script(
        "return [...document.querySelectorAll('.chaincard')].map(c => c.querySelector('.row__ver').textContent"
        " + ' ' + (c.querySelector('.tiptag, .behindtag').textContent))")
    assert cards == ["1.2.0 TIP", "1.1.0 1 behind", "1.0.0 2 behind"]
    # Only the tip carries the size line; every card gets its price.
    assert len(page.all(".chaincard--tip .chaincard__meta")) == 2
    assert len(page.all(".chaincard:not(.chaincard--tip) .chaincard__meta")) == 2
    page.app.wait_for("return document.querySelectorAll('.chaincard__delta:not(.dim)').length === 3", 60)
    page.app.screenshot("page-chain")
    page.find(".chain__head .platpick__btn:not([data-active])").click()
    page.wait_css(".chain__head .platpick__btn[data-active][data-platform=linux]")
    assert [e.text for e in page.all(".chaincard .row__ver")] == ["1.2.0", "1.1.0", "1.0.0"]
    page.find(".chanpill[data-stream='']").click()
    page.wait_css("input[data-input=q]")
    assert page.all(".featured") and page.all("#rows .row")


def test_a_build_behind_its_stream_shows_the_banner_and_the_manifest(windows, devserver):
    page = signed_in(windows, devserver)
    open_version(page, "1.0.0")
    assert page.text(".detail__head h1") == "1.0.0"
    page.wait_css(".newerbar")
    assert page.text(".newerbar").startswith("2 builds behind nightly. Tip is 1.2.0")
    kv = page.d.execute_script(
        "const t = [...document.querySelectorAll('.kv dt')].map(e => e.textContent);"
        "const v = [...document.querySelectorAll('.kv dd')].map(e => e.textContent);"
        "return Object.fromEntries(t.map((k, i) => [k, v[i]]))")
    assert list(kv) == ["Build ID", "Size", "Files", "Chunks", "Revision", "Config", "Streams"]
    assert kv["Revision"] == "41200" and kv["Config"] == "shipping"
    assert kv["Streams"] == "live, nightly (past)"
    assert page.d.execute_script("return state.detail.dest") == "live"
    # The broken platform is marked in the choice; choosing it keeps the page.
    page.find(".platpick__btn[data-dead]").click()
    page.wait_css(".platpick__btn[data-dead][data-active]")
    assert page.text(".platpick__btn[data-dead] .platpick__size") == "flagged broken"
    # The banner leads to the tip.
    page.find(".platpick__btn:not([data-dead])").click()
    page.wait_css(".newerbar")
    page.find(".newerbar").click()
    page.app.wait_for("return document.querySelector('.detail__head h1').textContent === '1.2.0'")
    page.find(".back").click()
    page.wait_css("#rows .row")


def test_a_fetch_into_the_stream_and_a_pinned_copy_writes_the_build(windows, devserver):
    page = signed_in(windows, devserver)
    needs_commands(page.app, "destination", "fetch")
    open_version(page, "1.2.0")
    page.app.screenshot("page-detail")
    assert page.d.execute_script("return state.detail.dest") == "nightly"
    build = page.d.execute_script("return detailBuild(detailGroup())")
    for dest in ("nightly", ""):
        if dest == "":
            page.d.execute_script(
                "const s = document.querySelector('select[data-change=dest]'); s.value = '';"
                "s.dispatchEvent(new Event('change', {bubbles: true}))")
        page.app.wait_for("return state.detail.destPath !== '' &&"
                          " document.querySelector('[data-action=do-fetch]:not([disabled])') !== null", 60)
        path = pathlib.Path(page.d.execute_script("return state.detail.destPath"))
        if dest == "":
            assert path.name == build["id"][:8] and path.parent.name == "builds"
        page.find("[data-action=do-fetch]").click()
        page.wait_text(".toast", "Fetched ", timeout=120)
        assert not page.all(".toast.error")
        assert page.text(".toast") == f"Fetched {build['files']} files " + page.text(".toast").split(" files ", 1)[1]
        assert page.text(".toast").endswith(f"to {path}")
        page.wait_text(".fetchrow__ok", "Up to date", timeout=30)
        files = [f for f in path.rglob("*") if f.is_file() and not f.name.startswith(".kovra")]
        assert len(files) == build["files"]
        assert sum(f.stat().st_size for f in files) == build["size"]
        assert (path / "readme.txt").read_bytes() == b"Demo Game 1.2.0\n"
    page.app.screenshot("page-detail-up-to-date")
    # Back on the list the group is local and offers open, fetch again, delete.
    page.find(".back").click()
    row = row_of(page, "1.2.0")
    assert row.find_element("css selector", ".localtag")
    assert row.find_element("css selector", "[data-action=open-checkout]")


def test_a_fetch_can_be_cancelled_and_leaves_the_page_usable(windows, start_devserver):
    slow = start_devserver(extra_args=["--fault-delay-ms", "2000"])
    page = signed_in(windows, slow)
    needs_commands(page.app, "destination", "fetch")
    open_version(page, "1.2.0")
    page.app.wait_for("return document.querySelector('[data-action=do-fetch]:not([disabled])') !== null", 60)
    page.find("[data-action=do-fetch]").click()
    page.wait_css("#op-cancel")
    # A second start while one runs does nothing.
    page.d.execute_script("startFetch(detailGroup(), detailBuild(detailGroup()), '')")
    assert page.d.execute_script("return state.transfer.dest") == "nightly"
    page.find("#op-cancel").click()
    page.wait_gone(".tb-transfer", timeout=60)
    toast = page.text(".toast")
    if toast == CANCELLED:
        assert not page.all(".toast.error")
    else:
        assert toast.startswith("Fetched ")
    page.app.wait_for("return document.querySelector('[data-action=do-fetch]:not([disabled])') !== null", 60)


@pytest.mark.parametrize("version, game, platform", [
    ("1.2.0", "Demo Game", "linux"),
    ("1.0; rm -rf ~", "it's", "$(id)"),
])
def test_the_copied_command_keeps_each_value_one_shell_word(windows, devserver, version, game, platform):
    page = signed_in(windows, devserver)
    cmd = page.d.execute_script(
        "state.game = arguments[1]; return fetchCommand({version: arguments[0], platform: arguments[2], id: 'x'})",
        version, game, platform)
    assert shlex.split(cmd) == ["kovra", "fetch", "--version", version, "--game", game, "--platform", platform]
    if version == "1.2.0":
        assert cmd == "kovra fetch --version 1.2.0 --game 'Demo Game' --platform linux"
    # A build without a version is named by its full id.
    assert page.d.execute_script("return fetchCommand({version: null, id: 'ab'.repeat(16)})") == "kovra fetch " + "ab" * 16
