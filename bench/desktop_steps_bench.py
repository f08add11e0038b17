#!/usr/bin/env python3
"""The page's steps at a studio's scale in the real window, this build's page
against another commit's, paired.

usage: bench/desktop_steps_bench.py BUILD_DIR --against COMMIT [--rounds=N] [pytest arguments...]
Builds COMMIT's shell test build (kovra-desktop-test) in Release from
`git archive COMMIT` in a folder of its own under the system's temporary
folder (kept for the next run; -j4), then runs pytest on this file inside a
private D-Bus session with its own keyring and a virtual display, with the
shell's test build of BUILD_DIR, its development server, and the other
commit's shell beside it.

The server is seeded by the studio seeder at its defaults (3 games, 1,504
builds, 30 stream names on 46 pointers); both windows are signed in to it
with the same 50 checkouts recorded. Each round (default 10, after one
warm-up) walks both windows, one after the other and in alternating order,
through the same steps, each given as a user gives it (pointer clicks, the
game chosen in its selector, keys) and timed in the page from its input
event to the second display frame after the step has settled (the
dashboard or price answers it asked for drawn):
  switch to the next game; open the detail of the list's second row (a click
  on its title: the row's middle may be a quick action); back to
  the list; one keystroke in the search field (the list's partial update);
  Refresh with its prices; open the settings dialog with its storage
  figures (then closed, untimed); sign out (untimed) and sign in again with
  the token.
Medians, maxima and the ratio of the medians (this page / the other) are
printed per step, with the full renders each page drew in it.
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
WINDOW_TESTS = SOURCE_DIR / "desktop" / "tests" / "window"

if __name__ != "__main__":
    sys.path.insert(0, str(WINDOW_TESTS))
    from conftest import launch, scratch  # noqa: F401
    from page_helpers import Page, quote, server_request
    from studio_seed import StudioSizes, start_studio

# Armed before each step: the first input event of the given types starts
# the clock, and a dashboard load that ends after it is noted.
ARM = """
window.__step = {t0: 0, loaded: false, renders: 0};
if (!window.__stepLoadWrapped) {
  window.__stepLoadWrapped = true;
  const draw = render;
  window.render = function () {
    if (window.__step.t0) window.__step.renders += 1;
    return draw.apply(this, arguments);
  };
  const load = loadDashboard;
  window.loadDashboard = async function () {
    const answer = await load.apply(this, arguments);
    if (window.__step.t0) window.__step.loaded = true;
    return answer;
  };
}
for (const type of arguments[0]) {
  document.addEventListener(type, () => { if (!window.__step.t0) window.__step.t0 = performance.now(); },
                            {capture: true, once: true});
}
"""

# Waits, a display frame at a time, until the step's condition holds, then
# two more frames (style, layout and paint of the last change drawn).
SETTLE = """
const done = arguments[arguments.length - 1];
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const ready = () => { try { return Boolean(window.__step.t0 && (CONDITION)); } catch (e) { return false; } };
(async () => {
  const limit = performance.now() + 60000;
  while (!ready()) {
    if (performance.now() > limit) { done(null); return; }
    await frame();
  }
  await frame();
  await frame();
  done([performance.now() - window.__step.t0, window.__step.renders]);
})();
"""

SETTLED = "pageSettled() && !state.loading"
STEPS = {
    "sign-in to a usable dashboard": f"state.view === 'shell' && window.__step.loaded && {SETTLED}"
                                     " && document.querySelector('#rows .row')",
    "game switch": f"window.__step.loaded && {SETTLED} && document.querySelector('#rows .row')",
    "open a build's detail": f"document.querySelector('.detail__head') && {SETTLED}",
    "Back to the list": "document.querySelector('#rows .row') && !document.querySelector('.detail__head')"
                        f" && {SETTLED}",
    "a search keystroke": f"state.q === '1' && {SETTLED}",
    "Refresh with its prices": f"window.__step.loaded && {SETTLED}",
    "Settings with 50 checkouts": "(document.querySelector('.modal') || {textContent: ''}).textContent"
                                  f".includes('Cache:') && {SETTLED}",
}


def timed(page, events, condition, act):
    page.d.execute_script(ARM, events)
    act()
    took = page.d.execute_async_script(SETTLE.replace("CONDITION", condition))
    if took is None:
        seen = page.d.execute_script("return {step: window.__step, view: state.view, error: state.loginError,"
                                     " loading: state.loading, settled: pageSettled()}")
        raise AssertionError(f"the step never settled: {condition}: {seen}")
    return took  # [ms, full renders]


def cycle(page, games, i, token):
    """One round of steps in one window; answers the time of each step."""
    out = {}
    out["game switch"] = timed(page, ["change"], STEPS["game switch"],
                               lambda: page.select("select.game-select", games[(i + 1) % len(games)]))
    page.settle()
    out["open a build's detail"] = timed(page, ["click"], STEPS["open a build's detail"],
                                         lambda: page.click("#rows .row:nth-child(2) .row__ver"))
    out["Back to the list"] = timed(page, ["click"], STEPS["Back to the list"],
                                    lambda: page.click("[data-action=back]"))
    page.click("input[data-input=q]")
    page.settle()
    out["a search keystroke"] = timed(page, ["keydown"], STEPS["a search keystroke"],
                                      lambda: page.find("input[data-input=q]").send_keys("1"))
    # The next round starts from the whole list again.
    page.d.execute_script("state.q = ''; render();")
    out["Refresh with its prices"] = timed(page, ["click"], STEPS["Refresh with its prices"],
                                           lambda: page.click("[data-action=refresh]"))
    out["Settings with 50 checkouts"] = timed(page, ["click"], STEPS["Settings with 50 checkouts"],
                                              lambda: page.click("[data-action=open-settings]"))
    page.click(".modal [data-action=logout]")
    page.wait_css('form[data-submit="login"]')
    page.fill("token", token)
    out["sign-in to a usable dashboard"] = timed(
        page, ["click"], STEPS["sign-in to a usable dashboard"],
        lambda: page.click('form[data-submit="login"] button[type=submit]'))
    page.settle()
    return out


def checkouts(server, studio, folder):
    """50 recorded checkouts of the first game's builds (their folders absent:
    the dialog lists them all the same)."""
    game = studio.games[0]
    builds = server_request(server, "GET", "/builds?game=" + quote(game))[:50]
    return {"game": game, "targets": [
        {"game": game, "platform": b["platform"], "name": f"build:{b['id']}", "path": str(folder / f"c{i}"),
         "build_id": b["id"]} for i, b in enumerate(builds)]}


def signed_in(launch, server, home, binary, prefs):
    (home / ".kovra").mkdir(parents=True)
    (home / ".kovra" / "desktop.json").write_text(json.dumps(prefs))
    page = Page(launch(server=server, env={"HOME": str(home)}, binary=binary))
    page.wait_shell()
    # Signing in again needs a build root in the form.
    status, answer = page.app.call("set_build_root", {"buildRoot": str(home / "builds")})
    assert status == "ok", answer
    page.d.execute_script("state.buildRoot = arguments[0]", answer)
    page.wait_css("#rows .row", 60)
    page.settle()
    page.d.set_script_timeout(120)
    return page


def test_steps_against_another_page(launch, scratch):
    reference_binary = os.environ["KOVRA_REFERENCE_APP"]
    label = os.environ.get("KOVRA_REFERENCE_LABEL", "reference")
    rounds = int(os.environ.get("KOVRA_STEPS_ROUNDS", "10"))
    server, studio = start_studio(scratch / "studio", StudioSizes())
    try:
        prefs = checkouts(server, studio, scratch / "checkouts")
        pages = {"reference": signed_in(launch, server, scratch / "home-ref", reference_binary, prefs),
                 "measured": signed_in(launch, server, scratch / "home-new", None, prefs)}
        times = {name: {step: [] for step in STEPS} for name in pages}
        for i in range(rounds + 1):
            order = ["reference", "measured"] if i % 2 == 0 else ["measured", "reference"]
            for name in order:
                got = cycle(pages[name], studio.games, i, server.token)
                if i > 0:  # the first round warms both windows up
                    for step, took in got.items():
                        times[name][step].append(took)
        print(f"\nsteps at a studio's scale ({len(studio.builds)} builds, 50 checkouts), {rounds} paired rounds,"
              f" ms from the input event to the second frame after the step settled:")
        print(f"  {'step':32} {label + ' median':>16} {'max':>7} {'this median':>12} {'max':>7} {'ratio':>6}"
              "  full renders (median, each page)")
        for step in STEPS:
            ref = [ms for ms, _ in times["reference"][step]]
            new = [ms for ms, _ in times["measured"][step]]
            renders = [statistics.median([n for _, n in times[name][step]]) for name in ("reference", "measured")]
            print(f"  {step:32} {statistics.median(ref):16.1f} {max(ref):7.1f} {statistics.median(new):12.1f}"
                  f" {max(new):7.1f} {statistics.median(new) / statistics.median(ref):6.2f}"
                  f"  {renders[0]:g} / {renders[1]:g}")
    finally:
        server.stop()


def build_reference(commit):
    """COMMIT's shell test build in Release, from its archive; answers the
    program's path."""
    sha = subprocess.run(["git", "-C", str(SOURCE_DIR), "rev-parse", "--verify", commit + "^{commit}"],
                         check=True, capture_output=True, text=True).stdout.strip()
    folder = pathlib.Path(tempfile.gettempdir()) / f"kovra-page-{sha[:12]}"
    source, build = folder / "source", folder / "build"
    if not source.exists():
        source.mkdir(parents=True)
        archive = subprocess.Popen(["git", "-C", str(SOURCE_DIR), "archive", sha], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", str(source)], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise SystemExit(f"git archive {sha} failed")
    if not (build / "build.ninja").exists():
        subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DKOVRA_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j4", "--target", "kovra-desktop-test"], check=True,
                   stdout=subprocess.DEVNULL)
    return build / "desktop" / "src" / "shell" / "kovra-desktop-test", sha[:12]


def main():
    args = sys.argv[1:]
    commit, env, rest = None, {}, []
    i = 1
    while i < len(args):
        arg = args[i]
        if arg == "--against" and i + 1 < len(args):
            commit = args[i + 1]
            i += 1
        elif arg.startswith("--against="):
            commit = arg.split("=", 1)[1]
        elif arg.startswith("--rounds="):
            env["KOVRA_STEPS_ROUNDS"] = arg.split("=", 1)[1]
        else:
            rest.append(arg)
        i += 1
    if not args or commit is None:
        print(__doc__)
        return 2
    binary, sha = build_reference(commit)
    env.update(KOVRA_REFERENCE_APP=str(binary), KOVRA_REFERENCE_LABEL=sha[:7])
    from window_bench_runner import exec_under_pytest
    exec_under_pytest(__file__, args[0], rest, env)


if __name__ == "__main__":
    sys.exit(main())
