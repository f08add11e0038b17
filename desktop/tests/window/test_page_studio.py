"""The page at a studio's scale in the real window: hundreds of builds,
thirty-odd stream pointers and long names. The list keeps the user's place
through the renders of its own page, the sidebar keeps every control in
view, and the keyboard reaches every action."""

import pytest

from browse_helpers import signed_in
from page_helpers import seed_studio, wheel

@pytest.fixture
def studio(start_devserver):
    server = start_devserver(demo=False)
    seed_studio(server)
    return server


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
