"""The page at a studio's scale in the real window: hundreds of builds,
thirty-odd stream pointers and long names. The list keeps the user's place
through the renders of its own page, the sidebar keeps every control in
view, and the keyboard reaches every action."""

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from browse_helpers import signed_in
from page_helpers import Page, wheel
from studio_seed import StudioSizes, start_studio

# The row drawn lowest that is still wholly in the main pane's view.
LOW_ROW = """
const main = document.querySelector('.main').getBoundingClientRect();
const rows = [...document.querySelectorAll('#rows .row')].filter((r) => {
  const b = r.getBoundingClientRect();
  return b.top >= main.top && b.bottom <= main.bottom;
});
return rows.length ? rows[rows.length - 1].dataset.key : null;
"""


# One game on three platforms, one of them with a long name: 83 versions of
# each (just under what a dashboard holds) and eleven short stream names on
# every platform, 33 pointers in the sidebar.
STUDIO = StudioSizes(
    games=1, game_names=("Studio Game",), platforms=3,
    platform_names=("win64", "ps5", "switch-nx-devkit-debug-symbols"), builds=249,
    streams=11, stream_names=("live", "rc", "beta", "cert", "nightly", "dev", "qa-smoke", "perf", "playtest",
                              "staging", "hotfix-ünïcode"),
    pointers=33, moves=66, days=120)


@pytest.fixture
def studio(scratch):
    server, _ = start_studio(scratch / "studio", STUDIO)
    yield server
    server.stop()


def test_the_list_keeps_its_place_through_renders_and_the_way_back(windows, studio, scratch):
    page = signed_in(windows, studio, build_root=scratch / "root")
    wheel(page, "#rows", 30)
    top = page.scroll_top(".main")
    assert top > 1500, "the wheel scrolls the list down"
    place = lambda: page.scroll_top(".main")  # noqa: E731

    # A reload draws the same page twice: once spinning, once with the answer
    # (and its prices, which arrive after it).
    page.click("[data-action=refresh]")
    page.wait_shell()
    page.settle()
    assert place() == top

    # A quick fetch from a row low in the view: the row shows its progress,
    # then the notice, the reload and, 5 s later, the notice's end.
    key = page.d.execute_script(LOW_ROW)
    row = f'#rows .row[data-key="{key}"]'
    page.click(f"{row} [data-action=row-fetch]")
    page.wait_text(".toast", "Fetched ", timeout=60)
    assert place() == top
    page.wait_css(f"{row} [data-action=open-checkout]", timeout=30)
    page.settle()
    assert place() == top
    page.wait_gone(".toast", timeout=12)
    assert place() == top
    page.app.screenshot("studio-list-kept-in-place")

    # A build's detail is another page and starts at its top; the way back
    # returns to where the list was.
    page.click(row)
    page.wait_css(".detail__head")
    assert place() == 0
    page.click("[data-action=back]")
    page.wait_css(row)
    assert place() == top
    page.settle()
    assert place() == top

    # Another page of the navigation starts at its top, and so does the list
    # opened from it.
    page.click('.navitem[data-page="streams"]')
    page.wait_css(".stream-grid")
    assert place() == 0
    page.click('.navitem[data-page="builds"]')
    page.wait_css(row)
    assert place() == 0



