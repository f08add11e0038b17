"""Fixtures of the window tests: the real shell (its test build) driven through
WebKitWebDriver, the development server on loopback, screenshots and the
page's policy violations.

run-window-tests starts pytest inside a private D-Bus session with its own
keyring and a virtual display; KOVRA_BUILD_DIR names the build tree.

    def test_something(launch, devserver):
        app = launch(handler="app", server=devserver)   # the real command layer
        app.driver ...                                 # a Selenium WebDriver
        app.call("session_info")                       # ("ok", value) or ("err", text)
        app.screenshot("signed-in")                    # build/desktop/artifacts/signed-in.png
        assert app.policy_violations() == []
"""

import os
import pathlib
import secrets
import subprocess
import sys
import tempfile
import time

import pytest
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.remote.webdriver import WebDriver as RemoteWebDriver
from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.webkitgtk.service import Service

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = HERE.parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KOVRA_BUILD_DIR", SOURCE_DIR / "build")).resolve()
APP_BINARY = BUILD_DIR / "desktop" / "src" / "shell" / "kovra-desktop-test"
DEVSERVER_BINARY = BUILD_DIR / "devserver" / "devserver"
ARTIFACTS = BUILD_DIR / "desktop" / "artifacts"
SESSION_ATTEMPTS = 3
# No call to the driver may wait for ever; the longest, a script, has 30 s.
RemoteConnection.set_timeout(120)
UI_DIR = SOURCE_DIR / "desktop" / "ui"
DRIVER = "/usr/bin/WebKitWebDriver"
APP_NAME = "kovra-desktop-test"


class DevServer:
    """The development server on a free loopback port with a fresh token."""

    def __init__(self, data_dir, demo=True, user="alice", extra_args=()):
        self.user = user
        self.token = secrets.token_hex(16)
        args = [str(DEVSERVER_BINARY), "--data", str(data_dir), "--port", "0", "--host", "127.0.0.1",
                "--token", f"{user}={self.token}", *extra_args]
        if demo:
            args.append("--demo")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            self.process.kill()
            raise RuntimeError(f"devserver did not start: {line!r} {self.process.stderr.read()}")
        self.address = line.split()[-1]
        self.url = f"http://{self.address}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# Repaints the page on every frame, invisibly, until told to stop.
KEEP_PAINTING = """
const style = document.documentElement.style;
window.__kovraKeepPainting = true;
const step = (on) => {
  if (!window.__kovraKeepPainting) {
    style.removeProperty('outline');
    return;
  }
  if (on) style.setProperty('outline', '1px solid transparent');
  else style.removeProperty('outline');
  requestAnimationFrame(() => step(!on));
};
step(true);
"""


