"""Every page's boxes hold from the window's minimum size up, with a studio's
data: long versions, stream and game names, fifty checkouts under two build
roots. No child is drawn past the card or panel it stands in, no text past
its box (a text cut with an ellipsis gives its whole text on hover), no
one-line label breaks over lines, nothing scrolls sideways, and the settings
dialog stays inside the window with its buttons in view."""

import pathlib
import tempfile

import pytest

from browse_helpers import signed_in
from page_helpers import wheel
from studio_seed import StudioSizes, start_studio

SIZES = [(900, 620), (1024, 700), (1280, 820)]
LONG = "-for-the-certification-build"  # the end of the seeder's long versions

# Where boxes do not hold in the drawn page, as one line per fault.
#
# A box is an element that draws a border or a background, or clips. Each
# element must lie inside every box around it up to the first that clips or
# scrolls (a scroller only sideways); each text inside the block that holds
# it, unless that block clips it, and a clipped text then gives its whole
# text in a title on hover. A scroller never scrolls sideways, and the
# one-line labels stay on one line.
FAULTS = r"""
const scopes = [...document.querySelectorAll(arguments[0])];
const ONE_LINE = '.fetchrow__big, .tiptag, .status, .ptag, .btn, .chanpill, .row__delta, .streamcard__kind, .qa, ' +
  '.featured__pitch b';
const faults = [];
const seen = new Set();
const css = new Map();
const style = (e) => { if (!css.has(e)) css.set(e, getComputedStyle(e)); return css.get(e); };
const name = (e) => {
  const cls = typeof e.className === 'string' && e.className ? '.' + e.className.trim().split(/\s+/).join('.') : '';
  const text = (e.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 40);
  return `${e.tagName.toLowerCase()}${cls}${text ? ` "${text}"` : ''}`;
};
const clips = (e) => style(e).overflowX !== 'visible' || style(e).overflowY !== 'visible';
const scrolls = (e) => /auto|scroll/.test(style(e).overflowX + style(e).overflowY);
const inline = (e) => ['inline', 'contents'].includes(style(e).display);
const isBox = (e) => {
  const s = style(e);
  return clips(e) || parseFloat(s.borderLeftWidth) > 0 || parseFloat(s.borderTopWidth) > 0 ||
    (s.backgroundColor !== 'rgba(0, 0, 0, 0)' && s.backgroundColor !== 'transparent') || s.backgroundImage !== 'none';
};
const past = (r, a, sideways) => {
  const d = Math.max(a.left - r.left, r.right - a.right, sideways ? 0 : Math.max(a.top - r.top, r.bottom - a.bottom));
  return d > 1 ? Math.round(d) : 0;
};
const block = (e) => { while (e && inline(e)) e = e.parentElement; return e; };
for (const scope of scopes) {
  const top = scope.parentElement;
  for (const e of [scope, ...scope.querySelectorAll('*:not(svg *):not(option)')]) {
    if (e.getClientRects().length === 0 || e.matches('.featured__glow')) continue;
    const r = e.getBoundingClientRect();
    // The element inside its boxes.
    for (let a = e.parentElement; a && a !== top; a = a.parentElement) {
      if (inline(a) || !isBox(a)) continue;
      const by = past(r, a.getBoundingClientRect(), scrolls(a));
      if (by && ![...seen].some((s) => s.contains(e))) {
        seen.add(e);
        faults.push(`${name(e)} stands ${by}px past ${name(a)}`);
      }
      if (clips(a)) break;
    }
    // Its own texts inside the block that holds them.
    for (const t of e.childNodes) {
      if (t.nodeType !== Node.TEXT_NODE || !t.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      const tr = range.getBoundingClientRect();
      const b = block(e);
      if (!b || tr.width === 0) continue;
      const by = past(tr, b.getBoundingClientRect(), true);
      if (!by) continue;
      if (!clips(b)) {
        faults.push(`the text "${t.textContent.trim().slice(0, 40)}" stands ${by}px past ${name(b)}`);
      } else {
        const hover = b.closest('[title]');
        const whole = (b.textContent || '').trim();
        if (!hover || !hover.title.includes(whole)) faults.push(`${name(b)} is cut and has no whole text on hover`);
      }
    }
    // Scrollers scroll one way only; the labels keep to one line.
    if (scrolls(e) && e.scrollWidth > e.clientWidth + 1) {
      faults.push(`${name(e).slice(0, 60)} scrolls ${e.scrollWidth - e.clientWidth}px sideways`);
    }
    if (e.matches(ONE_LINE)) {
      const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(t);
        const lines = new Set([...range.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top)));
        if (lines.size > 1) { faults.push(`${name(e)} breaks over ${lines.size} lines`); break; }
      }
    }
  }
}
const page = document.scrollingElement;
if (page.scrollWidth > page.clientWidth) faults.push(`the window scrolls ${page.scrollWidth - page.clientWidth}px sideways`);
return faults;
"""

