#!/usr/bin/env python3
"""Checks of the dashboard in a real browser, driven over the DevTools pipe.

Usage: dashboard_checks.py SCENARIO URL WWW ARTEFACTS
  SCENARIO  small (a few hostile names), busy (a full hub) or bad (huge
            pages, corrupt storage, a simulated day of trend samples)
  URL       index.html as served from WWW (page_server.py)
  WWW       the served folder: status.xml, and status-next.xml for busy
  ARTEFACTS where screenshots and measurements.txt go

What the page must show is worked out here from status.xml itself, with
ElementTree, not from the page's own code. Prints one line per check and
exits 1 if any failed.
"""
import json
import os
import re
import statistics
import sys
import time
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

DESKTOP = (1280, 800)
PHONE = (390, 844)
FOLDS_KEY = "solvantrix-hub.folds.v1"
TREND_KEY = "solvantrix-hub.trend.v1"


class Checks:
    def __init__(self):
        self.failed = 0

    def equal(self, name, actual, expected):
        if actual == expected:
            print("ok   " + name)
        else:
            self.failed += 1
            print("FAIL %s\n  got:      %r\n  expected: %r" % (name, actual, expected))

    def true(self, name, value, detail=""):
        self.equal(name + (" (%s)" % detail if detail and not value else ""), bool(value), True)


# ---- What status.xml says, read independently of the page ----

def read_games(path):
    # Bytes that are not UTF-8 read as U+FFFD, as the page reads them.
    with open(path, "rb") as f:
        root = ET.fromstring(f.read().decode("utf-8", errors="replace"))
    games = []
    for g in root.findall("game"):
        groups, groupless = [], 0
        for group in g.findall("group"):
            members = [u.text or "" for u in group.findall("user")]
            if group.get("name") == "Groupless" and not members:
                groupless += int(group.get("usercount"))
            else:
                groups.append((group.get("name"), int(group.get("usercount")), members))
        games.append({"name": g.get("name"), "players": int(g.get("usercount")), "groups": groups,
                      "groupless": groupless})
    return int(root.get("usercount")), games


def expected_overview(games):
    total = max(1, sum(g["players"] for g in games))
    rows = sorted(games, key=lambda g: (-g["players"], g["name"]))
    return [[g["name"], str(g["players"]), str(len(g["groups"])), str(g["groupless"]),
             "%d %%" % round(g["players"] * 100 / total)] for g in rows]


# ---- The page ----

JS = r"""
window.view = {
  overview: () => Array.from(document.querySelectorAll('#overview tbody tr'))
                  .map((r) => Array.from(r.cells).map((c) => c.textContent)),
  overviewInFirstScreen: () => window.scrollY === 0 &&
      Array.from(document.querySelectorAll('#overview tbody tr')).every((r) => {
        const b = r.getBoundingClientRect();
        return b.top >= 0 && b.bottom <= window.innerHeight && b.right <= window.innerWidth;
      }),
  folds: () => Array.from(document.querySelectorAll('#view tbody.game th.game-name'))
               .map((th) => [th.textContent, th.getAttribute('aria-expanded')]),
  toggle: (name) => {
    const th = Array.from(document.querySelectorAll('#view th.game-name')).find((t) => t.textContent === name);
    th.click();
    return true;
  },
  rows: (name) => {
    const body = Array.from(document.querySelectorAll('#view tbody.game'))
                 .find((b) => b.querySelector('th.game-name').textContent === name);
    return body ? body.rows.length : -1;
  },
  shownGames: () => Array.from(document.querySelectorAll('#view tbody.game th.game-name')).map((t) => t.textContent),
  groupsShown: () => Array.from(document.querySelectorAll('#view td.group-name')).map((t) => t.textContent),
  marks: () => Array.from(document.querySelectorAll('#view mark')).map((m) => m.textContent),
  markedMembers: () => Array.from(document.querySelectorAll('#view li')).filter((li) => li.querySelector('mark'))
                       .map((li) => li.textContent),
  // Elements in the view that the page did not make: markup from a name.
  foreign: () => Array.from(document.querySelectorAll('#view *, #overview *, #chart *'))
                 .map((e) => e.localName)
                 .filter((n) => !['table', 'thead', 'tbody', 'tr', 'th', 'td', 'ul', 'li', 'mark', 'button',
                                  'div', 'span', 'em', 'i', 'svg', 'text', 'line', 'polyline'].includes(n)),
  matches: () => document.getElementById('matches').textContent,
  summary: () => document.getElementById('summary').textContent,
  state: () => document.getElementById('state').className + ': ' + document.getElementById('state').textContent,
  overflow: () => document.documentElement.scrollWidth - window.innerWidth,
  focusKey: () => document.activeElement && document.activeElement.dataset ?
                  (document.activeElement.dataset.focusKey || document.activeElement.id) : null,
  focusToggle: (name) => {
    Array.from(document.querySelectorAll('#view th.game-name')).find((t) => t.textContent === name)
      .focus({ preventScroll: true });
    return window.view.focusKey();
  },
  // Marks each game's player count cell, which a rebuild replaces.
  tagBodies: () => document.querySelectorAll('#view tbody.game').forEach((b) => { b.rows[0].cells[1].__kept = true; }),
  keptBodies: () => Array.from(document.querySelectorAll('#view tbody.game'))
                    .map((b) => [b.querySelector('th.game-name').textContent, !!b.rows[0].cells[1].__kept]),
  // The page's measure of each of n refreshes, null for one that left none.
  // Taken one refresh at a time: the page's own 5 s timer may refresh in
  // between on a slow machine, and its measures are not counted.
  refreshTimes: async (n) => {
    const times = [];
    for (let i = 0; i < n; i++) {
      performance.clearMeasures('refresh');
      await window.dashboard.refresh();
      const m = performance.getEntriesByName('refresh');
      times.push(m.length ? m[m.length - 1].duration : null);
    }
    return times;
  },
};
true
"""


