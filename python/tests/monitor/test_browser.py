"""The review pages in a real browser (headless Chromium through selenium),
served by `python3 -m pdcnn.review` (waitress) as a user starts it: the
overview with its alarm, per class and per folder, range presets and
auto-refresh; the table sorted and filtered, its CSV export; an alarm's
recordings; a recording with its image and trace. With PDCNN_SCREENSHOTS=DIR
the pages are also saved there as PNG (the manual's pictures: docs/)."""

import csv
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import numpy as np
import pytest

from pdcnn import rules, signals, store
from pdcnn.engine import Engine
from pdcnn.monitor import Monitor

from monitor_helpers import PYTHON, free_port, wait_for

CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
KINDS = ["internal", "corona", "surface", "floating", "noise", "weak"]


@pytest.fixture(scope="module")
def station(tmp_path_factory, model_dir, batch_exe):
    """A database made by the monitor from synthetic recordings spread over
    the last day in two folders (one named like markup), with an alarm."""
    os.environ["PDCNN_BATCH_EXE"] = batch_exe
    base = tmp_path_factory.mktemp("station")
    folders = [base / "cable-7", base / "<i>switchgear"]
    now = time.time()
    files = []
    for i in range(18):
        folder = folders[i % 2]
        folder.mkdir(exist_ok=True)
        path = folder / ("rec%02d-%s.npy" % (i, KINDS[i % len(KINDS)]))
        np.save(path, signals.recording(KINDS[i % len(KINDS)], seed=i).astype(np.float32))
        t = now - (17 - i) * 4000
        os.utime(path, (t, t))
        files.append((str(path), str(folder)))
    url = "sqlite:///%s" % (base / "results.sqlite")
    db = store.connect(url)
    engine = Engine(model_dir)
    try:
        mon = Monitor([str(f) for f in folders], engine, db, str(base / "results.sqlite.images"),
                      [rules.Rule("any discharge", None, 1, 3 * 3600.0)])
        for path, folder in files:
            mon.offer(path, folder)
        while True:
            batch = mon._take()
            if not batch:
                break
            mon.process(batch)
    finally:
        engine.close()
    db.dispose()
    return url


@pytest.fixture(scope="module")
def server(station, tmp_path_factory):
    """python3 -m pdcnn.review on the station's database, on a free port."""
    port = free_port()
    log = tmp_path_factory.mktemp("review") / "review.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen([sys.executable, "-m", "pdcnn.review", "--db", station, "--port", str(port)],
                                stdout=out, stderr=subprocess.STDOUT, env=dict(os.environ, PYTHONPATH=PYTHON))
    try:
        wait_for(lambda: "serving" in log.read_text() or proc.poll() is not None, 120, "the review page")
        assert proc.poll() is None, log.read_text()
        yield "http://127.0.0.1:%d" % port
    finally:
        proc.terminate()
        proc.wait(60)


@pytest.fixture(scope="module")
def browser():
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        pytest.skip("chromium and chromium-driver are not installed (%s, %s)" % (CHROMIUM, CHROMEDRIVER))
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    profile = tempfile.mkdtemp(prefix="pdcnn-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1200,1000"):
        opts.add_argument(flag)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def _screenshot(driver, name):
    out = os.environ.get("PDCNN_SCREENSHOTS")
    if out:
        # The window around the whole page: its outer size less the viewport's is the frame.
        frame = driver.execute_script("return window.outerHeight - window.innerHeight")
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(1200, min(max(height + frame + 20, 600), 2000))
        driver.save_screenshot(os.path.join(out, name))
        driver.set_window_size(1200, 1000)


def test_overview_shows_the_classes_over_time_and_the_alarm(browser, server):
    from selenium.webdriver.common.by import By
    browser.get(server + "/")
    assert "pdcnn review" in browser.title
    assert len(browser.find_elements(By.CSS_SELECTOR, "svg.chart rect")) > 5
    alarms = browser.find_elements(By.CSS_SELECTOR, "tr.alarm")
    assert alarms and "any discharge" in alarms[0].text
    assert "<i>switchgear" in alarms[0].text or "cable-7" in alarms[0].text  # markup shown as text
    _screenshot(browser, "monitor-overview.png")


