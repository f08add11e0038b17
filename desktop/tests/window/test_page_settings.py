"""The settings dialog in the real window against the real command layer and
the development server: storage figures checked against the disk, the build
root, clearing the cache, opening and deleting managed checkouts, refusals
shown with the command's own text, and signing out."""

import json
import os
import pathlib
import shutil
import stat
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains

from browse_helpers import click_row
from page_helpers import Page, fake_opener, no_file_manager, quote, server_request

GAME = "Demo Game"
MARKUP = '<img src=x onerror="window.__pwned=1">'
CLEAR_QUESTION = ("Clear every cached chunk and manifest? Your downloaded checkouts stay on disk, "
                  "but builds will download again when needed.")
DELETE_QUESTION = "Delete this managed checkout? This removes its files from disk."
BUSY_DELETE = "wait for the current fetch to finish before deleting a checkout"
BUSY_CLEAR = "wait for the current fetch to finish before clearing the cache"


def signed_in(windows, server, env=None):
    page = Page(windows.open(server=server, env=env))
    page.wait_shell()
    settle(page)
    page.d.execute_script(WATCH_NOTICES)
    return page


# Every notice the page shows, as "error: text" or "text", in order.
WATCH_NOTICES = """
window.__notices = []; let last = null;
new MutationObserver(() => {
  if (state.toast && state.toast !== last) window.__notices.push((state.toast.error ? 'error: ' : '') + state.toast.message);
  last = state.toast;
}).observe(document.getElementById('root'), {childList: true, subtree: true});
"""


def notices(page):
    return page.d.execute_script("return window.__notices")


def settle(page):
    """Waits for the dashboard, then for the fetch prices the pages asked for
    (each one brings a manifest into the store) and for the frame that draws
    the last of them."""
    page.app.wait_for("return state.data", 30)
    page.settle(30)


def demo_builds(server):
    return server_request(server, "GET", "/builds?game=" + quote(GAME))


def fetch(page, build, stream):
    status, answer = page.app.call("fetch", {"request": {
        "buildId": build["id"], "platform": build["platform"], "stream": stream}})
    assert status == "ok", answer
    return answer


def calls(app, name=None):
    """The commands that reached the native side, in order, with their
    arguments: [(name, args)]."""
    found = []
    for line in app.record():
        if line.startswith("call "):
            command, _, args = line[5:].partition(" ")
            if name is None or command == name:
                found.append((command, json.loads(args) if args else None))
    return found


def store_usage(store):
    """What the store holds on disk: (chunks, chunk bytes, manifests,
    manifest bytes)."""
    chunks = [p for p in (store / "objects").glob("*/*") if p.is_file()]
    manifests = [p for p in (store / "manifests").iterdir() if p.is_file()]
    return (len(chunks), sum(p.stat().st_size for p in chunks),
            len(manifests), sum(p.stat().st_size for p in manifests))


def tree_bytes(folder):
    """The sum of the regular files' lengths below a folder, links not followed."""
    total = 0
    for base, _, files in os.walk(folder):
        for name in files:
            info = os.lstat(os.path.join(base, name))
            if stat.S_ISREG(info.st_mode):
                total += info.st_size
    return total


def calls_since(app, mark):
    """The commands sent after record line `mark`, leaving out the price
    requests that every dashboard reload brings."""
    names = [line.split(" ")[1] for line in app.record()[mark:] if line.startswith("call ")]
    return [n for n in names if n != "preflight"]


def wait_calls(app, mark, expected, timeout=30.0):
    """Waits until the commands sent after record line `mark` are `expected`."""
    deadline = time.monotonic() + timeout
    while (found := calls_since(app, mark)) != expected:
        if len(found) > len(expected) or found != expected[:len(found)] or time.monotonic() > deadline:
            raise AssertionError(f"commands sent: {found}, expected {expected}")
        time.sleep(0.05)


def wait_line(path, timeout=10.0):
    """The first line of a file another process is about to write."""
    deadline = time.monotonic() + timeout
    while not (path.exists() and path.read_text().endswith("\n")):
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} was not written")
        time.sleep(0.05)
    return path.read_text()