class App:
    """One run of the shell's test build under a WebDriver session."""

    def __init__(self, home, page, handler, env, args, binary=None):
        self.home = home
        self.env = env  # the program's environment
        self.record_path = home / "record.txt"
        self.runs = 0  # scripts started by run_async, each read back by its number
        self.dialogs_path = home / "dialogs.txt"
        self.dialogs_path.write_text("")
        options = Options()
        options.binary_location = str(binary or APP_BINARY)
        for arg in ["--automation", f"--page={page}", f"--handler={handler}",
                    f"--record={self.record_path}", f"--dialogs={self.dialogs_path}", *args]:
            options.add_argument(arg)
        options.set_capability("browserName", APP_NAME)
        # The driver picks a free port for the program's automation link and
        # the program binds it later; when another test takes it meanwhile,
        # the session never comes up. A session that does not start within
        # the time limit is started again with a fresh program.
        for attempt in range(SESSION_ATTEMPTS):
            self.service = Service(DRIVER, log_path=str(home / "driver.log"), env=env)
            self.service.start()
            try:
                self.driver = RemoteWebDriver(command_executor=self.service.service_url, options=options)
                break
            except Exception:
                self.service.stop()
                subprocess.run(["pkill", "-f", "--", f"--record={self.record_path}"], check=False)
                if attempt + 1 == SESSION_ATTEMPTS:
                    raise
                self.record_path.unlink(missing_ok=True)
        self.driver.set_script_timeout(30)
        self.earlier_services = []

    def close(self):
        try:
            self.driver.quit()
        except WebDriverException:
            pass  # the page may have closed the window already
        finally:
            self.service.stop()
            for service in self.earlier_services:
                service.stop()

    def pid(self):
        found = subprocess.run(["pgrep", "-f", "--", f"--record={self.record_path}"], capture_output=True, text=True)
        pids = [int(pid) for pid in found.stdout.split()]
        assert len(pids) == 1, found.stdout
        return pids[0]

    def web_processes(self):
        found = subprocess.run(["pgrep", "-P", str(self.pid()), "-x", "WebKitWebProces"], capture_output=True,
                               text=True)
        return [int(p) for p in found.stdout.split()]

    def reattach(self):
        """Takes the running program in a new WebDriver session: a page whose
        web process died ends the session that started the program, while the
        program goes on and loads the page again. The first driver, whose log
        holds the program's output, stays until the end."""
        environment = pathlib.Path(f"/proc/{self.pid()}/environ").read_bytes().split(b"\0")
        [address] = [e.split(b"=", 1)[1].decode() for e in environment if e.startswith(b"WEBKIT_INSPECTOR_SERVER=")]
        self.earlier_services.append(self.service)
        self.service = Service(DRIVER, service_args=[f"--target={address}"],
                               log_path=str(self.home / f"driver-{len(self.earlier_services)}.log"), env=self.env)
        self.service.start()
        options = Options()
        options.set_capability("browserName", APP_NAME)
        self.driver = RemoteWebDriver(command_executor=self.service.service_url, options=options)
        self.driver.set_script_timeout(30)
        return self.driver

    def call(self, command, args=None):
        """Calls a command through the host bridge: ("ok", answer) or ("err", text)."""
        return self.run_async("return kovraHost.invoke(arguments[0], arguments[1])", command, args)

    def run_async(self, body, *args):
        """Runs `body` (a function body that returns a promise) in the page:
        ("ok", value) when it resolves, ("err", reason) when it rejects.

        One script starts it and short ones read its outcome: a script left
        pending for seconds (a fetch, a publish) is what the driver loses now
        and then on a busy machine ("Could not parse script result"), while
        a read that fails can simply be made again. The body runs once."""
        self.runs += 1
        start = ("const id = arguments[0];"
                 "const args = Array.from(arguments).slice(1);"
                 "window.__testRuns = window.__testRuns || {};"
                 "(async function () {\n" + body + "\n}).apply(null, args)"
                 ".then((v) => { window.__testRuns[id] = ['ok', v === undefined ? null : v]; },"
                 " (e) => { window.__testRuns[id] = ['err', e]; });")
        self.driver.execute_script(start, self.runs, *args)
        return tuple(self.wait_for("return window.__testRuns && window.__testRuns[arguments[0]]", 30, self.runs))

    def set_dialogs(self, folder=None, confirm=None):
        """What the stand-in dialogs answer next: a folder path (None: cancel)
        and yes or no."""
        lines = []
        if folder is not None:
            lines.append(f"folder={folder}")
        if confirm is not None:
            lines.append(f"confirm={'yes' if confirm else 'no'}")
        self.dialogs_path.write_text("\n".join(lines) + "\n")

    def record(self):
        """What reached the native side: one line per call, dialog and window
        operation."""
        if not self.record_path.exists():
            return []
        return self.record_path.read_text().splitlines()

    def wait_frames(self, count=2):
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; let n = arguments[0];"
            "const step = () => (--n <= 0 ? done(null) : requestAnimationFrame(step));"
            "requestAnimationFrame(step);", count)

    def screenshot(self, name):
        """Saves the window as build/desktop/artifacts/<name>.png after two
        animation frames (screenshots show the last presented frame).

        Painted without compositing (on a software rasterizer), the engine
        answers a screenshot after the page's next paint, and a page with
        nothing to paint would never get one: meanwhile an invisible outline
        comes and goes on every frame."""
        self.wait_frames(2)
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"{name}.png"
        self.driver.execute_script(KEEP_PAINTING)
        try:
            self.driver.save_screenshot(str(path))
        finally:
            self.driver.execute_script("window.__kovraKeepPainting = false")
        return path

    def policy_violations(self):
        """The page's securitypolicyviolation events since it loaded."""
        return self.driver.execute_script("return window.__kovraPolicyViolations || []")

    def wait_for(self, script, timeout=30.0, *args):
        """Polls `script` (an expression's return statement) until it gives a
        truthy value, which it returns."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.driver.execute_script(script, *args)
            except WebDriverException:
                value = None  # the page may be between two loads
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for: {script}")
            time.sleep(0.05)


@pytest.fixture
def scratch():
    with tempfile.TemporaryDirectory(prefix="kovra-window-") as path:
        yield pathlib.Path(path)


@pytest.fixture
def start_devserver(scratch):
    """Starts development servers on demand: start_devserver(demo=True)."""
    servers = []

    def start(demo=True, user="alice", extra_args=()):
        data = scratch / f"server-{len(servers)}"
        data.mkdir()
        server = DevServer(data, demo=demo, user=user, extra_args=extra_args)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def devserver(start_devserver):
    """The development server with the demo data and a fresh token."""
    return start_devserver()


@pytest.fixture
def launch(scratch, request):
    """Starts the shell's test build: launch(page="/test/basic.html",
    handler="test" | "app", server=DevServer or None, token=..., env={...},
    binary=another build's kovra-desktop-test). HOME and KOVRA_STORE lie in a
    fresh folder; with a server, KOVRA_SERVER and KOVRA_TOKEN name it
    (token=None leaves KOVRA_TOKEN unset)."""
    apps = []
    request.node.kovra_apps = apps

    def start(page="/index.html", handler="app", server=None, token="", env=None, args=(), binary=None):
        home = scratch / f"app-{len(apps)}"
        (home / "home").mkdir(parents=True)
        app_env = dict(os.environ)
        for name in ("KOVRA_SERVER", "KOVRA_TOKEN"):
            app_env.pop(name, None)
        app_env.update({
            "HOME": str(home / "home"),
            "KOVRA_STORE": str(home / "store"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        if server is not None:
            app_env["KOVRA_SERVER"] = server.url
            if token is not None:
                app_env["KOVRA_TOKEN"] = server.token if token == "" else token
        app_env.update(env or {})
        app = App(home, page, handler, app_env, args, binary)
        apps.append(app)
        return app

    yield start
    for app in apps:
        app.close()


@pytest.fixture
def windows(launch):
    """launch, for the page suites: every window opened through
    windows.open(...) is checked for policy violations when the test ends,
    and the run's total is reported (and fails the run) at its end."""
    from page_helpers import ViolationCounter
    counter = ViolationCounter(launch)
    yield counter
    counter.check()


PROGRAM_OUTPUT_LINES = 200


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test shows what each of its programs printed (the driver's log
    holds the shell's and the web engine's output): a session lost to a
    crash or a sanitizer's report is told apart from a wrong page there."""
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    for number, app in enumerate(getattr(item, "kovra_apps", [])):
        log = app.home / "driver.log"
        lines = log.read_text(errors="replace").splitlines()[-PROGRAM_OUTPUT_LINES:] if log.exists() else []
        if lines:
            report.sections.append((f"output of program {number}", "\n".join(lines)))


def pytest_terminal_summary(terminalreporter):
    helpers = sys.modules.get("page_helpers")
    if helpers is not None and helpers.ViolationCounter.windows:
        counter = helpers.ViolationCounter
        terminalreporter.write_line(
            f"policy violations over the run: {counter.total} in {counter.windows} page windows")


def pytest_sessionfinish(session):
    helpers = sys.modules.get("page_helpers")
    if helpers is not None and helpers.ViolationCounter.total and session.exitstatus == 0:
        session.exitstatus = 1


def real_page_present():
    return (UI_DIR / "index.html").exists() and (UI_DIR / "app.js").exists()