def same_reading(b):
    """The page's fast reader of the hub's layout takes the served page, and
    reads it as the browser's XML parser does."""
    return b.evaluate("""(async () => {
      const text = await (await fetch('status.xml', { cache: 'no-store' })).text();
      const fast = dashboard.readHubLayout(text);
      return fast !== null && JSON.stringify(fast) === JSON.stringify(dashboard.readXml(text));
    })()""")


def load(b, url):
    b.navigate(url)
    b.evaluate(JS)


def reload(b):
    b.reload()
    b.evaluate(JS)


def serve(alternate, page):
    """Which status.xml page_server.py answers with: that page, or with none
    named, status.xml and status-next.xml in turn."""
    with open(alternate, "w") as f:
        f.write(page)


def type_query(b, text):
    """Types into the search box as a user would: focus, clear, then real key input."""
    b.evaluate("(() => { const q = document.getElementById('q'); q.focus(); q.select(); return true; })()")
    b.call("Input.dispatchKeyEvent", {"type": "keyDown", "key": "Backspace", "code": "Backspace",
                                      "windowsVirtualKeyCode": 8})
    b.call("Input.dispatchKeyEvent", {"type": "keyUp", "key": "Backspace", "code": "Backspace",
                                      "windowsVirtualKeyCode": 8})
    if text:
        b.call("Input.insertText", {"text": text})
    b.wait_for("document.getElementById('q').value === %s" % json.dumps(text))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, int(round(p / 100 * len(ordered) + 0.5)) - 1))]


def figures(values):
    return "p50 %.2f ms, p95 %.2f ms, max %.2f ms over %d" % (
        statistics.median(values), percentile(values, 95), max(values), len(values))


# ---- Scenarios ----

# Nicknames of the small hub and what to type to find each.
HOSTILE = [
    ('"quoted" \'too\'', '"quoted"'),
    ("<b>bold</b> & <img src=x onerror=alert(1)>", "<img"),
    ("\u202eevil\u202c right-to-left \u200f", "\u202eevil"),
    ("broken \ufffd char", "broken \ufffd"),
    ("bytes \ufffd\ufffd end", "bytes"),
]


def scenario_small(b, c, url, www, out, notes):
    _, games = read_games(os.path.join(www, "status.xml"))
    b.open_page(*DESKTOP)
    load(b, url)
    c.equal("small: overview rows", b.evaluate("view.overview()"), expected_overview(games))
    c.equal("small: nothing folded", [f[1] for f in b.evaluate("view.folds()")], ["true"] * len(games))
    c.equal("small: no markup from names", b.evaluate("view.foreign()"), [])
    c.true("small: the hub's layout read as XML reads it", same_reading(b))
    b.screenshot(os.path.join(out, "small-1280x800.png"))
    for nickname, typed in HOSTILE:
        type_query(b, typed)
        c.equal("small: find %r: count" % typed, b.evaluate("view.matches()"), "1 player matches.")
        c.equal("small: find %r: the name, whole, as text" % typed, b.evaluate("view.markedMembers()"),
                [nickname])
        c.equal("small: find %r: the match marked" % typed, b.evaluate("view.marks()"), [typed])
        c.equal("small: find %r: no markup" % typed, b.evaluate("view.foreign()"), [])
    b.screenshot(os.path.join(out, "small-find-1280x800.png"))
    type_query(b, "")
    b.viewport(*PHONE, mobile=True)
    reload(b)
    c.equal("small: phone: no sideways scrolling", b.evaluate("view.overflow()"), 0)
    b.screenshot(os.path.join(out, "small-390x844.png"), full_page=True)


