#!/usr/bin/env python3
"""Page benchmarks in the real window, on the window tests' fixtures.

usage: bench/desktop_page_bench.py BUILD_DIR [pytest arguments...]
Runs pytest on this file inside a private D-Bus session with its own
keyring and a virtual display, with the shell's test build of BUILD_DIR
(kovra-desktop-test) and its development server; `-k render` and the like
pick one benchmark.

1. `render` of the shell with the demo dashboard: 50 rounds after a warm-up;
   each round pairs the reference (putting the same markup into the root,
   the DOM cost alone) with a full `render`, then the same with a forced
   layout after each, each timed over 10 calls in a row (the page's clock
   ticks in whole milliseconds). Medians and the ratio are printed.
2. Frame time while a transfer's bar eases: progress arrives every 150 ms;
   the time spent inside each animation frame of the page's loop, and the
   frame intervals, against the intervals of an idle frame loop measured in
   the same run.
3. The Builds page at the native side's limits (250 builds, 20 stream
   pointers, 50 checkouts): `render` against putting the same markup into
   the root, and a keystroke in the search field (its partial update)
   against replacing the list by the same markup, median of 50 each; then
   where a keystroke's time goes on the full list.
4. A dashboard load at the same size with all its price answers, which
   come through the native side (the test build's `later` command) spread
   over a few milliseconds: renders drawn, time spent in them and the time
   until the last price is on screen, with every answer drawing at once
   (the reference) against answers drawn once per display frame, paired
   in 20 rounds; and a render with the search field focused (its caret
   kept) against one without focus.
"""

import pathlib
import statistics
import sys

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
WINDOW_TESTS = SOURCE_DIR / "desktop" / "tests" / "window"

if __name__ != "__main__":
    # Under pytest: the window tests' fixtures, imported so that pytest
    # finds them here, and their page helpers. The runner below (any
    # python3) needs neither, nor Selenium.
    sys.path.insert(0, str(WINDOW_TESTS))
    from conftest import devserver, launch, scratch, start_devserver  # noqa: F401
    from page_helpers import Page, quote, server_request

GAME = "Demo Game"

RENDER_ROUNDS = """
const rounds = arguments[0], batch = arguments[1], done = arguments[arguments.length - 1];
const root = document.getElementById('root');
for (let i = 0; i < 10; i++) render();
const markup = root.innerHTML;
const out = {reference: [], render: [], referenceLayout: [], renderLayout: [], bytes: markup.length};
// The page's clock ticks in whole milliseconds: each round times a batch
// of calls in a row and keeps the time of one, to the microsecond.
const time = (list, f) => {
  const t = performance.now();
  for (let j = 0; j < batch; j++) f();
  list.push(Math.round((performance.now() - t) / batch * 1000) / 1000);
};
// Rounds yield to the event loop in between, as renders do in the page.
const round = (i) => {
  if (i === rounds) { done(out); return; }
  time(out.reference, () => { root.innerHTML = markup; });
  time(out.render, () => render());
  time(out.referenceLayout, () => { root.innerHTML = markup; void document.body.offsetHeight; });
  time(out.renderLayout, () => { render(); void document.body.offsetHeight; });
  setTimeout(() => round(i + 1), 0);
};
round(0);
"""

FRAME_ROUNDS = """
const done = arguments[arguments.length - 1];
const intervals = (ms) => new Promise((resolve) => {
  const list = []; let last = 0; const end = performance.now() + ms;
  const step = (t) => { if (last) list.push(t - last); last = t;
    if (t < end) requestAnimationFrame(step); else resolve(list); };
  requestAnimationFrame(step);
});
(async () => {
  const idle = await intervals(2000);
  const inside = [];
  const original = progressFrame;
  window.progressFrame = function () {
    const t = performance.now(); original(); inside.push(performance.now() - t);
  };
  state.transfer = {kind: 'fetch', label: '1.2.0', phase: 'download', done: 0, total: 4e9,
                    key: 'v:1.2.0', buildId: '', platform: 'windows', dest: ''};
  render();
  let doneBytes = 0;
  const feed = setInterval(() => { doneBytes += 4e7; onProgress({payload: {phase: 'download', done: doneBytes, total: 4e9}}); }, 150);
  const busy = await intervals(3000);
  clearInterval(feed);
  // The page's timer is coarse (1 ms): time many steps in a row as well.
  const n = 2000;
  let t = performance.now();
  for (let i = 0; i < n; i++) { original(); cancelAnimationFrame(progressFrameHandle); progressFrameHandle = 0; }
  const stepUs = (performance.now() - t) / n * 1000;
  t = performance.now();
  for (let i = 0; i < 20; i++) render();
  const renderUs = (performance.now() - t) / 20 * 1000;
  state.transfer = null;
  window.progressFrame = original;
  render();
  done({idle, busy, inside, stepUs, renderUs});
})();
"""