def size(page, n):
    return page.d.execute_script("return size(arguments[0])", n)


def cache_line(page, store):
    chunks, chunk_bytes, manifests, manifest_bytes = store_usage(store)
    return f"Cache: {size(page, chunk_bytes + manifest_bytes)} · {chunks} chunks · {manifests} builds"


def open_settings(page):
    before = len(calls(page.app, "storage"))
    page.click(".sidebar__foot [data-action=open-settings]")
    page.wait_css(".modal-wrap .modal")
    page.app.wait_for("return state.storage !== 'loading'", 30)
    assert len(calls(page.app, "storage")) == before + 1, "every opening asks for the figures anew"


def close_settings(page):
    page.click(".modal-foot [data-action=close-settings]")
    page.wait_gone(".modal-wrap")


def storage_lines(page):
    return page.texts(".modal .field:nth-of-type(2) .folder")


def checkout_rows(page):
    """Each row of the dialog's checkout list: its texts and buttons."""
    return page.d.execute_script("""
        return [...document.querySelectorAll('.modal [data-action=delete-checkout]')].map((del) => {
          const row = del.parentElement;
          const [label, path] = row.firstElementChild.children;
          const open = row.querySelector('[data-action=open-checkout]');
          return {label: label.textContent, path: path.textContent, size: row.children[1].textContent,
                  open: open ? open.dataset.path : null, delete: del.dataset.path};
        });""")


def css_string(text):
    """`text` as a quoted CSS string, for an attribute selector."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\a ") + '"'


def row_button(action, path):
    """The dialog's button of one checkout, as a selector to click at."""
    return f".modal [data-action={action}][data-path={css_string(path)}]"


def run_declined(page, action, path):
    """Runs an action whose confirmation the user declines and waits for its
    handler to finish, so that anything it would send has been sent."""
    page.app.set_dialogs(confirm=False)
    status, reason = page.app.run_async(
        "const el = [...document.querySelectorAll('[data-action=' + arguments[0] + ']')]"
        ".find((e) => arguments[1] === null || e.dataset.path === arguments[1]);"
        "await actions[arguments[0]](el);", action, path)
    assert status == "ok", reason


