"""Helpers of the page tests: a slow loopback proxy in front of the
development server, stand-ins for the `p4` tool and a file manager, the page's
own readouts, and a counter of policy violations over every window a test
opened."""

import json
import os
import pathlib
import socket
import stat
import subprocess
import threading
import time
import urllib.parse
import urllib.request

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select


class LoopbackProxy:
    """Forwards loopback connections to a server, both ways; a subclass
    decides when a connection is made upstream (`_admit`) and what happens
    before each piece is passed on (`_before_send`)."""

    def __init__(self, target_address):
        host, port = target_address.rsplit(":", 1)
        self.target = (host, int(port))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.closed = True
        self.listener.close()

    def _admit(self, client):
        pass

    def _before_send(self, data, towards_server, state):
        pass

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        self._admit(client)
        try:
            upstream = socket.create_connection(self.target)
        except OSError:
            client.close()
            return
        for source, sink, towards_server in ((client, upstream, True), (upstream, client, False)):
            threading.Thread(target=self._pipe, args=(source, sink, towards_server), daemon=True).start()

    def _pipe(self, source, sink, towards_server):
        state = {"start": time.monotonic(), "sent": 0}
        try:
            while data := source.recv(16384):
                self._before_send(data, towards_server, state)
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class SlowProxy(LoopbackProxy):
    """Holds each connection for `delay` seconds before forwarding it, and
    with `rate` set, passes the server's answers on at most `rate` bytes a
    second per connection, so that a page state between a call and its
    answer stays on screen long enough to be seen."""

    def __init__(self, target_address, delay, rate=None):
        self.delay = delay
        self.rate = rate
        super().__init__(target_address)

    def _admit(self, client):
        time.sleep(self.delay)

    def _before_send(self, data, towards_server, state):
        if towards_server or self.rate is None:
            return
        # Paced from the piece before: the first piece goes at once.
        time.sleep(max(0.0, state["start"] + state["sent"] / self.rate - time.monotonic()))
        state["sent"] += len(data)


def fake_p4(folder, user, ticket, delay=0.0):
    """Writes a `p4` stand-in into `folder` that knows one live ticket, taken
    as the tool takes a password, from P4PASSWD, and logs each run's
    arguments (and P4PASSWD when set) to folder/p4.log; returns the PATH to
    use."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    log = folder / "p4.log"
    script = folder / "p4"
    script.write_text(f"""#!/bin/sh
echo "$*${{P4PASSWD+ P4PASSWD=$P4PASSWD}}" >> '{log}'
sleep {delay}
case "$*" in
  *"-Ztag info"*) echo "... userName {user}" ;;
  *tickets*) echo "localhost:1666 ({user}) {ticket}" ;;
  *"-u {user} login -s"*)
    if [ "${{P4PASSWD-}}" = '{ticket}' ]; then echo "User {user} ticket expires in 11 hours"
    else echo "Perforce password (P4PASSWD) invalid or unset." >&2; exit 1; fi ;;
  *) echo "Perforce password (P4PASSWD) invalid or unset." >&2; exit 1 ;;
esac
""")
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return f"{folder}:{os.environ.get('PATH', '/usr/bin:/bin')}"


def fake_opener(folder):
    """A file manager as the desktop knows one: the default application for
    folders, which appends a line to folder/opened: its arguments and
    whether it saw KOVRA_TOKEN (" token=unset" when not); returns the
    environment that makes it the desktop's."""
    folder = pathlib.Path(folder)
    (folder / "share" / "applications").mkdir(parents=True, exist_ok=True)
    (folder / "config").mkdir(parents=True, exist_ok=True)
    script = folder / "files"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$* token=${{KOVRA_TOKEN-unset}}\" >> '{folder / 'opened'}'\n")
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    (folder / "share" / "applications" / "kovra-test-files.desktop").write_text(
        f"[Desktop Entry]\nType=Application\nName=Test Files\nExec={script} %f\nMimeType=inode/directory;\n")
    (folder / "config" / "mimeapps.list").write_text(
        "[Default Applications]\ninode/directory=kovra-test-files.desktop\n")
    return no_file_manager(folder)


def no_file_manager(folder):
    """The environment of a desktop whose own folders are below `folder`:
    nothing there shows a folder unless fake_opener put it there."""
    folder = pathlib.Path(folder)
    return {"XDG_DATA_HOME": str(folder / "share"), "XDG_CONFIG_HOME": str(folder / "config")}


