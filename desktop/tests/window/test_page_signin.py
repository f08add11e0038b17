"""The page's boot and sign-in in the real window, with the real command
layer and the development server on loopback."""

import types

import pytest

from page_helpers import WATCH_SUBMIT, Page, SlowProxy, ViolationCounter, fake_p4, needs_commands

TICKET = "0123456789ABCDEF0123456789ABCDEF"


@pytest.fixture
def windows(launch):
    counter = ViolationCounter(launch)
    yield counter
    counter.check()


@pytest.fixture
def slow(devserver):
    """The development server behind a proxy that holds each connection for
    a second."""
    proxy = SlowProxy(devserver.address, 1.0)
    yield proxy
    proxy.close()


def sign_in(page, server, token, root):
    page.fill("server", server)
    if token is not None:
        page.fill("token", token)
    page.fill("buildRoot", root)
    page.d.execute_script(WATCH_SUBMIT)
    page.find('form[data-submit="login"] button[type=submit]').click()


def footer(page):
    return page.texts(".sidebar__me > *")


def test_without_a_saved_sign_in_the_form_comes_first(windows):
    page = Page(windows.open())
    page.wait_css('form[data-submit="login"]')
    assert page.text(".login-card h1") == "Connect to build distribution"
    assert page.all("[data-method=token][data-active]") and not page.all("[data-method=p4][data-active]")
    assert page.text("form button[type=submit]") == "Sign in"
    # The title bar shows only the title before the shell exists.
    assert page.text(".titlebar__right") == ""
    assert "Connecting to" not in page.text("#root")
    page.app.screenshot("page-sign-in-form")


def test_token_sign_in_shows_the_busy_form_then_the_shell(windows, devserver, slow, scratch):
    page = Page(windows.open())
    page.wait_css('form[data-submit="login"]')
    needs_commands(page.app, "login", "list_games", "refresh")
    root = str(scratch / "library")
    sign_in(page, slow.url, devserver.token, root)
    page.wait_shell()
    states = page.d.execute_script("return window.__submitStates")
    assert states[:2] == ["Sign in", "Signing in… (disabled)"]
    assert footer(page) == [devserver.user, slow.url.removeprefix("http://")]
    assert page.find(".sidebar__me .mono").get_attribute("title") == slow.url
    assert page.text(".titlebar__right .conn") == "connected"
    status, info = page.app.call("session_info")
    assert status == "ok" and (info["server"], info["buildRoot"], info["hasToken"]) == (slow.url, root, True)
    # The demo server's only game is selected.
    assert page.find("select.game-select").get_attribute("value") == "Demo Game"


def test_a_rejected_token_is_shown_unchanged_and_the_form_keeps_what_was_typed(windows, devserver, scratch):
    page = Page(windows.open())
    page.wait_css('form[data-submit="login"]')
    needs_commands(page.app, "login")
    root = str(scratch / "library")
    sign_in(page, devserver.url, "not-the-token", root)
    page.wait_css('form[data-submit="login"] .error')
    status, expected = page.app.call(
        "login", {"request": {"server": devserver.url, "buildRoot": root, "token": "not-the-token"}})
    assert status == "err"
    assert page.text("form .error") == expected
    assert page.sign_in_form_values() == {"server": devserver.url, "buildRoot": root, "token": ""}
    assert page.text("form button[type=submit]") == "Sign in"
    # Switching the method keeps server and build root and drops the error.
    page.find("[data-method=p4]").click()
    page.wait_gone("form .error")
    assert page.sign_in_form_values() == {"server": devserver.url, "buildRoot": root, "token": None}


@pytest.mark.parametrize("server, token", [("", "t"), ("not a url", "t"), ("http://127.0.0.1:9", "")])
def test_an_invalid_form_never_reaches_the_native_side(windows, scratch, server, token):
    page = Page(windows.open())
    page.wait_css('form[data-submit="login"]')
    sign_in(page, server, token, str(scratch / "library"))
    page.app.wait_frames(3)
    # The web view's own validation stopped it: the form was never busy.
    assert page.d.execute_script("return window.__submitStates") == ["Sign in"]
    assert not page.all("form .error")
    assert page.app.call("session_info")[1]["hasToken"] is False