def median(values):
    return statistics.median(values)


def demo_dashboard(server):
    """The demo game's dashboard as the command layer would answer it,
    read from the server directly."""
    game = "?game=" + quote(GAME)
    streams = server_request(server, "GET", "/streams" + game)
    history = []
    for name, platform in {(s["name"], s["platform"]) for s in streams}:
        history += server_request(server, "GET", f"/streams/{quote(name)}/history{game}"
                                  f"&platform={quote(platform)}&limit=20")
    return {"streams": streams, "history": history, "builds": server_request(server, "GET", "/builds" + game),
            "targets": [], "events": server_request(server, "GET", "/events?limit=50&game=" + quote(GAME))}


def open_shell(launch, devserver):
    """The shell drawn from the demo dashboard, installed in the page as
    the sign-in would leave it."""
    app = launch(handler="test")
    Page(app).wait_css(".login-card")
    app.driver.execute_script(
        "Object.assign(state, {view: 'shell', user: 'alice', server: arguments[1], game: arguments[2],"
        " games: [arguments[2]], data: arguments[0]}); render();", demo_dashboard(devserver), devserver.url, GAME)
    return app


def test_render_and_frame_time(launch, devserver):
    app = open_shell(launch, devserver)
    app.driver.set_script_timeout(120)
    r = app.driver.execute_async_script(RENDER_ROUNDS, 50, 10)
    print(f"\nrender of the shell ({r['bytes']} bytes of markup), median of 50 rounds of 10 in a row:")
    print(f"  reference innerHTML {median(r['reference']):.3f} ms, render {median(r['render']):.3f} ms,"
          f" ratio {median(r['render']) / max(median(r['reference']), 1e-6):.2f}")
    print(f"  with layout: reference {median(r['referenceLayout']):.3f} ms,"
          f" render {median(r['renderLayout']):.3f} ms,"
          f" ratio {median(r['renderLayout']) / max(median(r['referenceLayout']), 1e-6):.2f}")
    f = app.driver.execute_async_script(FRAME_ROUNDS)
    print("frames while a bar eases:")
    print(f"  inside the loop: median {median(f['inside']) * 1000:.1f} us,"
          f" max {max(f['inside']) * 1000:.1f} us over {len(f['inside'])} frames")
    print(f"  one easing step (mean of 2000 in a row) {f['stepUs']:.1f} us against one render (mean of 20)"
          f" {f['renderUs']:.0f} us, ratio {f['stepUs'] / f['renderUs']:.4f}")
    print(f"  frame interval: idle median {median(f['idle']):.2f} ms, easing median {median(f['busy']):.2f} ms,"
          f" ratio {median(f['busy']) / median(f['idle']):.2f}")


# The Builds page at the native side's limits: 250 builds (84 versions on
# three platforms), 20 stream pointers (10 names on two platforms) with 20
# history entries each, 50 checkouts, every price known. Then 50 rounds of
# `render` paired with the reference, and 50 keystrokes in the search field
# (the input listener's partial update) paired with replacing the list by
# the same markup.
DASHBOARD_AT_SIZE = """
const hex = (n) => n.toString(16).padStart(32, '0');
const plats = ['linux', 'windows', 'mac'];
const now = Math.floor(Date.now() / 1000);
const builds = [];
for (let i = 0; builds.length < 250; i++) {
  for (const p of plats) {
    if (builds.length === 250) break;
    builds.push({id: hex(builds.length + 1), platform: p, version: `1.${Math.floor(i / 10)}.${i % 10}`,
                 rev: String(40000 + i), config: 'shipping', note: i % 7 ? null : 'release notes here',
                 size: 3e9 + i * 1e6, files: 1200 + i, chunks: 1500 + i, uploaded_by: ['alice', 'bob', 'carol'][i % 3],
                 created_at: now - i * 3600, broken: i % 13 === 0 && p === 'mac'});
  }
}
const names = ['live', 'nightly', 'rc', 'dev', 'qa', 'beta', 'playtest', 'staging', 'perf', 'demo'];
const streams = [], history = [];
names.forEach((name, n) => ['linux', 'windows'].forEach((p) => {
  const mine = builds.filter((b) => b.platform === p);
  streams.push({name, platform: p, build_id: mine[n].id, updated_at: now - n * 600, description: `${name} builds`});
  for (let k = 0; k < 20; k++) history.push({name, platform: p, build_id: mine[n + k].id, set_at: now - n * 600 - k * 7200});
}));
const targets = [];
for (let k = 0; k < 50; k++) {
  const b = builds[k * 5];
  const name = k < 20 ? names[k % 10] : `build:${b.id}`;
  targets.push({platform: b.platform, name, path: `/builds/Game/${b.platform}/${name}`, build_id: b.id});
}
const dashboard = {streams, history, builds, targets, events: []};
"""