def test_the_figures_match_the_disk_and_follow_the_build_root_fetches_and_deletions(windows, devserver, scratch):
    bin_dir = scratch / "bin"
    page = signed_in(windows, devserver, env=fake_opener(bin_dir))
    store = page.app.home / "store"
    open_settings(page)
    assert page.text(".modal h2") == "Settings"
    host = devserver.url.removeprefix("http://")
    assert page.text(".modal > p") == f"Signed in to {host} as {devserver.user}."
    assert page.text(".modal > p .mono") == host
    # No build root yet; the store holds only the manifests that the prices
    # of the Builds page needed.
    assert page.text(".modal .field .folder") == "Not set"
    assert page.text(".modal .field:nth-of-type(1) > div > .dim") == "Choose where fetched builds are materialized."
    assert page.text(".modal-foot [data-action=change-root]") == "Choose build root"
    assert storage_lines(page) == [cache_line(page, store), str(store), "Checkouts: 0 B · 0 local builds"]
    assert page.text(".modal .field:nth-of-type(2) p.dim") == "No managed checkouts."
    assert page.texts(".modal-foot button") == ["Sign out", "Choose build root", "Done"]

    # Cancelling the folder choice changes nothing and says nothing.
    page.app.set_dialogs(folder=None)
    status, _ = page.app.run_async("await actions['change-root'](document.querySelector('[data-action=change-root]'))")
    assert status == "ok"
    assert "dialog pick-folder" in page.app.record()
    assert calls(page.app, "set_build_root") == []
    assert notices(page) == [] and page.text(".modal .field .folder") == "Not set"

    # A build root whose folder name is markup is shown as text.
    build_root = scratch / "Library" / MARKUP
    build_root.mkdir(parents=True)
    page.app.set_dialogs(folder=str(build_root))
    page.click("[data-action=change-root]")
    page.wait_text(".toast", f"Build root is now {build_root}")
    assert notices(page) == [f"Build root is now {build_root}"]
    assert calls(page.app, "set_build_root") == [("set_build_root", {"buildRoot": str(build_root)})]
    assert page.text(".modal .field .folder") == str(build_root)
    assert page.all(".modal .field:nth-of-type(1) .dim") == [], "neither Not set nor the hint"
    assert page.text(".modal-foot [data-action=change-root]") == "Change build root"
    assert len(calls(page.app, "storage")) == 1, "a new build root asks for no new figures"
    close_settings(page)

    # A stream checkout under a stream name that is markup, and a pinned copy.
    builds = demo_builds(devserver)
    first, second = builds[0], next(b for b in builds if b["id"] != builds[0]["id"])
    fetch(page, first, MARKUP)
    fetch(page, second, "")
    open_settings(page)
    rows = checkout_rows(page)
    paths = [r["path"] for r in rows]
    assert [r["label"] for r in rows] == [f"{GAME}/{first['platform']}/{MARKUP}",
                                          f"{GAME}/{second['platform']}/build:{second['id']}"]
    assert all(pathlib.Path(p).is_relative_to(build_root) for p in paths)
    assert pathlib.Path(paths[1]).name == second["id"][:8]
    sizes = [tree_bytes(p) for p in paths]
    assert [r["size"] for r in rows] == [size(page, n) for n in sizes]
    assert [r["open"] for r in rows] == paths and [r["delete"] for r in rows] == paths
    assert store_usage(store)[0] > 0
    assert storage_lines(page) == [cache_line(page, store), str(store),
                                   f"Checkouts: {size(page, sum(sizes))} · 2 local builds"]
    assert page.d.execute_script("return window.__pwned") is None
    page.app.screenshot("page-settings")

    # Open hands the folder to the system's opener and shows nothing.
    page.click(row_button("open-checkout", paths[0]))
    assert wait_line(bin_dir / "opened") == paths[0] + " token=unset\n"
    assert calls(page.app, "open_checkout") == [("open_checkout", {"path": paths[0]})]
    assert len(notices(page)) == 1

    # A folder removed by hand is listed as missing, without Open.
    shutil.rmtree(paths[1])
    close_settings(page)
    open_settings(page)
    rows = checkout_rows(page)
    assert [(r["size"], r["open"]) for r in rows] == [(size(page, sizes[0]), paths[0]), ("missing", None)]
    assert storage_lines(page)[2] == f"Checkouts: {size(page, sizes[0])} · 1 local builds"

    # Declining the confirmation sends nothing.
    run_declined(page, "delete-checkout", paths[0])
    assert f"dialog confirm {DELETE_QUESTION}" in page.app.record()
    assert calls(page.app, "delete_checkout") == [] and len(notices(page)) == 1
    assert pathlib.Path(paths[0]).is_dir()

    # Delete forgets the missing one (0 B), then removes the other from
    # disk; each time the figures and then the dashboard are asked again.
    for path, freed in ((paths[1], 0), (paths[0], sizes[0])):
        # The dashboard the last deletion reloaded redraws the dialog as its
        # prices come in: take the button once they are all drawn.
        settle(page)
        page.app.set_dialogs(confirm=True)
        mark = len(page.app.record())
        page.click(row_button("delete-checkout", path))
        page.wait_text(".toast", f"Deleted checkout ({size(page, freed)})")
        wait_calls(page.app, mark, ["delete_checkout", "storage", "refresh"])
        page.app.wait_for("return !state.loading")
        assert path not in [r["path"] for r in checkout_rows(page)]
    assert not pathlib.Path(paths[0]).exists()
    assert checkout_rows(page) == []
    assert page.text(".modal .field:nth-of-type(2) p.dim") == "No managed checkouts."
    assert storage_lines(page)[2] == "Checkouts: 0 B · 0 local builds"