def wait_until(condition, timeout=15.0):
    """Polls a condition on the test's side (files, records) until it holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for a condition")
        time.sleep(0.05)


def server_request(server, method, path, body=None, token=None):
    """One authenticated request to the development server, as the server's
    own user or as the holder of `token`."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(server.url + path, data=data, method=method, headers={
        "authorization": f"Bearer {token or server.token}", "content-type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        raw = reply.read()
    return json.loads(raw) if raw else None


def quote(text):
    return urllib.parse.quote(text, safe="")


# The sign-in form records every submit-button text and disabled state it
# goes through, so that a state that lasts only while a call is in flight
# can be checked afterwards.
WATCH_SUBMIT = """
window.__submitStates = [];
const note = () => {
  const b = document.querySelector('form[data-submit="login"] button[type=submit]');
  const s = b ? b.textContent + (b.disabled ? ' (disabled)' : '') : null;
  const list = window.__submitStates;
  if (s && list[list.length - 1] !== s) list.push(s);
};
new MutationObserver(note).observe(document.getElementById('root'), {childList: true, subtree: true});
note();
"""


# The middle of an element in window coordinates, once it is drawn, and
# what covers that point when it is not the element itself.
AIM = """
const el = document.querySelector(arguments[0]);
if (!el || el.getClientRects().length === 0) return null;
let r = el.getBoundingClientRect();
if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) {
  el.scrollIntoView({block: 'center', inline: 'nearest'});
  r = el.getBoundingClientRect();
}
const x = Math.floor(r.left + r.width / 2), y = Math.floor(r.top + r.height / 2);
const hit = document.elementFromPoint(x, y);
return [x, y, hit && el.contains(hit) ? null : (hit ? hit.outerHTML.slice(0, 120) : 'nothing')];
"""


class Page:
    """Reads the page as a user sees it."""

    def __init__(self, app):
        self.app = app
        self.d = app.driver

    def find(self, css):
        return self.d.find_element(By.CSS_SELECTOR, css)

    # Found in one script, so that a render in between cannot leave the
    # driver holding a node that has just been replaced.
    def all(self, css):
        return self.d.execute_script("return Array.from(document.querySelectorAll(arguments[0]))", css)

    def aim(self, css, timeout=15.0):
        """Where a user would press to click the element: the middle of it,
        in the window, once it is drawn (scrolled into view first)."""
        x, y, covered = self.app.wait_for(AIM, timeout, css)
        if covered:
            raise AssertionError(f"{css} is covered by {covered}")
        return x, y

    def click(self, css, timeout=15.0):
        """Clicks the element once, as a user does: the pointer goes to where
        it is drawn, presses and releases. The click is not repeated: when
        the page swallows it, the test sees what the user would."""
        self.click_at(*self.aim(css, timeout))

    AIM_HERE = """
const el = document.querySelector(arguments[0]);
if (!el || el.getClientRects().length === 0) return null;
const r = el.getBoundingClientRect();
const top = Math.max(r.top, 0), bottom = Math.min(r.bottom, innerHeight);
const left = Math.max(r.left, 0), right = Math.min(r.right, innerWidth);
if (top >= bottom || left >= right) return null;
return [Math.floor((left + right) / 2), Math.floor((top + bottom) / 2)];
"""

    def aim_here(self, css, timeout=15.0):
        """The middle of the part of the element drawn in the window now,
        not scrolled into view first (for the wheel, which turns over what
        the pointer lies on, and for what must be in view already)."""
        return self.app.wait_for(self.AIM_HERE, timeout, css)

    def scroll_top(self, css):
        return self.d.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.scrollTop : null", css)

    # Every scrolled container's position, to tell when a smooth scroll ends.
    SCROLLS = "return Array.from(document.querySelectorAll('*'), (e) => e.scrollTop).filter((t) => t).join(',')"

    def wait_still(self, timeout=15.0):
        """Waits until no scrolled container has moved for a few frames."""
        deadline = time.monotonic() + timeout
        last, still = None, 0
        while still < 4:
            self.app.wait_frames(2)
            now = self.d.execute_script(self.SCROLLS)
            still = still + 1 if now == last else 0
            last = now
            if time.monotonic() > deadline:
                raise AssertionError("the page kept scrolling")

    def click_at(self, x, y):
        actions = ActionBuilder(self.d)
        actions.pointer_action.move_to_location(x, y).click()
        actions.perform()

    # Nothing the page asked for is still to be drawn, as the page itself
    # tells (a test page without the app's script is always settled).
    SETTLED = "return typeof pageSettled !== 'function' || pageSettled()"

    def settle(self, timeout=60.0):
        """Waits until what the page asked for has arrived and been drawn, so
        that no late render replaces what a test reads or uses next."""
        self.app.wait_for(self.SETTLED, timeout)

    def select(self, css, text):
        """Chooses the option with this text in a select, as a user would,
        once no late render can replace the select while it is used."""
        self.settle()
        return Select(self.find(css)).select_by_visible_text(text)

    def value(self, css):
        return self.d.execute_script("const e = document.querySelector(arguments[0]); return e ? e.value : null", css)

    def has(self, css):
        return self.d.execute_script("return document.querySelector(arguments[0]) !== null", css)

    def count(self, css):
        """How many elements match, counted in the page: no element handle
        can go stale under a render."""
        return self.d.execute_script("return document.querySelectorAll(arguments[0]).length", css)

    def attrs(self, css, name):
        return self.d.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0]), (e) => e.getAttribute(arguments[1]))",
            css, name)

    def attr(self, css, name):
        """The attribute of the first element that matches (None when it has
        none), read in one script like `attrs`."""
        found = self.attrs(css, name)
        assert found, f"nothing matches {css}"
        return found[0]

    # The text a user reads in each element: its rendered text, or "" when
    # it is not drawn at all (a select's options are drawn when it opens).
    # The driver's own element text is not used: it reports a line clipped
    # with an ellipsis (overflow hidden) as empty.
    SHOWN_TEXTS = """
    return Array.from(document.querySelectorAll(arguments[0]), (e) =>
      e instanceof HTMLOptionElement ? e.text.trim() :
      e.getClientRects().length === 0 ? '' : e.innerText.trim());
    """

    def texts(self, css):
        return self.d.execute_script(self.SHOWN_TEXTS, css)

    def text(self, css):
        found = self.texts(css)
        return found[0] if found else None

    def wait_css(self, css, timeout=15.0):
        return self.app.wait_for("return document.querySelector(arguments[0]) !== null", timeout, css)

    def wait_gone(self, css, timeout=15.0):
        return self.app.wait_for("return document.querySelector(arguments[0]) === null", timeout, css)

    def wait_text(self, css, text, timeout=15.0):
        return self.app.wait_for(
            "const e = document.querySelector(arguments[0]); return e !== null && e.textContent.includes(arguments[1])",
            timeout, css, text)

    def wait_shell(self):
        self.wait_css(".app .sidebar__foot")
        # The first dashboard has arrived once the refresh button stops spinning.
        self.app.wait_for("const b = document.querySelector('[data-action=refresh]'); return b && !b.disabled")

    def fill(self, name, value):
        field = self.find(f'form[data-submit="login"] [name="{name}"]')
        field.clear()
        if value:
            field.send_keys(value)

    def sign_in_form_values(self):
        return self.d.execute_script(
            "const f = document.querySelector('form[data-submit=\"login\"]');"
            "return f ? {server: f.elements.server.value, buildRoot: f.elements.buildRoot.value,"
            " token: f.elements.token ? f.elements.token.value : null} : null;")


