"""The page's model in the real window: what the pages derive from the
dashboard, run in the page on tables of small dashboards, and one checkout
per stream and platform in every view after the build root has moved."""

import pathlib

import pytest

from browse_helpers import signed_in
from page_helpers import Page, fake_opener, wait_until
from studio_seed import StudioSizes, start_studio


def build(id, platform="win", version="", rev="", at=0, by="ci", broken=False):
    return {"id": id, "platform": platform, "version": version, "rev": rev, "config": None, "note": None,
            "size": 1, "files": 1, "chunks": 1, "uploaded_by": by, "created_at": at, "broken": broken}


def pointer(name, platform, build_id, at):
    return {"name": name, "platform": platform, "build_id": build_id, "updated_at": at, "description": None}


def past(name, platform, build_id, at):
    return {"name": name, "platform": platform, "build_id": build_id, "set_at": at}


def checkout(name, path, build_id, platform="win"):
    return {"game": "G", "platform": platform, "name": name, "path": path, "build_id": build_id}


def dashboard(builds=(), streams=(), history=(), targets=()):
    return {"builds": list(builds), "streams": list(streams), "history": list(history), "targets": list(targets),
            "events": []}


# Groups: two platforms of one version, a revision alone, builds with
# neither, ties on the newest time.
GROUPS = dashboard(builds=[
    build("f", version="2.0", at=50, by="zed"), build("g", "linux", version="2.0", at=10, by="amy"),
    build("a", version="1.0", at=100), build("b", "linux", version="1.0", at=300),
    build("c", rev="r7", at=300), build("d", at=200), build("e", at=400), build("h", rev="r7", at=20),
])

# nightly on win was set to n1, n2 and n4 at one time, back to n1, then to
# n3; live points on two platforms and used to be on linux's l0; qa only
# ever held w1.
STREAMS = dashboard(
    builds=[build(i) for i in ("n1", "n2", "n3", "n4", "w1")] + [build(i, "linux") for i in ("l0", "l1")],
    streams=[pointer("nightly", "win", "n3", 30), pointer("live", "linux", "l1", 20), pointer("live", "win", "w1", 25)],
    history=[past("nightly", "win", "n1", 10), past("nightly", "win", "n2", 20), past("nightly", "win", "n4", 20),
             past("nightly", "win", "n1", 25), past("nightly", "win", "n3", 30), past("qa", "win", "w1", 5),
             past("live", "linux", "l0", 5)])

# live on win has moved on from t0 to t1; on linux it points at p1.
BEHIND = dict(builds=[build("t0", version="1"), build("t1", version="2"), build("p1", "linux", version="2")],
              streams=[pointer("live", "win", "t1", 2), pointer("live", "linux", "p1", 2)])

LIVE_A = checkout("live", "/a/G/win/live", "t0")
LIVE_B = checkout("live", "/b/G/win/live", "t1")
PINNED_A = checkout("build:t0", "/a/G/win/builds/t0", "t0")
PINNED_B = checkout("build:t0", "/b/G/win/builds/t0", "t0")
NESTED_1 = checkout("live", "/x/G/win/live", "1")
NESTED_2 = checkout("live", "/x/y/G/win/live", "2")
ELSEWHERE = checkout("live", "/z/G/win/live", "3")