def test_clearing_the_cache_empties_the_store_and_keeps_the_checkouts(windows, devserver, scratch):
    page = signed_in(windows, devserver)
    store = page.app.home / "store"
    assert page.app.call("set_build_root", {"buildRoot": str(scratch / "lib")})[0] == "ok"
    build = demo_builds(devserver)[0]
    fetch(page, build, "nightly")
    open_settings(page)
    checkout = checkout_rows(page)[0]["path"]
    kept = tree_bytes(checkout)
    chunks, chunk_bytes, _, _ = store_usage(store)
    assert chunks > 0

    run_declined(page, "clear-cache", None)
    assert f"dialog confirm {CLEAR_QUESTION}" in page.app.record()
    assert calls(page.app, "clear_cache") == [] and store_usage(store)[0] == chunks

    # The freed figure counts the chunk objects; then the store is empty on
    # disk and in the dialog, and the checkout is untouched. A second clear
    # frees nothing.
    page.app.set_dialogs(confirm=True)
    for freed in (chunk_bytes, 0):
        mark = len(page.app.record())
        page.click(".modal [data-action=clear-cache]")
        page.wait_text(".toast", f"Cleared {size(page, freed)} of cached downloads")
        wait_calls(page.app, mark, ["clear_cache", "storage"])
        page.app.wait_for("return state.storage.cache && state.storage.cache.chunks === 0")
        # The prices shown are asked again, which brings back their manifests.
        assert store_usage(store)[:2] == (0, 0)
        assert storage_lines(page)[0] == "Cache: 0 B · 0 chunks · 0 builds"
        assert tree_bytes(checkout) == kept
        assert checkout_rows(page)[0]["size"] == size(page, kept)


# The fetch price of a build, once it has arrived and its row is drawn:
# [missing bytes, total bytes, the row's price text].
PRICE = """
const plan = state.plans.get(arguments[0]);
const row = document.querySelector(`#rows .row[data-key="v:${arguments[1]}"] .row__delta`);
return plan && plan !== 'loading' && row ? [plan.missing_bytes, plan.total_bytes, row.textContent.trim()] : null;
"""


def wait_price(page, build, version, condition):
    """Waits for the build's price that `condition` (a JavaScript expression
    on p, the price) accepts, and answers it."""
    return page.app.wait_for(f"const p = (() => {{{PRICE}}})(); return p && ({condition}) && p", 60,
                             build["id"], version)


def preflights(app, build):
    return calls(app, "preflight").count(("preflight", {"buildId": build["id"]}))


def test_prices_are_asked_again_after_the_cache_is_cleared_and_the_build_root_moves(windows, devserver, scratch):
    page = signed_in(windows, devserver)
    assert page.app.call("set_build_root", {"buildRoot": str(scratch / "lib")})[0] == "ok"
    build = next(b for b in demo_builds(devserver) if b["version"] == "1.2.0" and b["platform"] == "linux")
    fetch(page, build, "nightly")
    page.click("[data-action=refresh]")
    wait_price(page, build, "1.2.0", "p[0] === 0 && p[2] === '0 B'")

    # Cleared, the store holds nothing of the build: its price is asked again.
    open_settings(page)
    page.app.set_dialogs(confirm=True)
    asked = preflights(page.app, build)
    page.click(".modal [data-action=clear-cache]")
    page.wait_text(".toast", "Cleared ")
    missing, total, shown = wait_price(page, build, "1.2.0", "p[0] > 0 && p[2] !== '…'")
    assert (missing, shown) == (total, size(page, total))
    assert preflights(page.app, build) == asked + 1
    close_settings(page)
    settle(page)
    page.app.screenshot("page-prices-after-clear")

    # A new build root: every shown price is asked anew.
    asked = preflights(page.app, build)
    other = scratch / "elsewhere"
    other.mkdir()
    open_settings(page)
    page.app.set_dialogs(folder=str(other))
    page.click(".modal-foot [data-action=change-root]")
    page.wait_text(".toast", f"Build root is now {other}")
    deadline = time.monotonic() + 30
    while preflights(page.app, build) == asked:
        assert time.monotonic() < deadline, "the price was not asked again after the build root moved"
        time.sleep(0.05)
    settle(page)
    assert wait_price(page, build, "1.2.0", "p[2] !== '…'")[2] == size(page, total)


