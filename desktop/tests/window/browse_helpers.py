"""Helpers of the browsing suites (builds, detail, chain, streams, commit):
a signed-in window with a build root, single clicks where an element is
drawn, and the demo game's records."""

from page_helpers import Page, needs_commands, quote, server_request

GAME = "Demo Game"


def signed_in(windows, server, build_root=None, **kwargs):
    """A window signed in to `server` by its token, on the Builds page with
    the first dashboard drawn; with `build_root`, checkouts go there."""
    page = Page(windows.open(server=server, **kwargs))
    needs_commands(page.app, "resume", "list_games", "refresh", "preflight")
    page.wait_shell()
    if build_root is not None:
        status, answer = page.app.call("set_build_root", {"buildRoot": str(build_root)})
        assert status == "ok", answer
    page.wait_css("#rows .row, #rows .empty")
    wait_prices(page)
    return page


def wait_prices(page, timeout=60.0):
    """Waits until no price asked so far is still on its way and the last
    one has been drawn, so that what a test reads of prices is settled."""
    page.settle(timeout)


def click(page, css, timeout=15.0):
    """Clicks the first element matching `css` once it is drawn, once."""
    page.click(css, timeout)


def js(page, script, *args):
    return page.d.execute_script(script, *args)


def demo_builds(server, game=GAME):
    return server_request(server, "GET", "/builds?game=" + quote(game))


def demo_build(server, version, platform):
    return next(b for b in demo_builds(server) if b["version"] == version and b["platform"] == platform)


def wait_enabled(page, css, timeout=60.0):
    page.app.wait_for("return document.querySelector(arguments[0] + ':not([disabled])') !== null", timeout, css)


ROW_OF = ("return [...document.querySelectorAll('#rows .row')].find("
          "r => r.querySelector('.row__ver').textContent === arguments[0]) || null")


def click_row(page, version, timeout=30.0):
    """Clicks the build row of `version` once it is listed, once, and waits
    for the build's detail page."""
    page.click(f'#rows .row[data-key="v:{version}"]', timeout)
    page.wait_css(".detail__head")


def folder_files(root):
    """Every file below `root` by its relative path, with its bytes; the
    checkout's marker is left out."""
    return {str(f.relative_to(root)): f.read_bytes() for f in sorted(root.rglob("*"))
            if f.is_file() and f.name != ".kovra-checkout.json"}


def publish_folder(app, folder, platform, version, stream=None):
    """Stages and publishes `folder` through the window's command layer
    (setup for tests that fetch it); answers the build id."""
    status, staged = app.call("stage", {"directory": str(folder)})
    assert status == "ok", staged
    request = {"buildId": staged["buildId"], "platform": platform, "version": version, "rev": "", "config": "",
               "stream": stream or "", "note": "", "pinned": False}
    status, message = app.call("publish", {"request": request})
    assert status == "ok", message
    return staged["buildId"]
