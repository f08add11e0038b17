"""Page benchmarks in the real window (not part of the test run).

    KOVRA_BUILD_DIR=build scripts/with-keyring xvfb-run -a -s "-screen 0 1280x900x24" \
        /usr/bin/python3 -m pytest -p no:cacheprovider -s desktop/tests/window/bench_page.py

1. `render` of the shell with the demo dashboard: 50 rounds after a warm-up;
   each round pairs the reference (putting the same markup into the root,
   the DOM cost alone) with a full `render`, then the same with a forced
   layout after each, each timed over 10 calls in a row (the page's clock
   ticks in whole milliseconds). Medians and the ratio are printed.
2. Frame time while a transfer's bar eases: progress arrives every 150 ms;
   the time spent inside each animation frame of the page's loop, and the
   frame intervals, against the intervals of an idle frame loop measured in
   the same run.
"""

import statistics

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
