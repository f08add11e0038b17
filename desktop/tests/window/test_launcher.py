"""The installed application started from its launcher entry, as a desktop's
menu starts it: the build tree installed into a staging folder, its entry
found through XDG_DATA_DIRS and run by gtk-launch, under a window manager.
The window is watched from outside (the product allows no automation): its
X properties, the start-up notification messages on the root window, and a
screenshot."""

import configparser
import os
import select
import struct
import subprocess
import time
import zlib

import pytest
from Xlib import X, display as xdisplay  # python3-xlib (scripts/bootstrap)

from conftest import ARTIFACTS, BUILD_DIR

ENTRY = "dev.kovra.desktop"
WAIT = 90  # a sanitized start under a loaded machine

pytestmark = pytest.mark.skipif(not (BUILD_DIR / "desktop" / "src" / "shell" / "kovra-desktop").exists(),
                                reason="the product binary is not built")


@pytest.fixture
def staged(tmp_path):
    """The build tree installed below tmp_path/stage with the prefix /usr."""
    stage = tmp_path / "stage"
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", "/usr"], env={**os.environ, "DESTDIR": str(stage)},
                   check=True, capture_output=True)
    return stage / "usr"


class Root:
    """A connection to the display that hears the start-up notification
    messages broadcast on the root window."""

    def __init__(self):
        self.display = xdisplay.Display()
        self.root = self.display.screen().root
        self.root.change_attributes(event_mask=X.PropertyChangeMask)
        self.begin = self.display.intern_atom("_NET_STARTUP_INFO_BEGIN")
        self.more = self.display.intern_atom("_NET_STARTUP_INFO")
        self.partial = {}  # sender window -> bytes so far
        self.messages = []  # whole messages, in the order they ended
        self.display.sync()

    def atom(self, name):
        return self.display.intern_atom(name)

    def pump(self, seconds=0.1):
        """Reads the events that arrive within `seconds`."""
        end = time.monotonic() + seconds
        while True:
            while self.display.pending_events():
                self._take(self.display.next_event())
            left = end - time.monotonic()
            if left <= 0:
                return
            select.select([self.display.fileno()], [], [], left)

    def _take(self, event):
        if event.type != X.ClientMessage or event.client_type not in (self.begin, self.more):
            return
        fmt, data = event.data
        if fmt != 8:
            return
        sender = event.window.id
        text = (b"" if event.client_type == self.begin else self.partial.get(sender, b"")) + bytes(data)
        if b"\0" in text:
            self.partial.pop(sender, None)
            self.messages.append(text[:text.index(b"\0")].decode())
        else:
            self.partial[sender] = text

    def wait_until(self, check, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            self.pump()
            found = check()
            if found:
                return found
        raise AssertionError(f"timed out waiting for {what}; start-up messages: {self.messages}")

    def prop(self, window, name, kind=X.AnyPropertyType):
        reply = window.get_full_property(self.atom(name), kind)
        return reply.value if reply else None

    def clients(self):
        """The windows the window manager manages."""
        ids = self.prop(self.root, "_NET_CLIENT_LIST") or []
        return [self.display.create_resource_object("window", i) for i in ids]

    def screenshot(self, path):
        geometry = self.root.get_geometry()
        width, height = geometry.width, geometry.height
        pixels = bytes(self.root.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF).data)
        # BGRX as the server sends depth 24; PNG rows of RGB, each after its filter byte.
        rgb = bytearray(width * height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = pixels[2::4], pixels[1::4], pixels[0::4]
        raw = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

        path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                         chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def fields(message):
    """The kind ("new", "remove", ...) and the KEY=value fields of a start-up
    message; a value is quoted when it holds spaces, with backslash escapes."""
    kind, _, rest = message.partition(":")
    out, i = {}, 0
    while i < len(rest):
        if rest[i] == " ":
            i += 1
            continue
        key_end = rest.index("=", i)
        key, i, value, quoted = rest[i:key_end], key_end + 1, "", False
        while i < len(rest) and (quoted or rest[i] != " "):
            if rest[i] == "\\" and i + 1 < len(rest):
                value, i = value + rest[i + 1], i + 2
                continue
            if rest[i] == '"':
                quoted = not quoted
            else:
                value += rest[i]
            i += 1
        out[key] = value
    return kind, out


def test_the_installed_entry_starts_the_window_and_ends_its_start_up_notification(staged, tmp_path):
    entry_file = staged / "share" / "applications" / f"{ENTRY}.desktop"
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(entry_file)
    entry = entry["Desktop Entry"]
    assert entry["StartupNotify"] == "true"

    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("KOVRA_SERVER", "KOVRA_TOKEN", "DESKTOP_STARTUP_ID")}
    # What a desktop session with the package installed looks like: the
    # entry and icons under a data folder, the binary on PATH.
    env.update(HOME=str(home), KOVRA_STORE=str(tmp_path / "store"), PATH=f"{staged / 'bin'}:{os.environ['PATH']}",
               XDG_DATA_DIRS=f"{staged / 'share'}:/usr/local/share:/usr/share", XDG_DATA_HOME=str(home / "data"))

    root = Root()
    wm_log = (tmp_path / "metacity.log").open("w")
    wm = subprocess.Popen(["metacity", "--replace"], env=env, stdout=wm_log, stderr=wm_log)
    app_pid = None
    try:
        root.wait_until(lambda: root.prop(root.root, "_NET_SUPPORTING_WM_CHECK"), "the window manager")
        # By its file name (gtk-launch takes an identifier that ends in
        # ".desktop" for one). The program inherits the launcher's output: a
        # file, not a pipe that would stay open as long as the window.
        output = tmp_path / "launched.log"
        with output.open("w") as out:
            launched = subprocess.run(["gtk-launch", f"{ENTRY}.desktop"], env=env, stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=out, timeout=WAIT)
        assert launched.returncode == 0, output.read_text()

        new = root.wait_until(lambda: next((fields(m)[1] for m in root.messages if m.startswith("new:")), None),
                              "the launch's new: message")
        launch_id = new["ID"]

        def our_window():
            for window in root.clients():
                pid = root.prop(window, "_NET_WM_PID")
                if pid and os.path.realpath(f"/proc/{pid[0]}/exe") == str(staged / "bin" / "kovra-desktop"):
                    return window, pid[0]
            return None

        try:
            window, app_pid = root.wait_until(our_window, "a window of the installed binary")
        except AssertionError as failure:
            raise AssertionError(f"{failure}\nthe program printed:\n{output.read_text()[-4000:]}") from None
        instance, klass = window.get_wm_class()
        assert entry["StartupWMClass"] in (instance, klass), (instance, klass)
        # The launch's identifier, on the window or on its group's leader.
        leader = root.prop(window, "WM_CLIENT_LEADER")
        holders = [window] + ([root.display.create_resource_object("window", leader[0])] if leader else [])
        assert launch_id in [(root.prop(w, "_NET_STARTUP_ID") or b"").decode() for w in holders]
        assert root.prop(window, "_NET_WM_NAME").decode() == "Kovra — Build Distribution"

        root.wait_until(lambda: any(fields(m) == ("remove", {"ID": launch_id}) for m in root.messages),
                        f"the remove: message of {launch_id}")
        # Let the page draw its sign-in form for the screenshot.
        root.pump(3)
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        root.screenshot(ARTIFACTS / "launcher-started.png")
    finally:
        if app_pid:
            try:
                os.kill(app_pid, 15)
            except ProcessLookupError:
                pass
            # Not a child of ours (the launcher's): wait for it by its /proc entry.
            deadline = time.monotonic() + 30
            while os.path.exists(f"/proc/{app_pid}") and time.monotonic() < deadline:
                time.sleep(0.05)
        wm.terminate()
        wm.wait(30)
        wm_log.close()
