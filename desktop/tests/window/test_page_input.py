"""Clicks and typing while the page keeps redrawing itself, in the real
window: prices arriving from a server that answers them only when the test
says so, against a button held down, a caret in the search field, the
commit form and the description editor."""

import threading
import types

import pytest
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.keys import Keys

from page_helpers import LoopbackProxy, Page, needs_commands, wait_until


class ManifestGate(LoopbackProxy):
    """A loopback proxy in front of the development server that holds every
    manifest request, the one request behind a build's fetch price, until
    the test lets it through; everything else passes at once. Each command
    makes its own connection, so a request line is looked for in each
    piece the page's side sends."""

    REQUEST = b"GET /manifests/"

    def __init__(self, target_address):
        self.opened = threading.Event()
        self.lock = threading.Lock()
        self.waiting = 0
        super().__init__(target_address)

    def held(self):
        with self.lock:
            return self.waiting

    def open(self):
        """Lets every held request through, and every later one."""
        self.opened.set()

    def close(self):
        self.opened.set()
        super().close()

    def _before_send(self, data, towards_server, state):
        if not towards_server or self.REQUEST not in data or self.opened.is_set():
            return
        count = data.count(self.REQUEST)
        with self.lock:
            self.waiting += count
        self.opened.wait()
        with self.lock:
            self.waiting -= count


@pytest.fixture
def gate(devserver):
    proxy = ManifestGate(devserver.address)
    yield proxy
    proxy.close()


# Counts full renders: each one replaces the root's children at once.
COUNT_DRAWS = """
window.__draws = 0;
new MutationObserver((records) => { window.__draws += records.length; })
  .observe(document.getElementById('root'), {childList: true});
"""


def held_prices(windows, devserver, gate):
    """A signed-in window on the Builds page whose first prices are asked
    for and held at the gate; renders are counted from here on."""
    page = Page(windows.open(server=types.SimpleNamespace(url=gate.url, token=devserver.token)))
    needs_commands(page.app, "resume", "list_games", "refresh", "preflight")
    page.wait_shell()
    page.wait_css("#rows .row")
    wait_until(lambda: gate.held() >= 3)
    assert page.d.execute_script("return [...state.plans.values()].filter((p) => p === 'loading').length") >= 3
    page.d.execute_script(COUNT_DRAWS)
    return page


def draws(page):
    return page.d.execute_script("return window.__draws")


def let_prices_in(page, gate):
    """Opens the gate and waits until every price has arrived and the page
    has had the frames to draw them."""
    gate.open()
    # Only the prices: a render held back by the pressed button is what the
    # test is about, so the page is not settled yet.
    page.app.wait_for("return [...state.plans.values()].every((p) => p !== 'loading')", 30)
    page.app.wait_frames(3)


def pointer(page, *steps):
    actions = ActionBuilder(page.d)
    for name, args in steps:
        getattr(actions.pointer_action, name)(*args)
    actions.perform()


@pytest.mark.parametrize("pressed, opened", [
    ('#rows .row[data-key="v:1.1.0"]', ".detail__head"),
    (".navitem[data-page=streams]", ".stream-grid"),
    (".chanpill[data-stream=nightly]", ".chanpill[data-stream=nightly][data-active]"),
    # Pressed where nothing takes a click: the prices are drawn on release.
    (".screen__title", None),
])
def test_a_click_held_while_prices_arrive_lands_at_the_first_press(windows, devserver, gate, pressed, opened):
    page = held_prices(windows, devserver, gate)
    x, y = page.aim(pressed)
    page.d.execute_script("window.__pressed = document.querySelector(arguments[0])", pressed)
    pointer(page, ("move_to_location", (x, y)), ("pointer_down", ()))
    let_prices_in(page, gate)
    # Nothing was redrawn under the held button.
    assert draws(page) == 0
    assert page.d.execute_script("return document.contains(window.__pressed)")
    pointer(page, ("pointer_up", ()))
    if opened:
        page.wait_css(opened, timeout=5)
    else:
        page.app.wait_for("return document.querySelectorAll('#rows .row__delta:not(.row__delta--dim)').length === 3", 5)
        page.app.wait_frames(3)
        # The renders asked for while the button was held come as one.
        assert draws(page) == 1


KEYS_SELECTED = [Keys.SHIFT, Keys.ARROW_LEFT, Keys.ARROW_LEFT, Keys.ARROW_LEFT, Keys.SHIFT]


@pytest.mark.parametrize("steps, field, state_value", [
    ([], "input[data-input=q]", "state.q"),
    ([".navitem[data-page=commit]"], "[data-field=version]", "state.commit.form.version"),
    ([".navitem[data-page=streams]", "[data-action=edit-desc][data-stream=nightly]"],
     "form.descedit input[name=description]", None),
])
def test_a_field_keeps_its_focus_caret_and_text_while_prices_arrive(windows, devserver, gate, steps, field,
                                                                     state_value):
    page = held_prices(windows, devserver, gate)
    for css in steps:
        page.click(css)
    page.click(field)
    page.d.execute_script("window.__field = document.querySelector(arguments[0])", field)
    keys = page.d.switch_to.active_element
    keys.send_keys(Keys.CONTROL, "a", Keys.CONTROL, "2.0.0-rc", *KEYS_SELECTED)
    shown = "return [document.activeElement.matches(arguments[0]), document.activeElement.value," \
            " document.activeElement.selectionStart, document.activeElement.selectionEnd," \
            " document.activeElement.selectionDirection]"
    assert page.d.execute_script(shown, field) == [True, "2.0.0-rc", 5, 8, "backward"]
    let_prices_in(page, gate)
    # The prices were drawn by full renders, which replaced the field.
    assert draws(page) >= 1
    assert not page.d.execute_script("return document.contains(window.__field)")
    assert page.d.execute_script(shown, field) == [True, "2.0.0-rc", 5, 8, "backward"]
    # Typing goes on where it was: the selection is replaced.
    page.d.switch_to.active_element.send_keys("-rc2")
    assert page.value(field) == "2.0.0-rc2"
    if state_value:
        assert page.d.execute_script(f"return {state_value}") == "2.0.0-rc2"


def test_a_field_drawn_anew_by_the_state_takes_the_state_text(windows, devserver, gate):
    # A game switch empties the search: the state wins over what was typed.
    page = held_prices(windows, devserver, gate)
    page.click("input[data-input=q]")
    page.d.switch_to.active_element.send_keys("1.1")
    page.d.execute_script("state.q = ''; render()")
    assert page.d.execute_script("return [document.activeElement.dataset.input, document.activeElement.value]") == [
        "q", ""]


def test_renders_asked_for_within_one_frame_are_drawn_once(launch):
    app = launch(handler="test")
    page = Page(app)
    page.wait_css(".login-card, .error")
    app.driver.execute_script(COUNT_DRAWS)
    counted = app.run_async("""
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const out = [];
      requestRender(); requestRender(); requestRender();
      out.push(window.__draws);
      await frame();
      out.push(window.__draws);
      // A render drawn at once makes the one asked for unneeded.
      requestRender(); render();
      await frame();
      out.push(window.__draws);
      return out;""")
    assert counted == ("ok", [0, 1, 2])