class ViolationCounter:
    """Every window opened through `open` is checked for policy violations
    before it closes; the run's totals are kept across tests."""

    total = 0
    windows = 0

    def __init__(self, launch):
        self.launch = launch
        self.apps = []

    def open(self, **kwargs):
        app = self.launch(**kwargs)
        self.apps.append(app)
        return app

    def check(self):
        found = []
        for app in self.apps:
            try:
                found += app.policy_violations()
            except WebDriverException:  # the window closed itself
                continue
        ViolationCounter.total += len(found)
        ViolationCounter.windows += len(self.apps)
        assert found == [], f"policy violations: {found}"


def needs_commands(app, *names):
    """Fails the test when the command layer lacks one of the commands: a
    skip would count as a pass."""
    for name in names:
        status, text = app.call(name, {})
        assert (status, text) != ("err", f"Command {name} not found"), f"the command layer has no {name}"


def screen_point(app, x, y):
    """Where a point of the page lies on the virtual display (in its device
    pixels: a window under GDK_SCALE=2 counts two to each of the page's)."""
    rect = app.driver.get_window_rect()
    scale = app.driver.execute_script("return devicePixelRatio")
    return round((rect["x"] + x) * scale), round((rect["y"] + y) * scale)


def wheel(page, css, notches):
    """Turns the wheel over the element as a user does, on the display:
    `notches` down (negative: up), then waits until the scrolled container
    comes to rest. Answers nothing; read scrollTop after."""
    x, y = screen_point(page.app, *page.aim_here(css))
    button = "5" if notches > 0 else "4"
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "--repeat", str(abs(notches)), "--delay", "30",
                    button], check=True)
    page.wait_still()
