"""The page's model in the real window: what the pages derive from the
dashboard, run in the page on tables of small dashboards."""

from page_helpers import Page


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
