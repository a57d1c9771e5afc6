"""The wiki export through the installed console script, and its page in headless Chromium: it
draws offline, shows a clicked node's full text, and never runs markup from stored texts."""

import os
import sqlite3

import pytest

import tarnwick

XSS = '<img src=x onerror="window.__pwned = 1">'
LONG = "Moved the nightly database backup to a separate volume with its own snapshot schedule"


def seed(db, edges=(), facts=()):
    os.makedirs(os.path.dirname(db), exist_ok=True)
    mem = tarnwick.Tarnwick(db)
    for decision, outcome, relation in edges:
        assert not mem.record_decision(decision, outcome, relation, "ops").startswith("❌")
    for key, value in facts:
        assert not mem.record_fact(key, value, scope="agent").startswith("❌")


def test_page_and_vault_from_the_command(run_tarnwick, db_path, tmp_path):
    seed(db_path, [(LONG, "restores got faster", "caused"), ("skip the canary", XSS, "prevented")],
         [("deploy.day", "Fridays <b>only</b>")])
    access = "SELECT SUM(access_count) FROM causal_edges"
    with sqlite3.connect(db_path) as conn:
        before = conn.execute(access).fetchone()

    out = run_tarnwick("wiki")
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode() == ("Exporting 2 edges + 1 facts as html to tarnwick-wiki\n"
                                   "  HTML graph: tarnwick-wiki/graph.html\n"
                                   "Done. Output: tarnwick-wiki\n")
    page = (tmp_path / "tarnwick-wiki" / "graph.html").read_text()
    assert "<div id=\"stats\">2 edges · 4 nodes · 1 facts</div>" in page
    data = page[page.index("new vis.DataSet(["):]
    assert "<img" not in data and "<b>" not in data
    assert "\\u003cimg src=x onerror=\\\"window.__pwned = 1\\\">" in data
    assert "src=\"http" not in page and "src='http" not in page
    with sqlite3.connect(db_path) as conn:
        assert conn.execute(access).fetchone() == before, "exporting is not recall"

    out = run_tarnwick("wiki", "--format", "obsidian", "--out", str(tmp_path / "vault"))
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode().splitlines()[1] == "  4 notes + 1 facts written"
    notes = sorted(p.name for p in (tmp_path / "vault").iterdir())
    assert len(notes) == 6 and "README.md" in notes and "Facts" in notes
    assert len(list((tmp_path / "vault" / "Facts").iterdir())) == 1

    refused = run_tarnwick("wiki", "--format", "Obsidian")
    assert refused.returncode == 1
    assert refused.stdout.decode().startswith("Exporting 2 edges + 1 facts as Obsidian to ")
    assert refused.stderr == b'unknown format "Obsidian"; expected obsidian|html\n'
    stray = run_tarnwick("wiki", "--out", "a", "some/path")
    assert (stray.returncode, stray.stdout, stray.stderr) == (1, b"", b'unknown flag "some/path"\n')


def test_facts_only_page_has_no_leading_comma(run_tarnwick, db_path, tmp_path):
    seed(db_path, facts=[("editor", "vim")])
    assert run_tarnwick("wiki", "--out", "w").returncode == 0
    page = (tmp_path / "w" / "graph.html").read_text()
    assert "new vis.DataSet([{\"id\":0,\"label\":\"vim\",\"title\":\"FACT: vim\"" in page
    assert "0 edges · 0 nodes · 1 facts" in page


def chromium_path():
    for path in ("/usr/lib/chromium/chromium", "/usr/bin/chromium"):
        if os.path.exists(path):
            return path
    pytest.fail("Debian's chromium is not installed (scripts/bootstrap installs it)")


def test_page_draws_offline_and_keeps_stored_markup_inert(run_tarnwick, db_path, tmp_path):
    from playwright.sync_api import sync_playwright

    seed(db_path, [(LONG, "restores got faster", "caused"), ("skip the canary", XSS, "prevented")],
         [("deploy.day", "Fridays <b>only</b>")])
    assert run_tarnwick("wiki", "--out", str(tmp_path / "w")).returncode == 0
    url = (tmp_path / "w" / "graph.html").as_uri()

    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium_path(), headless=True,
                                    args=["--no-sandbox"])
        try:
            page = browser.new_page(viewport={"width": 1200, "height": 800})
            requests, dialogs, errors = [], [], []
            page.on("request", lambda r: requests.append(r.url))
            page.on("dialog", lambda d: (dialogs.append(d.message), d.dismiss()))
            page.on("pageerror", lambda e: errors.append(str(e)))
            page.goto(url, wait_until="load", timeout=30000)
            # Until its stabilization ends the page fits the view once more, under the test's feet.
            page.wait_for_function("() => typeof network !== 'undefined' && network.physics.ready",
                                   timeout=30000)
            # Physics off (a moved node starts it again) and the nodes at fixed places in the
            # middle, clear of the sidebar, the stats and the legend: one under a panel takes no
            # hover, and where physics would leave it is random.
            page.evaluate(
                """() => {
                     network.setOptions({physics: false});
                     nodes.getIds().forEach((id, i) => network.moveNode(id, -250 + 100 * i,
                                                                        i % 2 ? 60 : -60));
                     network.moveTo({position: {x: 0, y: 0}, scale: 1, animation: false});
                   }""")

            def centre(title):
                return page.evaluate(
                    """(title) => {
                         const id = nodes.getIds().find((i) => nodes.get(i).title === title);
                         const at = network.canvasToDOM(network.getPositions([id])[id]);
                         const box = document.getElementById("network").getBoundingClientRect();
                         return [box.left + at.x, box.top + at.y];
                       }""", title)

            assert page.inner_text("#stats") == "2 edges · 4 nodes · 1 facts"
            assert not page.is_visible("#sidebar")

            x, y = centre(LONG)
            page.mouse.click(x, y)
            page.wait_for_selector("#sidebar", state="visible", timeout=5000)
            assert page.text_content("#sidebar-title") == LONG

            # Hover shows the stored markup as a tooltip; a click puts it in the sidebar.
            # Off every node first: the tooltip of the node clicked before may lie over the next
            # node and take the pointer's moves until it is hidden.
            page.mouse.move(5, 790)
            page.wait_for_function(
                """() => {
                     const tip = document.querySelector(".vis-tooltip");
                     return !tip || tip.style.visibility === "hidden";
                   }""", timeout=5000)
            x, y = centre(XSS)
            page.mouse.move(x, y, steps=4)
            page.wait_for_function(
                """(before) => {
                     const tip = document.querySelector(".vis-tooltip");
                     return tip && tip.style.visibility !== "hidden" && tip.textContent !== before;
                   }""", arg=LONG, timeout=5000)
            assert page.text_content(".vis-tooltip") == XSS
            page.mouse.click(x, y)
            page.wait_for_timeout(300)
            assert page.text_content("#sidebar-title") == XSS
            assert page.evaluate("() => document.querySelectorAll('img').length") == 0
            assert page.evaluate("() => window.__pwned") is None
            page.mouse.click(5, 790)
            page.wait_for_timeout(300)
            assert not page.is_visible("#sidebar")
            page.screenshot(path=str(tmp_path / "graph.png"))
        finally:
            browser.close()

    assert requests == [url], "the page fetched something besides itself"
    assert dialogs == [] and errors == []