BUILDS_AT_SIZE = DASHBOARD_AT_SIZE + """
const done = arguments[arguments.length - 1];
state.data = dashboard;
state.plans = new Map(builds.map((b) => [b.id, {total_chunks: b.chunks, missing_chunks: 300, total_bytes: b.size, missing_bytes: 6e8}]));
state.page = 'builds'; state.streamFilter = ''; state.q = '';
for (let i = 0; i < 10; i++) render();
const root = document.getElementById('root');
const markup = root.innerHTML;
const out = {reference: [], render: [], keyReference: [], key: [], keyLayout: [], groups: groupBuilds(builds).length};
for (let i = 0; i < 50; i++) {
  let t = performance.now(); root.innerHTML = markup; out.reference.push(performance.now() - t);
  t = performance.now(); render(); out.render.push(performance.now() - t);
}
const box = document.querySelector('input[data-input=q]');
box.focus();
const query = 'alice 1.2';
const rowsMarkup = document.getElementById('rows').outerHTML;
for (let i = 0; i < 50; i++) {
  box.value = query.slice(0, (i % query.length) + 1);
  let t = performance.now(); document.getElementById('rows').outerHTML = rowsMarkup; out.keyReference.push(performance.now() - t);
  t = performance.now(); box.dispatchEvent(new Event('input', {bubbles: true})); out.key.push(performance.now() - t);
  t = performance.now(); box.dispatchEvent(new Event('input', {bubbles: true})); void document.body.offsetHeight;
  out.keyLayout.push(performance.now() - t);
}
// Where a keystroke's time goes, on the full list (an empty query).
state.q = '';
const parts = {groups: [], markup: [], replace: [], layout: []};
for (let i = 0; i < 50; i++) {
  let t = performance.now(); visibleGroups(); parts.groups.push(performance.now() - t);
  t = performance.now(); const html = rowsView(); parts.markup.push(performance.now() - t);
  t = performance.now(); document.getElementById('rows').outerHTML = html; parts.replace.push(performance.now() - t);
  t = performance.now(); void document.body.offsetHeight; parts.layout.push(performance.now() - t);
}
out.parts = parts;
out.focused = document.activeElement === box;
out.bytes = markup.length;
done(out);
"""


def test_builds_page_at_size(launch, devserver):
    app = open_shell(launch, devserver)
    app.driver.set_script_timeout(300)
    r = app.driver.execute_async_script(BUILDS_AT_SIZE)
    assert r["focused"]
    print(f"\nBuilds page, 250 builds in {r['groups']} groups, 20 streams, 50 checkouts ({r['bytes']} bytes), median of 50:")
    print(f"  render {median(r['render']):.3f} ms against innerHTML of the same markup {median(r['reference']):.3f} ms,"
          f" ratio {median(r['render']) / max(median(r['reference']), 1e-6):.2f}")
    print(f"  search keystroke {median(r['key']):.3f} ms (with layout {median(r['keyLayout']):.3f} ms, max"
          f" {max(r['keyLayout']):.3f} ms) against replacing the list by its markup {median(r['keyReference']):.3f} ms")
    p = r["parts"]
    print(f"  full list: groups {median(p['groups']):.3f} ms, markup {median(p['markup']):.3f} ms,"
          f" replace {median(p['replace']):.3f} ms, layout {median(p['layout']):.3f} ms")