# The settings dialog in the window, its list scrolling inside it.
DIALOG = """
const r = (css) => { const e = document.querySelector(css); if (!e) return null;
  const b = e.getBoundingClientRect(); return {top: b.top, bottom: b.bottom, left: b.left, right: b.right}; };
const list = document.querySelector('.modal__list');
return {
  height: innerHeight, width: innerWidth, modal: r('.modal'),
  buttons: ['[data-action=logout]', '.modal-foot [data-action=change-root]', '.modal-foot [data-action=close-settings]'].map(r),
  listScrolls: !!list && list.scrollHeight > list.clientHeight,
};
"""

# A checkout row by its line and path: the path the user can read on hover.
ROWS = """
return [...document.querySelectorAll('.modal__list [data-action=delete-checkout]')].map((b) => {
  const row = b.parentElement;
  const path = row.querySelector('.mono');
  return {line: row.firstElementChild.firstElementChild.textContent, path: b.dataset.path,
          hover: path.closest('[title]') ? path.closest('[title]').title : null};
});
"""


@pytest.fixture(scope="module")
def studio():
    """The seeder's studio, seeded once for the suite."""
    with tempfile.TemporaryDirectory(prefix="kovra-layout-") as folder:
        server, seeded = start_studio(pathlib.Path(folder) / "studio", StudioSizes())
        yield server, seeded
        server.stop()


def fetch(app, build_id, platform, stream):
    status, answer = app.call("fetch", {"request": {"buildId": build_id, "platform": platform, "stream": stream}})
    assert status == "ok", answer


def fifty_checkouts(page, seeded, scratch):
    """Fills the window's build roots like a tester's: every stream of the
    first two games, every other one a build behind its tip; the same
    stream under an earlier build root; pinned copies of the long versions.
    Answers (group key, platform, stream) of a tip of the first game
    fetched into its stream."""
    app = page.app
    builds = {b["id"]: b for b in seeded.builds}
    tip = None
    count = 0
    for game in seeded.games[:2]:
        assert app.call("set_game", {"game": game})[0] == "ok"
        for k, ((g, name, platform), moved) in enumerate(sorted(seeded.pointers.items())):
            if g != game:
                continue
            behind = [b for b in moved[::-1] if b != moved[-1]]
            held = behind[0] if k % 2 and behind else moved[-1]
            fetch(app, held, platform, name)
            count += 1
            if (tip is None and game == seeded.games[0] and held == moved[-1]
                    and (builds[held]["version"] or "").endswith(LONG)):
                tip = (f"v:{builds[held]['version']}", platform, name)
    first = seeded.games[0]
    assert app.call("set_game", {"game": first})[0] == "ok"
    pinned = [b for b in seeded.builds if b["game"] == first and (b["version"] or "").endswith(LONG)]
    for b in pinned[:49 - count]:
        fetch(app, b["id"], b["platform"], "")
    # The fiftieth: a stream's checkout under an earlier build root.
    live = next((p, moved[-1]) for (g, n, p), moved in seeded.pointers.items() if g == first and n == "live"
                and p == seeded.platforms_of[first][1])
    for root in ("second-root", "root"):
        assert app.call("set_build_root", {"buildRoot": str(scratch / root)})[0] == "ok"
        if root == "second-root":
            fetch(app, live[1], live[0], "live")
    assert tip is not None, "a stream's tip with a long version"
    return tip


def visit(page, where, size):
    """Opens one page of the window as a user does; answers its name."""
    if where == "builds":
        page.click('.navitem[data-page="builds"]')
        page.wait_css("#rows .row")
    elif where == "chain":
        name = page.d.execute_script(
            "return [...document.querySelectorAll('.chanpill[data-stream]')].map((e) => e.dataset.stream)"
            ".filter(Boolean).sort((a, b) => b.length - a.length)[0]")
        page.click(f'.chanpill[data-stream="{name}"]')
        page.wait_css(".chaincard")
    elif where == "streams":
        page.click('.navitem[data-page="streams"]')
        page.wait_css(".stream-grid")
    elif where == "commit":
        page.click('.navitem[data-page="commit"]')
        page.wait_css(".dropzone")
    page.settle()
    page.app.wait_frames(2)
    return f"{where} at {size[0]} x {size[1]}"


