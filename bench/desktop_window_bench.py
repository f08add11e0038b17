#!/usr/bin/env python3
"""Desktop shell: cold start to the page's first script line, and bridge round
trips for a quick and a task command, median of 20, in the real window.

usage: bench/desktop_window_bench.py BUILD_DIR
Runs itself inside a private D-Bus session and a virtual display when no
display is set. The program is the shell's test build (kovra-desktop-test),
which differs from kovra-desktop only in the test pages and commands."""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 20
WARMUP = 3


def relaunch_headless():
    env = dict(os.environ, KOVRA_BENCH_HEADLESS="1", NO_AT_BRIDGE="1", GTK_A11Y="none")
    os.execvpe("dbus-run-session", ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x900x24",
                                    sys.executable, *sys.argv], env)


def run(app, page, handler, home):
    """Starts the program on `page`; answers (seconds to the page's "ready",
    the figures it reported)."""
    env = dict(os.environ, HOME=str(home), KOVRA_STORE=str(home / "store"), NO_AT_BRIDGE="1", GTK_A11Y="none")
    env.pop("KOVRA_SERVER", None)
    start = time.perf_counter()
    proc = subprocess.Popen([str(app), f"--page={page}", f"--handler={handler}"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, text=True)
    line = proc.stdout.readline()
    elapsed = time.perf_counter() - start
    proc.wait(30)
    if not line.startswith("ready"):
        raise RuntimeError(f"{page}: the page did not report ({line!r})")
    return elapsed, json.loads(line[len("ready "):] or "null")


def summary(values, unit, scale):
    values = sorted(v * scale for v in values)
    q = statistics.quantiles(values, n=4)
    return f"median {statistics.median(values):8.3f} {unit}  (quartiles {q[0]:.3f} .. {q[2]:.3f}, n={len(values)})"


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if not os.environ.get("DISPLAY") and not os.environ.get("KOVRA_BENCH_HEADLESS"):
        relaunch_headless()
    app = pathlib.Path(sys.argv[1]).resolve() / "desktop" / "src" / "shell" / "kovra-desktop-test"
    with tempfile.TemporaryDirectory() as scratch:
        home = pathlib.Path(scratch)
        for _ in range(WARMUP):
            run(app, "/test/first-line.html", "test", home)
        starts = [run(app, "/test/first-line.html", "test", home)[0] for _ in range(ROUNDS)]
        print("== desktop window (kovra-desktop-test, virtual display)")
        print(f"cold start to first script line     {summary(starts, 'ms', 1e3)}")
        for handler, fragment in [("test", ""), ("app", "#app")]:
            try:
                _, figures = run(app, "/test/bench.html" + fragment, handler, home)
            except RuntimeError as e:
                print(f"bridge round trips ({handler} commands): not run: {e}")
                continue
            for kind in ("quick", "task"):
                ratio = statistics.median(q / r for q, r in zip(figures[kind], figures["reference"]) if r > 0)
                print(f"round trip, {kind:5} ({handler} commands)  {summary(figures[kind], 'ms', 1)}"
                      f"  x{ratio:.2f} of the bare channel")
            print(f"round trip, bare channel (reference) {summary(figures['reference'], 'ms', 1)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
