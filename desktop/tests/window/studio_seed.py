"""A development server seeded like a studio's: several games on several
platforms, builds over a long span of time, streams with long histories,
long and non-ASCII names.

Everything goes through the server's HTTP API as a builder's tools would
send it; the builds share a few small chunks, so seeding takes seconds.
The API stamps everything with the time it arrives, so the times are then
spread over the span in the server's catalog, with the server stopped.

    server, studio = start_studio(scratch / "studio", StudioSizes(builds=300, pointers=33))
    ...                          # studio.games, studio.platforms_of[game], studio.builds[...]
    server.stop()

The defaults are a studio's: 3 games, 6 platforms, 1,504 builds over two
years, 30 stream names on 46 pointers moved 1,283 times. The names are
drawn from the sizes' own lists, numbered names once those run out.
"""

import dataclasses
import http.client
import json
import pathlib
import random
import secrets
import sqlite3
import struct
import subprocess
import tempfile
import time
import urllib.parse

from conftest import DevServer
from page_helpers import quote, server_request

DAY = 86400

GAME_NAMES = [
    "Ember Drift",
    "Søndre Fjellet: Vinterens Hemmelighet — Director’s Cut Edition",
    "星の旅人 〜 Wanderers of the Quiet Sky",
]
PLATFORMS = ["windows", "linux", "mac", "ps5", "xbox-series", "switch"]
STREAM_NAMES = [
    "live", "rc", "nightly", "dev", "qa", "beta", "playtest", "staging", "perf", "demo",
    "certification-submission-candidate-for-the-holiday-release-window",
    "ночная-сборка", "夜間ビルド", "qa-équipe-lyon", "hotfix", "localization", "press-preview",
    "community-playtest-weekend-ßüñ-edition", "main", "release-2.x", "feature/new-renderer",
    "feature/オンライン-matchmaking", "soak", "benchmark", "partner-drop", "gold-master",
    "early-access", "creator-preview", "accessibility-review", "shader-cache-warmup",
]
# The users who publish and move streams, each with a token of its own.
UPLOADERS = ["ci", "jörg.müller", "анна.петрова", "build-farm-agent-07-eu-west-long-hostname", "佐藤.花子"]


@dataclasses.dataclass
class StudioSizes:
    """How much to seed, and the names to draw from. A pointer is a stream
    name on one platform of its game; the first pointers take each name on
    its game's first platform, the next ones on its second and so on, and
    every pointer gets a share of the moves (a pointer left without one does
    not exist), so `moves` should be at least `pointers`."""
    games: int = 3
    platforms: int = 6
    builds: int = 1504
    streams: int = 30
    pointers: int = 46
    moves: int = 1283
    days: int = 730
    game_names: tuple = tuple(GAME_NAMES)
    platform_names: tuple = tuple(PLATFORMS)
    stream_names: tuple = tuple(STREAM_NAMES)


@dataclasses.dataclass
class Studio:
    """What was seeded: the games with their platforms, every build as the
    server lists it (newest last), and the stream pointers by (game, name,
    platform) with the build ids they were moved to, in order."""
    games: list
    platforms_of: dict
    builds: list
    pointers: dict
    user: str


def _names(base, count, label):
    return [base[i] if i < len(base) else f"{label}-{i + 1}" for i in range(count)]


def _b3(paths):
    """The first 16 bytes of each file's BLAKE3 digest, as hex."""
    out = subprocess.run(["b3sum", "--length", "16", "--no-names", *map(str, paths)], check=True,
                         capture_output=True, text=True).stdout.split()
    assert len(out) == len(paths)
    return out


def _manifest(files):
    """The manifest bytes of [(path, [(hash hex, len)])]."""
    out = bytearray(b"kom1" + struct.pack("<I", len(files)))
    for path, chunks in files:
        raw = path.encode()
        out += struct.pack("<H", len(raw)) + raw + struct.pack("<I", len(chunks))
        for digest, length in chunks:
            out += bytes.fromhex(digest) + struct.pack("<I", length)
    return bytes(out)