def test_the_settings_dialog_keeps_its_place_when_its_figures_come_again(windows, studio, scratch):
    page = signed_in(windows, studio, build_root=scratch / "root")
    # A few pinned copies make the list taller than its part of a small window.
    builds = page.d.execute_script("return state.data.builds.slice(0, 6)")
    for b in builds:
        status, answer = page.app.call("fetch", {"request": {"buildId": b["id"], "platform": b["platform"], "stream": ""}})
        assert status == "ok", answer
    page.d.set_window_rect(width=900, height=620)
    page.app.wait_for("return innerHeight === 620")
    page.click("[data-action=refresh]")
    page.wait_shell()
    page.click("[data-action=open-settings]")
    page.app.wait_for("return document.querySelectorAll('.modal [data-action=delete-checkout]').length === arguments[0]",
                      30, len(builds))
    wheel(page, ".modal__list", 3)
    top = page.scroll_top(".modal__list")
    assert top > 0, "the list is taller than its part of the dialog"
    page.app.set_dialogs(confirm=True)
    page.click_at(*page.aim_here(".modal [data-action=clear-cache]"))
    page.wait_text(".toast", "Cleared ")
    page.app.wait_for("return state.storage !== 'loading' && state.storage.cache.chunks === 0", 30)
    page.settle()
    assert page.scroll_top(".modal__list") == top

# Where the footer's controls and the two lists stand, as a user sees them.
SIDEBAR = """
const box = (css) => { const e = document.querySelector(css); if (!e) return null;
  const r = e.getBoundingClientRect(); return {top: r.top, bottom: r.bottom, height: r.height}; };
// Cut by as little as a fraction of a pixel, a text ends with an ellipsis.
const cut = (e) => { const r = document.createRange(); r.selectNodeContents(e);
  return r.getBoundingClientRect().width > e.getBoundingClientRect().width + 0.001; };
const names = [...document.querySelectorAll('.chanlink__name')];
const plats = [...document.querySelectorAll('.chanlink__ver')];
return {
  height: innerHeight, cog: box('[data-action=open-settings]'), nav: box('.navitem[data-page=commit]'),
  game: box('.game-select'), activity: box('.activity'),
  cutNames: names.filter(cut).map((e) => e.textContent),
  cutPlatforms: [...new Set(plats.filter(cut).map((e) => e.textContent))],
};
"""


@pytest.mark.parametrize("width, height", [(1280, 820), (1024, 700), (2560, 1440)])
def test_the_sidebar_keeps_its_controls_in_view_with_thirty_three_streams(windows, studio, width, height):
    page = signed_in(windows, studio)
    assert page.count(".chanlink") == 33
    page.d.set_window_rect(width=width, height=height)
    page.app.wait_for("return innerWidth === arguments[0]", 15, width)
    page.app.wait_frames(2)
    got = page.d.execute_script(SIDEBAR)
    for part in ("cog", "nav", "game"):
        assert 0 <= got[part]["top"] and got[part]["bottom"] <= got["height"], f"{part} is out of view: {got}"
    assert got["activity"]["height"] >= 100, got
    # The names keep their room; the long platform gives way with an ellipsis.
    assert got["cutNames"] == []
    assert got["cutPlatforms"] == ["switch-nx-devkit-debug-symbols"]
    if (width, height) == (1280, 820):
        page.app.screenshot("studio-sidebar-33-streams")


def test_the_wheel_brings_up_the_last_stream_and_the_cog_opens_settings(windows, studio):
    page = signed_in(windows, studio)
    last = ".chanlink:last-of-type"
    hidden = ("const l = document.querySelector(arguments[0]).getBoundingClientRect();"
              "const s = document.querySelector('.sidebar__sec--line').getBoundingClientRect();"
              "return l.bottom > s.bottom || l.bottom > innerHeight")
    assert page.d.execute_script(hidden, last), "the list is longer than its part of the sidebar"
    wheel(page, ".chanlink", 40)
    assert not page.d.execute_script(hidden, last)
    name = page.attr(last, "data-stream")
    page.click_at(*page.aim_here(last))
    page.wait_css(f'.chanpill[data-active][data-stream="{name}"]')
    # The cog is where it is drawn, and a press there opens the dialog.
    page.click_at(*page.aim_here("[data-action=open-settings]"))
    page.wait_css(".modal")


FOCUSED = """
const e = document.activeElement;
if (!e || e === document.body) return null;
return {css: e.matches(arguments[0]), key: e.dataset.key || null, inDialog: !!e.closest('.modal'),
        action: e.dataset.action || null, text: e.textContent.trim()};
"""


