#!/usr/bin/env python3
"""The dashboard in a real browser: headless Chromium driven by Selenium.

Starts norve-devserver on free loopback ports and stores assertions with devserver_seed, then
checks what a user of the page relies on: the seeded pairs newest first, an agent's markup shown
as text with none of it run, a new assertion appearing without a reload, a chosen pair's claims
and shares, the chosen pair in the address (links, reload, the back button), sorting by conflict,
paging with "More pairs" past 500 while pairs change, the analysis kept in view, the request log
showing refused assertions, copying agent ids, the pair list as a grid from the keyboard, a live
region that speaks only of changes, a narrow window, a clean console, the token prompt of a server
started with --auth-token-file, and the header saying in words that the server is gone.

Usage: dashboard_test.py --server PATH --seed PATH [--screenshot FILE.png]
With --screenshot it also saves the README's picture from a server holding a realistic store.
Exit status 77 (a skip) only when no Chromium or ChromeDriver is installed.
"""
import argparse
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77

HOSTILE = '<img src=x onerror="window.__ran=1">'
SLASHED = ("TNF-α/IL-6 blockade", "dose/response")
SEEDS = [
    # agent, subject, predicate, value, confidence, source class, lifecycle
    ("1", "Semaglutide", "muscle_effect", "significant_loss", "0.85", "Clinical", "Approved"),
    ("1", "Semaglutide", "muscle_effect", "minimal_loss", "0.75", "Observational", "Approved"),
    ("1", "Semaglutide", "muscle_effect", "no_effect", "0.6", "Anecdotal", "Proposed"),
    ("2", "Metformin", "longevity", "extends_lifespan", "0.7", "Observational", "Proposed"),
    ("3", "Metformin", "longevity", "extends_lifespan", "0.6", "Observational", "Proposed"),
    ("4", "Metformin", "longevity", "no_effect", "0.4", "Anecdotal", "Proposed"),
    ("5", HOSTILE, "renders_as", '<script>window.__ran=2</script>', "0.9", "Clinical", "Approved"),
]
PAGED = 1010  # pairs stored for paging: past the listing's page limit of 500, twice over