def scenario_busy(b, c, url, www, out, notes):
    users, games = read_games(os.path.join(www, "status.xml"))
    _, next_games = read_games(os.path.join(www, "status-next.xml"))
    alternate = os.path.join(www, "alternate")
    b.open_page(*DESKTOP)
    load(b, url)
    names = [g["name"] for g in games]
    c.equal("busy: summary", b.evaluate("view.summary()"),
            "Users connected: %d \u00b7 Playing: %d \u00b7 Games: %d \u00b7 Not logged in: 0"
            % (users, users, len(games)))
    c.equal("busy: overview rows", b.evaluate("view.overview()"), expected_overview(games))
    c.true("busy: the hub's layout read as XML reads it", same_reading(b))
    c.true("busy: every game's overview in the first 1280x800 screen", b.evaluate("view.overviewInFirstScreen()"))
    c.equal("busy: games of more than a screenful start folded", b.evaluate("view.folds()"),
            [[n, "false"] for n in names])
    b.screenshot(os.path.join(out, "busy-1280x800.png"))

    # Folding, across a refresh and a reload.
    small = min(games, key=lambda g: g["players"])
    b.evaluate("view.toggle(%s)" % json.dumps(small["name"]))
    rows = len(small["groups"]) + (1 if small["groupless"] else 0)
    c.equal("busy: an opened game shows its groups", b.evaluate("view.rows(%s)" % json.dumps(small["name"])), rows)
    b.evaluate("dashboard.refresh()")
    c.equal("busy: opened after a refresh", b.evaluate("view.folds()"),
            [[n, "true" if n == small["name"] else "false"] for n in names])
    reload(b)
    c.equal("busy: opened after a reload", b.evaluate("view.folds()"),
            [[n, "true" if n == small["name"] else "false"] for n in names])
    c.equal("busy: the choice is stored", json.loads(b.evaluate("localStorage.getItem('%s')" % FOLDS_KEY)),
            {small["name"]: True})
    b.evaluate("view.toggle(%s)" % json.dumps(small["name"]))
    reload(b)
    c.equal("busy: folded again after a reload", b.evaluate("view.folds()"), [[n, "false"] for n in names])

    # Find: a nickname, a group, a game; then the same through the URL.
    marisol = [(g["name"], group) for g in games for group in g["groups"] if "Marisol" in group[2]]
    group = games[1]["groups"][6]
    cases = [
        ("marisol", "1 player matches.", [marisol[0][1][0]], [marisol[0][0]]),
        (group[0], "%d players match." % group[1], [group[0]], [games[1]["name"]]),
        (small["name"], "%d players match." % small["players"],
         [gr[0] for gr in small["groups"]] + (["No group"] if small["groupless"] else []), [small["name"]]),
    ]
    for typed, count, groups, shown in cases:
        type_query(b, typed)
        c.equal("busy: find %r: count" % typed, b.evaluate("view.matches()"), count)
        c.equal("busy: find %r: groups shown" % typed, b.evaluate("view.groupsShown()"), groups)
        c.equal("busy: find %r: games shown" % typed, b.evaluate("view.shownGames()"), shown)
        c.true("busy: find %r: marked" % typed, all(m.lower() == typed.lower() for m in b.evaluate("view.marks()"))
               and b.evaluate("view.marks()"))
        c.equal("busy: find %r: in the URL" % typed, b.evaluate("location.hash"),
                "#q=" + typed.replace(" ", "%20"))
    b.evaluate("dashboard.refresh()")
    c.equal("busy: the search survives a refresh", b.evaluate("view.matches()"), cases[-1][1])
    c.equal("busy: the search box keeps the focus", b.evaluate("view.focusKey()"), "q")
    b.screenshot(os.path.join(out, "busy-find-1280x800.png"))
    type_query(b, "")
    # A link opened afresh, then one followed from the open page.
    b.navigate("about:blank", ready="true")
    load(b, url.split("#")[0] + "#q=" + cases[1][0])
    c.equal("busy: #q= in a link: the box", b.evaluate("document.getElementById('q').value"), cases[1][0])
    c.equal("busy: #q= in a link: the count", b.evaluate("view.matches()"), cases[1][1])
    b.evaluate("location.hash = '#q=' + encodeURIComponent(%s)" % json.dumps(cases[0][0]))
    b.wait_for("document.getElementById('q').value === %s" % json.dumps(cases[0][0]))
    c.equal("busy: #q= changed in the open page", b.evaluate("view.matches()"), cases[0][1])
    b.navigate("about:blank", ready="true")
    load(b, url.split("#")[0])

    # A refresh of a page that moved: unchanged games are not rebuilt, and
    # the scroll position and the focus stay. The trend starts afresh with
    # one minute's samples on the page's clock, and these refreshes fall in
    # the next minute: they draw its first line and legend, above the view,
    # which must not move it either.
    big = max(games, key=lambda g: g["players"])
    changed = [g["name"] for g, h in zip(games, next_games) if g != h]
    c.equal("busy: the next page changes one game", changed, [big["name"]])
    b.evaluate("""(() => {
      window.trendTime = (Math.floor(Date.now() / 60000) - 2) * 60000 + 30000;
      dashboard.clock = () => window.trendTime;
      dashboard.trend.slots.fill(null);
      return true;
    })()""")
    b.evaluate("dashboard.refresh()")
    legend_js = "Array.from(document.querySelectorAll('#chart .legend span')).map((s) => s.textContent)"
    legend = b.evaluate(legend_js)
    b.evaluate("view.toggle(%s)" % json.dumps(big["name"]))
    focused = b.evaluate("view.focusToggle(%s)" % json.dumps(games[1]["name"]))
    b.evaluate("window.scrollTo(0, 900)")
    scrolled = b.evaluate("window.scrollY")
    b.evaluate("view.tagBodies()")
    b.evaluate("(() => { window.trendTime += 60000; return true; })()")
    serve(alternate, "status.xml")
    b.evaluate("dashboard.refresh()")  # status.xml again
    serve(alternate, "status-next.xml")
    b.evaluate("dashboard.refresh()")
    c.equal("busy: the trend's first line is drawn in these refreshes", [legend, b.evaluate(legend_js)],
            [[], ["Connected users"] + [g["name"] for g in sorted(games, key=lambda g: -g["players"])][:3]])
    c.equal("busy: the next page is shown", b.evaluate("view.summary()").split(" \u00b7 ")[0],
            "Users connected: %d" % read_games(os.path.join(www, "status-next.xml"))[0])
    c.equal("busy: only the game that changed is rebuilt", b.evaluate("view.keptBodies()"),
            [[n, n != big["name"]] for n in names])
    c.equal("busy: the scroll position stays", b.evaluate("window.scrollY"), scrolled)
    c.equal("busy: the focus stays", b.evaluate("view.focusKey()"), focused)
    focused = b.evaluate("view.focusToggle(%s)" % json.dumps(big["name"]))
    serve(alternate, "status.xml")
    b.evaluate("dashboard.refresh()")
    c.equal("busy: the focus stays on a rebuilt game", b.evaluate("view.focusKey()"), focused)

    # Refresh cost with every game open, the page moving between refreshes.
    for g in games:
        if g is not big:
            b.evaluate("view.toggle(%s)" % json.dumps(g["name"]))
    serve(alternate, "")
    moving = b.evaluate("view.refreshTimes(50)", timeout=120)
    os.remove(alternate)
    still = b.evaluate("view.refreshTimes(50)", timeout=120)
    c.equal("busy: 50 refreshes measured, twice", [sum(t is not None for t in moving),
                                                   sum(t is not None for t in still)], [50, 50])
    moving = [t for t in moving if t is not None]
    still = [t for t in still if t is not None]
    notes.append("refresh at %d users, all games open, page changing each time: %s" % (users, figures(moving)))
    notes.append("refresh at %d users, all games open, page unchanged: %s" % (users, figures(still)))
    b.screenshot(os.path.join(out, "busy-open-1280x800.png"))

    b.viewport(*PHONE, mobile=True)
    reload(b)
    c.equal("busy: phone: no sideways scrolling, games open", b.evaluate("view.overflow()"), 0)
    c.true("busy: phone: every game's overview on the first screen", b.evaluate("view.overviewInFirstScreen()"))
    b.screenshot(os.path.join(out, "busy-390x844.png"))
    for g in games:
        b.evaluate("view.toggle(%s)" % json.dumps(g["name"]))
    c.equal("busy: phone: no sideways scrolling, games folded", b.evaluate("view.overflow()"), 0)
    b.screenshot(os.path.join(out, "busy-folded-390x844.png"))