def test_a_checkout_of_an_earlier_build_root_is_measured_and_opened_where_it_lies(windows, devserver, scratch):
    bin_dir = scratch / "bin"
    page = signed_in(windows, devserver, env=fake_opener(bin_dir))
    assert page.app.call("set_build_root", {"buildRoot": str(scratch / "lib")})[0] == "ok"
    fetch(page, demo_builds(devserver)[0], "nightly")
    new_root = scratch / "elsewhere"
    new_root.mkdir()
    open_settings(page)
    checkout = checkout_rows(page)[0]["path"]
    kept = tree_bytes(checkout)
    assert kept > 0
    page.app.set_dialogs(folder=str(new_root))
    page.click(".modal-foot [data-action=change-root]")
    page.wait_text(".toast", f"Build root is now {new_root}")
    close_settings(page)

    # Opened anew, the dialog measures the checkout where it was fetched.
    open_settings(page)
    rows = checkout_rows(page)
    assert [(r["path"], r["size"], r["open"]) for r in rows] == [(checkout, size(page, kept), checkout)]
    assert storage_lines(page)[2] == f"Checkouts: {size(page, kept)} · 1 local builds"
    page.app.screenshot("page-settings-earlier-root")
    page.click(row_button("open-checkout", checkout))
    assert wait_line(bin_dir / "opened") == checkout + " token=unset\n"
    assert calls(page.app, "open_checkout") == [("open_checkout", {"path": checkout})]
    assert notices(page) == [f"Build root is now {new_root}"]


def test_open_folder_with_nothing_to_show_it_says_so(windows, devserver, scratch):
    # A desktop with no file manager: nothing on the session bus, no
    # application for folders.
    page = signed_in(windows, devserver, env=no_file_manager(scratch / "desktop"))
    assert page.app.call("set_build_root", {"buildRoot": str(scratch / "lib")})[0] == "ok"
    fetch(page, demo_builds(devserver)[0], "nightly")
    open_settings(page)
    checkout = checkout_rows(page)[0]["path"]
    page.click(row_button("open-checkout", checkout))
    reason = f"no file manager is available to show {checkout}"
    page.wait_text(".toast.error", reason)
    assert notices(page) == [f"error: {reason}"]
    assert calls(page.app, "open_checkout") == [("open_checkout", {"path": checkout})]
    page.app.screenshot("page-settings-open-without-file-manager")


def remove_marker(page, checkout, scratch):
    (pathlib.Path(checkout) / ".kovra-checkout.json").unlink()


def move_build_root(page, checkout, scratch):
    other = scratch / "elsewhere"
    other.mkdir()
    page.app.set_dialogs(folder=str(other))
    page.click("[data-action=change-root]")
    page.wait_text(".toast", f"Build root is now {other}")


# A checkout of an earlier build root is refused at once: no question is
# asked whose yes would be refused.
@pytest.mark.parametrize("spoil, reason, asked", [
    (remove_marker, "refusing to delete a checkout without its kovra marker", True),
    (move_build_root, "refusing to delete a checkout outside the current build root", False),
], ids=["marker-removed", "build-root-moved"])
def test_a_refused_deletion_shows_the_reason_and_keeps_the_checkout(windows, devserver, scratch, spoil, reason, asked):
    page = signed_in(windows, devserver)
    assert page.app.call("set_build_root", {"buildRoot": str(scratch / "lib")})[0] == "ok"
    fetch(page, demo_builds(devserver)[0], "live")
    open_settings(page)
    checkout = checkout_rows(page)[0]["path"]
    spoil(page, checkout, scratch)
    before = tree_bytes(checkout)
    page.app.set_dialogs(confirm=True)
    mark = len(page.app.record())
    page.click(row_button("delete-checkout", checkout))
    page.wait_text(".toast.error", reason)
    assert notices(page)[-1] == f"error: {reason}"
    assert calls_since(page.app, mark) == (["delete_checkout"] if asked else [])
    assert (f"dialog confirm {DELETE_QUESTION}" in page.app.record()[mark:]) == asked
    assert tree_bytes(checkout) == before and before > 0
    assert [r["path"] for r in checkout_rows(page)] == [checkout]
    page.app.screenshot(f"page-settings-refused-{'marker' if asked else 'earlier-root'}")