def _click_and_wait(browser, element):
    # A click that loads a new page: wait until the old page is gone.
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
    old = browser.find_element(By.TAG_NAME, "main")
    element.click()
    WebDriverWait(browser, 30).until(EC.staleness_of(old))


def test_table_sorts_filters_and_opens_a_recording_with_its_image(browser, server):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    browser.get(server + "/recordings")
    _click_and_wait(browser, browser.find_element(By.ID, "sort-path"))  # by path, descending
    names = [a.text for a in browser.find_elements(By.CSS_SELECTOR, "a.rec")]
    assert len(names) == 18 and names == sorted(names, reverse=True)
    _click_and_wait(browser, browser.find_element(By.ID, "sort-path"))  # and ascending
    assert [a.text for a in browser.find_elements(By.CSS_SELECTOR, "a.rec")] == sorted(names)

    _screenshot(browser, "monitor-table.png")

    Select(browser.find_element(By.ID, "f-folder")).select_by_visible_text(
        [o.text for o in Select(browser.find_element(By.ID, "f-folder")).options if "switchgear" in o.text][0])
    browser.find_element(By.ID, "f-text").send_keys("corona")
    _click_and_wait(browser, browser.find_element(By.ID, "f-submit"))
    shown = [a.text for a in browser.find_elements(By.CSS_SELECTOR, "a.rec")]
    assert shown and all("<i>switchgear" in s and "corona" in s for s in shown)
    assert browser.find_element(By.ID, "total").text.startswith("%d recordings" % len(shown))

    _click_and_wait(browser, browser.find_elements(By.CSS_SELECTOR, "a.rec")[0])
    img = browser.find_element(By.ID, "rec-image")
    assert browser.execute_script("return arguments[0].complete && arguments[0].naturalWidth", img) > 0
    assert browser.find_elements(By.CSS_SELECTOR, "#trace polyline")
    assert browser.find_element(By.ID, "verdict").text
    _screenshot(browser, "monitor-recording.png")


@pytest.fixture(scope="module")
def far(station, server):
    """Adds a recording of a second station that the model found unlike its
    training data (its file is not on this machine), once the tests of the
    monitor's own 18 have run; waits until the page lists its station."""
    base = os.path.dirname(store.sqlite_path(station))
    folder = os.path.join(base, "cable-7")
    now = time.time()
    db = store.connect(station)
    store.add_recordings(db, [dict(path=os.path.join(folder, "far.npy"), folder=folder, size=1,
                                   mtime=now - 1800, mtime_ns=int((now - 1800) * 1e9), classified_at=now,
                                   model_hash="m", station="substation-2", samples=1300000, max=3.0, mean=0.1,
                                   std=0.01, discharge=True, label=3, confidence=61.0, ood_score=4.75, ood_flag=True)])
    db.dispose()

    def listed():
        with urllib.request.urlopen(server + "/recordings", timeout=60) as r:
            return b"substation-2</option>" in r.read()

    wait_for(listed, 120, "the page to list the second station")


def _inside(browser, element, box):
    """Whether element's box lies within box's (left and right)."""
    a = browser.execute_script("return arguments[0].getBoundingClientRect().toJSON()", element)
    b = browser.execute_script("return arguments[0].getBoundingClientRect().toJSON()", box)
    return a["left"] >= b["left"] and a["right"] <= b["right"]


