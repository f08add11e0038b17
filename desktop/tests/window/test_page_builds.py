"""The Builds page and a build's detail page in the real window, against
the demo server: groups and their states, the search, the stream filter,
prices, and fetching a build into a stream checkout and a pinned copy."""

import json
import pathlib
import random
import re
import shlex
import subprocess
import time
import types

import pytest
from selenium.webdriver.support.select import Select

from browse_helpers import (GAME, ROW_OF, click, click_row, demo_build, demo_builds, folder_files, js, publish_folder,
                            signed_in, wait_enabled, wait_prices)
from page_helpers import Page, SlowProxy, needs_commands, quote, server_request

CANCELLED = "Fetch cancelled — downloaded chunks are kept for next time"


def open_version(page, version):
    click_row(page, version)
    page.wait_css(".detail__head")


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
    # Marks on the elements around the list show what was drawn anew.
    js(page, "document.querySelector('.featured').dataset.mark = '1';"
       "document.querySelector('#rows').dataset.mark = '1'")
    box = page.find("input[data-input=q]")
    box.send_keys(query)
    assert js(page, "return [document.querySelector('.featured').dataset.mark, document.querySelector('#rows').dataset.mark]") == [
        "1", None]
    versions = page.d.execute_script(
        "return [...document.querySelectorAll('#rows .row__ver')].map(e => e.textContent)")
    assert versions == shown
    assert page.d.execute_script("return document.activeElement.dataset.input") == "q"
    assert page.all(".featured")
    if not shown:
        assert page.text("#rows .empty") == "no builds match — clear the search or stream filter"


# Every price text each chain card draws, in order, by the card's short id.
WATCH_CHAIN_PRICES = """
window.__chainPrices = {};
const note = () => {
  for (const card of document.querySelectorAll('.chaincard')) {
    const id = card.querySelector('.bid').textContent;
    const delta = card.querySelector('.chaincard__delta');
    const seen = (window.__chainPrices[id] ||= []);
    if (delta && seen[seen.length - 1] !== delta.textContent) seen.push(delta.textContent);
  }
};
new MutationObserver(note).observe(document.getElementById('root'), {childList: true, subtree: true});
"""


def test_a_stream_pill_filters_and_all_brings_the_list_back(windows, devserver):
    page = signed_in(windows, devserver)
    click(page, ".chanpill[data-stream=qa]")
    page.wait_css(".chanpill[data-stream=qa][data-active]")
    assert not page.all("input[data-input=q]") and not page.all(".featured")
    # One platform, one entry: the tag alone and the singular count.
    assert page.text(".chain__count") == "1 build in history"
    assert not page.all(".chain__head .platpick") and page.text(".chain__head .ptag") == "windows"
    js(page, WATCH_CHAIN_PRICES)
    priced = set(js(page, "return [...state.plans.keys()]"))
    click(page, ".chanpill[data-stream=nightly]")
    page.wait_css(".chain__head .platpick__btn[data-active]")
    assert page.text(".chain__count") == "3 builds in history"
    cards = page.d.execute_script(
        "return [...document.querySelectorAll('.chaincard')].map(c => c.querySelector('.row__ver').textContent"
        " + ' ' + (c.querySelector('.tiptag, .behindtag').textContent))")
    assert cards == ["1.2.0 TIP", "1.1.0 1 behind", "1.0.0 2 behind"]
    # Only the tip carries the size line; every card gets its price.
    assert page.count(".chaincard--tip .chaincard__meta") == 2
    assert len(page.all(".chaincard:not(.chaincard--tip) .chaincard__meta")) == 2
    page.app.wait_for("return document.querySelectorAll('.chaincard__delta:not(.dim)').length === 3", 60)
    page.app.screenshot("page-chain")
    # A card whose build had no price yet says so until the answer comes.
    unpriced = [i for i in js(page, "return chainFor('nightly', state.chainPlat).map(e => e.id)") if i not in priced]
    assert unpriced, "the rows and the featured card leave some build of the chain unpriced"
    drawn = js(page, "return window.__chainPrices")
    for build_id in unpriced:
        assert drawn[build_id[:10]][0] == "pricing…"
        assert drawn[build_id[:10]][-1].endswith(" to fetch this version")
    # The platforms come in the dashboard's order; the other one is chosen.
    other = js(page, "return document.querySelector('.chain__head .platpick__btn:not([data-active])').dataset.platform")
    click(page, ".chain__head .platpick__btn:not([data-active])")
    page.wait_css(f".chain__head .platpick__btn[data-active][data-platform={other}]")
    assert js(page, "return [...document.querySelectorAll('.chaincard .row__ver')].map(e => e.textContent)") == [
        "1.2.0", "1.1.0", "1.0.0"]
    # Choosing the stream shown once more keeps the platform chosen.
    click(page, ".chanpill[data-stream=nightly][data-active]")
    page.app.wait_frames(2)
    assert page.attrs(".chain__head .platpick__btn[data-active]", "data-platform") == [other]
    click(page, ".chanpill[data-stream='']")
    page.wait_css("input[data-input=q]")
    assert page.all(".featured") and page.all("#rows .row")


