"""The Commit page in the real window: choose a folder, stage it, publish
it to a stream, and find the new build on the Builds page."""

import subprocess

import pytest
from selenium.webdriver.common.keys import Keys

from conftest import APP_BINARY
from page_helpers import Page, needs_commands, quote, server_request

GAME = "Demo Game"


@pytest.fixture
def folder(scratch):
    root = scratch / "output" / "Game-Win64"
    (root / "data").mkdir(parents=True)
    (root / "game.exe").write_bytes(bytes(range(256)) * 4096)
    (root / "data" / "level.pak").write_bytes(b"level" * 50000)
    (root / "readme.txt").write_bytes(b"fresh build\n")
    return root


def type_field(page, key, text):
    field = page.find(f"[data-field={key}]")
    field.clear()
    field.send_keys(text)


def test_a_chosen_folder_is_staged_published_to_a_stream_and_listed(windows, devserver, folder):
    page = Page(windows.open(server=devserver))
    needs_commands(page.app, "resume", "list_games", "refresh", "stage", "publish")
    page.wait_shell()
    page.click(".navitem[data-page=commit]")
    page.wait_css("#dropzone")
    assert page.text("#upload-note") == "Stage a folder first."
    page.app.screenshot("page-commit")
    # A trailing separator still names the folder by its last component.
    page.app.set_dialogs(folder=f"{folder}/")
    page.click("#dropzone")
    page.wait_css(".dropzone--has", timeout=60)
    staged = page.d.execute_script("return state.commit.staged")
    assert page.text(".dropzone--has b") == (
        f"Game-Win64 — {staged['files']} files · {page.d.execute_script('return size(arguments[0])', staged['bytes'])}"
        f" · {staged['chunks']} chunks")
    assert staged["files"] == 3
    # Nothing of this folder is on the server yet.
    assert page.text(".dedup__legend").startswith("0% already on the server")
    type_field(page, "platform", "win64")
    type_field(page, "version", "2.0.0")
    type_field(page, "stream", "nightly")
    assert page.text("#upload-note").endswith(" to upload · advances nightly")
    # The pin is ticked by a click on its text, as a user does.
    page.click(".field--check")
    assert page.d.execute_script("return document.querySelector('[data-field=pinned]').checked") is True
    page.app.screenshot("page-commit-staged")
    page.click("[data-action=do-publish]")
    page.wait_css(".published", timeout=120)
    assert page.text(".published h2") == "Committed to nightly"
    assert page.text(".published__bid") == staged["buildId"]
    streams = server_request(devserver, "GET", "/streams?game=" + quote(GAME))
    assert any(s["name"] == "nightly" and s["platform"] == "win64" and s["build_id"] == staged["buildId"] for s in streams)
    published = next(b for b in server_request(devserver, "GET", "/builds?game=" + quote(GAME))
                     if b["id"] == staged["buildId"])
    assert published["pinned"] is True
    # The dashboard reloads after a publish and redraws the panel; a click
    # during that redraw can land beside the button, so wait for it first.
    page.app.wait_for("return Boolean(state.data) && state.data.builds.some((b) => b.id === arguments[0])",
                      60, staged["buildId"])
    page.click(".published__actions [data-action=commit-another]")
    page.wait_css("#dropzone:not(.dropzone--has)")
    kept = page.d.execute_script("return state.commit.form")
    assert (kept["platform"], kept["stream"], kept["version"]) == ("win64", "nightly", "")
    page.click(".navitem[data-page=builds]")
    page.app.wait_for("return [...document.querySelectorAll('#rows .row__ver')].some(e => e.textContent === '2.0.0')", 30)


def stage_by_click(page, folder):
    page.app.set_dialogs(folder=str(folder))
    page.click("#dropzone")
    page.wait_css(".dropzone--has", timeout=60)
    return page.d.execute_script("return state.commit.staged.buildId")


def builds_of(server, build_id):
    return sorted((b["platform"], b["version"]) for b in server_request(server, "GET", "/builds?game=" + quote(GAME))
                  if b["id"] == build_id)


def test_a_build_published_again_is_recorded_as_typed_or_refused_with_what_the_server_holds(
        windows, devserver, folder):
    page = Page(windows.open(server=devserver))
    needs_commands(page.app, "resume", "list_games", "refresh", "stage", "publish")
    page.wait_shell()
    page.click(".navitem[data-page=commit]")
    page.wait_css("#dropzone")
    build_id = stage_by_click(page, folder)
    type_field(page, "platform", "linux")
    type_field(page, "version", "7.0.0-a")
    assert not page.text("#upload-note").startswith("Already")
    page.click("[data-action=do-publish]")
    page.wait_css(".published", timeout=120)
    page.app.wait_for("return Boolean(state.data) && state.data.builds.some((b) => b.id === arguments[0])",
                      60, build_id)
    page.click(".published__actions [data-action=commit-another]")

    # The same folder again: before the upload the page says what the server has.
    assert stage_by_click(page, folder) == build_id
    type_field(page, "platform", "linux")
    assert page.text("#upload-note").startswith("Already published for linux as 7.0.0-a · ")
    type_field(page, "version", "7.0.1-b")
    page.d.execute_script("document.getElementById('upload-note').scrollIntoView({block: 'center'})")
    page.app.screenshot("page-commit-already-published")
    page.click("[data-action=do-publish]")
    held = f"build {build_id} is already published for linux as 7.0.0-a"
    page.wait_text(".toast.error", held, timeout=120)
    page.app.screenshot("page-commit-refused")
    assert not page.all(".published") and page.all(".dropzone--has")
    assert builds_of(devserver, build_id) == [("linux", "7.0.0-a")]

    # Another platform is recorded beside the first, and both are listed.
    type_field(page, "platform", "win64")
    assert not page.text("#upload-note").startswith("Already")
    page.wait_gone(".toast")
    page.click("[data-action=do-publish]")
    page.wait_css(".published", timeout=120)
    assert builds_of(devserver, build_id) == [("linux", "7.0.0-a"), ("win64", "7.0.1-b")]
    page.app.wait_for("return Boolean(state.data) && state.data.builds.filter((b) => b.id === arguments[0]).length === 2",
                      60, build_id)
    page.click(".published__actions [data-action=page]")
    page.wait_css("#rows .row")
    platforms = page.d.execute_script(
        "return ['7.0.0-a', '7.0.1-b'].map((v) => { const r = document.querySelector(`#rows .row[data-key=\"v:${v}\"]`);"
        " return r ? [...r.querySelectorAll('.ptag')].map((p) => p.textContent) : null; })")
    assert platforms == [["linux"], ["win64"]]
    page.app.screenshot("page-builds-both-platforms")


