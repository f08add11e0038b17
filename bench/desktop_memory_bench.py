#!/usr/bin/env python3
"""Memory of the real window over a long browsing session, at a studio's
scale.

usage: bench/desktop_memory_bench.py BUILD_DIR [--cycles=N] [--every=N] [pytest arguments...]
Runs pytest on this file inside a private D-Bus session with its own
keyring and a virtual display, with the shell's test build of BUILD_DIR
(kovra-desktop-test) and its development server.

The server is seeded like a studio's (3 games, 6 platforms, 1,504 builds
over two years, 30 stream names on 46 pointers moved 1,283 times, long and
non-ASCII names). Two windows are signed in to it: the measured one goes
through the browse cycle N times (default 300): switch to the next game,
wait for its list and prices, open the detail page of one of the first
rows, go back, open the settings dialog, wait for its storage figures and
close it; the game is chosen in its selector as the window tests choose
it, everything else by pointer clicks as a user gives them. A cycle takes
a few seconds (--cycles=10 makes a short run). The reference window
stays on its Builds page, idle, for the same time. At the start and after
every `every` cycles (default 100) both are sampled: the web process's
resident size, its proportional and private sizes (smaps_rollup), the UI
process's, and in the page the number of elements and price entries.
The processes are found by walking each window's own process tree from its
WebDriver, so windows of other runs on the machine are never counted.
"""

import os
import pathlib
import statistics
import sys
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
WINDOW_TESTS = SOURCE_DIR / "desktop" / "tests" / "window"

if __name__ != "__main__":
    sys.path.insert(0, str(WINDOW_TESTS))
    from conftest import launch, scratch  # noqa: F401
    from selenium.common.exceptions import WebDriverException
    from page_helpers import Page
    from studio_seed import StudioSizes, start_studio

MIB = 1024 * 1024