def test_a_build_behind_its_stream_shows_the_banner_and_the_manifest(windows, devserver):
    page = signed_in(windows, devserver)
    open_version(page, "1.0.0")
    assert page.text(".detail__head h1") == "1.0.0"
    # A row names no platform: the group's first member, the broken linux
    # build, is shown, marked in the platform choice.
    page.wait_css(".platpick__btn[data-dead][data-active][data-platform=linux]")
    assert page.text(".platpick__btn[data-dead] .platpick__size") == "flagged broken"
    page.wait_css(".newerbar")
    assert page.text(".newerbar").startswith("2 builds behind nightly. Tip is 1.2.0")
    # Once the tip's price is in, the banner says what catching up costs.
    tip = next(s["build_id"] for s in server_request(devserver, "GET", "/streams?game=" + quote(GAME))
               if s["name"] == "nightly" and s["platform"] == "linux")
    status, plan = page.app.call("preflight", {"buildId": tip})
    assert status == "ok", plan
    page.wait_text(".newerbar", " to catch up")
    assert page.text(".newerbar") == (
        f"2 builds behind nightly. Tip is 1.2.0 — fetch ~{js(page, 'return size(arguments[0])', plan['missing_bytes'])}"
        " to catch up.")
    # Pairs, not an object: the driver hands objects back with sorted keys.
    kv_pairs = "return [...document.querySelectorAll('.kv dt')].map(e => [e.textContent, e.nextElementSibling.textContent])"
    pairs = js(page, kv_pairs)
    assert [k for k, _ in pairs] == ["Build ID", "Size", "Files", "Chunks", "Revision", "Config", "Streams"]
    assert dict(pairs)["Streams"] == "nightly (past)"
    assert js(page, "return state.detail.dest") == "nightly"
    # The windows build is still live: its streams differ, the stream
    # chosen is one of them and stays.
    click(page, ".platpick__btn[data-platform=windows]")
    page.wait_css(".platpick__btn[data-active][data-platform=windows]")
    kv = dict(js(page, kv_pairs))
    assert kv["Revision"] == "41200" and kv["Config"] == "shipping"
    assert kv["Streams"] == "live, nightly (past)"
    assert js(page, "return state.detail.dest") == "nightly"
    assert js(page, "return [...document.querySelectorAll('select[data-change=dest] option')].map(o => o.textContent)") == [
        "live checkout — updated in place", "nightly checkout — updated in place",
        "pinned copy — builds/" + js(page, "return detailBuild(detailGroup()).id.slice(0, 8)")]
    # The banner leads to the tip.
    page.wait_css(".newerbar")
    click(page, ".newerbar")
    page.app.wait_for("return document.querySelector('.detail__head h1').textContent === '1.2.0'")
    click(page, ".back")
    page.wait_css("#rows .row")


def choose_dest(page, value):
    Select(page.find("select[data-change=dest]")).select_by_value(value)


def wait_ready_to_fetch(page, timeout=60.0):
    page.app.wait_for("return state.detail.destPath !== '' &&"
                      " document.querySelector('[data-action=do-fetch]:not([disabled])') !== null", timeout)
    return pathlib.Path(js(page, "return state.detail.destPath"))


