#!/usr/bin/env python3
"""The dashboard in a real browser: headless Chromium driven by Selenium.

Starts norve-devserver on a free loopback port, stores assertions with devserver_seed, and checks
that the page shows the seeded pairs newest first, shows an agent's markup as text and runs none
of it, picks up a new assertion without a reload, shows a chosen pair's claims and shares, works
from the keyboard and in a narrow window, and leaves the browser console clean.

Usage: dashboard_test.py --server PATH --seed PATH [--screenshot FILE.png]
Exit status 77 (a skip) only when no Chromium or ChromeDriver is installed.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77

HOSTILE = '<img src=x onerror="window.__ran=1">'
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


def find_browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def start_server(path):
    server = subprocess.Popen([path, "--listen", "127.0.0.1:0", "--quiet"],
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


def seed(helper, url, rows):
    lines = "".join("\t".join(row) + "\n" for row in rows)
    run = subprocess.run([helper, url], input=lines, capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise SystemExit("seeding failed: " + run.stderr)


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
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    server, port = start_server(args.server)
    url = "http://127.0.0.1:%d" % port
    profile = tempfile.mkdtemp(prefix="norve-dashboard-chromium-")
    driver = None
    check = Check()
    try:
        seed(args.seed, url, SEEDS)

        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for flag in ("--headless=new", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + profile,
                     "--window-size=1280,860"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox does not run as root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
        driver.set_page_load_timeout(30)
        driver.get(url + "/")

        rows = lambda: driver.find_elements(By.CSS_SELECTOR, "#pairs tbody tr")
        listed = lambda: driver.execute_script(
            "return Array.from(document.querySelectorAll('#pairs tbody td.subject'), td => td.textContent)")
        check(wait_for(lambda: len(listed()) == 3), "the page lists the three seeded pairs")
        subjects = listed()
        check(subjects == [HOSTILE, "Metformin", "Semaglutide"],
              "pairs are newest first: %r" % subjects)
        check(driver.title == "norve-devserver", "the page has its title")

        # Anyone's text is text: the hostile subject is shown as typed, and nothing of it ran.
        check(HOSTILE in subjects, "a subject holding markup is shown as its text")
        check(driver.execute_script("return document.querySelectorAll('img, #pairs script').length") == 0,
              "no element was made from an agent's text")
        check(driver.execute_script("return window.__ran === undefined"), "none of it ran")

        # Choosing a pair shows its claims, shares and agents.
        driver.execute_script("window.__sameDocument = true")
        semaglutide = [r for r in rows() if r.find_element(By.CSS_SELECTOR, "td.subject").text == "Semaglutide"][0]
        semaglutide.click()
        claims = lambda: driver.find_elements(By.CSS_SELECTOR, "#claims > li")
        check(wait_for(lambda: len(claims()) == 3), "choosing a pair shows its three claims")
        shares = [c.find_element(By.CSS_SELECTOR, ".share").text for c in claims()]
        values = [c.find_element(By.CSS_SELECTOR, ".value").text for c in claims()]
        check(values == ["significant_loss", "minimal_loss", "no_effect"], "claims heaviest first: %r" % values)
        check(shares == ["59.6%", "31.6%", "8.8%"], "weight shares as percentages: %r" % shares)
        widths = [c.find_element(By.CSS_SELECTOR, ".bar > span").size["width"] for c in claims()]
        check(widths[0] > widths[1] > widths[2] > 0, "bars follow the shares: %r" % widths)
        check(driver.find_element(By.ID, "a-status").text == "Contested", "the status is shown")
        check(driver.find_element(By.ID, "a-conflict").text == "0.81", "the conflict score is shown")
        hashes = driver.find_elements(By.CSS_SELECTOR, "#claims .hash")
        check(all(re.fullmatch(r"[0-9a-f]{64}", h.text) for h in hashes), "representative hashes are shown")
        trust = driver.find_elements(By.CSS_SELECTOR, "#claims .agents li")
        check(len(trust) == 3 and all("trust 0.75" in t.text for t in trust),
              "supporting agents with their trust")
        if args.screenshot:
            time.sleep(0.3)
            driver.save_screenshot(args.screenshot)
            print("screenshot: " + args.screenshot)

        # A new assertion appears without a reload.
        before = time.time()
        seed(args.seed, url, [("6", "Ibuprofen", "kidney_risk", "raised", "0.8", "Clinical", "Approved")])
        appeared = wait_for(lambda: listed()[:1] == ["Ibuprofen"])
        took = time.time() - before
        check(bool(appeared), "a new assertion shows up by itself (after %.2f s)" % took)
        check(took <= 2.5, "within 2 s of the assertion, give or take the seeding (%.2f s)" % took)
        check(driver.execute_script("return window.__sameDocument === true"), "without a reload")
        # The chosen pair stays chosen and current: another claim about it shows up too.
        seed(args.seed, url, [("7", "Semaglutide", "muscle_effect", "minimal_loss", "0.9", "Clinical", "Approved")])
        check(wait_for(lambda: any(c.find_element(By.CSS_SELECTOR, ".meta").text.startswith("2 assertions")
                                   for c in claims())),
              "the analysis shown updates by itself")

        # Search.
        box = driver.find_element(By.ID, "filter")
        box.send_keys("METF")
        check(wait_for(lambda: listed() == ["Metformin"]),
              "the search narrows the list, whatever the letter case")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(Keys.DELETE)
        check(wait_for(lambda: len(listed()) == 4), "clearing the search lists every pair again")

        # The keyboard alone: Tab reaches the rows, arrows move, Enter chooses.
        body = driver.find_element(By.TAG_NAME, "body")
        body.click()
        active = lambda: driver.switch_to.active_element
        for _ in range(12):
            if active().tag_name == "tr":
                break
            active().send_keys(Keys.TAB)
        check(active().tag_name == "tr", "Tab reaches the list of pairs")
        active().send_keys(Keys.ARROW_DOWN)
        second = active().find_element(By.CSS_SELECTOR, "td.subject").text
        active().send_keys(Keys.ENTER)
        check(wait_for(lambda: driver.find_element(By.ID, "a-subject").text == second),
              "arrow keys move and Enter chooses (%s)" % second)

        # A narrow window: one column of panels, nothing wider than the window.
        driver.set_window_size(390, 844)
        time.sleep(0.5)
        overflow = driver.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        check(overflow <= 1, "a narrow window needs no sideways scrolling (%s px over)" % overflow)

        # The console holds nothing: no error, no warning, no blocked resource.
        logs = driver.get_log("browser")
        check(logs == [], "the browser console stays clean: %r" % logs)
    finally:
        if driver:
            driver.quit()
        server.terminate()
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(profile, ignore_errors=True)
    if check.failures:
        print("%d checks failed" % len(check.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