def test_every_page_holds_its_boxes_from_the_minimum_size_up(windows, studio, scratch):
    server, seeded = studio
    page = signed_in(windows, server, build_root=scratch / "root")
    key, platform, stream = fifty_checkouts(page, seeded, scratch)
    page.click("[data-action=refresh]")
    page.wait_shell()
    faults = []
    for width, height in SIZES:
        size = (width, height)
        page.d.set_window_rect(width=width, height=height)
        page.app.wait_for("return innerWidth === arguments[0] && innerHeight === arguments[1]", 15, width, height)
        for game in seeded.games[:2]:
            if page.value(".game-select") != game:
                page.select(".game-select", game)
                page.app.wait_for("return state.data && state.data.builds.length > 0 && pageSettled()", 30)
            for where in ("builds", "chain", "streams", "commit"):
                shown = visit(page, where, size)
                faults += [f"{shown}: {f}" for f in page.d.execute_script(FAULTS, ".main, .sidebar")]
                if game == seeded.games[0]:
                    page.app.screenshot(f"layout-{where}-{width}x{height}")
                    if where == "builds":
                        page.d.execute_script("document.querySelector('#rows').scrollIntoView()")
                        page.app.screenshot(f"layout-rows-{width}x{height}")

        # A stream's tip held in its checkout, with its long version: "Up to date".
        page.select(".game-select", seeded.games[0])
        page.app.wait_for("return state.data && state.data.builds.length > 0 && pageSettled()", 30)
        visit(page, "streams", size)
        page.click(f'.streamcard__tip[data-key="{key}"][data-platform="{platform}"]')
        page.wait_css(".dest select")
        if page.value(".dest select") != stream:
            page.select(".dest select", f"{stream} checkout — updated in place")
        page.wait_css(".fetchrow__ok", timeout=30)
        page.settle()
        faults += [f"detail at {width} x {height}: {f}" for f in page.d.execute_script(FAULTS, ".main, .sidebar")]
        page.d.execute_script("document.querySelector('.fetchrow').scrollIntoView({block: 'center'})")
        page.app.screenshot(f"layout-detail-{width}x{height}")

        # The settings dialog with fifty checkouts stays in the window.
        page.click("[data-action=open-settings]")
        page.wait_css(".modal [data-action=delete-checkout]", timeout=60)
        page.settle()
        page.app.wait_frames(2)
        faults += [f"settings at {width} x {height}: {f}" for f in page.d.execute_script(FAULTS, ".modal-wrap")]
        got = page.d.execute_script(DIALOG)
        box = got["modal"]
        if not (box["top"] >= 0 and box["bottom"] <= got["height"]):
            faults.append(f"settings at {width} x {height}: the dialog runs from {box['top']} to {box['bottom']}")
        for css, b in zip(("Sign out", "Change build root", "Done"), got["buttons"]):
            if b is None or not (box["top"] <= b["top"] and b["bottom"] <= min(box["bottom"], got["height"])):
                faults.append(f"settings at {width} x {height}: {css} is out of view: {b}")
        if not got["listScrolls"]:
            faults.append(f"settings at {width} x {height}: the checkouts are not a list that scrolls")
        page.app.screenshot(f"layout-settings-{width}x{height}")
        page.click(".modal-foot [data-action=close-settings]")
        page.wait_gone(".modal-wrap")
    assert faults == [], "\n".join(faults)


@pytest.mark.parametrize("scale", ["1", "2"])
def test_the_settings_list_scrolls_and_tells_two_roots_apart(windows, studio, scratch, scale):
    server, seeded = studio
    page = signed_in(windows, server, build_root=scratch / "root", env={"GDK_SCALE": scale})
    fifty_checkouts(page, seeded, scratch)
    page.d.set_window_rect(width=1024, height=700)
    page.app.wait_for("return innerHeight === 700")
    page.click("[data-action=open-settings]")
    page.wait_css(".modal__list [data-action=delete-checkout]", timeout=60)
    page.settle()
    rows = page.d.execute_script(ROWS)
    assert len(rows) == 50
    # Two rows read "Ember Drift/linux/live"; hovering their paths tells them apart.
    live = [r for r in rows if r["line"] == f"{seeded.games[0]}/{seeded.platforms_of[seeded.games[0]][1]}/live"]
    assert len(live) == 2, rows
    assert [r["hover"] for r in live] == [r["path"] for r in live]
    assert live[0]["path"] != live[1]["path"]
    assert "second-root" in live[1]["path"] or "second-root" in live[0]["path"]
    # The wheel over the list scrolls the list; the dialog's foot stays put.
    foot = page.d.execute_script("return document.querySelector('.modal-foot').getBoundingClientRect().top")
    wheel(page, ".modal__list", 10)
    assert page.scroll_top(".modal__list") > 0
    assert page.d.execute_script("return document.querySelector('.modal-foot').getBoundingClientRect().top") == foot
    # The last row and the buttons are in reach: Done closes the dialog.
    wheel(page, ".modal__list", 200)
    last = page.d.execute_script(
        "const l = document.querySelector('.modal__list').getBoundingClientRect();"
        "const rows = document.querySelectorAll('.modal__list [data-action=delete-checkout]');"
        "const b = rows[rows.length - 1].getBoundingClientRect(); return b.bottom <= l.bottom + 1 && b.top >= l.top")
    assert last
    page.app.screenshot(f"layout-settings-list-scrolled-x{scale}")
    page.click_at(*page.aim_here(".modal-foot [data-action=close-settings]"))
    page.wait_gone(".modal-wrap")