def test_perforce_sign_in_trades_the_live_ticket(windows, start_devserver, scratch):
    server = start_devserver(extra_args=["--p4-ticket", f"alice={TICKET}"])
    path = fake_p4(scratch / "bin", "alice", TICKET, delay=0.5)
    page = Page(windows.open(env={"PATH": path, "P4USER": "", "P4PORT": ""}))
    page.wait_css('form[data-submit="login"]')
    page.find("[data-method=p4]").click()
    page.wait_css("[data-method=p4][data-active]")
    needs_commands(page.app, "p4_login", "list_games", "refresh")
    assert not page.all('form [name="token"]')
    assert page.text("form .hint") == ("Uses the live ticket from your local p4 login session. "
                                       "Your Perforce password and ticket are never stored.")
    assert page.text("form .hint code") == "p4 login"
    assert page.text("form button[type=submit]") == "Sign in with Perforce"
    root = str(scratch / "library")
    sign_in(page, server.url, None, root)
    page.wait_shell()
    assert page.d.execute_script("return window.__submitStates")[:2] == [
        "Sign in with Perforce", "Signing in… (disabled)"]
    assert footer(page)[0] == "alice"
    runs = (scratch / "bin" / "p4.log").read_text().splitlines()
    assert "tickets" in runs and f"-u alice -P {TICKET} login -s" in runs


def test_a_failed_perforce_sign_in_shows_the_tools_reason(windows, devserver, scratch):
    # The tool knows a ticket that the server does not.
    path = fake_p4(scratch / "bin", "alice", TICKET)
    page = Page(windows.open(env={"PATH": path, "P4USER": "", "P4PORT": ""}))
    page.wait_css('form[data-submit="login"]')
    needs_commands(page.app, "p4_login")
    page.find("[data-method=p4]").click()
    root = str(scratch / "library")
    sign_in(page, devserver.url, None, root)
    page.wait_css("form .error")
    status, expected = page.app.call("p4_login", {"request": {"server": devserver.url, "buildRoot": root}})
    assert status == "err" and page.text("form .error") == expected
    assert page.sign_in_form_values()["server"] == devserver.url


def test_a_saved_sign_in_boots_through_the_card_to_the_shell(windows, devserver, slow):
    saved = types.SimpleNamespace(url=slow.url, token=devserver.token)
    page = Page(windows.open(server=saved))
    page.app.wait_for("return document.querySelector('.login-card p, form .error')")
    if (page.text("form .error") or "").startswith("Command resume not found"):
        pytest.skip("the command layer has no resume yet")
    page.wait_text(".login-card p", f"Connecting to {slow.url}…")
    # The card is the whole view: no form, and only the title in the bar.
    assert not page.all('form[data-submit="login"]')
    assert page.text(".titlebar__right") == ""
    page.app.screenshot("page-boot-card")
    page.wait_shell()
    assert footer(page) == [devserver.user, slow.url.removeprefix("http://")]


def test_a_failed_resume_opens_the_form_with_the_reason(windows, devserver):
    page = Page(windows.open(server=devserver, token="expired-token"))
    page.wait_css('form[data-submit="login"] .error')
    status, expected = page.app.call("resume")
    assert status == "err"
    assert page.text("form .error") == expected
    assert page.sign_in_form_values()["server"] == devserver.url


def test_a_failed_first_session_info_shows_the_card_with_the_error(windows):
    # The shell's test commands have no session_info: boot stops there.
    page = Page(windows.open(handler="test"))
    page.wait_css(".login-card .error")
    status, expected = page.app.call("session_info")
    assert status == "err"
    assert page.text(".login-card .error") == f"could not read the sign-in state: {expected}"
    assert not page.all('form[data-submit="login"]') and not page.all(".app")
