"""The Streams page in the real window against the demo server: one card
per stream with a block per platform, what the user has of each tip, the
fetch buttons, and the description editor that stores its text on the
server."""

import pytest
from selenium.webdriver.common.keys import Keys

from browse_helpers import GAME, click, js, signed_in
from page_helpers import needs_commands, quote, server_request


def streams_page(windows, server, **kwargs):
    page = signed_in(windows, server, **kwargs)
    click(page, ".navitem[data-page=streams]")
    page.wait_css(".stream-grid, .screen .empty")
    return page


def cards(page):
    return js(page, """
      return [...document.querySelectorAll('.streamcard')].map(c => ({
        name: c.querySelector('.streamcard__name').textContent,
        kind: c.querySelector('.streamcard__kind').textContent,
        desc: c.querySelector('.streamcard__desc') ? c.querySelector('.streamcard__desc').textContent : null,
        tips: [...c.querySelectorAll('.streamcard__tip')].map(t =>
          t.querySelector('.ptag').textContent + ' ' + t.querySelector('.streamcard__tip-top b').textContent),
        have: [...c.querySelectorAll('.streamcard__tip-foot')].map(f => f.firstElementChild.textContent)}))""")


def server_streams(server):
    return server_request(server, "GET", "/streams?game=" + quote(GAME))


def test_every_stream_has_a_card_with_a_block_per_platform(windows, devserver):
    page = streams_page(windows, devserver)
    by_name = {c["name"]: c for c in cards(page)}
    assert list(by_name) == ["live", "nightly", "qa"]
    assert by_name["live"]["kind"] == "2 platforms" and by_name["qa"]["kind"] == "1 platform"
    assert by_name["nightly"]["tips"] == ["linux 1.2.0", "windows 1.2.0"]
    assert by_name["live"]["tips"] == ["linux 1.1.0", "windows 1.0.0"]
    assert by_name["qa"]["desc"] == "Candidate under test"
    assert set(by_name["live"]["have"]) == {"not downloaded"}
    assert js(page, "return [...document.querySelectorAll('.streamcard [data-action=chain-fetch]')].map(b => b.title)") == [
        "Get latest"] * 5
    page.app.screenshot("page-streams")
    # A platform's block opens that platform's build, not the group's first.
    click(page, ".streamcard__tip[data-platform=windows][data-key='v:1.0.0']")
    page.wait_css(".detail__head")
    assert js(page, "return state.detail.platform") == "windows"
    assert page.text(".detail__head h1") == "1.0.0"
    # The card's title filters the Builds page to the stream's chain.
    click(page, ".navitem[data-page=streams]")
    click(page, ".streamcard__title[data-stream=qa]")
    page.wait_css(".chanpill[data-stream=qa][data-active]")
    assert page.text(".chain__count") == "1 build in history"


@pytest.mark.parametrize("typed, shown, stored", [
    ("Ship it on Fridays <b>&'\"", "Ship it on Fridays <b>&'\"", "Ship it on Fridays <b>&'\""),
    ("", "no description", None),
])
def test_a_description_edit_reaches_the_server(windows, devserver, typed, shown, stored):
    page = streams_page(windows, devserver)
    needs_commands(page.app, "describe_stream")
    click(page, "[data-action=edit-desc][data-stream=nightly]")
    page.wait_css("form.descedit[data-stream=nightly]")
    field = page.find("form.descedit input[name=description]")
    assert js(page, "return document.activeElement.name") == "description"
    assert field.get_attribute("value") == "Latest build from the build farm"
    # A render caused elsewhere while the user types keeps the editor open
    # and what was typed so far.
    field.send_keys(" (draft")
    draft = field.get_property("value")
    assert draft.endswith(" (draft")
    js(page, "render()")
    page.wait_css("form.descedit[data-stream=nightly]")
    field = page.find("form.descedit input[name=description]")
    assert field.get_property("value") == draft
    field.clear()
    if typed:
        field.send_keys(typed)
    field.send_keys(Keys.ENTER)
    page.app.wait_for("return document.querySelector('form.descedit') === null"
                      " && [...document.querySelectorAll('.streamcard')].some(c =>"
                      " c.querySelector('.streamcard__name').textContent === 'nightly'"
                      " && c.querySelector('.streamcard__desc').textContent === arguments[0])", 30, shown)
    assert {s["description"] for s in server_streams(devserver) if s["name"] == "nightly"} in ({stored}, {stored or ""})
    assert not page.all(".toast.error")
    assert "describe_stream " in "\n".join(page.app.record())


def test_a_checkout_behind_the_tip_says_how_far_and_gets_the_latest(windows, devserver, scratch):
    page = signed_in(windows, devserver, build_root=scratch / "root")
    needs_commands(page.app, "fetch")
    # The user's nightly checkout for linux holds the build two behind.
    old = next(b for b in server_request(devserver, "GET", "/builds?game=" + quote(GAME))
               if b["version"] == "1.0.0" and b["platform"] == "linux")
    status, message = page.app.call("fetch", {"request": {"buildId": old["id"], "platform": "linux", "stream": "nightly"}})
    assert status == "ok", message
    click(page, "[data-action=refresh]")
    click(page, ".navitem[data-page=streams]")
    page.wait_css(".localtag--stack")
    nightly = next(c for c in cards(page) if c["name"] == "nightly")
    assert nightly["have"][0] == "you have 1.0.02 behind"
    assert page.text(".localtag--stack .localtag__sub") == "2 behind"
    button = ".streamcard__tip[data-platform=linux] [data-action=chain-fetch].qa__btn--accent"
    assert page.attr(button, "title") == "Get latest — update this checkout"
    page.app.screenshot("page-streams-behind")
    click(page, button)
    page.wait_text(".toast", "Fetched ", timeout=120)
    page.wait_text(".streamcard__tip[data-platform=linux] .localtag", "you have the latest", timeout=30)
    tip = js(page, "return streamTip('nightly', 'linux')")
    assert js(page, "return targets().find(t => t.name === 'nightly' && t.platform === 'linux').build_id") == tip


def test_a_game_without_streams_says_so(windows, start_devserver):
    bare = start_devserver(demo=False, extra_args=["--game", "Empty Game"])
    page = streams_page(windows, bare)
    assert page.text(".screen .empty") == (
        "no streams yet — publish a build to a stream from the Commit screen or `kovra stream set`")


def test_a_refused_description_shows_the_command_text_and_the_server_text_stays(windows, devserver):
    page = streams_page(windows, devserver)
    needs_commands(page.app, "describe_stream")
    click(page, "[data-action=edit-desc][data-stream=nightly]")
    page.wait_css("form.descedit")
    # Larger than any request body the server takes.
    too_long = "x" * (70 << 10)
    js(page, "document.querySelector('form.descedit input').value = arguments[0]", too_long)
    page.find("form.descedit input[name=description]").send_keys(Keys.ENTER)
    page.wait_css(".toast.error", timeout=30)
    shown = page.text(".toast.error")
    assert page.app.call("describe_stream", {"name": "nightly", "description": too_long}) == ("err", shown)
    page.app.wait_for("return document.querySelector('form.descedit') === null && !state.loading", 30)
    assert "Latest build from the build farm" in page.texts(".streamcard__desc")
    assert {s["description"] for s in server_streams(devserver) if s["name"] == "nightly"} == {
        "Latest build from the build farm"}