def children(pid):
    """The direct children of a process, from each process's parent field."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # The name is in parentheses and may hold blanks: fields follow the last one.
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(entry))
    return found


def descendants(pid):
    """Every process below `pid` (a sandbox may stand between the shell and
    its web process)."""
    found = []
    for child in children(pid):
        found += [child, *descendants(child)]
    return found


def exe_name(pid):
    try:
        return pathlib.Path(os.readlink(f"/proc/{pid}/exe")).name
    except OSError:
        return ""


def window_processes(app):
    """The window's UI process (the shell, started by its WebDriver) and its
    web process."""
    driver = app.service.process.pid
    ui = [p for p in children(driver) if exe_name(p).startswith("kovra-desktop")]
    assert len(ui) == 1, f"the driver {driver} runs {ui}"
    web = [p for p in descendants(ui[0]) if exe_name(p) == "WebKitWebProcess"]
    assert len(web) == 1, f"the shell {ui[0]} runs web processes {web}"
    return ui[0], web[0]


def memory(pid):
    """Resident, proportional and private sizes of a process in MiB."""
    rss = 0
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) * 1024
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value = line.split(":", 1)
        fields[name] = int(value.split()[0]) * 1024
    private = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
    return {"rss": rss / MIB, "pss": fields.get("Pss", 0) / MIB, "private": private / MIB}


PAGE_COUNTS = ("return {elements: document.getElementsByTagName('*').length,"
               " plans: state.plans.size, builds: state.data ? state.data.builds.length : 0}")


def sample(label, windows):
    row = {"label": label}
    for name, app in windows.items():
        ui, web = window_processes(app)
        row[name] = {"web": memory(web), "ui": memory(ui), "page": app.driver.execute_script(PAGE_COUNTS)}
    return row


def signed_in(launch, server, build_root):
    page = Page(launch(server=server))
    page.wait_shell()
    status, answer = page.app.call("set_build_root", {"buildRoot": str(build_root)})
    assert status == "ok", answer
    page.wait_css("#rows .row")
    page.settle()
    return page


def settled_list(page):
    page.wait_css("#rows .row", 60)
    page.app.wait_for("const b = document.querySelector('[data-action=refresh]'); return b && !b.disabled", 60)
    page.settle()


def browse_cycle(page, games, i):
    """One round of a tester's browsing: another game, its list, a build's
    page and back, the settings dialog opened and closed."""
    page.select("select.game-select", games[(i + 1) % len(games)])
    settled_list(page)
    page.click(f"#rows .row:nth-child({1 + i % 6})")
    page.wait_css(".detail__head")
    page.settle()
    page.click("[data-action=back]")
    settled_list(page)
    page.click("[data-action=open-settings]")
    page.app.wait_for("const m = document.querySelector('.modal'); return m && m.textContent.includes('Cache:')", 60)
    page.settle()
    page.click(".modal [data-action=close-settings]")
    page.wait_gone(".modal")


def back_to_the_list(page):
    """After a lost cycle: the settings dialog closed, the list settled."""
    if page.has(".modal"):
        page.click(".modal [data-action=close-settings]")
        page.wait_gone(".modal")
    if page.has("[data-action=back]"):
        page.click("[data-action=back]")
    settled_list(page)


def line(row, name):
    w = row[name]
    return (f"web rss {w['web']['rss']:7.1f} pss {w['web']['pss']:7.1f} private {w['web']['private']:7.1f}"
            f" | ui rss {w['ui']['rss']:6.1f} pss {w['ui']['pss']:6.1f} private {w['ui']['private']:6.1f}"
            f" | elements {w['page']['elements']:5d} prices {w['page']['plans']:3d}")


def test_memory_over_a_long_browse(launch, scratch):
    cycles = int(os.environ.get("KOVRA_MEMORY_CYCLES", "300"))
    every = int(os.environ.get("KOVRA_MEMORY_EVERY", "100"))
    sizes = StudioSizes()
    t = time.monotonic()
    server, studio = start_studio(scratch / "studio", sizes)
    try:
        print(f"\nseeded {len(studio.builds)} builds of {len(studio.games)} games on"
              f" {len({p for ps in studio.platforms_of.values() for p in ps})} platforms,"
              f" {len(studio.pointers)} stream pointers with {sum(map(len, studio.pointers.values()))} moves"
              f" in {time.monotonic() - t:.1f} s")
        measured = signed_in(launch, server, scratch / "builds-measured")
        reference = signed_in(launch, server, scratch / "builds-reference")
        windows = {"measured": measured.app, "reference": reference.app}
        # One round first, so that the start is a window that has drawn
        # every page once.
        browse_cycle(measured, studio.games, 0)
        rows = [sample("start", windows)]
        times = []
        lost = []
        for i in range(1, cycles + 1):
            t = time.monotonic()
            try:
                browse_cycle(measured, studio.games, i)
            except WebDriverException as error:
                # Over hundreds of cycles the driver now and then fails to
                # read its own answer ("Could not parse element attribute"):
                # the cycle is lost, not the run. The page's own faults
                # still fail it as assertions.
                lost.append(f"cycle {i}: {error.msg}")
                back_to_the_list(measured)
            else:
                times.append(time.monotonic() - t)
            if i % every == 0 or i == cycles:
                rows.append(sample(f"after {i}", windows))
                print(f"  {i} cycles, median {statistics.median(times):.2f} s a cycle;"
                      f" measured {line(rows[-1], 'measured')}", flush=True)
        print(f"memory in MiB over {cycles} browse cycles (another game, its list, a build's page, back,"
              " settings open and closed):")
        if lost:
            print(f"  {len(lost)} cycles lost to the driver: " + "; ".join(lost))
        for row in rows:
            print(f"  {row['label']:>10} measured  {line(row, 'measured')}")
            print(f"  {'':>10} reference {line(row, 'reference')}")
        first, last = rows[0], rows[-1]
        for part in ("web", "ui"):
            for kind in ("rss", "private"):
                grown = last["measured"][part][kind] - first["measured"][part][kind]
                idle = last["reference"][part][kind] - first["reference"][part][kind]
                print(f"  {part} {kind}: the browsing window grew {grown:+.1f} MiB, the idle one {idle:+.1f} MiB;"
                      f" browsing at the end / idle at the end {last['measured'][part][kind] / last['reference'][part][kind]:.2f}")
        steps = [rows[k]["measured"]["web"]["private"] - rows[k - 1]["measured"]["web"]["private"]
                 for k in range(1, len(rows))]
        print("  web private, change per step:", " ".join(f"{s:+.1f}" for s in steps))
        top = max(rows, key=lambda r: r["measured"]["web"]["private"])
        print(f"  web private, highest sample: {top['measured']['web']['private']:.1f} MiB ({top['label']})")
        # The engine gives memory back in bursts of its own: what tells a
        # leak from a cache is whether the later samples climb past the
        # earlier ones.
        later = rows[1:]
        if len(later) >= 2:
            half = len(later) // 2
            for name, part in (("first", later[:half]), ("second", later[half:])):
                values = [r["measured"]["web"]["private"] for r in part]
                print(f"  web private over the {name} half of the samples: lowest {min(values):.1f},"
                      f" highest {max(values):.1f}, median {statistics.median(values):.1f}")
        assert len(lost) * 20 < cycles, "more than one cycle in twenty lost"
    finally:
        server.stop()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    from window_bench_runner import exec_under_pytest
    env, rest = {}, []
    for arg in sys.argv[2:]:
        if arg.startswith("--cycles="):
            env["KOVRA_MEMORY_CYCLES"] = arg.split("=", 1)[1]
        elif arg.startswith("--every="):
            env["KOVRA_MEMORY_EVERY"] = arg.split("=", 1)[1]
        else:
            rest.append(arg)
    exec_under_pytest(__file__, sys.argv[1], rest, env)


if __name__ == "__main__":
    sys.exit(main())
