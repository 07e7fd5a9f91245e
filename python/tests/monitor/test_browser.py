"""The review pages in a real browser (headless Chromium through selenium):
the overview with its alarm, the table sorted and filtered, a recording with
its image. With PDCNN_SCREENSHOTS=DIR the pages are also saved there as PNG
(the README's pictures: docs/)."""

import os
import shutil
import tempfile
import threading
import time

import numpy as np
import pytest

from pdcnn import rules, signals, store
from pdcnn.engine import Engine
from pdcnn.monitor import Monitor
from pdcnn.review import create_app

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
def server(station):
    from werkzeug.serving import make_server
    srv = make_server("127.0.0.1", 0, create_app(station), threaded=True)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield "http://127.0.0.1:%d" % srv.server_port
    srv.shutdown()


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
        height = driver.execute_script("return document.body.scrollHeight")
        driver.set_window_size(1200, min(max(height + 40, 600), 1600))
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