def find_browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def start_server(path, *extra, port=0):
    server = subprocess.Popen([path, "--listen", "127.0.0.1:%d" % port, "--quiet", *extra],
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 20
    while time.time() < deadline:
        line = server.stderr.readline()
        if not line:
            break
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if found:
            return server, int(found.group(1))
    server.kill()
    raise SystemExit("norve-devserver did not start")


def stop_server(server):
    server.terminate()
    try:
        server.wait(timeout=15)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def seed(helper, url, rows):
    lines = "".join("\t".join(row) + "\n" for row in rows)
    run = subprocess.run([helper, url], input=lines, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise SystemExit("seeding failed: " + run.stderr)


def signed(helper, rows):
    """(agent id, assertion as a dict) for each row, signed by devserver_seed and not sent."""
    lines = "".join("\t".join(row) + "\n" for row in rows)
    run = subprocess.run([helper, "--print"], input=lines, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise SystemExit("signing failed: " + run.stderr)
    out = []
    for line in run.stdout.splitlines():
        agent, body = line.split("\t", 1)
        out.append((agent, json.loads(body)))
    return out


def post(url, agent, assertion, token=None):
    """POSTs an assertion as given; the reply's status and code."""
    headers = {"Content-Type": "application/json", "X-Agent-Id": agent}
    if token:
        headers["Authorization"] = "Bearer " + token
    request = urllib.request.Request(url + "/v1/assert", data=json.dumps(assertion).encode(),
                                     headers=headers, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, json.loads(reply.read()).get("status")
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read()).get("code")


def tampered(helper, row, **changes):
    """A signed assertion with fields changed after signing: its signature no longer holds."""
    agent, assertion = signed(helper, [row])[0]
    assertion.update(changes)
    return agent, assertion


class Check:
    def __init__(self):
        self.failures = []

    def __call__(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)


def wait_for(condition, limit=10.0, step=0.05):
    """The first true value of condition() within `limit` seconds (the page redraws what changed,
    so an element read a moment ago may be gone: that counts as not yet)."""
    from selenium.common.exceptions import StaleElementReferenceException
    deadline = time.time() + limit
    while True:
        try:
            value = condition()
        except StaleElementReferenceException:
            value = None
        if value or time.time() > deadline:
            return value
        time.sleep(step)


def new_driver(browser, driver_path, profile, size="1280,860"):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in ("--headless=new", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + profile,
                 "--window-size=" + size):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox does not run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    driver.set_page_load_timeout(30)
    return driver


class Page:
    """What the tests read off the dashboard, through small scripts (fast, and never stale)."""

    def __init__(self, driver):
        self.d = driver

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def subjects(self):
        return self.js("return Array.from(document.querySelectorAll('#pairs tbody td.subject'), td => td.textContent)")

    def keys(self):
        return self.js("return Array.from(document.querySelectorAll('#pairs tbody tr'), tr => tr.dataset.key)")

    def conflicts(self):
        return self.js("return Array.from(document.querySelectorAll('#pairs tbody td.conflict'), td => Number(td.textContent))")

    def text(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return e ? e.textContent : null", element_id)

    def hidden(self, element_id):
        return self.js("return document.getElementById(arguments[0]).hidden", element_id)

    def hash(self):
        return self.js("return location.hash")

    def chosen(self):
        return (self.text("a-subject"), self.text("a-predicate")) if not self.hidden("analysis-body") else None

    def row(self, subject):
        return self.js("return Array.from(document.querySelectorAll('#pairs tbody tr'))"
                       ".find(tr => tr.cells[0].textContent === arguments[0]) || null", subject)

    def requests(self):
        return self.js("""return Array.from(document.querySelectorAll('#requests tbody tr'), tr =>
            Array.from(tr.cells, td => td.textContent.replace(/\\s*Copy(ed)?$/, '')))""")


def fragment(subject, predicate):
    return "#pair=" + urllib.parse.quote(subject, safe="") + "/" + urllib.parse.quote(predicate, safe="")


def check_main(check, page, driver, url, helper, args):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    check(wait_for(lambda: len(page.subjects()) == 3), "the page lists the three seeded pairs")
    subjects = page.subjects()
    check(subjects == [HOSTILE, "Metformin", "Semaglutide"], "pairs are newest first: %r" % subjects)
    check(driver.title == "norve-devserver", "the page has its title")
    check(wait_for(lambda: page.text("totals") == "7 assertions from 5 agents"),
          "the header counts assertions and agents: %r" % page.text("totals"))
    check(wait_for(lambda: page.text("live") == "Live"), "the header says the server is live")

    # Anyone's text is text: the hostile subject is shown as typed, and nothing of it ran.
    check(HOSTILE in subjects, "a subject holding markup is shown as its text")
    check(page.js("return document.querySelectorAll('img, #pairs script').length") == 0,
          "no element was made from an agent's text")
    check(page.js("return window.__ran === undefined"), "none of it ran")

    # Choosing a pair shows its claims, shares and agents, and puts it in the address.
    page.js("window.__sameDocument = true")
    page.row("Semaglutide").click()
    claims = lambda: driver.find_elements(By.CSS_SELECTOR, "#claims > li")
    check(wait_for(lambda: len(claims()) == 3), "choosing a pair shows its three claims")
    shares = [c.find_element(By.CSS_SELECTOR, ".share").text for c in claims()]
    values = [c.find_element(By.CSS_SELECTOR, ".value").text for c in claims()]
    check(values == ["significant_loss", "minimal_loss", "no_effect"], "claims heaviest first: %r" % values)
    check(shares == ["59.6%", "31.6%", "8.8%"], "weight shares as percentages: %r" % shares)
    widths = [c.find_element(By.CSS_SELECTOR, ".bar > span").size["width"] for c in claims()]
    check(widths[0] > widths[1] > widths[2] > 0, "bars follow the shares: %r" % widths)
    check(page.text("a-status") == "Contested", "the status is shown")
    check(page.text("a-conflict") == "0.81", "the conflict score is shown")
    metas = [c.find_element(By.CSS_SELECTOR, ".meta").text for c in claims()]
    check(all(m.startswith("1 assertion ·") for m in metas), "one claim says \"1 assertion\": %r" % metas[:1])
    hashes = driver.find_elements(By.CSS_SELECTOR, "#claims .hash")
    check(all(re.fullmatch(r"[0-9a-f]{64}", h.text) for h in hashes), "representative hashes are shown")
    trust = driver.find_elements(By.CSS_SELECTOR, "#claims .agents li")
    check(len(trust) == 3 and all("trust 0.75" in t.text for t in trust), "supporting agents with their trust")
    check(page.hash() == "#pair=Semaglutide/muscle_effect", "the chosen pair is in the address: %r" % page.hash())
    selected = page.js("return Array.from(document.querySelectorAll('#pairs tbody tr[aria-selected=true] td.subject'), td => td.textContent)")
    check(selected == ["Semaglutide"], "the chosen row, and only it, is aria-selected: %r" % selected)

    # Copy: the full agent id goes to the clipboard, and the button says so.
    driver.execute_cdp_cmd("Browser.grantPermissions", {
        "origin": url, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    button = driver.find_element(By.CSS_SELECTOR, "#claims .agents button.copy")
    full = button.get_attribute("data-agent")
    shown = driver.find_element(By.CSS_SELECTOR, "#claims .agents code").text
    check(re.fullmatch(r"[0-9a-f]{64}", full or "") and shown != full and full.startswith(shown.rstrip("…")),
          "an agent id is shown short, its copy button holds it whole")
    button.click()
    check(wait_for(lambda: button.text.endswith("Copied")), "the copy button confirms: %r" % button.text)
    copied = driver.execute_async_script(
        "const done = arguments[0]; navigator.clipboard.readText().then(done, e => done('error: ' + e))")
    check(copied == full, "the clipboard holds the full agent id: %r" % copied)
    check(wait_for(lambda: page.text("announce").startswith("Copied the agent id")),
          "the copy is announced: %r" % page.text("announce"))

    # A new assertion appears without a reload.
    before = time.time()
    seed(helper, url, [("6", "Ibuprofen", "kidney_risk", "raised", "0.8", "Clinical", "Approved")])
    appeared = wait_for(lambda: page.subjects()[:1] == ["Ibuprofen"])
    took = time.time() - before
    check(bool(appeared), "a new assertion shows up by itself (after %.2f s)" % took)
    check(took <= 2.5, "within 2 s of the assertion, give or take the seeding (%.2f s)" % took)
    check(page.js("return window.__sameDocument === true"), "without a reload")
    seed(helper, url, [("7", "Semaglutide", "muscle_effect", "minimal_loss", "0.9", "Clinical", "Approved")])
    check(wait_for(lambda: any(m.startswith("2 assertions") for m in
                               page.js("return Array.from(document.querySelectorAll('#claims .meta'), m => m.textContent)"))),
          "the analysis shown updates by itself")
    check(wait_for(lambda: page.text("announce").startswith("Analysis updated: Contested")),
          "the change is announced: %r" % page.text("announce"))

    # The live region speaks of changes only: with nothing changing, it says nothing more.
    page.js("""window.__spoken = [];
        new MutationObserver(() => window.__spoken.push(document.getElementById('announce').textContent))
          .observe(document.getElementById('announce'), {childList: true, characterData: true, subtree: true});""")
    logged = lambda: json.loads(urllib.request.urlopen(url + "/v1/requests", timeout=10).read())["last"]
    before = logged()
    time.sleep(3.2)
    check(page.js("return window.__spoken") == [], "nothing is announced while nothing changes: %r" % page.js("return window.__spoken"))
    # With no assert answered the page only polls the log (which does not log its own replies):
    # at most one look at the rest, every 30 s, may fall into these 3 s.
    added = logged() - before
    check(added <= 3, "an idle page adds (almost) nothing to the request log: %d exchanges in 3 s" % added)
    live = page.js("return Array.from(document.querySelectorAll('[aria-live], [role=status], [role=alert]'), e => e.id)")
    check(sorted(live) == ["announce", "error"], "the only live regions are the status line and errors: %r" % live)

    # A refused assertion shows in the request log, with its code and agent.
    agent, forged = tampered(helper, ("8", "Semaglutide", "muscle_effect", "no_effect", "0.3", "Anecdotal", "Proposed"),
                             confidence=0.99)
    check(post(url, agent, forged) == (401, "BAD_SIGNATURE"), "a changed assertion is refused 401 BAD_SIGNATURE")
    refused = lambda: [r for r in page.requests() if r[1] == "POST /v1/assert" and r[2] == "401 BAD_SIGNATURE"]
    check(wait_for(lambda: refused(), limit=4), "the request log shows the refused assertion")
    if refused():
        check(refused()[0][3] == agent[:8] + "…", "... with its agent: %r" % refused()[0])
        check(re.fullmatch(r"\d\d:\d\d:\d\d\.\d\d\d", refused()[0][0]), "... and its time: %r" % refused()[0][0])
    stored = [r for r in page.requests() if r[1] == "POST /v1/assert" and r[2] == "201"]
    check(len(stored) == len(SEEDS) + 2, "the log shows the answered assertions too: %d" % len(stored))
    check(all(r[1] != "GET /v1/pairs" for r in page.requests()), "the page's own reads are hidden by default")
    driver.find_element(By.ID, "hide-reads").click()
    check(wait_for(lambda: any(r[1] == "GET /v1/pairs" and r[2] == "200" for r in page.requests())),
          "... and shown when asked for")
    driver.find_element(By.ID, "hide-reads").click()
    log_button = driver.find_element(By.CSS_SELECTOR, "#requests tr.refused button.copy")
    check(log_button.get_attribute("data-agent") == agent, "the log's agent id can be copied whole")

    # The address: a linked pair (its slash and non-ASCII letters percent-encoded), reloads and back.
    seed(helper, url, [("9",) + SLASHED + ("dose_dependent", "0.7", "Clinical", "Approved")])
    page.row(HOSTILE).click()
    check(wait_for(lambda: page.chosen() == (HOSTILE, "renders_as")), "the hostile pair is chosen")
    encoded = fragment(HOSTILE, "renders_as")
    check(page.hash() == encoded, "its address is percent-encoded: %r" % page.hash())
    driver.refresh()
    check(wait_for(lambda: page.chosen() == (HOSTILE, "renders_as")), "a reload keeps the chosen pair")
    check(page.js("return window.__ran === undefined"), "and runs none of it")
    driver.back()
    check(wait_for(lambda: page.chosen() == ("Semaglutide", "muscle_effect")), "the back button returns to the pair before")
    driver.back()
    check(wait_for(lambda: page.chosen() is None and page.hidden("analysis-empty") is False),
          "and back again to no pair")
    driver.get(url + "/" + fragment(*SLASHED))
    check(wait_for(lambda: page.chosen() == SLASHED), "a link names a pair with a slash in its subject")
    check(wait_for(lambda: page.js("return document.querySelector('#pairs tr[aria-selected=true] td.subject')?.textContent") == SLASHED[0]),
          "and its row is selected")
    driver.get(url + "/#pair=%E0%A4/x")
    check(wait_for(lambda: "names no pair" in (page.text("analysis-empty") or "")), "a broken link says so")

    # Sorting: most contested first, over the pairs loaded, and back to newest first.
    driver.get(url + "/")
    wait_for(lambda: len(page.subjects()) == 5)
    Select(driver.find_element(By.ID, "sort")).select_by_value("contested")
    conflicts = page.conflicts()
    check(len(conflicts) == 5 and conflicts == sorted(conflicts, reverse=True) and conflicts[0] > conflicts[-1],
          "most contested first: %r" % conflicts)
    check(page.subjects()[0] == "Semaglutide", "the most contested pair leads: %r" % page.subjects()[:1])
    check("loaded so far" in page.text("pairs-caption"), "the caption says the order covers the pairs loaded")
    check(page.js("return document.getElementById('col-conflict').getAttribute('aria-sort')") == "descending",
          "the conflict column is marked as the sorted one")
    check(page.hash() == "#sort=contested", "the order is in the address: %r" % page.hash())
    driver.refresh()
    check(wait_for(lambda: len(page.subjects()) == 5 and page.conflicts() == sorted(page.conflicts(), reverse=True)),
          "a reload keeps the order")
    Select(driver.find_element(By.ID, "sort")).select_by_value("recent")
    check(page.subjects()[:2] == [SLASHED[0], "Semaglutide"], "newest change first again: %r" % page.subjects()[:2])

    # Search.
    box = driver.find_element(By.ID, "filter")
    box.send_keys("METF")
    check(wait_for(lambda: page.subjects() == ["Metformin"]), "the search narrows the list, whatever the letter case")
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.DELETE)
    check(wait_for(lambda: len(page.subjects()) == 5), "clearing the search lists every pair again")

    # The keyboard alone: Tab reaches one cell of the grid, arrows move, Enter chooses.
    grid = page.js("const t = document.getElementById('pairs'); return [t.getAttribute('role'), "
                   "document.querySelectorAll('#pairs td[tabindex=\"0\"]').length]")
    check(grid == ["grid", 1], "the pair list is a grid with one cell in the tab order: %r" % grid)
    driver.find_element(By.TAG_NAME, "h1").click()
    active = lambda: driver.switch_to.active_element
    for _ in range(12):
        if active().tag_name == "td":
            break
        active().send_keys(Keys.TAB)
    check(active().tag_name == "td", "Tab reaches a cell of the grid")
    active().send_keys(Keys.HOME)
    active().send_keys(Keys.ARROW_RIGHT)
    check(active().get_attribute("class") == "predicate", "Home, then ArrowRight moves to the second cell")
    start = page.js("return document.activeElement.parentElement.sectionRowIndex")
    active().send_keys(Keys.CONTROL, Keys.HOME)
    check(page.js("return document.activeElement.parentElement.sectionRowIndex") == 0 and
          active().get_attribute("class") == "subject", "Ctrl+Home goes to the first cell (from row %d)" % start)
    active().send_keys(Keys.ARROW_DOWN)
    second = page.js("return document.activeElement.parentElement.cells[0].textContent")
    check(page.js("return document.activeElement.parentElement.sectionRowIndex") == 1, "ArrowDown moves a row down")
    active().send_keys(Keys.ENTER)
    check(wait_for(lambda: page.text("a-subject") == second), "Enter chooses the row (%s)" % second)
    check(page.js("return document.activeElement.parentElement.getAttribute('aria-selected')") == "true",
          "the focused row is now the selected one")
    active().send_keys(Keys.CONTROL, Keys.END)
    check(page.js("return document.activeElement.parentElement.sectionRowIndex") == 4, "Ctrl+End goes to the last row")
    check(page.js("return document.querySelectorAll('#pairs td[tabindex=\"0\"]').length") == 1,
          "still one cell in the tab order")


def check_paging(check, page, driver, url, helper):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    rows = [("a", "Compound %04d" % i, "half_life", "short", "0.7", "Observational", "Proposed")
            for i in range(PAGED)]
    seed(helper, url, rows)
    total = PAGED + 5
    driver.get(url + "/")
    check(wait_for(lambda: len(page.keys()) == 100), "the first page holds 100 pairs")
    check(wait_for(lambda: page.text("totals") == "1,020 assertions from 9 agents"),
          "totals with thousands separators: %r" % page.text("totals"))
    more = driver.find_element(By.ID, "more")
    clicks = 0
    changed = False
    while more.is_displayed() and clicks < 30:
        count = len(page.keys())
        more.click()
        clicks += 1
        wait_for(lambda: len(page.keys()) > count or not more.is_displayed())
        if not changed and len(page.keys()) > 300:
            # Pairs change while the listing pages: one already shown, one not yet reached.
            seed(helper, url, [("b", "Compound %04d" % (PAGED - 2), "half_life", "long", "0.6", "Clinical", "Approved"),
                               ("b", "Compound 0003", "half_life", "long", "0.6", "Clinical", "Approved")])
            changed = True
    keys = page.keys()
    check(len(keys) == total and len(set(keys)) == total,
          "More pairs pages past 500 to every pair, each once: %d rows, %d pairs, %d clicks" % (len(keys), len(set(keys)), clicks))
    check(page.hidden("error"), "no error on the way: %r" % page.text("error"))
    check(page.text("pairs-count") == "All 1,015 pairs loaded.", "the count says all are loaded: %r" % page.text("pairs-count"))
    check(wait_for(lambda: page.subjects()[:2] == ["Compound 0003", "Compound %04d" % (PAGED - 2)]),
          "the pairs that changed while paging lead the list: %r" % page.subjects()[:2])
    # Paging through a search: every match once, and only matches.
    box = driver.find_element(By.ID, "filter")
    box.send_keys("compound 09")
    check(wait_for(lambda: len(page.keys()) == 100 and all(t.startswith("Compound 09") for t in page.subjects())),
          "a search lists its first page: %d rows" % len(page.keys()))
    for _ in range(3):
        if not more.is_displayed():
            break
        more.click()
        time.sleep(0.3)
    matched = page.subjects()
    check(len(matched) == 100 and len(set(matched)) == 100 and not more.is_displayed(),
          "More pairs through a search ends at its 100 matches: %d" % len(matched))
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.DELETE)
    check(wait_for(lambda: page.subjects()[:1] == ["Compound 0003"] and len(page.keys()) == 100 and more.is_displayed()),
          "clearing it starts the listing again")
    while more.is_displayed():
        count = len(page.keys())
        more.click()
        wait_for(lambda: len(page.keys()) > count or not more.is_displayed())
    deep = page.row("Compound 0003")
    check(deep is not None and deep.find_element(By.CSS_SELECTOR, "td.assertions").text == "2",
          "and show their new figures")

    # A row far down: the analysis is in view once it is chosen.
    low = page.row("Compound 0100")
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", low)
    low.click()
    check(wait_for(lambda: page.chosen() == ("Compound 0100", "half_life")), "a low row is chosen")
    box = page.js("const r = document.getElementById('analysis').getBoundingClientRect(); return [r.top, r.bottom, innerHeight, scrollY]")
    check(box[0] >= 0 and box[0] < box[2] / 2 and box[3] > 1000, "its analysis is in view, the page scrolled down: %r" % box)

    # A flood of new pairs does not grow the page without end: past a bound (1,000 more than were
    # asked for) it lists the newest again, as many as were asked for, and goes on from there.
    driver.get(url + "/")
    wait_for(lambda: len(page.keys()) == 100)
    seed(helper, url, [("d", "Flood %04d" % i, "half_life", "short", "0.5", "Anecdotal", "Proposed")
                       for i in range(1300)])
    flood = lambda: page.subjects()[:1] == ["Flood 1299"] and len(page.keys()) <= 1100 and len(set(page.keys())) == len(page.keys())
    check(wait_for(flood, limit=6), "a flood of new pairs stays within its bound: %d rows" % len(page.keys()))
    check(driver.find_element(By.ID, "more").is_displayed() and page.hidden("error"), "with More pairs to go on")


def check_narrow(check, page, driver, url):
    driver.set_window_size(390, 844)
    driver.get(url + "/")
    wait_for(lambda: len(page.keys()) == 100)
    time.sleep(0.3)
    overflow = page.js("return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    check(overflow <= 1, "a narrow window needs no sideways scrolling (%s px over)" % overflow)
    caption = page.js("const r = document.getElementById('pairs-caption').getBoundingClientRect(); "
                      "return [r.width, r.height, document.documentElement.clientWidth]")
    check(caption[0] >= caption[2] * 0.75 and caption[1] < 80,
          "the caption reads across a narrow screen (%d x %d px of %d)" % tuple(caption))
    name = page.subjects()[60]
    low = page.row(name)
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", low)
    low.click()
    check(wait_for(lambda: page.chosen() == (name, "half_life")), "a lower card is chosen")
    top = wait_for(lambda: (lambda t: t if 0 <= t < 400 else None)(
        page.js("return document.getElementById('analysis').getBoundingClientRect().top")), limit=3)
    check(top is not None, "its analysis is brought into view on a narrow screen")
    driver.set_window_size(1280, 860)


def check_token(check, page, driver, server_path, helper, workdir):
    from selenium.webdriver.common.by import By
    token = secrets.token_urlsafe(24)
    path = os.path.join(workdir, "token")
    with open(path, "w") as f:
        f.write(token + "\n")
    os.chmod(path, 0o600)
    server, port = start_server(server_path, "--auth-token-file", path)
    url = "http://127.0.0.1:%d" % port
    try:
        agent, assertion = signed(helper, [("c", "Rapamycin", "lifespan", "extends", "0.8", "Clinical", "Approved")])[0]
        check(post(url, agent, assertion) == (401, "UNAUTHENTICATED"), "without the token an assert is refused")
        check(post(url, agent, assertion, token)[0] == 201, "with it, stored")
        driver.get(url + "/")
        check(wait_for(lambda: not page.hidden("token-form")), "the page asks for the token")
        check(page.text("live") == "Waiting for a token", "the header says what it waits for")
        box = driver.find_element(By.ID, "token")
        check(box.get_attribute("type") == "password" and driver.switch_to.active_element == box,
              "in a password field that has the focus")
        box.send_keys("not-the-token\n")
        check(wait_for(lambda: not page.hidden("token-error") and not page.hidden("token-form")),
              "a wrong token is asked for again: %r" % page.text("token-error"))
        driver.find_element(By.ID, "token").send_keys(token + "\n")
        check(wait_for(lambda: page.subjects() == ["Rapamycin"]), "with the token the pairs are listed")
        check(wait_for(lambda: page.text("totals") == "1 assertion from 1 agent"), "\"1 assertion from 1 agent\"")
        check(page.hidden("token-form") and page.text("live") == "Live", "the prompt is gone, the page is live")
        kept = page.js("return [sessionStorage.getItem('norve-devserver.token'), localStorage.length, location.href]")
        check(kept[0] == token and kept[1] == 0 and token not in kept[2],
              "the token is kept in sessionStorage only, not in the address or localStorage")
        driver.refresh()
        check(wait_for(lambda: page.subjects() == ["Rapamycin"]) and page.hidden("token-form"),
              "a reload in the same tab does not ask again")
        # The server goes: the header says so in words.
        stop_server(server)
        check(wait_for(lambda: page.text("live") == "Offline: the server is not answering", limit=5),
              "with the server gone the header says so in words: %r" % page.text("live"))
        check(page.text("announce") == "The server is not answering.", "and it is announced once")
        server, port = start_server(server_path, "--auth-token-file", path, port=port)
        check(wait_for(lambda: page.text("live") == "Live", limit=5), "a server back on the port is live again")
        check(wait_for(lambda: page.subjects() == [] and not page.hidden("pairs-empty")),
              "its empty store empties the list: %r" % page.subjects())
        check(wait_for(lambda: all(r[0] != "" for r in page.requests()) and
                       not any(r[1] == "POST /v1/assert" for r in page.requests())),
              "and the request log starts over")
    finally:
        stop_server(server)


def take_screenshot(helper, server_path, driver, page, file):
    """The README's picture: a store such as a few agents build up, one contested pair chosen."""
    server, port = start_server(server_path)
    url = "http://127.0.0.1:%d" % port
    try:
        rows = [
            ("1", "Atorvastatin", "ldl_reduction", "substantial", "0.9", "Clinical", "Approved"),
            ("2", "Atorvastatin", "ldl_reduction", "substantial", "0.85", "Clinical", "Approved"),
            ("3", "Vitamin D", "fracture_risk", "reduced", "0.55", "Observational", "Proposed"),
            ("4", "Vitamin D", "fracture_risk", "no_effect", "0.8", "Clinical", "Approved"),
            ("2", "Vitamin D", "fracture_risk", "no_effect", "0.7", "Clinical", "Approved"),
            ("5", "Metformin", "longevity", "extends_lifespan", "0.7", "Observational", "Proposed"),
            ("3", "Metformin", "longevity", "extends_lifespan", "0.6", "Observational", "Proposed"),
            ("6", "Metformin", "longevity", "no_effect", "0.5", "Clinical", "Proposed"),
            ("4", "Lithium", "suicide_risk", "reduced", "0.8", "Clinical", "Approved"),
            ("1", "Rapamycin", "lifespan", "extends", "0.6", "Observational", "Proposed"),
            ("6", "Rapamycin", "lifespan", "unclear", "0.5", "Anecdotal", "Proposed"),
            ("1", "Semaglutide", "muscle_effect", "significant_loss", "0.85", "Clinical", "Approved"),
            ("2", "Semaglutide", "muscle_effect", "minimal_loss", "0.75", "Observational", "Approved"),
            ("5", "Semaglutide", "muscle_effect", "minimal_loss", "0.7", "Observational", "Proposed"),
            ("3", "Semaglutide", "muscle_effect", "no_effect", "0.6", "Anecdotal", "Proposed"),
        ]
        seed(helper, url, rows)
        agent, forged = tampered(helper, ("7", "Semaglutide", "muscle_effect", "no_effect", "0.6", "Anecdotal", "Proposed"),
                                 confidence=0.95)
        post(url, agent, forged)
        agent, wild = tampered(helper, ("7", "Semaglutide", "muscle_effect", "no_effect", "0.6", "Anecdotal", "Proposed"),
                               confidence=1.5)
        post(url, agent, wild)
        seed(helper, url, [("7", "Ibuprofen", "kidney_risk", "raised", "0.8", "Clinical", "Approved")])
        driver.set_window_size(1280, 1240)
        driver.get(url + "/" + fragment("Semaglutide", "muscle_effect"))
        wait_for(lambda: page.chosen() and len(page.requests()) >= 3)
        time.sleep(1.5)
        driver.save_screenshot(file)
        print("screenshot: " + file)
    finally:
        stop_server(server)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--seed", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()

    browser = find_browser()
    driver_path = shutil.which("chromedriver")
    if not browser or not driver_path:
        print("SKIP: no Chromium or ChromeDriver installed (scripts/setup.sh installs them)")
        return SKIP

    server, port = start_server(args.server)
    url = "http://127.0.0.1:%d" % port
    workdir = tempfile.mkdtemp(prefix="norve-dashboard-")
    driver = None
    check = Check()
    try:
        seed(args.seed, url, SEEDS)
        driver = new_driver(browser, driver_path, os.path.join(workdir, "profile"))
        page = Page(driver)
        driver.get(url + "/")
        check_main(check, page, driver, url, args.seed, args)
        check_paging(check, page, driver, url, args.seed)
        check_narrow(check, page, driver, url)
        # The console holds nothing: no error, no warning, no blocked resource. (The token's
        # refusals below are logged by the browser itself, so this comes first.)
        logs = driver.get_log("browser")
        check(logs == [], "the browser console stays clean: %r" % logs)
        check_token(check, page, driver, args.server, args.seed, workdir)
        if args.screenshot:
            take_screenshot(args.seed, args.server, driver, page, args.screenshot)
    finally:
        if driver:
            driver.quit()
        stop_server(server)
        shutil.rmtree(workdir, ignore_errors=True)
    if check.failures:
        print("%d checks failed" % len(check.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