def test_fetch_again_on_an_earlier_roots_checkout_says_where_it_writes(windows, devserver, scratch):
    page = signed_in(windows, devserver)
    assert page.app.call("set_build_root", {"buildRoot": str(scratch / "lib")})[0] == "ok"
    build = demo_builds(devserver)[0]
    fetch(page, build, "nightly")
    open_settings(page)
    old = checkout_rows(page)[0]["path"]
    kept = tree_bytes(old)
    move_build_root(page, old, scratch)
    close_settings(page)
    page.click("[data-action=refresh]")
    page.app.wait_for("return !state.loading")
    settle(page)
    row = f'#rows .row[data-key="v:{build["version"]}"]'
    new = scratch / "elsewhere" / "Demo_Game" / build["platform"] / "nightly"
    assert page.attrs(f"{row} .qa__btn", "title") == [
        "Open folder", f"Fetch again into the current build root — {new}", "Delete checkout"]
    assert page.attr(f"{row} [data-action=open-checkout]", "data-path") == old
    page.app.screenshot("page-builds-earlier-root")
    page.click(f"{row} [data-action=row-fetch]")
    page.app.wait_for("const t = document.querySelector('.toast');"
                      "return t && (t.classList.contains('error') || t.textContent.endsWith(arguments[0]))",
                      120, f"to {new}")
    assert not page.all(".toast.error")
    assert json.loads((new / ".kovra-checkout.json").read_text())["build_id"] == build["id"]
    assert tree_bytes(old) == kept
    # The checkout where a fetch writes now is the one the row shows.
    page.app.wait_for("return !state.loading")
    settle(page)
    assert page.attrs(f"{row} .qa__btn", "title")[1] == "Fetch again — verify and repair"
    assert page.attr(f"{row} [data-action=open-checkout]", "data-path") == str(new)


def test_a_delete_or_a_clear_during_a_fetch_is_refused_and_the_page_stays_usable(windows, start_devserver, scratch):
    # Each chunk waits long enough for the refusals and a screenshot on a
    # busy machine: the fetch must still be running when they are checked.
    slow = start_devserver(extra_args=["--fault-delay-ms", "8000"])
    page = signed_in(windows, slow)
    assert page.app.call("set_build_root", {"buildRoot": str(scratch / "lib")})[0] == "ok"
    # The checkout to delete comes from a build of another group than the
    # one the first row fetches, so that fetch has chunks to wait for.
    page.wait_css("[data-action=row-fetch]:not([disabled])")
    other = page.d.execute_script(
        "const key = document.querySelector('[data-action=row-fetch]:not([disabled])').dataset.key;"
        "const ids = new Set(groupBuilds(state.data.builds).find((g) => g.key === key).builds.map((b) => b.id));"
        "return state.data.builds.find((b) => !ids.has(b.id));")
    fetch(page, other, "dev")
    page.click("[data-action=row-fetch]:not([disabled])")
    page.wait_css(".tb-transfer")
    open_settings(page)
    checkout = checkout_rows(page)[0]["path"]
    page.app.set_dialogs(confirm=True)
    for selector, text in ((f'.modal [data-action=delete-checkout][data-path="{checkout}"]', BUSY_DELETE),
                           (".modal [data-action=clear-cache]", BUSY_CLEAR)):
        page.d.execute_script("document.querySelector(arguments[0]).click()", selector)
        page.wait_text(".toast.error", text)
    assert pathlib.Path(checkout).is_dir() and store_usage(page.app.home / "store")[0] > 0
    page.app.screenshot("page-settings-refused")
    # The dialog stayed open over the running fetch, which ends normally;
    # then the same deletion goes through.
    assert page.all(".modal-wrap") and page.all(".tb-transfer")
    page.wait_gone(".tb-transfer", timeout=120)
    page.wait_text(".toast", "Fetched ", timeout=30)
    # Nothing may render between the press and the release of the click
    # below: the dashboard reloads after a fetch, and the notice goes away.
    page.wait_css("[data-action=refresh]:not(.spin)")
    page.wait_gone(".toast")
    freed = tree_bytes(checkout)
    page.click(f'.modal [data-action=delete-checkout][data-path="{checkout}"]')
    page.wait_text(".toast", f"Deleted checkout ({size(page, freed)})")
    assert not pathlib.Path(checkout).exists()