CASES = [
    # (dashboard, build root, expression evaluated in the page, expected)
    (GROUPS, "", "allGroups().map((g) => `${g.key}@${g.createdAt}`)",
     ["id:e@400", "v:1.0@300", "r:r7@300", "id:d@200", "v:2.0@50"]),
    (GROUPS, "", "[findGroup('v:2.0').uploadedBy, findGroup('r:r7').builds.map((b) => b.id)]", ["zed", ["c", "h"]]),
    (GROUPS, "", "[groupOfBuild('g').key, groupOfBuild('nope') ?? null, buildById('b').platform]",
     ["v:2.0", None, "linux"]),
    # A new dashboard brings its own groups.
    (GROUPS, "", "allGroups() && (state.data = arguments[1], allGroups().map((g) => g.key))",
     ["id:n1", "id:n2", "id:n3", "id:n4", "id:w1", "id:l0", "id:l1"]),
    (None, "", "[allGroups().length, findGroup('v:1.0') ?? null, chainFor('live', 'win').length]", [0, None, 0]),
    # Tips first, then the streams the builds only used to be on; by name
    # across platforms.
    (STREAMS, "", "streamsOf(['w1'])", [{"name": "live", "tip": True}, {"name": "qa", "tip": False}]),
    (STREAMS, "", "streamsOf(['n1', 'l1']).map((s) => s.name + (s.tip ? '' : '~'))", ["live", "nightly~"]),
    (STREAMS, "", "streamsOf(['w1', 'n3']).map((s) => s.name + (s.tip ? '' : '~'))", ["nightly", "live", "qa~"]),
    (STREAMS, "", "streamsOf(['l0'])", [{"name": "live", "tip": False}]),
    (STREAMS, "", "streamsOf(['zz'])", []),
    # The chain: the tip, then newest first without repeats, equal times in
    # the dashboard's order.
    (STREAMS, "", "chainFor('nightly', 'win')",
     [{"id": "n3", "at": 30}, {"id": "n1", "at": 25}, {"id": "n2", "at": 20}, {"id": "n4", "at": 20}]),
    (STREAMS, "", "chainFor('qa', 'win')", [{"id": "w1", "at": 5}]),
    (STREAMS, "", "[chainFor('nightly', 'linux'), streamPlatforms('live'), streamTip('live', 'win')]",
     [[], ["linux", "win"], "w1"]),
    # Behind the target: a checkout of the platform whose stream moved on to
    # the build and that holds another.
    (dashboard(**BEHIND, targets=[LIVE_A]), "/a",
     "[behindTarget(buildById('t1')).path, groupUpdateAvailable(findGroup('v:2'))]", ["/a/G/win/live", True]),
    (dashboard(**BEHIND, targets=[LIVE_A]), "/a",
     "[behindTarget(buildById('t0')) ?? null, groupUpdateAvailable(findGroup('v:1'))]", [None, False]),
    (dashboard(**BEHIND, targets=[LIVE_B]), "/b", "behindTarget(buildById('t1')) ?? null", None),
    (dashboard(**BEHIND, targets=[checkout("live", "/a/G/linux/live", "x", "linux"), PINNED_A]), "/a",
     "[behindTarget(buildById('t1')) ?? null, behindTarget(buildById('p1')).platform]", [None, "linux"]),
    # One checkout per name and platform: the one below the current build
    # root, else the one recorded last.
    (dashboard(**BEHIND, targets=[LIVE_A, LIVE_B]), "/a",
     "[checkoutOf('live', 'win').path, behindTarget(buildById('t1')).path]", ["/a/G/win/live", "/a/G/win/live"]),
    (dashboard(**BEHIND, targets=[LIVE_A, LIVE_B]), "/b",
     "[checkoutOf('live', 'win').path, behindTarget(buildById('t1')) ?? null]", ["/b/G/win/live", None]),
    (dashboard(**BEHIND, targets=[LIVE_B, LIVE_A]), "/b", "checkoutOf('live', 'win').path", "/b/G/win/live"),
    (dashboard(**BEHIND, targets=[LIVE_B, LIVE_A]), "/c", "checkoutOf('live', 'win').path", "/a/G/win/live"),
    (dashboard(**BEHIND, targets=[LIVE_A, LIVE_B]), "", "checkoutOf('live', 'win').path", "/b/G/win/live"),
    (dashboard(**BEHIND, targets=[LIVE_B, LIVE_A]), " /b/ ", "checkoutOf('live', 'win').path", "/b/G/win/live"),
    (dashboard(**BEHIND, targets=[LIVE_B, LIVE_A]), "/b//.", "checkoutOf('live', 'win').path", "/b/G/win/live"),
    # Nested roots: the names below the root tell them apart.
    (dashboard(targets=[NESTED_2, NESTED_1, ELSEWHERE]), "/x", "checkoutOf('live', 'win').build_id", "1"),
    (dashboard(targets=[NESTED_2, NESTED_1, ELSEWHERE]), "/x/y", "checkoutOf('live', 'win').build_id", "2"),
    (dashboard(targets=[checkout("live", "rel/G/win/live", "1"), checkout("live", "/rel/G/win/live", "2")]), "rel",
     "checkoutOf('live', 'win').build_id", "1"),
    (dashboard(targets=[PINNED_A, PINNED_B]), "/a", "[checkoutOf('build:t0', 'win').path, checkouts().length]",
     ["/a/G/win/builds/t0", 1]),
    (dashboard(**BEHIND, targets=[LIVE_A, PINNED_A, LIVE_B]), "/b", "checkouts().map((t) => t.path)",
     ["/a/G/win/builds/t0", "/b/G/win/live"]),
    # The row of a group holds only the stream's own checkout.
    (dashboard(**BEHIND, targets=[LIVE_A, LIVE_B]), "/b",
     "[groupTarget(findGroup('v:1')) ?? null, groupTarget(findGroup('v:2')).path]", [None, "/b/G/win/live"]),
    # A new build root without a new dashboard moves the answer.
    (dashboard(**BEHIND, targets=[LIVE_A, LIVE_B]), "/a",
     "[checkoutOf('live', 'win').path, (state.buildRoot = '/b', checkoutOf('live', 'win').path)]",
     ["/a/G/win/live", "/b/G/win/live"]),
    # The share already local, to the nearest whole percent, halves upwards.
    (None, "", "[[200, 171], [8, 7], [8, 1], [2, 1], [3, 1], [3, 2], [1000, 855], [0, 0], [7, 7], [7, 0]]"
     ".map(([total_chunks, missing_chunks]) => localShare({total_chunks, missing_chunks}))",
     [15, 13, 88, 50, 67, 33, 15, 0, 0, 100]),
    # The running transfer fetches a build (on a platform).
    (None, "", "(state.transfer = {kind: 'fetch', buildId: 'x', platform: 'win'},"
     " [isFetching('x'), isFetching('x', 'win'), isFetching('x', 'linux'), isFetching('y')])",
     [True, True, False, False]),
    (None, "", "(state.transfer = {kind: 'stage', buildId: 'x'}, isFetching('x'))", False),
]


