"""The page's escaping and formatting functions, run in the real window's
page on a table of cases."""

from page_helpers import Page

NOW_MINUS = "Date.now() / 1000 - 60 * "
LOCAL = "((...t) => new Date(...t).getTime() / 1000)"
BLANKS = ".replace(/\\s/g, ' ')"

CASES = [
    # (expression evaluated in the page, expected)
    ("escape(`a&b<c>d'e\"f`)", "a&amp;b&lt;c&gt;d&#039;e&quot;f"),
    ("escape(undefined) + escape(null)", ""),
    ("escape(42)", "42"),
    ("size(0)", "0 B"),
    ("size(1023)", "1023 B"),
    ("size(1024)", "1.0 KiB"),
    ("size(1280)", "1.3 KiB"),
    ("size(1536)", "1.5 KiB"),
    ("size(1048575)", "1024.0 KiB"),
    ("size(1048576)", "1.0 MiB"),
    ("size(2 ** 30)", "1.00 GiB"),
    ("size(undefined)", "0 B"),
    (f"age({NOW_MINUS}59 - 1)", "59m ago"),
    (f"age({NOW_MINUS}60 - 1)", "1h ago"),
    (f"age({NOW_MINUS}1439 - 1)", "23h ago"),
    (f"age({NOW_MINUS}1440 - 1)", "1d ago"),
    (f"age({NOW_MINUS}-5)", "0m ago"),
    ("initials('')", "?"),
    ("initials('   ')", "?"),
    ("initials('q')", "Q"),
    ("initials('  bob   smith ')", "BS"),
    ("initials('a-b_c')", "AB"),
    ("initials('jane.doe')", "JD"),
    ("initials('alice')", "AL"),
    # The window runs in a United States English locale; the hour has no
    # leading zero (blanks are compared as plain spaces: the locale data may
    # put a narrow one before the day period).
    (f"fmtDate({LOCAL}(2026, 2, 5, 15, 7)){BLANKS}", "Mar 5, 3:07 PM"),
    (f"fmtDate({LOCAL}(2026, 2, 5, 9, 5)){BLANKS}", "Mar 5, 9:05 AM"),
    (f"fmtDate({LOCAL}(2026, 11, 25, 0, 30)){BLANKS}", "Dec 25, 12:30 AM"),
    ("short('0123456789abcdef')", "0123456789"),
    ("short(undefined)", ""),
    ("streamColor('live')", "#37d39a"),
    ("streamColor('nightly') + streamColor('dev')", "#ffae4d#ffae4d"),
    ("streamColor('beta')", "#c77dff"),
    ("streamColor('playtest')", "#ff8fb0"),
    ("streamColor('release')", "#37d39a"),
    ("streamColor('staging')", "#5b8cff"),
    ("['#c77dff', '#5b8cff', '#ff8fb0', '#37d39a'].includes(streamColor('x'.repeat(1000)))", True),
    ("shortenIds('moved to ' + 'a'.repeat(32) + ' on win64')", "moved to aaaaaaaaaa on win64"),
    ("shortenIds('A'.repeat(32) + ' ' + 'b'.repeat(31) + ' ' + 'c'.repeat(33))",
     "A" * 32 + " " + "b" * 31 + " " + "c" * 33),
    ("progressLabel({phase: 'install', done: 9997, total: 10000})", "Installing · 99%"),
    ("progressLabel({phase: 'verify', done: 1, total: 2})", "Working · 50%"),
    ("progressLabel({phase: 'upload', done: 5, total: 0})", "Uploading · 0%"),
    ("progressPct({done: 30, total: 20})", 100),
    ("progressBytes({done: 0, total: 0})", "starting…"),
    ("progressBytes({done: 1288490189, total: 3650722202})", "1.20 GiB of 3.40 GiB"),
    ("shownPct({done: 1, total: 4, shown: 12.5})", 12.5),
]


def test_formatting_functions_on_the_table_of_cases(windows):
    page = Page(windows.open(handler="test"))
    page.wait_css(".login-card")
    # One script of all the expressions: the page's policy forbids eval.
    script = "return [" + ",".join(
        f"(() => {{ try {{ return ({e}); }} catch (x) {{ return 'threw ' + x; }} }})()" for e, _ in CASES) + "]"
    got = page.d.execute_script(script)
    wrong = [(e, g, want) for (e, want), g in zip(CASES, got) if g != want]
    assert wrong == []
    hosts = page.d.execute_script(
        "const saved = state.server; const out = [];"
        "for (const s of ['https://h:8443/a/b', 'http://h', 'h:1', 'HTTPS://h']) { state.server = s; out.push(serverHost()); }"
        "state.server = saved; return out;")
    assert hosts == ["h:8443/a/b", "h", "h:1", "HTTPS://h"]