# The ring drawn on the focused element, once its transition has ended.
RING = ("const e = document.activeElement; const s = getComputedStyle(e);"
        "return s.outlineWidth === '2px' && s.outlineStyle + ' ' + s.outlineWidth")


def ring(page):
    return page.app.wait_for(RING, 5)


def tab_to(page, css, limit=150, shift=False):
    """Presses Tab (or Shift+Tab) until the focus is on an element matching
    `css`; answers what is focused then."""
    for _ in range(limit):
        keys = (Keys.SHIFT, Keys.TAB) if shift else (Keys.TAB,)
        ActionChains(page.d).send_keys(*keys).perform()
        got = page.d.execute_script(FOCUSED, css)
        if got and got["css"]:
            return got
    raise AssertionError(f"{limit} Tabs never reached {css}")


def press(page, key):
    page.d.switch_to.active_element.send_keys(key)


# Where the user starts (a click), what they Tab to, and the key they press.
KEYBOARD_OPENS = [
    ("input[data-input=q]", "#rows .row[role=button]", Keys.ENTER),
    ("input[data-input=q]", "#rows .row[role=button]", Keys.SPACE),
    ('.chanpill[data-stream="beta"]', ".chaincard[role=button]", Keys.ENTER),
    ('.navitem[data-page="streams"]', ".streamcard__tip[role=button]", Keys.SPACE),
]


@pytest.mark.parametrize("start, target, key", KEYBOARD_OPENS)
def test_tab_reaches_each_card_and_its_key_opens_the_build(windows, studio, start, target, key):
    page = signed_in(windows, studio)
    page.click(start)
    page.settle()
    got = tab_to(page, target)
    # The focus ring is drawn on it.
    assert ring(page) == "solid 2px"
    press(page, key)
    page.wait_css(".detail__head")
    assert page.d.execute_script("return state.detail.key") == got["key"]
    # On the detail page the keyboard reaches the copy of the id as well.
    tab_to(page, "[data-action=copy-id]")
    press(page, Keys.ENTER)
    page.wait_text(".toast", "Build ID copied")


def test_the_settings_dialog_holds_the_focus_and_escape_gives_it_back(windows, studio):
    page = signed_in(windows, studio)
    tab_to(page, "[data-action=open-settings]")
    press(page, Keys.ENTER)
    page.wait_css(".modal [data-action=clear-cache]", timeout=30)
    assert page.d.execute_script(FOCUSED, ".modal, .modal *")["inDialog"]
    # Tab goes round the dialog's controls and never leaves it.
    seen = []
    for _ in range(12):
        ActionChains(page.d).send_keys(Keys.TAB).perform()
        got = page.d.execute_script(FOCUSED, "*")
        assert got and got["inDialog"], f"the focus left the dialog after {seen}"
        seen.append(got["text"] or got["action"])
    assert seen[:5] == ["Clear cached downloads", "Sign out", "Choose build root", "Done", "Clear cached downloads"]
    ActionChains(page.d).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
    assert page.d.execute_script(FOCUSED, "*")["inDialog"]
    assert ring(page) == "solid 2px"
    page.app.screenshot("studio-settings-dialog-focused")
    press(page, Keys.ESCAPE)
    page.wait_gone(".modal-wrap")
    assert page.d.execute_script(FOCUSED, "[data-action=open-settings]")["css"]


@pytest.mark.parametrize("with_server, first_empty", [(False, "login-server"), (True, "login-token")])
def test_the_sign_in_form_focuses_its_first_empty_field(windows, devserver, with_server, first_empty):
    page = Page(windows.open(server=devserver if with_server else None, token=None))
    page.wait_css('form[data-submit="login"]')
    assert page.d.execute_script("return document.activeElement.id") == first_empty
    press(page, "typed")
    assert page.value(f"#{first_empty}") == "typed"