# One dashboard load per round and mode: `refresh` answers after 5 ms and
# every `preflight` through the native side (the test build's `later`
# command), the prices spread over 0 to 24 ms as the native pool answers
# them; the round ends at the first frame with every price known and no
# render pending, and is timed from the dashboard's arrival. Renders are
# counted as asked for (a render waiting for a held pointer counts too).
DASHBOARD_LOAD = DASHBOARD_AT_SIZE + """
const rounds = arguments[0], done = arguments[arguments.length - 1];
const later = (ms, value) => hostInvoke('later', {ms, value: JSON.stringify(value)}).then((t) => JSON.parse(t));
let asked = 0, arrived = 0;
window.invoke = (name, args) => {
  if (name === 'refresh') {
    return new Promise((resolve) => setTimeout(() => { arrived = performance.now(); resolve(dashboard); }, 5));
  }
  if (name === 'preflight') {
    const b = builds.find((x) => x.id === args.buildId);
    return later((asked++ * 7) % 25, {total_chunks: b.chunks, missing_chunks: 300, total_bytes: b.size, missing_bytes: 6e8});
  }
  return Promise.reject('not in this benchmark');
};
const drawing = render, coalesced = requestRender;
let draws = 0, inRender = 0;
window.render = () => { const t = performance.now(); drawing(); inRender += performance.now() - t; draws += 1; };
const frame = () => new Promise((r) => requestAnimationFrame(r));
state.page = 'builds'; state.streamFilter = ''; state.q = ''; state.data = dashboard;
const load = async (mode) => {
  window.requestRender = mode === 'reference' ? () => render() : coalesced;
  draws = 0; inRender = 0; asked = 0;
  // As at the first load or a game switch: the prices are asked once the
  // dashboard is drawn.
  state.data = null;
  loadDashboard();
  do await frame(); while (state.loading || state.plans.size === 0 || !pageSettled());
  return {draws, inRender, total: performance.now() - arrived, prices: state.plans.size};
};
(async () => {
  const out = {reference: [], coalesced: [], focused: [], unfocused: []};
  await load('coalesced');
  for (let i = 0; i < rounds; i++) {
    for (const mode of i % 2 ? ['coalesced', 'reference'] : ['reference', 'coalesced']) out[mode].push(await load(mode));
  }
  window.requestRender = coalesced;
  window.render = drawing;
  // Each timed render starts from a laid-out page and includes the layout
  // after it, which putting the caret back does at once.
  const box = () => document.querySelector('input[data-input=q]');
  for (let i = 0; i < 50; i++) {
    box().blur(); void document.body.offsetHeight;
    let t = performance.now(); render(); void document.body.offsetHeight; out.unfocused.push(performance.now() - t);
    box().focus(); box().setSelectionRange(1, 1); void document.body.offsetHeight;
    t = performance.now(); render(); void document.body.offsetHeight; out.focused.push(performance.now() - t);
  }
  done(out);
})();
"""


def test_dashboard_load_with_its_prices(launch, devserver):
    app = open_shell(launch, devserver)
    app.driver.set_script_timeout(600)
    r = app.driver.execute_async_script(DASHBOARD_LOAD, 20)
    print(f"\ndashboard load, 250 builds, 20 streams, 50 checkouts, {r['coalesced'][0]['prices']} prices,"
          f" median of {len(r['coalesced'])} paired rounds:")
    for key, label in [("draws", "renders drawn"), ("inRender", "time in render, ms"),
                       ("total", "from the dashboard's arrival to the last price drawn, ms")]:
        ref = median([x[key] for x in r["reference"]])
        new = median([x[key] for x in r["coalesced"]])
        print(f"  {label}: every answer drawn {ref:.1f}, once per frame {new:.1f}, ratio {new / max(ref, 1e-6):.2f}")
    print("  renders drawn per round:", [x["draws"] for x in r["reference"]], [x["draws"] for x in r["coalesced"]])
    print(f"  one render and its layout with the search field focused {median(r['focused']):.3f} ms against without focus"
          f" {median(r['unfocused']):.3f} ms, ratio {median(r['focused']) / max(median(r['unfocused']), 1e-6):.2f}")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    from window_bench_runner import exec_under_pytest
    exec_under_pytest(__file__, sys.argv[1], sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