FETCHED = re.compile(r"^Fetched (\d+) files \((\d+(?:\.\d+)? (?:B|KiB|MiB|GiB))\) to (.+)$")


@pytest.fixture
def output(scratch):
    """A build folder of several chunks, nested folders and an empty file."""
    root = scratch / "output" / "Game-Linux"
    (root / "data" / "maps").mkdir(parents=True)
    rng = random.Random(7)
    (root / "game.bin").write_bytes(rng.randbytes(6 << 20))
    (root / "data" / "maps" / "one.map").write_bytes(b"map" * 70000)
    (root / "data" / "empty.dat").write_bytes(b"")
    (root / "readme.txt").write_bytes(b"fresh build\n")
    return root


def test_a_fetch_into_the_stream_and_a_pinned_copy_lands_below_the_build_root(windows, devserver, scratch):
    root = scratch / "root"
    page = signed_in(windows, devserver, build_root=root)
    needs_commands(page.app, "destination", "fetch")
    open_version(page, "1.2.0")
    build = js(page, "return detailBuild(detailGroup())")
    assert js(page, "return state.detail.dest") == "nightly"
    assert wait_ready_to_fetch(page) == root / "Demo_Game" / build["platform"] / "nightly"
    page.app.screenshot("page-detail")
    for dest in ("nightly", ""):
        if dest == "":
            # Nothing may redraw the select while it is chosen from: the
            # dashboard reload after the first fetch, its prices and its
            # notice have to be over.
            page.app.wait_for("return !state.loading")
            page.wait_gone(".toast")
            wait_prices(page)
            choose_dest(page, "")
        path = wait_ready_to_fetch(page)
        if dest == "":
            assert path == root / "Demo_Game" / build["platform"] / "builds" / build["id"][:8]
        click(page, "[data-action=do-fetch]")
        # The notice of the first fetch may still be up: wait for this one's.
        page.app.wait_for("const t = document.querySelector('.toast');"
                          "return t && (t.classList.contains('error') || t.textContent.endsWith(arguments[0]))",
                          120, f"to {path}")
        assert not page.all(".toast.error")
        files, shown, to = FETCHED.match(page.text(".toast")).groups()
        assert (int(files), shown, to) == (build["files"], js(page, "return size(arguments[0])", build["size"]), str(path))
        page.wait_text(".fetchrow__ok", "Up to date", timeout=30)
        fetched = folder_files(path)
        assert len(fetched) == build["files"] and sum(map(len, fetched.values())) == build["size"]
        assert fetched["readme.txt"] == b"Demo Game 1.2.0\n"
        marker = json.loads((path / ".kovra-checkout.json").read_text())
        assert (marker["build_id"], marker["name"]) == (build["id"], dest or f"build:{build['id']}")
    page.app.screenshot("page-detail-up-to-date")
    # Back on the list the group is local and offers open, fetch again, delete.
    click(page, ".back")
    page.wait_css("#rows .row .localtag")
    # A price arriving redraws the list: read the row once they have settled.
    wait_prices(page)
    assert js(page, "const r = " + ROW_OF[len("return "):] + ";"
              "return r && [r.querySelector('.localtag') !== null,"
              " r.querySelector('[data-action=open-checkout]') !== null]", "1.2.0") == [True, True]


def test_a_fetch_whose_record_cannot_be_saved_says_it_fetched_and_warns(windows, devserver, scratch):
    root = scratch / "root"
    page = signed_in(windows, devserver, build_root=root)
    needs_commands(page.app, "destination", "fetch")
    open_version(page, "1.2.0")
    build = js(page, "return detailBuild(detailGroup())")
    path = wait_ready_to_fetch(page)
    # A folder where the preferences file goes: no save can replace it.
    prefs = pathlib.Path(page.app.env["HOME"]) / ".kovra" / "desktop.json"
    if prefs.exists():
        prefs.unlink()
    (prefs / "in-the-way").mkdir(parents=True)
    click(page, "[data-action=do-fetch]")
    page.app.wait_for("const t = document.querySelector('.toast'); return t && t.textContent.startsWith('Fetched')",
                      120)
    text = page.text(".toast")
    assert page.all(".toast.error"), text
    fetched, unsaved = text.split(", but its record could not be saved to ")
    files, _, to = FETCHED.match(fetched).groups()
    assert (int(files), to) == (build["files"], str(path))
    assert unsaved.startswith(f"{prefs}: "), unsaved
    page.wait_text(".fetchrow__ok", "Up to date", timeout=30)
    marker = json.loads((path / ".kovra-checkout.json").read_text())
    assert marker["build_id"] == build["id"]