def huge_page(groups):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', '<solvantrix usercount="%d">' % (groups + 1),
             '\t<game name="Crowded Test" usercount="%d">' % (groups + 1)]
    for i in range(groups):
        lines += ['\t\t<group name="G%05d" usercount="1">' % i, "\t\t\t<user>crowd%05d</user>" % i, "\t\t</group>"]
    lines += ['\t\t<group name="Groupless" usercount="1" />', "\t</game>", "</solvantrix>"]
    return "\n".join(lines)


CORRUPT = ["{", "null", "[]", "42", '"text"', '{"v":1,"slots":"x"}', '{"v":1,"slots":[{"m":"x"}]}',
           '{"a":"yes"}', "\ufffd" * 1000]


def scenario_bad(b, c, url, www, out, notes):
    with open(os.path.join(www, "status.xml"), "w", encoding="utf-8") as f:
        f.write(huge_page(10000))
    b.open_page(*DESKTOP)
    started = time.monotonic()
    load(b, url)
    loaded = time.monotonic() - started
    first = b.evaluate("performance.getEntriesByName('refresh').map((e) => e.duration)")
    c.equal("bad: 10,000 groups: the overview", b.evaluate("view.overview()"),
            [["Crowded Test", "10001", "10000", "1", "100 %"]])
    c.equal("bad: 10,000 groups: starts folded", b.evaluate("view.folds()"), [["Crowded Test", "false"]])
    c.true("bad: 10,000 groups: read as XML reads it", same_reading(b))
    opened = b.evaluate("(() => { const t = performance.now(); view.toggle('Crowded Test'); "
                        "return performance.now() - t; })()")
    c.equal("bad: 10,000 groups: opened, with the rest said", b.evaluate(
        "document.querySelector('#view td.more').textContent"),
        "\u2026 and 9500 more groups; type in Find to narrow them down.")
    b.screenshot(os.path.join(out, "huge-1280x800.png"))
    refreshes = [t for t in b.evaluate("view.refreshTimes(5)", timeout=120) if t is not None]
    type_query(b, "crowd09999")
    c.equal("bad: 10,000 groups: the last one found", b.evaluate("view.groupsShown()"), ["G09999"])
    notes.append("10,000 groups: first view %.0f ms from navigation (fetch done to DOM updated %.1f ms), "
                 "opening the game %.1f ms, refresh while open %s"
                 % (loaded * 1000, first[0], opened, figures(refreshes)))
    type_query(b, "")

    # Pages near the hub's layout: the fast reader takes them as the XML
    # parser does, or leaves them to it.
    head = '<?xml version="1.0" encoding="UTF-8"?>\n<solvantrix usercount="3">\n'
    game = '\t<game name="A &amp; B" usercount="3">\n\t\t<group name="x1" usercount="2">\n' \
           '\t\t\t<user>&lt;i&gt; &quot;q&quot; &apos;</user>\n\t\t\t<user>b</user>\n\t\t</group>\n' \
           '\t\t<group name="Groupless" usercount="1" />\n\t</game>\n'
    near = [
        ("the hub's layout", head + game + "</solvantrix>", True),
        ("Windows line ends", (head + game + "</solvantrix>").replace("\n", "\r\n"), True),
        ("a character reference", (head + game + "</solvantrix>").replace("<user>b<", "<user>&#98;<"), False),
        ("a line feed at the end", head + game + "</solvantrix>\n", False),
        ("attributes the other way round", (head + game + "</solvantrix>").replace(
            'name="x1" usercount="2"', 'usercount="2" name="x1"'), False),
        ("a user outside a group", head + game.replace("\t</game>", "\t\t\t<user>c</user>\n\t</game>") +
         "</solvantrix>", False),
        ("an empty group named Groupless", head + game.replace(
            '\t\t<group name="Groupless" usercount="1" />', '\t\t<group name="Groupless" usercount="1">\n'
            '\t\t</group>') + "</solvantrix>", True),
        ("cut", head + game, False),
    ]
    for name, text, fast in near:
        got = b.evaluate("""((text) => {
          const read = (f) => { try { return JSON.stringify(f(text)); } catch (e) { return e.message; } };
          return [dashboard.readHubLayout(text) !== null, read(dashboard.readPage) === read(dashboard.readXml)];
        })(%s)""" % json.dumps(text))
        c.equal("bad: near the hub's layout: %s" % name, got, [fast, True])

    # Corrupt stored choices and trend: ignored, replaced, never a blank page.
    for value in CORRUPT:
        b.evaluate("localStorage.setItem('%s', %s); localStorage.setItem('%s', %s); true"
                   % (FOLDS_KEY, json.dumps(value), TREND_KEY, json.dumps(value)))
        reload(b)
        c.equal("bad: stored %r: the page shows" % value[:20], b.evaluate("view.overview()")[0][0], "Crowded Test")
        folds = b.evaluate("localStorage.getItem('%s')" % FOLDS_KEY)
        trend = json.loads(b.evaluate("localStorage.getItem('%s')" % TREND_KEY))
        c.equal("bad: stored %r: replaced" % value[:20],
                [folds, trend["v"], len(trend["slots"]), sum(1 for s in trend["slots"] if s)], ["{}", 1, 1440, 1])

    # A simulated day and more of samples, on an injected clock.
    b.evaluate("""(() => {
      const start = Date.UTC(2026, 11, 20, 0, 0, 0);
      window.simulatedEnd = start + 26 * 3600 * 1000;
      const page = (users) => ({ users: String(users), games: [{ name: 'Crowded Test', players: String(users) }] });
      // The first ten minutes every 5 s, alternating 10 and 20 users.
      for (let t = start, i = 0; t < start + 600000; t += 5000, i++) dashboard.recordSample(page(i % 2 ? 20 : 10), t);
      // Then one a minute, users = the hour of the day.
      for (let t = start + 600000; t < window.simulatedEnd; t += 60000)
        dashboard.recordSample(page(new Date(t).getUTCHours()), t);
      dashboard.clock = () => window.simulatedEnd;
      return true;
    })()""", timeout=120)
    b.evaluate("dashboard.refresh()")
    trend = json.loads(b.evaluate("localStorage.getItem('%s')" % TREND_KEY))
    end_minute = b.evaluate("Math.floor(window.simulatedEnd / 60000)")
    minutes = sorted(s["m"] for s in trend["slots"] if s)
    c.equal("bad: trend: the ring keeps its size", len(trend["slots"]), 1440)
    c.equal("bad: trend: one slot a minute, the last day only", (len(minutes), minutes[0], minutes[-1]),
            (1440, end_minute - 1439, end_minute))
    size = len(b.evaluate("localStorage.getItem('%s')" % TREND_KEY))
    c.true("bad: trend: stored in under 256 KiB", size < 256 * 1024, "%d bytes" % size)
    last = [s for s in trend["slots"] if s and s["m"] == end_minute][0]
    c.equal("bad: trend: the refresh sampled on the injected clock", last["n"], 1)
    labels = b.evaluate("Array.from(document.querySelectorAll('#chart text.time')).map((t) => t.textContent)")
    expected_labels = b.evaluate("[window.simulatedEnd - 1439 * 60000, window.simulatedEnd - 719.5 * 60000, "
                                 "window.simulatedEnd].map((t) => new Date(t).toLocaleTimeString([], "
                                 "{ hour: '2-digit', minute: '2-digit' }))")
    c.equal("bad: trend: labelled with times", labels, expected_labels)
    points = b.evaluate("document.querySelector('#chart polyline').getAttribute('points').split(' ').length")
    c.equal("bad: trend: one point a minute", points, 1440)
    b.screenshot(os.path.join(out, "trend-1280x800.png"))
    # The averaging: a fresh ring, then one minute of alternating samples.
    b.evaluate("""(() => {
      localStorage.removeItem('%s');
      return true;
    })()""" % TREND_KEY)
    reload(b)
    average = b.evaluate("""(() => {
      const t0 = Date.UTC(2026, 11, 20, 12, 0, 0);
      for (let i = 0; i < 12; i++) dashboard.recordSample({ users: String(i % 2 ? 30 : 10), games: [] }, t0 + i * 5000);
      const s = dashboard.trend.slots.find((x) => x && x.m === t0 / 60000);
      return [s.n, s.u / s.n];
    })()""")
    c.equal("bad: trend: a minute's samples averaged", average, [12, 20])
    # Games named like the properties every plain object has keep their
    # folding, their lines in the chart, in storage and after a reload.
    with open(os.path.join(www, "status.xml"), "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<solvantrix usercount="2">\n' + "".join(
            '\t<game name="%s" usercount="1">\n\t\t<group name="G" usercount="1">\n\t\t\t<user>u</user>\n'
            '\t\t</group>\n\t</game>\n' % name for name in ("__proto__", "constructor")) + "</solvantrix>")
    b.evaluate("localStorage.removeItem('%s'); true" % FOLDS_KEY)
    reload(b)
    b.evaluate("view.toggle('__proto__')")
    b.evaluate("dashboard.refresh()")
    c.equal("bad: folding a game named __proto__, after a refresh", b.evaluate("view.folds()"),
            [["__proto__", "false"], ["constructor", "true"]])
    reload(b)
    c.equal("bad: folding a game named __proto__, after a reload", b.evaluate("view.folds()"),
            [["__proto__", "false"], ["constructor", "true"]])
    c.equal("bad: folding a game named __proto__, stored", b.evaluate("localStorage.getItem('%s')" % FOLDS_KEY),
            '{"__proto__":false}')
    legend_js = "Array.from(document.querySelectorAll('#chart .legend span')).map((s) => s.textContent)"
    legend = b.evaluate("""(() => {
      const t0 = Date.UTC(2026, 11, 20, 13, 0, 0);
      const games = [{ name: '__proto__', players: '5' }, { name: 'constructor', players: '3' },
                     { name: 'hasOwnProperty', players: '2' }];
      for (let i = 0; i < 2; i++) dashboard.recordSample({ users: '10', games }, t0 + i * 60000);
      dashboard.clock = () => t0 + 60000;
      dashboard.drawTrend(t0 + 60000);
      return %s;
    })()""" % legend_js)
    expected_legend = ["Connected users", "__proto__", "constructor", "hasOwnProperty"]
    c.equal("bad: trend: games named like object properties", legend, expected_legend)
    trend = json.loads(b.evaluate("localStorage.getItem('%s')" % TREND_KEY))
    first = b.evaluate("Date.UTC(2026, 11, 20, 13, 0, 0) / 60000")
    stored = [sorted([k, v] for k, v in s["g"].items())
              for s in sorted((s for s in trend["slots"] if s), key=lambda s: s["m"]) if s["m"] in (first, first + 1)]
    c.equal("bad: trend: stored with those names", stored,
            [[["__proto__", [5, 1]], ["constructor", [3, 1]], ["hasOwnProperty", [2, 1]]]] * 2)
    reload(b)
    c.equal("bad: trend: those names after a reload",
            b.evaluate("(() => { dashboard.drawTrend(Date.UTC(2026, 11, 20, 13, 1, 0)); return %s; })()" % legend_js),
            expected_legend)