def test_trend_per_class_and_folder_with_presets_and_refresh(browser, server, far):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    browser.get(server + "/")
    # the styles load under the page's Content-Security-Policy (no inline style)
    assert browser.execute_script("return getComputedStyle(document.querySelector('nav')).backgroundColor") \
        == "rgb(36, 50, 63)"
    assert browser.execute_script("return getComputedStyle(document.querySelector('.legend i.c-3')).backgroundColor") \
        == "rgb(148, 103, 189)"
    _click_and_wait(browser, browser.find_element(By.ID, "view-lines"))
    lines = browser.find_elements(By.CSS_SELECTOR, "polyline.class-line")
    assert len(lines) >= 3 and not browser.find_elements(By.CSS_SELECTOR, "svg.chart rect")
    rare = browser.find_element(By.ID, "line-3")  # the one recording of substation-2: still a visible line
    assert rare.size["height"] > 20
    for label in browser.find_elements(By.CSS_SELECTOR, "svg.chart text.axis"):
        assert _inside(browser, label, browser.find_element(By.CSS_SELECTOR, "svg.chart")), label.text
    _screenshot(browser, "monitor-overview-lines.png")

    folder = Select(browser.find_element(By.ID, "f-folder"))
    folder.select_by_visible_text([o.text for o in folder.options if o.text.endswith("cable-7")][0])
    _click_and_wait(browser, browser.find_element(By.ID, "f-submit"))
    assert browser.find_element(By.TAG_NAME, "h1").text.endswith("cable-7")
    assert "view=lines" in browser.current_url  # the view kept
    _click_and_wait(browser, browser.find_element(By.ID, "range-week"))
    assert "range=week" in browser.current_url and "cable-7" in browser.find_element(By.TAG_NAME, "h1").text
    shown = int(browser.find_element(By.ID, "counts").text.split()[0])
    assert shown == 10  # 9 of the monitor's and the one of substation-2, all within the week
    _click_and_wait(browser, browser.find_element(By.ID, "refresh-60"))
    meta = browser.find_elements(By.CSS_SELECTOR, "meta[http-equiv=refresh]")
    assert meta and meta[0].get_attribute("content") == "60" and "range=week" in browser.current_url


def test_table_names_classes_shows_ood_and_exports_the_filter(browser, server, far):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    browser.get(server + "/recordings?sort=path&order=asc")
    labels = {td.text for td in browser.find_elements(By.CSS_SELECTOR, "td.label")}
    assert labels and all(re.fullmatch(r"[0-3] (internal|corona|surface|floating)|none|error", t) for t in labels)
    assert "3 floating" in labels
    assert [td.text for td in browser.find_elements(By.CSS_SELECTOR, "td.ood") if td.text] == ["4.75 flagged"]
    station = Select(browser.find_element(By.ID, "f-station"))
    station.select_by_visible_text("substation-2")
    _click_and_wait(browser, browser.find_element(By.ID, "f-submit"))
    assert [a.text.rsplit("/", 1)[1] for a in browser.find_elements(By.CSS_SELECTOR, "a.rec")] == ["far.npy"]
    Select(browser.find_element(By.ID, "f-station")).select_by_index(0)  # any station again
    Select(browser.find_element(By.ID, "f-label")).select_by_value("none")
    _click_and_wait(browser, browser.find_element(By.ID, "f-submit"))
    shown = [a.text for a in browser.find_elements(By.CSS_SELECTOR, "a.rec")]
    href = browser.find_element(By.ID, "csv").get_attribute("href")
    assert "label=none" in href and "sort=path" in href
    with urllib.request.urlopen(href, timeout=60) as r:
        got = list(csv.DictReader(io.StringIO(r.read().decode())))
    assert [g["path"] for g in got] == shown and shown and all(g["discharge"] == "False" for g in got)


def test_an_alarm_leads_to_its_recordings(browser, server):
    from selenium.webdriver.common.by import By
    browser.get(server + "/")
    _click_and_wait(browser, browser.find_elements(By.CSS_SELECTOR, "a.alarm-link")[0])
    n = int(browser.find_element(By.ID, "alarm-total").text.split()[0])
    assert n >= 1 and len(browser.find_elements(By.CSS_SELECTOR, "a.rec")) == n
    assert all(td.text != "none" for td in browser.find_elements(By.CSS_SELECTOR, "td.label"))
    _screenshot(browser, "monitor-alarm.png")


def test_the_trace_axis_labels_are_whole(browser, server):
    from selenium.webdriver.common.by import By
    browser.get(server + "/recordings?sort=path&order=asc&q=internal")
    _click_and_wait(browser, browser.find_elements(By.CSS_SELECTOR, "a.rec")[0])
    svg = browser.find_element(By.ID, "trace")
    labels = browser.find_elements(By.CSS_SELECTOR, "#trace text.axis")
    assert [t.text for t in labels][-1] == "0" and len(labels) == 3
    for t in labels:
        assert re.fullmatch(r"[0-9.e+-]+", t.text) and _inside(browser, t, svg), t.text
    assert re.fullmatch(r"discharge, label [0-3] \((internal|corona|surface|floating)\)|no discharge",
                        browser.find_element(By.ID, "verdict").text)