def test_a_build_published_elsewhere_is_fetched_byte_for_byte(windows, devserver, scratch, output):
    publisher = signed_in(windows, devserver)
    needs_commands(publisher.app, "stage", "publish", "fetch")
    build_id = publish_folder(publisher.app, output, "linux", "3.0.0", stream="beta")
    # A second window with a store of its own downloads every chunk.
    page = signed_in(windows, devserver, build_root=scratch / "root")
    open_version(page, "3.0.0")
    assert js(page, "return state.detail.dest") == "beta"
    path = wait_ready_to_fetch(page)
    plan = js(page, "return state.plans.get(arguments[0])", build_id)
    assert plan["missing_chunks"] == plan["total_chunks"] > 3
    click(page, "[data-action=do-fetch]")
    page.wait_text(".toast", "Fetched ", timeout=120)
    assert folder_files(path) == folder_files(output)
    page.wait_text(".fetchrow__ok", "Up to date", timeout=30)


def test_a_newer_build_on_the_stream_offers_the_update(windows, devserver, scratch, output):
    page = signed_in(windows, devserver, build_root=scratch / "root")
    needs_commands(page.app, "destination", "fetch", "stage", "publish")
    open_version(page, "1.2.0")
    old = js(page, "return detailBuild(detailGroup())")
    path = wait_ready_to_fetch(page)
    click(page, "[data-action=do-fetch]")
    page.wait_text(".fetchrow__ok", "Up to date", timeout=120)
    assert not page.all(".fetchrow__note[style]")  # no newer build yet
    # Someone else moves nightly on to a new build of the same platform.
    publisher = signed_in(windows, devserver)
    new_id = publish_folder(publisher.app, output, old["platform"], "1.3.0", stream="nightly")
    click(page, "[data-action=refresh]")
    page.app.wait_for("return [...document.querySelectorAll('.fetchrow__note')].some("
                      "n => n.textContent === 'A newer build is on nightly — open the tip to update.')", 30)
    # The chain marks the tip and what the checkout holds.
    click(page, ".navitem[data-page=builds]")
    click(page, ".chanpill[data-stream=nightly]")
    page.wait_css(f".chain__head .platpick__btn[data-platform={old['platform']}]")
    click(page, f".chain__head .platpick__btn[data-platform={old['platform']}]")
    page.wait_css(".chaincard--tip .localtag--update")
    assert page.text(".chainrow[data-have] .row__ver") == "1.2.0"
    assert page.text(".chainrow[data-tip] .row__ver") == "1.3.0"
    assert page.texts(".chaincard .localtag") == ["update available", "you have this"]
    assert page.attrs(".chainrow[data-have] .qa__btn", "title") == [
        "Open folder", "Fetch again — verify and repair", "Delete checkout"]
    click(page, ".chanpill[data-stream='']")
    page.wait_css("#rows .row")
    accent = js(page, "const r = " + ROW_OF[len("return "):] + "; const b = r && r.querySelector('.qa__btn--accent');"
                " return b && b.title", "1.3.0")
    assert accent == "Update your stream checkout to this build"
    # The old build's page leads to the tip, which offers the update.
    open_version(page, "1.2.0")
    page.wait_css(".fetchrow__ok")
    click(page, ".linklike[data-action=detail]")
    page.app.wait_for("return document.querySelector('.detail__head h1').textContent === '1.3.0'")
    wait_ready_to_fetch(page)
    assert page.text("[data-action=do-fetch]") == "Update"
    assert page.text(".fetchrow__note:last-of-type") == (
        f"Your nightly checkout has {old['id'][:10]} — fetching replaces it with the tip.")
    click(page, "[data-action=do-fetch]")
    page.wait_text(".fetchrow__ok", "Up to date", timeout=120)
    assert folder_files(path) == folder_files(output)
    assert json.loads((path / ".kovra-checkout.json").read_text())["build_id"] == new_id