class _Client:
    """One kept-alive connection per user."""

    def __init__(self, address, tokens):
        host, port = address.rsplit(":", 1)
        self.host, self.port = host, int(port)
        self.tokens = tokens
        self.connections = {}

    def request(self, user, method, path, body=b"", content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        for attempt in range(2):
            conn = self.connections.get(user)
            if conn is None:
                conn = self.connections[user] = http.client.HTTPConnection(self.host, self.port, timeout=30)
            try:
                conn.request(method, path, body=body, headers={
                    "authorization": f"Bearer {self.tokens[user]}", "content-type": content_type})
                reply = conn.getresponse()
                data = reply.read()
                break
            except (http.client.HTTPException, OSError):
                # The server closed a kept-alive connection: open a new one.
                conn.close()
                del self.connections[user]
                if attempt:
                    raise
        if not 200 <= reply.status < 300:
            raise RuntimeError(f"{method} {path}: http {reply.status}: {data[:200]!r}")
        return json.loads(data) if data else None

    def close(self):
        for conn in self.connections.values():
            conn.close()


def _plan(sizes, rng):
    """The seed as a timeline: ("build", game, platform, fields) and
    ("move", game, name, platform, index of the build in the timeline)."""
    games = _names(sizes.game_names, sizes.games, "Game")
    platforms = _names(sizes.platform_names, sizes.platforms, "platform")
    # Every game runs on the first two platforms; the rest are shared out.
    platforms_of = {g: [p for j, p in enumerate(platforms) if j < 2 or j % len(games) == i]
                    for i, g in enumerate(games)}
    # The first game is the busiest.
    weights = [3 if i == 0 else 2 for i in range(len(games))]
    timeline, build_rows = [], []
    release = {g: 0 for g in games}
    while len(build_rows) < sizes.builds:
        game = rng.choices(games, weights)[0]
        n = release[game] = release[game] + 1
        kind = n % 11
        version = "" if kind == 4 else f"{1 + n // 120}.{(n // 12) % 10}.{n % 12}"
        if kind == 7:
            version += "-rc.2+nightly.20251204-hotfix-ünïcødé-long-suffix-for-the-certification-build"
        rev = "" if kind in (4, 9) and version else str(1_000_000 + n * 37)
        if kind == 4:
            rev = f"CL-{n}" if n % 2 else ""
        uploader = UPLOADERS[n % len(UPLOADERS)]
        for platform in platforms_of[game]:
            if len(build_rows) == sizes.builds:
                break
            fields = {"version": version, "rev": rev, "config": ["shipping", "development", "test"][n % 3],
                      "uploader": uploader, "n": n,
                      "note": (None if n % 6 else
                               f"Build {n}: fixes the crash on the title screen — «{game}» ✓, see ticket #{4000 + n}"),
                      "broken": n % 29 == 0 and platform == platforms_of[game][-1]}
            build_rows.append(len(timeline))
            timeline.append(("build", game, platform, fields))
    # Stream names go round the games; the first pointers get a second platform.
    names = _names(sizes.stream_names, sizes.streams, "stream")
    pointers = []
    for k, name in enumerate(names):
        pointers.append((games[k % len(games)], name, 0))
    extra = 0
    while len(pointers) < sizes.pointers:
        game, name, _ = pointers[extra % len(names)]
        pointers.append((game, name, 1 + extra // len(names)))
        extra += 1
    pointers = [(g, n, platforms_of[g][j % len(platforms_of[g])]) for g, n, j in pointers[:sizes.pointers]]
    # Moves: shared out over the pointers, each to builds of its game and
    # platform spread over their span, now and then back to an earlier one.
    moves = []
    per = [sizes.moves // len(pointers) + (1 if i < sizes.moves % len(pointers) else 0) for i in range(len(pointers))]
    for (game, name, platform), count in zip(pointers, per):
        mine = [i for i in build_rows if timeline[i][1] == game and timeline[i][2] == platform]
        if not mine or count == 0:
            continue
        last = None
        for m in range(count):
            target = mine[min(len(mine) - 1, (m * len(mine)) // count + rng.randrange(3))]
            if last is not None and m % 17 == 16:
                target, at = last, target  # a roll-back: re-pointed to the build before
            else:
                at = target
            moves.append((at, m, ("move", game, name, platform, target)))
            last = target
    merged = []
    by_build = {}
    for at, m, move in sorted(moves, key=lambda x: (x[0], x[1])):
        by_build.setdefault(at, []).append(move)
    place = {}
    for i, step in enumerate(timeline):
        place[i] = len(merged)
        merged.append(step)
        merged.extend(by_build.get(i, []))
    # Moves name their build by its place in the merged timeline.
    merged = [s if s[0] == "build" else (*s[:4], place[s[4]]) for s in merged]
    return games, platforms_of, merged


def seed_studio(server, users, sizes=StudioSizes(), seed=7):
    """Seeds a running server (started without the demo data, with a token
    for each of `users`: name -> token) through its HTTP API; answers the
    games, their platforms, the timeline as seeded (for `spread_times`) and
    the build id of each build in it by its place."""
    rng = random.Random(seed)
    games, platforms_of, timeline = _plan(sizes, rng)
    client = _Client(server.address, users)
    first = next(iter(users))
    # A few chunks that every build shares in different mixes.
    with tempfile.TemporaryDirectory(prefix="kovra-studio-") as folder:
        folder = pathlib.Path(folder)
        chunk_paths = []
        for k in range(8):
            path = folder / f"chunk-{k}"
            path.write_bytes(random.Random(k).randbytes((16 + 24 * k) << 10))
            chunk_paths.append(path)
        chunks = list(zip(_b3(chunk_paths), (p.stat().st_size for p in chunk_paths)))
        for (digest, _), path in zip(chunks, chunk_paths):
            client.request(first, "PUT", f"/chunks/{digest}", path.read_bytes(), "application/octet-stream")
        steps = [s for s in timeline if s[0] == "build"]
        manifests = []
        for i, (_, game, platform, fields) in enumerate(steps):
            n = fields["n"]
            files = [(f"bin/{platform}/game-{n}.bin", [chunks[n % 8], chunks[(n + i) % 8]]),
                     ("data/shared.pak", [chunks[(n * 3) % 8]]),
                     (f"data/levels/niveau-ünïcødé-{i}.pak", [chunks[i % 8]])]
            manifests.append(_manifest(files))
            (folder / f"m-{i}").write_bytes(manifests[-1])
        ids = _b3([folder / f"m-{i}" for i in range(len(steps))])
    id_at = {}
    b = 0
    for at, step in enumerate(timeline):
        if step[0] == "build":
            _, game, platform, fields = step
            query = {"game": game, "platform": platform, "config": fields["config"]}
            if fields["version"]:
                query["version"] = fields["version"]
            if fields["rev"]:
                query["rev"] = fields["rev"]
            uploader = fields["uploader"] if fields["uploader"] in users else first
            client.request(uploader, "PUT", f"/manifests/{ids[b]}?{urllib.parse.urlencode(query)}",
                           manifests[b], "application/octet-stream")
            flags = {}
            if fields["note"]:
                flags["note"] = fields["note"]
            if fields["broken"]:
                flags["broken"] = True
            if flags:
                client.request(uploader, "PATCH", f"/builds/{ids[b]}", flags)
            id_at[at] = ids[b]
            b += 1
        else:
            _, game, name, platform, target = step
            client.request(first, "PUT", f"/streams/{urllib.parse.quote(name, safe='')}",
                           {"game": game, "platform": platform, "build_id": id_at[target]})
    names = sorted({(s[1], s[2]) for s in timeline if s[0] == "move"})
    for k, (game, name) in enumerate(names):
        if k % 3 == 0:
            client.request(first, "PATCH", f"/streams/{urllib.parse.quote(name, safe='')}", {
                "game": game, "description": f"{name} — builds for the «{game}» team, refreshed on every green run"})
    client.close()
    return games, platforms_of, timeline, id_at


def spread_times(db_path, timeline, days, now=None):
    """Spreads the seeded builds and stream moves over `days` up to an hour
    ago, in the order they were seeded: a build's time, the time of each
    move, each pointer's last move, and the activity entries by their order.
    The server must be stopped."""
    now = int(time.time() if now is None else now)
    start = now - days * DAY
    step = (days * DAY - 3600) / max(1, len(timeline))
    times = [int(start + i * step) for i in range(len(timeline))]
    db = sqlite3.connect(db_path)
    with db:
        builds = [row[0] for row in db.execute("SELECT id FROM builds ORDER BY seq")]
        build_times = [t for s, t in zip(timeline, times) if s[0] == "build"]
        db.executemany("UPDATE builds SET created_at = ? WHERE id = ?", zip(build_times, builds))
        history = [row[0] for row in db.execute("SELECT seq FROM stream_history ORDER BY seq")]
        move_times = [t for s, t in zip(timeline, times) if s[0] == "move"]
        assert len(history) == len(move_times)
        db.executemany("UPDATE stream_history SET set_at = ? WHERE seq = ?", zip(move_times, history))
        db.execute("UPDATE streams SET updated_at = (SELECT max(h.set_at) FROM stream_history h WHERE h.game ="
                   " streams.game AND h.name = streams.name AND h.platform = streams.platform)")
        events = [row[0] for row in db.execute("SELECT seq FROM events ORDER BY seq")]
        estep = (days * DAY - 3600) / max(1, len(events))
        db.executemany("UPDATE events SET at = ? WHERE seq = ?",
                       ((int(start + i * estep), seq) for i, seq in enumerate(events)))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def start_studio(data_dir, sizes=StudioSizes(), user="alice"):
    """A development server over `data_dir` seeded like a studio's, its
    times spread over the span; answers (DevServer, Studio). The caller
    stops the server."""
    data_dir = pathlib.Path(data_dir)
    data_dir.mkdir(parents=True, exist_ok=True)
    tokens = {user: secrets.token_hex(16), **{u: secrets.token_hex(16) for u in UPLOADERS}}
    extra = [a for u in UPLOADERS for a in ("--token", f"{u}={tokens[u]}")]
    seeding = DevServer(data_dir, demo=False, user=user, extra_args=extra)
    tokens[user] = seeding.token
    try:
        games, platforms_of, timeline, id_at = seed_studio(seeding, tokens, sizes)
    finally:
        seeding.stop()
    spread_times(data_dir / "devserver.db", timeline, sizes.days)
    server = DevServer(data_dir, demo=False, user=user)
    builds = []
    for game in games:
        builds += server_request(server, "GET", "/builds?game=" + quote(game))
    pointers = {}
    for step in timeline:
        if step[0] == "move":
            pointers.setdefault((step[1], step[2], step[3]), []).append(id_at[step[4]])
    return server, Studio(games=games, platforms_of=platforms_of, builds=builds, pointers=pointers, user=user)