# ---- A fleet: three hubs listed in fleet.json, one of them not answering ----

def hub_page(games):
    """A page in the hub's own layout: games of (name, [(group, [members])], groupless)."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', '<?xml-stylesheet type="text/xsl" href="status.xsl"?>']
    users = sum(sum(len(m) for _, m in groups) + groupless for _, groups, groupless in games)
    lines.append('<solvantrix usercount="%d">' % (users + 1))  # one more, not logged in
    for name, groups, groupless in games:
        count = sum(len(m) for _, m in groups) + groupless
        lines.append('\t<game name="%s" usercount="%d">' % (name, count))
        for group, members in groups:
            lines.append('\t\t<group name="%s" usercount="%d">' % (group, len(members)))
            lines += ["\t\t\t<user>%s</user>" % m for m in members]
            lines.append("\t\t</group>")
        if groupless:
            lines.append('\t\t<group name="Groupless" usercount="%d" />' % groupless)
        lines.append("\t</game>")
    return "\n".join(lines) + "\n</solvantrix>"


FLEET_PAGES = {
    "hub1": [("Star Rally", [("red", ["Ann", "Bob"]), ("blue", ["Cid"])], 2)],
    "hub2": [("Harbor Tactics", [("lobby", ["Dora", "Egon", "Finn"])], 0), ("ABCD12345", [], 1)],
    "hub3": [("Game Three", [("g3", ["Gus"])], 0)],
}


def write_fleet(www, hubs_up):
    with open(os.path.join(www, "fleet.json"), "w") as f:
        json.dump({"hubs": [{"name": h, "status": "%s/status.xml" % h} for h in FLEET_PAGES]}, f)
    for hub, games in FLEET_PAGES.items():
        os.makedirs(os.path.join(www, hub), exist_ok=True)
        path = os.path.join(www, hub, "status.xml")
        if hub in hubs_up:
            with open(path, "w", encoding="utf-8") as f:
                f.write(hub_page(games))
        elif os.path.exists(path):
            os.remove(path)


def fleet_overview(hubs_up):
    rows = []
    for hub in hubs_up:
        for name, groups, groupless in FLEET_PAGES[hub]:
            rows.append((name, hub, sum(len(m) for _, m in groups) + groupless, len(groups), groupless))
    total = max(1, sum(r[2] for r in rows))
    rows.sort(key=lambda r: (-r[2], r[0]))
    return [[n, h, str(p), str(g), str(gl), "%d %%" % round(p * 100 / total)] for n, h, p, g, gl in rows]


def fleet_summary(hubs_up):
    games = [g for h in hubs_up for g in FLEET_PAGES[h]]
    playing = sum(sum(len(m) for _, m in groups) + gl for _, groups, gl in games)
    down = len(FLEET_PAGES) - len(hubs_up)
    return ("Hubs: 3%s \u00b7 Users connected: %d \u00b7 Playing: %d \u00b7 Games: %d \u00b7 Not logged in: %d" %
            (" (%d cannot be fetched)" % down if down else "", playing + len(hubs_up), playing, len(games),
             len(hubs_up)))


def scenario_fleet(b, c, url, www, out, notes):
    hubs_js = "Array.from(document.querySelectorAll('#hubs li')).map((li) => li.className + ': ' + li.textContent)"
    write_fleet(www, ["hub1", "hub2"])
    b.open_page(*DESKTOP)
    load(b, url)
    b.wait_for("document.querySelectorAll('#overview tbody tr').length > 0")
    c.equal("fleet: summary with a hub down", b.evaluate("view.summary()"), fleet_summary(["hub1", "hub2"]))
    c.equal("fleet: each hub, the one down plainly", b.evaluate(hubs_js),
            ["up: hub1: 6 users", "up: hub2: 5 users",
             "down: hub3: Cannot fetch hub3's status.xml (HTTP 404 File not found)."])
    c.equal("fleet: overview with the hub of each game", b.evaluate("view.overview()"),
            fleet_overview(["hub1", "hub2"]))
    type_query(b, "Egon")
    c.equal("fleet: find across hubs: count", b.evaluate("view.matches()"), "1 player matches.")
    c.equal("fleet: find across hubs: the member", b.evaluate("view.markedMembers()"), ["Egon"])
    type_query(b, "")
    b.screenshot(os.path.join(out, "fleet-1280x800.png"))
    write_fleet(www, ["hub1", "hub2", "hub3"])
    b.evaluate("dashboard.refresh().then(() => true)")
    c.equal("fleet: all up: summary", b.evaluate("view.summary()"), fleet_summary(["hub1", "hub2", "hub3"]))
    c.equal("fleet: all up: hubs", b.evaluate(hubs_js), ["up: hub1: 6 users", "up: hub2: 5 users", "up: hub3: 2 users"])
    c.equal("fleet: all up: overview", b.evaluate("view.overview()"), fleet_overview(["hub1", "hub2", "hub3"]))
    # The list named in the address, its pages relative to it.
    os.makedirs(os.path.join(www, "lists"), exist_ok=True)
    with open(os.path.join(www, "lists", "two.json"), "w") as f:
        json.dump({"hubs": [{"name": "hub3", "status": "../hub3/status.xml"}, {"name": "gone", "status": "../gone.xml"}]}, f)
    load(b, url + "?fleet=lists/two.json")
    b.wait_for("document.querySelectorAll('#overview tbody tr').length > 0")
    c.equal("fleet: ?fleet=: hubs", b.evaluate(hubs_js),
            ["up: hub3: 2 users", "down: gone: Cannot fetch gone's status.xml (HTTP 404 File not found)."])
    b.navigate(url + "?fleet=lists/none.json", ready="document.getElementById('state').className === 'error'")
    b.evaluate(JS)
    c.equal("fleet: ?fleet= that cannot be read", b.evaluate("view.state()"),
            "error: Cannot read the fleet's list of hubs from lists/none.json.")
    # A list from another server, or not over http, is never fetched; nor
    # is a hub's page whose address is not http or https.
    parts = urllib.parse.urlsplit(url)
    other = "http://127.0.0.2:%d/lists/two.json" % parts.port
    for what, named in (("another server", other), ("data:", "data:application/json,%7B%7D"),
                        ("javascript:", "javascript:alert(1)")):
        b.navigate(url + "?fleet=" + urllib.parse.quote(named, safe=""),
                   ready="document.getElementById('state').className === 'error'")
        b.evaluate(JS)
        c.equal("fleet: ?fleet= not from its own server: " + what, b.evaluate("view.state()"),
                "error: The fleet's list of hubs must come from this page's own web server, not %s." % named)
    with open(os.path.join(www, "lists", "schemes.json"), "w") as f:
        json.dump({"hubs": [{"name": "hub3", "status": "../hub3/status.xml"},
                            {"name": "local", "status": "file:///etc/hostname"},
                            {"name": "inline", "status": "data:text/xml,%3Cx/%3E"}]}, f)
    load(b, url + "?fleet=lists/schemes.json")
    b.wait_for("document.querySelectorAll('#overview tbody tr').length > 0")
    c.equal("fleet: hubs not over http", b.evaluate(hubs_js),
            ["up: hub3: 2 users", "down: local: local's status.xml: its address is not http:// or https://.",
             "down: inline: inline's status.xml: its address is not http:// or https://."])
    # Every page gone: the last view stays, greyed, under the reason.
    write_fleet(www, ["hub1"])
    load(b, url)
    b.wait_for("document.querySelectorAll('#overview tbody tr').length > 0")
    write_fleet(www, [])
    b.evaluate("dashboard.refresh().then(() => true)")
    c.true("fleet: none answering", b.evaluate("view.state()").startswith(
        "stale: No hub's status.xml can be fetched. Showing the page of "), b.evaluate("view.state()"))


SCENARIOS = {"small": scenario_small, "busy": scenario_busy, "bad": scenario_bad, "fleet": scenario_fleet}


def main():
    scenario, url, www, out = sys.argv[1:5]
    os.makedirs(out, exist_ok=True)
    checks, notes = Checks(), []
    browser = cdp.Browser(os.path.join(out, "chromium.log"))
    try:
        SCENARIOS[scenario](browser, checks, url, www, out, notes)
    except cdp.BrowserError as e:
        checks.failed += 1
        print("FAIL %s: %s" % (scenario, e))
    finally:
        browser.close()
    with open(os.path.join(out, "measurements.txt"), "w", encoding="utf-8") as f:
        f.write("".join(n + "\n" for n in notes))
    for n in notes:
        print("measured: " + n)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