def test_the_link_to_the_tip_opens_it_on_this_platform_into_this_stream(windows, devserver, scratch):
    # live on windows holds 1.0.0; the tip's group lists its linux build first.
    page = signed_in(windows, devserver, build_root=scratch / "root")
    needs_commands(page.app, "destination", "fetch")
    old = demo_build(devserver, "1.0.0", "windows")
    status, answer = page.app.call("fetch", {"request": {"buildId": old["id"], "platform": "windows", "stream": "live"}})
    assert status == "ok", answer
    tip = demo_build(devserver, "1.1.0", "windows")
    server_request(devserver, "PUT", "/streams/live", {"game": GAME, "platform": "windows", "build_id": tip["id"]})
    click(page, "[data-action=refresh]")
    page.app.wait_for("return !state.loading && streamTip('live', 'windows') === arguments[0]", 30, tip["id"])
    open_version(page, "1.0.0")
    click(page, ".platpick__btn[data-platform=windows]")
    page.wait_css(".platpick__btn[data-platform=windows][data-active]")
    page.settle()
    choose_dest(page, "live")
    page.app.wait_for("return [...document.querySelectorAll('.fetchrow__note')].some("
                      "n => n.textContent === 'A newer build is on live — open the tip to update.')", 30)
    assert js(page, "return detailGroup().builds[0].platform") == "linux"
    page.app.screenshot("page-detail-newer-on-live")
    click(page, ".linklike[data-action=detail]")
    page.app.wait_for("return document.querySelector('.detail__head h1').textContent === '1.1.0'")
    path = wait_ready_to_fetch(page)
    assert js(page, "return [state.detail.platform, state.detail.dest]") == ["windows", "live"]
    assert page.value("select[data-change=dest]") == "live"
    assert page.text("[data-action=do-fetch]") == "Update"
    assert page.text(".fetchrow__note:last-of-type") == (
        f"Your live checkout has {old['id'][:10]} — fetching replaces it with the tip.")
    page.app.screenshot("page-detail-tip-update")
    click(page, "[data-action=do-fetch]")
    page.wait_text(".fetchrow__ok", "Up to date", timeout=120)
    assert path == scratch / "root" / "Demo_Game" / "windows" / "live"
    assert json.loads((path / ".kovra-checkout.json").read_text())["build_id"] == tip["id"]
    assert not (scratch / "root" / "Demo_Game" / "windows" / "builds").exists()


def checkout_tree(path):
    """Every file below a checkout folder, its marker included, by relative
    path with its bytes."""
    return {str(f.relative_to(path)): f.read_bytes() for f in sorted(path.rglob("*")) if f.is_file()}