def test_a_failed_storage_request_keeps_the_dialog_calculating_until_it_opens_again(windows, devserver, scratch):
    blocker = scratch / "not-a-folder"
    blocker.write_text("")
    page = signed_in(windows, devserver, env={"KOVRA_STORE": str(blocker / "store")})
    status, text = page.app.call("storage")
    assert status == "err" and text
    for _ in range(2):
        open_settings(page)
        page.wait_text(".toast.error", text)
        assert page.all(".modal [data-action=clear-cache]") == []
        assert page.text(".modal > p.dim") == "Calculating local storage…"
        assert page.d.execute_script("return state.storage") is None
        close_settings(page)


def test_only_the_backdrop_and_done_close_the_dialog(windows, devserver):
    page = signed_in(windows, devserver)
    open_settings(page)
    for css in (".modal h2", ".modal > p", ".modal .folder", ".modal .field > label", ".modal-foot"):
        page.click(css)
        assert page.all(".modal-wrap"), f"a click on {css} keeps the dialog open"
    wrap = page.find(".modal-wrap")
    ActionChains(page.d).move_to_element_with_offset(
        wrap, -wrap.rect["width"] // 2 + 8, -wrap.rect["height"] // 2 + 8).click().perform()
    page.wait_gone(".modal-wrap")
    open_settings(page)
    close_settings(page)
    # The shell behind the dialog is still the one that was shown.
    assert page.all(".app .sidebar") and page.d.execute_script("return state.view") == "shell"


def test_a_delete_from_a_build_row_reloads_the_dashboard_without_asking_for_storage(windows, devserver, scratch):
    page = signed_in(windows, devserver)
    assert page.app.call("set_build_root", {"buildRoot": str(scratch / "lib")})[0] == "ok"
    build = demo_builds(devserver)[0]
    fetch(page, build, "nightly")
    page.click("[data-action=refresh]")
    page.wait_css("#rows [data-action=delete-checkout]")
    button = "#rows [data-action=delete-checkout]"
    path = page.attr(button, "data-path")
    freed = tree_bytes(path)
    page.app.set_dialogs(confirm=True)
    mark = len(page.app.record())
    page.d.execute_script("document.querySelector(arguments[0]).click()", button)
    page.wait_text(".toast", f"Deleted checkout ({size(page, freed)})")
    wait_calls(page.app, mark, ["delete_checkout", "refresh"])
    page.app.wait_for("return !state.loading")
    assert not pathlib.Path(path).exists()
    assert page.all("#rows [data-action=delete-checkout]") == []


def test_a_new_build_root_moves_the_destination_of_the_open_build_page(windows, devserver, scratch):
    page = signed_in(windows, devserver)
    old_root, new_root = scratch / "old", scratch / "new"
    new_root.mkdir()
    assert page.app.call("set_build_root", {"buildRoot": str(old_root)})[0] == "ok"
    click_row(page, "1.2.0")
    page.app.wait_for("return state.detail.destPath !== ''", 30)
    shown, dest, old_path = page.d.execute_script(
        "return [detailBuild(detailGroup()), state.detail.dest, state.detail.destPath]")
    fetch(page, shown, dest)
    page.click("[data-action=refresh]")
    page.wait_text(".fetchrow__ok", "Up to date", timeout=30)
    # The same destination below the new root holds nothing yet.
    page.app.set_dialogs(folder=str(new_root))
    open_settings(page)
    page.click(".modal-foot [data-action=change-root]")
    page.wait_text(".toast", f"Build root is now {new_root}")
    close_settings(page)
    new_path = new_root / pathlib.Path(old_path).relative_to(old_root)
    page.wait_text(".dest", f"→ {new_path}", timeout=30)
    assert not page.has(".fetchrow__ok")
    page.app.wait_for("const b = document.querySelector('[data-action=do-fetch]');"
                      "return b && b.textContent === 'Fetch build' && !b.disabled", 30)
    page.app.screenshot("page-settings-new-root-detail")


def test_sign_out_returns_to_the_form_with_the_server_and_build_root(windows, devserver, scratch):
    page = signed_in(windows, devserver)
    build_root = scratch / "lib"
    build_root.mkdir()
    page.app.set_dialogs(folder=str(build_root))
    open_settings(page)
    page.click("[data-action=change-root]")
    page.wait_text(".toast", "Build root is now ")
    page.click(".modal-foot [data-action=logout]")
    page.wait_css('form[data-submit="login"]')
    assert page.all(".modal-wrap") == [] and page.all(".app") == []
    assert page.sign_in_form_values() == {"server": devserver.url, "buildRoot": str(build_root), "token": ""}
    assert page.all(".error") == []
    assert calls(page.app, "logout") == [("logout", {})]
    status, session = page.app.call("session_info")
    assert status == "ok" and session["hasToken"] is False
    page.app.screenshot("page-settings-signed-out")
    # Signing in again brings the shell back.
    page.fill("token", devserver.token)
    page.click('form[data-submit="login"] button[type=submit]')
    page.wait_shell()
    assert page.d.execute_script("return state.user") == devserver.user


def test_a_long_list_scrolls_inside_the_dialog_and_long_paths_do_not_widen_it(windows, devserver, scratch):
    # Checkouts recorded by an earlier run whose folders are gone since.
    home = scratch / "home"
    (home / ".kovra").mkdir(parents=True)
    long_path = str(scratch / ("x" * 300))
    targets = [{"game": GAME, "platform": "linux", "name": f"stream-{i}", "path": str(scratch / f"gone-{i}"),
                "build_id": "0" * 32} for i in range(15)]
    targets.append({"game": "Other Game", "platform": "win64", "name": "live", "path": long_path, "build_id": "1" * 32})
    (home / ".kovra" / "desktop.json").write_text(json.dumps({"game": GAME, "targets": targets}, indent=2))
    page = signed_in(windows, devserver, env={"HOME": str(home)})
    open_settings(page)
    rows = checkout_rows(page)
    # Every game's checkouts, in the recorded order, all missing.
    assert [r["delete"] for r in rows] == [t["path"] for t in targets]
    assert {(r["size"], r["open"]) for r in rows} == {("missing", None)}
    assert rows[-1]["label"] == "Other Game/win64/live"
    assert storage_lines(page)[2] == "Checkouts: 0 B · 0 local builds"
    geometry = page.d.execute_script("""
        const wrap = document.querySelector('.modal-wrap'), modal = wrap.querySelector('.modal');
        const list = modal.querySelector('.modal__list');
        const path = [...modal.querySelectorAll('[data-action=delete-checkout]')].pop()
          .parentElement.firstElementChild.lastElementChild;
        return {scrolls: list.scrollHeight > list.clientHeight,
                dialogScrolls: wrap.scrollHeight > wrap.clientHeight || modal.scrollHeight > modal.clientHeight,
                top: modal.getBoundingClientRect().top, bottom: innerHeight - modal.getBoundingClientRect().bottom,
                width: modal.getBoundingClientRect().width, cut: path.scrollWidth > path.clientWidth};""")
    assert geometry == {"scrolls": True, "dialogScrolls": False, "top": 20, "bottom": 20, "width": 460, "cut": True}
    page.app.screenshot("page-settings-long-list")
    close_settings(page)