def test_the_model_on_tables_of_small_dashboards(windows):
    page = Page(windows.open(handler="test"))
    page.wait_css(".login-card")
    # One script of all the cases: the page's policy forbids eval.
    got = page.d.execute_script(
        "const saved = [state.data, state.buildRoot, state.transfer]; const out = [];" +
        "".join(f"state.data = arguments[0][{i}]; state.buildRoot = arguments[0][{i + 1}]; state.transfer = null;"
                f"out.push((() => {{ try {{ return ({e}); }} catch (x) {{ return 'threw ' + x; }} }})());"
                for i, e in zip(range(0, 2 * len(CASES), 2), (c[2] for c in CASES))) +
        "[state.data, state.buildRoot, state.transfer] = saved; return out;",
        [v for c in CASES for v in c[:2]], STREAMS)
    wrong = [(e, g, want) for (_, _, e, want), g in zip(CASES, got) if g != want]
    assert wrong == []


# One game on two platforms; each stream points on the first, live moved
# ten times.
STUDIO = StudioSizes(games=1, platforms=2, builds=40, streams=3, stream_names=("live", "rc", "nightly"),
                     pointers=3, moves=30, days=30)


@pytest.fixture
def studio(scratch):
    server, seeded = start_studio(scratch / "studio", STUDIO)
    yield server, seeded
    server.stop()


def choose_build_root(page, folder):
    """Chooses the build root through the settings dialog, as a user does."""
    folder.mkdir(parents=True, exist_ok=True)
    page.click("[data-action=open-settings]")
    # The storage figures make the dialog taller when they arrive.
    page.wait_css(".modal [data-action=clear-cache]", timeout=30)
    page.settle()
    page.app.set_dialogs(folder=str(folder))
    page.click(".modal-foot [data-action=change-root]")
    page.wait_text(".toast", f"Build root is now {folder}")
    page.click(".modal-foot [data-action=close-settings]")
    page.wait_gone(".modal-wrap")


def fetch_from_chain(page, card, root):
    """Fetches a chain card's build into the stream's checkout with its
    button, and waits until the reloaded chain is drawn."""
    page.click(f".chain .chainrow:nth-child({card}) [data-action=chain-fetch]")
    page.wait_text(".toast", f" to {root}/", timeout=60)
    page.wait_shell()
    page.settle()


CHAIN = """
return [...document.querySelectorAll('.chain .chainrow')].slice(0, 2).map((r) => ({
  id: r.querySelector('.bid').textContent, have: r.hasAttribute('data-have'),
  update: r.querySelector('.localtag--update') !== null,
  open: (r.querySelector('[data-action=open-checkout]') || {dataset: {}}).dataset.path || null}));
"""