def process_state(pid):
    """The kernel's state letter of a process, or None once it is gone."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


@pytest.fixture
def proxy(devserver):
    """The demo server behind a loopback proxy, passing at once until a test
    sets its delay."""
    proxy = SlowProxy(devserver.address, 0.0)
    yield proxy
    proxy.close()


def test_closing_the_window_during_an_update_ends_the_program_and_keeps_the_old_checkout(
        windows, devserver, proxy, scratch, output):
    # The user's window reaches the server through the proxy, which holds
    # every new connection for ten minutes once the old checkout is in place.
    slow = types.SimpleNamespace(url=proxy.url, token=devserver.token)
    reports = scratch / "sanitizer"
    env = {"ASAN_OPTIONS": f"detect_leaks=0:log_path={reports}", "UBSAN_OPTIONS": f"print_stacktrace=1:log_path={reports}"}
    page = signed_in(windows, slow, build_root=scratch / "root", env=env)
    needs_commands(page.app, "destination", "fetch", "stage", "publish")
    program = subprocess.run(["pgrep", "-f", "--", f"--record={page.app.record_path}"], capture_output=True,
                             text=True).stdout.split()
    assert len(program) == 1, program
    pid = int(program[0])

    open_version(page, "1.2.0")
    path = wait_ready_to_fetch(page)
    click(page, "[data-action=do-fetch]")
    page.wait_text(".fetchrow__ok", "Up to date", timeout=120)
    old_tree = checkout_tree(path)
    assert ".kovra-checkout.json" in old_tree
    prefs_file = page.app.home / "home" / ".kovra" / "desktop.json"
    old_prefs = prefs_file.read_bytes()

    # A newer nightly is out; the user starts the update from its row.
    old = js(page, "return detailBuild(detailGroup())")
    publisher = signed_in(windows, devserver)
    new_id = publish_folder(publisher.app, output, old["platform"], "1.3.0", stream="nightly")
    click(page, ".back")
    click(page, "[data-action=refresh]")
    page.app.wait_for("const r = " + ROW_OF[len("return "):] + "; return r && r.querySelector('.qa__btn--accent')",
                      30, "1.3.0")
    wait_prices(page)
    assert js(page, "return state.plans.get(arguments[0]).missing_chunks", new_id) > 0
    proxy.delay = 600
    click(page, '#rows .row[data-key="v:1.3.0"] .qa__btn--accent')
    page.wait_css(".tb-transfer")
    page.app.screenshot("page-update-before-closing")
    time.sleep(2)
    assert process_state(pid) not in (None, "Z")

    # The window's close, as the window manager asks for it (the page draws
    # close buttons of its own only where the system has none).
    page.d.close()
    deadline = time.monotonic() + 30
    while process_state(pid) not in (None, "Z") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert process_state(pid) in (None, "Z"), "the program still runs after its window closed"
    found = sorted(scratch.glob("sanitizer*"))
    assert found == [], "\n".join(f.read_text() for f in found)
    assert checkout_tree(path) == old_tree
    assert not [p for p in path.parent.iterdir() if p.name.endswith(".kovra-staging")]
    assert prefs_file.read_bytes() == old_prefs


def test_a_fetch_can_be_cancelled_and_a_second_one_is_refused(windows, start_devserver, scratch, output):
    # Every chunk request waits a second, so the fetch is still running when
    # the cancel arrives; more chunks than transfer threads remain.
    slow = start_devserver(extra_args=["--fault-delay-ms", "2000"])
    (output / "more.bin").write_bytes(random.Random(8).randbytes(40 << 20))
    publisher = signed_in(windows, slow)
    needs_commands(publisher.app, "stage", "publish", "fetch", "cancel_op")
    build_id = publish_folder(publisher.app, output, "linux", "4.0.0", stream="beta")
    page = signed_in(windows, slow, build_root=scratch / "root")
    open_version(page, "4.0.0")
    path = wait_ready_to_fetch(page)
    before = js(page, "return state.plans.get(arguments[0])", build_id)
    click(page, "[data-action=do-fetch]")
    page.wait_css("#op-cancel")
    # A second start while one runs: the page starts nothing and the native
    # side refuses one that reaches it.
    js(page, "startFetch(detailGroup(), detailBuild(detailGroup()), '')")
    assert js(page, "return state.transfer.dest") == "beta"
    request = {"buildId": build_id, "platform": "linux", "stream": ""}
    assert page.app.call("fetch", {"request": request}) == ("err", "another operation is already running")
    assert page.all(".tb-transfer")
    # Another build's page says why it offers no fetch, and leads back.
    click(page, ".back")
    open_version(page, "1.2.0")
    page.wait_text(".fetchrow", "Another fetch is running — wait for it to finish.")
    assert page.attr("[data-action=do-fetch]", "disabled") is not None
    click(page, ".tb-transfer")
    page.wait_css("#op-cancel")
    click(page, "#op-cancel")
    assert page.text("#op-cancel") == "Cancelling…"
    page.wait_gone(".tb-transfer", timeout=60)
    assert page.text(".toast") == CANCELLED and not page.all(".toast.error")
    assert not path.exists()
    # The chunks that did arrive are kept: the price drops, the page is usable.
    wait_ready_to_fetch(page)
    after = js(page, "return state.plans.get(arguments[0])", build_id)
    assert 0 < after["missing_chunks"] < before["missing_chunks"]
    assert page.text("[data-action=do-fetch]") == "Fetch build"


HEX_ID = re.compile(r"[0-9a-f]{32}")


@pytest.mark.parametrize("flags, fragment", [
    (["--fault-chunk-status", "503"], "503"),
    (["--fault-reset-chunks", "1000000"], ""),   # a chunk that keeps failing
    (["--fault-corrupt-chunks"], ""),
], ids=["503", "reset", "corrupt"])
def test_a_server_fault_shows_the_command_text_and_leaves_the_page_usable(windows, start_devserver, scratch, flags,
                                                                           fragment):
    server = start_devserver(extra_args=flags)
    page = signed_in(windows, server, build_root=scratch / "root")
    needs_commands(page.app, "destination", "fetch")
    open_version(page, "1.2.0")
    build = js(page, "return detailBuild(detailGroup())")
    path = wait_ready_to_fetch(page)
    click(page, "[data-action=do-fetch]")
    page.wait_css(".toast.error", timeout=120)
    shown = page.text(".toast.error")
    assert fragment in shown
    page.wait_gone(".tb-transfer")
    # The notice is the command's own text: the same fetch asked directly
    # fails alike (chunk ids aside, which chunk fails first may differ).
    request = {"buildId": build["id"], "platform": build["platform"], "stream": "nightly"}
    status, text = page.app.call("fetch", {"request": request})
    assert status == "err" and HEX_ID.sub("#", text) == HEX_ID.sub("#", shown)
    assert not path.exists()
    wait_ready_to_fetch(page)
    assert page.text("[data-action=do-fetch]") == "Fetch build"
    click(page, ".back")
    page.wait_css("#rows .row")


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


def test_a_row_quick_fetch_takes_the_first_stream_and_shows_its_progress_on_the_row(windows, start_devserver, scratch):
    # Each chunk waits, so the running fetch can be seen on the row.
    slow = start_devserver(extra_args=["--fault-delay-ms", "1500"])
    root = scratch / "root"
    page = signed_in(windows, slow, build_root=root)
    needs_commands(page.app, "fetch")
    row = "return (" + ROW_OF[len("return "):] + ")"
    js(page, row + ".querySelector('[data-action=row-fetch]').click()", "1.1.0")
    page.app.wait_for(row + ".querySelector('.qa__bar #row-fill') !== null", 15, "1.1.0")
    assert js(page, "return [...document.querySelectorAll('[data-action=row-fetch]')].every(b => b.disabled)")
    assert page.text("#tb-label").startswith("1.1.0 · ")
    page.wait_text(".toast", "Fetched ", timeout=120)
    # The headline build is the linux one, the live tip there.
    assert page.text(".toast").endswith(f"to {root / 'Demo_Game' / 'linux' / 'live'}")
    page.app.wait_for(row + ".querySelector('[data-action=open-checkout]') !== null", 30, "1.1.0")
    titles = js(page, "return Array.from(" + row[len("return "):] + ".querySelectorAll('.qa__btn'), (b) => b.title)",
                "1.1.0")
    assert titles == ["Open folder", "Fetch again — verify and repair", "Delete checkout"]


def offline_shell(windows, builds, streams=()):
    """A window whose page draws the shell over a dashboard the test sets,
    with the test build's commands behind it: they know no `preflight` or
    `destination`, so every price asked fails with the command layer's text."""
    page = Page(windows.open(handler="test"))
    page.wait_css(".login-card")
    data = {"streams": list(streams), "history": [], "builds": builds, "targets": [], "events": []}
    js(page, "Object.assign(state, {view: 'shell', user: 'alice', server: 'http://h', game: 'G', data: arguments[0]});"
       "render();", data)
    page.wait_css(".app")
    return page


