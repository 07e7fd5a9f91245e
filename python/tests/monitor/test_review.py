"""The review pages and their JSON API (Flask's test client), and the static
report."""

import json
import os

import pytest

from pdcnn import review, store
from pdcnn.results import COLUMNS

from test_store import ROWS, T0, row

HOSTILE = "/a/<script>alert(1)</script>.npy"


@pytest.fixture
def site(db_url, tmp_path):
    """A review app on a database with ROWS, a hostile path with a real PNG,
    and a row whose image name points outside the images folder."""
    images = tmp_path / "images"
    images.mkdir()
    (images / "good.png").write_bytes(b"\x89PNG\r\n\x1a\nfake")
    (tmp_path / "secret.png").write_bytes(b"\x89PNG\r\n\x1a\nsecret")
    engine = store.connect(db_url)
    store.add_recordings(engine, ROWS + [row(HOSTILE, T0 + 30, 1, image="good.png"),
                                         row("/a/sneaky.npy", T0 + 31, 1, image="../secret.png")])
    store.add_alarm(engine, "<b>rule</b>", "/a", 3, "3 of <label 0>", at=T0 + 40)
    ids = {r["path"]: r["id"] for r in json.loads(
        review.create_app(db_url, str(images)).test_client().get("/api/recordings?sort=id").data)["rows"]}
    return review.create_app(db_url, str(images)).test_client(), ids


def test_every_value_is_escaped(site):
    client, ids = site
    pages = ["/", "/recordings", "/recordings?q=script", "/recordings/%d" % ids[HOSTILE]]
    for url in pages:
        html = client.get(url).get_data(as_text=True)
        assert "<script>" not in html and "<b>rule" not in html, url
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in client.get("/recordings?q=script").get_data(as_text=True)
    assert "3 of &lt;label 0&gt;" in client.get("/").get_data(as_text=True)


def test_images_only_under_their_stored_names(site):
    client, ids = site
    good = client.get("/images/%d.png" % ids[HOSTILE])
    assert good.status_code == 200 and good.data.endswith(b"fake")
    assert client.get("/images/%d.png" % ids["/a/sneaky.npy"]).status_code == 404  # ../secret.png
    assert client.get("/images/%d.png" % ids["/a/x1.npy"]).status_code == 404      # no image stored
    assert client.get("/static/../store.py").status_code == 404


@pytest.mark.parametrize("query, paths", [
    ("label=0", {"/a/x1.npy", "/b/x1.npy"}),
    ("label=error", {"/b/bad.npy"}),
    ("discharge=no", {"/a/y%.npy"}),
    ("folder=/b&discharge=yes", {"/b/x1.npy", "/b/x3.txt"}),
    ("q=%25", {"/a/y%.npy"}),
    ("since=2023-11-14 23:13&until=2023-11-15 00:14", {"/b/x1.npy", "/b/bad.npy"}),
])
def test_api_and_page_filter_alike(site, query, paths):
    client, _ = site
    api = json.loads(client.get("/api/recordings?" + query).data)
    assert {r["path"] for r in api["rows"]} == paths and api["total"] == len(paths)
    html = client.get("/recordings?" + query).get_data(as_text=True)
    assert "%d recordings" % len(paths) in html


def test_bad_arguments_are_said_in_plain_words(site):
    client, _ = site
    r = client.get("/api/recordings?sort=password&since=yesterday")
    assert r.status_code == 400
    assert "cannot sort by 'password'" in r.json["error"] and "is not YYYY-MM-DD" in r.json["error"]
    assert "cannot sort by" in client.get("/recordings?sort=password").get_data(as_text=True)


def test_recording_page_shows_result_gate_and_neighbours(site):
    client, ids = site
    html = client.get("/recordings/%d" % ids["/a/x2.npy"]).get_data(as_text=True)
    assert "discharge, label 1" in html and "gate threshold" in html
    assert 'id="prev" href="/recordings/%d"' % ids["/a/sneaky.npy"] in html  # /a at T0 + 31
    assert 'id="next" href="/recordings/%d"' % ids["/a/y%.npy"] in html      # /a at T0 + 120
    assert "no longer readable" in html  # its file is not on this machine
    api = json.loads(client.get("/api/recordings/%d" % ids["/a/x2.npy"]).data)
    assert api["gate_threshold"] == pytest.approx(0.1 + 20 * 0.01, rel=1e-6)
    assert client.get("/recordings/99999").status_code == 404