ROW = """
const r = document.querySelector(`#rows .row[data-key="${arguments[0]}"]`);
const open = r.querySelector('[data-action=open-checkout]');
return {local: r.querySelector('.localtag') !== null, open: open ? open.dataset.path : null,
        update: r.querySelector('[data-action=row-fetch].qa__btn--accent') !== null};
"""


def test_after_a_new_build_root_every_view_takes_the_checkout_below_it(windows, studio, scratch):
    server, seeded = studio
    opener = scratch / "bin"
    page = signed_in(windows, server, env=fake_opener(opener))
    game = page.d.execute_script("return state.game")
    platform = seeded.platforms_of[game][0]
    root_a, root_b = scratch / "root-a", scratch / "root-b"
    choose_build_root(page, root_a)
    page.click('.chanpill[data-stream="live"]')
    page.wait_css(".chain .chainrow:nth-child(2)")
    page.settle()
    tip, behind = page.d.execute_script("return chainFor('live', state.chainPlat).slice(0, 2).map((e) => e.id)")
    assert page.d.execute_script("return state.chainPlat") == platform

    # The tip into live below the first root, then the build one behind it
    # into live below the second.
    fetch_from_chain(page, 1, root_a)
    choose_build_root(page, root_b)
    fetch_from_chain(page, 2, root_b)
    status, live_b = page.app.call("destination", {"platform": platform, "name": "live"})
    assert status == "ok" and pathlib.Path(live_b).is_relative_to(root_b)
    live_a = root_a / pathlib.Path(live_b).relative_to(root_b)
    assert pathlib.Path(live_b, ".kovra-checkout.json").is_file() and (live_a / ".kovra-checkout.json").is_file()
    page.app.screenshot("page-model-chain-after-new-root")

    # The chain marks the build just fetched, and its buttons act on its folder.
    assert page.d.execute_script(CHAIN) == [
        {"id": tip[:10], "have": False, "update": True, "open": None},
        {"id": behind[:10], "have": True, "update": False, "open": live_b}]
    page.click(".chain .chainrow[data-have] [data-action=open-checkout]")
    wait_until(lambda: (opener / "opened").exists() and (opener / "opened").read_text().endswith("\n"))
    assert (opener / "opened").read_text() == live_b + " token=unset\n"

    # The rows agree: the build just fetched is the local one, and the tip is
    # an update of that checkout.
    page.click('.chanpill[data-stream=""]')
    page.wait_css("#rows .row")
    tip_key, behind_key = page.d.execute_script(
        "return [groupOfBuild(arguments[0]).key, groupOfBuild(arguments[1]).key]", tip, behind)
    assert page.d.execute_script(ROW, behind_key) == {"local": True, "open": live_b, "update": False}
    assert page.d.execute_script(ROW, tip_key) == {"local": False, "open": None, "update": True}

    # So does the stream's card.
    page.click('.navitem[data-page="streams"]')
    block = f'.streamcard__tip[data-platform="{platform}"]'
    page.wait_css(block)
    live_block = page.d.execute_script(
        "const b = [...document.querySelectorAll(arguments[0])].find((e) =>"
        " e.closest('.streamcard').querySelector('.streamcard__name').textContent === 'live');"
        "return [b.querySelector('.localtag').innerText.trim(),"
        " b.querySelector('[data-action=open-checkout]').dataset.path]",
        block)
    assert live_block[0].startswith("you have ") and live_block[0].endswith("1 behind")
    assert live_block[1] == live_b

    # And the detail page of the build just fetched, for its live checkout.
    page.click('.navitem[data-page="builds"]')
    page.wait_css("#rows .row")
    page.settle()
    page.click(f'#rows .row[data-key="{behind_key}"]')
    page.wait_css(".detail__head")
    page.click(f'.platpick__btn[data-platform="{platform}"]')
    page.wait_css(f'.platpick__btn[data-active][data-platform="{platform}"]')
    # The destination's folder arrives on its own and redraws the choice.
    page.app.wait_for("const e = document.querySelector('.dest .mono'); return e && e.textContent !== '→ …'", 30)
    page.select(".dest select", "live checkout — updated in place")
    page.wait_text(".dest", f"→ {live_b}", timeout=30)
    page.wait_text(".fetchrow__ok", "Up to date", timeout=30)
    page.app.screenshot("page-model-detail-after-new-root")