def offline_build(n, version, uploader="ann", platform="linux"):
    return {"id": f"{n:02x}" * 16, "platform": platform, "version": version, "rev": None, "config": None, "note": None,
            "size": 4 << 20, "files": 3, "chunks": 9, "uploaded_by": uploader, "created_at": 1_700_000_000 - n * 60,
            "broken": False}


# Chunks already here of all the chunks, and the whole percentage shown: an
# exact half goes up. The first four come out a point low in floating point.
SHARES = [
    (29, 200, 15), (23, 40, 58), (57, 200, 29), (113, 200, 57),
    (1, 8, 13), (1, 200, 1), (28, 200, 14), (0, 200, 0), (200, 200, 100), (0, 0, 0),
]

# Draws each share on the three places that show one and reads them back
# after the render: the featured pitch, the detail's price bar and the
# commit page's share panel.
DRAW_SHARES = """
const [build, cases] = arguments;
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const legend = () => document.querySelector('.dedup__legend span').textContent;
const out = [];
for (const [present, total] of cases) {
  const plan = {total_chunks: total, missing_chunks: total - present, total_bytes: 4 << 20, missing_bytes: 3 << 20};
  state.plans = new Map([[build.id, plan]]);
  state.page = 'builds'; state.detail = null; render(); await frames();
  const pitch = document.querySelector('.featured__pitch').textContent;
  state.page = 'detail'; state.detail = {key: 'v:' + build.version, platform: build.platform, dest: '', destPath: ''};
  render(); await frames();
  const bar = [legend(), document.querySelector('.dedup__shared').style.width];
  state.page = 'commit'; state.commit.staged = {buildId: build.id, files: 3, bytes: 4 << 20, chunks: total, plan};
  render(); await frames();
  out.push([pitch, ...bar, legend()]);
}
state.commit.staged = null; state.page = 'builds'; render();
return out;
"""