@pytest.mark.parametrize("score, flag, shown", [
    (2.5, True, "2.5, <span class=\"error\">flagged: unlike the training data</span>"),
    (0.75, False, "0.75, not flagged"),
    (None, None, None),  # a model without an OOD fit: no row
])
def test_recording_page_shows_the_ood_score(db_url, tmp_path, score, flag, shown):
    engine = store.connect(db_url)
    store.add_recordings(engine, [row("/a/o.npy", T0, 2, ood_score=score, ood_flag=flag)])
    client = review.create_app(db_url, str(tmp_path)).test_client()
    rid = json.loads(client.get("/api/recordings").data)["rows"][0]["id"]
    html = client.get("/recordings/%d" % rid).get_data(as_text=True)
    if shown is None:
        assert 'id="ood"' not in html and "discharge, label 2" in html
    else:
        assert '<td id="ood">%s</td>' % shown in html
    assert json.loads(client.get("/api/recordings/%d" % rid).data)["ood_flag"] is flag


def test_trace_of_an_hdf5_recording(tmp_path):
    import h5py
    import numpy as np
    path = tmp_path / "r.h5"
    x = np.zeros(2000, np.float32)
    x[0] = -7.0
    with h5py.File(path, "w") as f:
        f["ch1"] = x
    st = os.stat(path)
    env, note = review.read_trace(row(str(path), st.st_mtime, 0, size=st.st_size, mtime_ns=st.st_mtime_ns))
    assert note is None and env[0] == 7.0 and env[1:].max() == 0


def test_trace_of_a_readable_recording_has_the_threshold(tmp_path):
    import numpy as np
    path = tmp_path / "r.npy"
    x = np.zeros(2000, np.float32)
    x[1500] = 9.0
    np.save(path, x)
    st = os.stat(path)
    r = row(str(path), st.st_mtime, 0, size=st.st_size, mtime_ns=st.st_mtime_ns, mean=0.5, std=0.1)
    env, note = review.read_trace(r)
    assert note is None and env.shape == (review.TRACE_POINTS,) and env[0] == 9.0 and env[1:].max() == 0
    svg = review.trace_svg(env, review.gate_threshold(r))
    assert svg["threshold_y"] == pytest.approx(200 - 2.5 / (9.0 * 1.05) * 200)


def test_static_report_from_the_database_and_from_a_batch_table(site, db_url, tmp_path):
    if not db_url.startswith("sqlite"):
        pytest.skip("the report reads the same queries; one backend is enough")
    out = tmp_path / "report.html"
    assert review.report_from_db(db_url, str(tmp_path / "images"), str(out)) == len(ROWS) + 2
    html = out.read_text()
    assert html.count("data:image/png;base64,") == 1 and "&lt;script&gt;" in html and "<script" not in html
    assert "<link" not in html and "http" not in html.replace("http-equiv", "")
    assert review.main(["--db", db_url, "--images", str(tmp_path / "images"), "--html", str(out),
                        "--html-rows", "3"]) == 0
    html = out.read_text()
    assert "%d recordings" % (len(ROWS) + 2) in html and "the table shows the newest 3" in html
    assert html.count("<tr><td>") == 3  # table rows
    table = tmp_path / "t.jsonl"
    table.write_text("".join(json.dumps(dict({k: None for k in COLUMNS}, path=p, discharge=d, label=lab))
                             + "\n" for p, d, lab in [("x/a.npy", True, 2), ("y/a.npy", False, None)]))
    imgs = tmp_path / "batch-images"
    imgs.mkdir()
    (imgs / "a-2.png").write_bytes(b"\x89PNG\r\n\x1a\nsecond")  # the batch's name for the second a.npy
    assert review.report_from_table(str(table), str(imgs), str(out)) == 2
    html = out.read_text()
    assert html.count("data:image/png;base64,") == 1 and "y/a.npy" in html


BIG = 2 ** 63  # past SQLite's and PostgreSQL's 64-bit integers


@pytest.mark.parametrize("url, status, said", [
    ("/recordings?q=a%00b", 400, "path text holds a NUL character"),
    ("/api/recordings?q=a%00b", 400, "path text holds a NUL character"),
    ("/recordings?folder=/a%00", 400, "folder holds a NUL character"),
    ("/api/recordings?folder=/a%00", 400, "folder holds a NUL character"),
    ("/recordings?page=%d" % BIG, 400, "page %d is too large" % BIG),
    ("/api/recordings?page=%d" % BIG, 400, "page %d is too large" % BIG),
    ("/recordings/%d" % BIG, 404, "no recording %d" % BIG),
    ("/api/recordings/%d" % BIG, 404, "no recording %d" % BIG),
    ("/images/%d.png" % BIG, 404, "no image of recording %d" % BIG),
])
def test_out_of_range_arguments_are_refused_in_plain_words(site, url, status, said):
    client, _ = site
    r = client.get(url)
    assert (r.status_code, said in r.get_data(as_text=True)) == (status, True), r.get_data(as_text=True)[:300]