def staged_commit_page(windows, server, folder):
    """The Commit page with `folder` staged."""
    page = Page(windows.open(server=server))
    needs_commands(page.app, "resume", "list_games", "refresh", "stage")
    page.wait_shell()
    page.click(".navitem[data-page=commit]")
    page.d.execute_script("stageFolder(arguments[0])", str(folder))
    page.wait_css(".dropzone--has", timeout=60)
    return page


def publish_state(page):
    return page.d.execute_script("return document.querySelector('[data-action=do-publish]').disabled")


def test_the_publish_button_follows_the_platform_as_it_is_typed(windows, devserver, folder):
    page = staged_commit_page(windows, devserver, folder)
    assert publish_state(page)
    page.click("[data-field=platform]")
    typing = page.d.switch_to.active_element
    # (keys typed, the button disabled afterwards), one after the other.
    for keys, disabled in [("  ", True), ("w", False), ((Keys.CONTROL, "a", Keys.CONTROL, Keys.BACKSPACE), True),
                           ("win64", False), ((Keys.BACKSPACE,) * 5, True)]:
        typing.send_keys(*keys)
        assert publish_state(page) == disabled, keys


def test_the_commit_form_keeps_its_width_and_the_publish_row_its_gap(windows, start_devserver, folder):
    # Chunks are answered slowly, so the publish row stays on screen.
    server = start_devserver(extra_args=["--fault-delay-ms", "1500"])
    page = Page(windows.open(server=server))
    needs_commands(page.app, "resume", "list_games", "refresh", "stage", "publish")
    page.wait_shell()
    page.click(".navitem[data-page=commit]")
    width = "return Math.round(document.querySelector(arguments[0]).getBoundingClientRect().width)"
    # The window is wider than the cap.
    assert page.d.execute_script(width, ".screen") > 900
    assert page.d.execute_script(width, ".commit > .form-grid") == 820
    assert page.d.execute_script(width, ".commit > #dropzone") == 820
    page.d.execute_script("stageFolder(arguments[0])", str(folder))
    page.wait_css(".dropzone--has", timeout=60)
    page.click("[data-field=platform]")
    page.d.switch_to.active_element.send_keys("win64")
    page.click("[data-action=do-publish]")
    page.wait_css(".commit > .fetchrow #op-label")
    assert page.d.execute_script(
        "return getComputedStyle(document.querySelector('.commit > .fetchrow')).marginTop") == "18px"
    page.d.execute_script("document.querySelector('.commit > .fetchrow').scrollIntoView({block: 'center'})")
    page.app.screenshot("page-commit-publishing")
    page.wait_css(".published", timeout=120)


def test_publishing_without_a_platform_is_refused(windows, devserver, folder):
    page = staged_commit_page(windows, devserver, folder)
    assert page.attr("[data-action=do-publish]", "disabled") is not None
    page.d.execute_script("doPublish()")
    page.wait_text(".toast.error", "platform is required")
    assert page.d.execute_script("return state.transfer") is None


DRAG_SOURCE = APP_BINARY.parent / "kovra-drag-source"


def drop_onto(page, css, folder):
    """Drags `folder` from a file manager's window onto the centre of the
    element, with the real pointer."""
    x, y = page.d.execute_script(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)]",
        css)
    subprocess.run([str(DRAG_SOURCE), str(x), str(y), str(folder)], check=True, timeout=30)


def test_a_folder_dropped_on_the_commit_page_is_staged_and_ignored_elsewhere(windows, devserver, folder):
    page = Page(windows.open(server=devserver))
    needs_commands(page.app, "resume", "list_games", "refresh", "stage")
    page.wait_shell()
    # On the Builds page nothing takes the drop (a listener of the test's
    # own tells when it has arrived).
    page.d.execute_script("window.drops = 0; kovraHost.listen('file-drop', () => { window.drops += 1; })")
    drop_onto(page, "#rows", folder)
    page.app.wait_for("return window.drops === 1")
    page.app.wait_frames(2)
    assert not [line for line in page.app.record() if line.startswith('call stage {"directory"')]
    assert page.d.execute_script("return state.page + ' ' + state.commit.path") == "builds "
    page.click(".navitem[data-page=commit]")
    page.wait_css("#dropzone")
    drop_onto(page, "#dropzone", folder)
    page.wait_css(".dropzone--has", timeout=60)
    assert page.d.execute_script("return state.commit.path") == str(folder)
    assert page.d.execute_script("return state.commit.staged.files") == 3
    assert page.text(".dropzone--has b").startswith("Game-Win64 — 3 files · ")