def test_shares_are_whole_percentages_with_exact_halves_rounded_up(windows):
    build = offline_build(1, "1.0.0")
    page = offline_shell(windows, [build], [{"name": "live", "platform": "linux", "build_id": build["id"],
                                             "updated_at": 1_700_000_000, "description": None}])
    status, drawn = page.app.run_async(DRAW_SHARES, build, [[present, total] for present, total, _ in SHARES])
    assert status == "ok", drawn
    for (present, total, p), (pitch, legend, width, upload) in zip(SHARES, drawn):
        case = (present, total)
        # From 15 % on, the pitch tells what is already local.
        if p >= 15:
            assert pitch == f"Only 3.0 MiB of new chunks to fetch — {p}% is already local.", case
        else:
            assert pitch == "3.0 MiB to fetch for a fresh copy.", case
        assert legend == f"{p}% already local · {present} of {total} chunks", case
        assert width == f"{p}%", case
        assert upload == f"{p}% already on the server · {present} of {total} chunks", case


def preflights(app):
    return [json.loads(line.split(" ", 2)[2])["buildId"] for line in app.record() if line.startswith("call preflight ")]


def test_prices_are_asked_for_the_first_twelve_groups_until_a_search_brings_up_others(windows):
    # Fourteen groups, newest first; the two oldest are by another uploader.
    builds = [offline_build(n, f"1.{n}.0", "xu" if n >= 12 else "ann") for n in range(14)]
    live = {"name": "live", "platform": "linux", "build_id": builds[0]["id"], "updated_at": 1, "description": None}
    page = offline_shell(windows, builds, [live])
    page.app.wait_for("return document.querySelectorAll('#rows .row').length === 14")
    page.settle()
    assert sorted(preflights(page.app)) == sorted(b["id"] for b in builds[:12])
    # A build on no stream is marked so; the live tip carries its pill.
    pills = js(page, "return [...document.querySelectorAll('#rows .row')].map(r =>"
               " [...r.querySelectorAll('.spill')].map(p => p.className + ':' + p.textContent).join(' '))")
    assert pills[0] == "spill:live"
    assert set(pills[1:]) == {"spill spill--none:untracked"}
    assert page.count("#rows .spill--none[data-small]") == 13
    # One letter typed, as a user does, brings the two oldest up: their
    # prices are asked now.
    page.find("input[data-input=q]").send_keys("x")
    page.app.wait_for("return document.querySelectorAll('#rows .row').length === 2")
    page.settle()
    assert sorted(preflights(page.app)) == sorted(b["id"] for b in builds)
    assert page.texts("#rows .row__ver") == ["1.12.0", "1.13.0"]


def test_a_failed_price_shows_unavailable_on_the_chain_with_the_reason(windows):
    build = offline_build(1, "1.0.0")
    page = offline_shell(windows, [build], [{"name": "live", "platform": "linux", "build_id": build["id"],
                                             "updated_at": 1_700_000_000, "description": None}])
    click(page, ".chanpill[data-stream=live]")
    page.wait_text(".chaincard__delta", "unavailable")
    assert page.attrs(".chaincard__delta--dead", "title") == ["Command preflight not found"]
