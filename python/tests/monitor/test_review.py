"""The review pages and their JSON API (Flask's test client), and the static
report."""

import json
import os
import re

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


@pytest.mark.parametrize("url", ["/", "/recordings", "/recordings/%d" % BIG, "/static/review.css", "/api/recordings",
                                 "/recordings.csv"])
def test_every_answer_has_the_security_headers(site, url):
    client, _ = site
    r = client.get(url)
    assert r.status_code in (200, 404)
    assert r.headers["X-Content-Type-Options"] == "nosniff" and r.headers["X-Frame-Options"] == "DENY"
    assert r.headers["Referrer-Policy"] == "no-referrer"
    csp = r.headers["Content-Security-Policy"]
    assert "frame-ancestors 'none'" in csp and "default-src 'none'" in csp and "script-src" not in csp


def _basic(user, password):
    import base64
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


@pytest.mark.parametrize("authorization, status", [
    (None, 401),
    (_basic("ada", "correct horse"), 200),
    (_basic("ada", "correct horse "), 401),
    (_basic("bob", "correct horse"), 401),
    (_basic("ada", "old password"), 401),   # changed by the second --add-user
    ("Basic !!!", 401),
    ("Bearer a-token-of-enough-length", 200),
    ("Bearer a-token-of-enough-lengtH", 401),
])
def test_sign_in_by_password_file_or_token(tmp_path, authorization, status):
    from pdcnn import signin
    url = "sqlite:///%s" % (tmp_path / "r.sqlite")
    store.add_recordings(store.connect(url), ROWS)
    users = tmp_path / "users"
    signin.add_user(str(users), "ada", "old password")
    signin.add_user(str(users), "ada", "correct horse")
    assert oct(os.stat(users).st_mode & 0o777) == "0o600" and "correct horse" not in users.read_text()
    (tmp_path / "token").write_text("a-token-of-enough-length\n")
    gate = signin.SignIn(signin.read_password_file(str(users)), signin.read_token_file(str(tmp_path / "token")))
    client = review.create_app(url, str(tmp_path), gate).test_client()
    headers = {"Authorization": authorization} if authorization else {}
    for _ in range(2):  # the second time from what the first check remembered
        r = client.get("/recordings", headers=headers)
        assert r.status_code == status
    assert ("WWW-Authenticate" in r.headers) == (status == 401)
    assert (r.headers.get("Cache-Control") == "no-store") and "X-Frame-Options" in r.headers


def test_csv_export_holds_the_current_filter(site, db_url):
    import csv
    import io
    client, _ = site
    store.add_recordings(store.connect(db_url), [row("/b/=cmd.npy", T0 + 50, None, "/b", error="=HYPERLINK(1)")])
    r = client.get("/recordings.csv?folder=/b&sort=path&order=asc")
    assert r.status_code == 200 and r.mimetype == "text/csv" and "attachment" in r.headers["Content-Disposition"]
    got = list(csv.DictReader(io.StringIO(r.get_data(as_text=True))))
    assert [g["path"] for g in got] == ["/b/=cmd.npy", "/b/bad.npy", "/b/x1.npy", "/b/x3.txt"]
    assert got[0]["error"] == "'=HYPERLINK(1)" and got[3]["label"] == "3" and "ood_score" in got[0]
    assert client.get("/recordings.csv?sort=password").status_code == 400


def test_an_alarm_lists_the_recordings_behind_it(site):
    client, ids = site
    html = client.get("/").get_data(as_text=True)
    alarm_id = json.loads(client.get("/api/alarms").data)[0]["id"]
    assert 'class="alarm-link" href="/alarms/%d"' % alarm_id in html
    # the discharges of /a stored by T0 + 40 within the hour before it (not /a/x2.npy, classified later)
    api = json.loads(client.get("/api/alarms/%d" % alarm_id).data)
    assert {r["path"] for r in api["recordings"]} == {"/a/x1.npy", HOSTILE, "/a/sneaky.npy"}
    page = client.get("/alarms/%d" % alarm_id).get_data(as_text=True)
    assert "3 recordings" in page and 'href="/recordings/%d"' % ids["/a/x1.npy"] in page
    assert client.get("/alarms/%d" % BIG).status_code == 404


def test_overview_of_one_folder_and_a_line_per_class(site):
    client, _ = site
    totals = json.loads(client.get("/api/overview?folder=/b&since=2023-11-14").data)["totals"]
    assert {k: n for k, n in totals.items() if n} == {"0": 1, "3": 1, "error": 1}
    html = client.get("/?folder=/b&since=2023-11-14&until=2023-11-15 03:00&view=lines").get_data(as_text=True)
    assert 'id="line-3"' in html and 'id="line-0"' in html and "<rect" not in html
    ys = [float(p.split(",")[1]) for p in re.search(r'id="line-3"[^>]*points="([^"]*)"', html).group(1).split()]
    assert min(ys) < 220 / 2  # one recording beside none: half the height or more on the log scale


def test_table_names_the_classes_and_shows_station_and_ood(db_url, tmp_path):
    engine = store.connect(db_url)
    store.add_recordings(engine, [row("/a/n.npy", T0, 3, station="north", ood_score=3.25, ood_flag=True),
                                  row("/a/s.npy", T0 + 1, 1, station="south", ood_score=0.5, ood_flag=False)])
    client = review.create_app(db_url, str(tmp_path)).test_client()
    html = client.get("/recordings?station=north").get_data(as_text=True)
    assert "1 recordings" in html and "/a/n.npy" in html and "/a/s.npy" not in html
    assert "<td class=\"label\">3 floating</td>" in html and ">3.25 <span class=\"error flag\"" in html
    assert '<option value="south" >south</option>' in html
    assert "<td class=\"label\">1 corona</td>" in client.get("/recordings").get_data(as_text=True)


@pytest.mark.parametrize("args, since, until, error", [
    ({"range": "hour"}, 10_000.0 - 3600, None, None),
    ({"range": "week", "until": "1970-01-01 02:00"}, 10_000.0 - 7 * 86400, 7200.0, None),
    ({"range": "day", "since": "1970-01-01 01:00"}, 3600.0, None, None),  # since given: it holds
    ({"range": "year"}, None, None, "range 'year' is not hour, day or week"),
])
def test_range_presets(args, since, until, error):
    errors = []
    assert review.time_from_args(args, errors, now=10_000.0) == (since, until)
    assert errors == ([error] if error else [])


@pytest.mark.parametrize("refresh, meta", [("60", '<meta http-equiv="refresh" content="60">'), ("7", None),
                                           ("x", None)])
def test_auto_refresh(site, refresh, meta):
    client, _ = site
    for page in ("/", "/recordings"):
        html = client.get(page + "?refresh=" + refresh).get_data(as_text=True)
        assert (meta in html) if meta else ('http-equiv="refresh"' not in html)


@pytest.mark.parametrize("value, text", [(4180.0, "4180"), (4.18e3 * 1.05, "4389"), (1.3e7, "1.3e+07"),
                                         (0.000123, "0.000123"), (1.2345e-7, "1.235e-07"), (1.2345e-100, "1.2e-100"), (32767.0, "32767"), (24680.4, "24680")])
def test_axis_numbers_fit_their_margin(value, text):
    assert review.axis_number(value) == text and len(text) <= 9


@pytest.mark.parametrize("host, refused", [("0.0.0.0", True), ("::", True), ("example.org", True),
                                           ("10.1.2.3", True)])
def test_a_network_address_is_refused_without_sign_in(tmp_path, capsys, host, refused):
    path = tmp_path / "r.sqlite"
    store.connect("sqlite:///%s" % path)
    assert review.main(["--db", str(path), "--host", host]) == 2
    assert "give --password-file or --token-file" in capsys.readouterr().err


@pytest.fixture
def proxied_page(tmp_path):
    """python3 -m pdcnn.review as the manual runs it behind a reverse proxy
    (--url-prefix /review, --trusted-proxy 127.0.0.1), signing in with a
    password file made by --add-user, on a plain SQLite path; its port."""
    import subprocess
    import sys
    from monitor_helpers import PYTHON, free_port, wait_for
    path = tmp_path / "r.sqlite"  # a plain path, not a URL
    store.add_recordings(store.connect("sqlite:///%s" % path), ROWS)
    env = dict(os.environ, PYTHONPATH=PYTHON)
    users = str(tmp_path / "users")
    add = subprocess.run([sys.executable, "-m", "pdcnn.review", "--password-file", users, "--add-user", "ada"],
                         input="s3cret pass\n", capture_output=True, text=True, env=env)
    assert add.returncode == 0 and "s3cret" not in open(users).read(), add.stderr
    port = free_port()
    log = open(tmp_path / "log", "w+")
    proc = subprocess.Popen([sys.executable, "-m", "pdcnn.review", "--db", str(path), "--port", str(port),
                             "--password-file", users, "--url-prefix", "/review", "--trusted-proxy", "127.0.0.1"],
                            stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        wait_for(lambda: "serving" in (tmp_path / "log").read_text() or proc.poll() is not None, 120, "the page")
        assert proc.poll() is None, (tmp_path / "log").read_text()
        yield port
    finally:
        proc.terminate()
        proc.wait(60)
        log.close()


def _get(conn, url, **headers):
    conn.request("GET", url, headers=headers)
    r = conn.getresponse()
    return r.status, r.headers, r.read().decode()


def test_served_by_waitress_with_sign_in_behind_a_proxy(proxied_page):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", proxied_page, timeout=60)
    status, headers, _ = _get(conn, "/review/recordings")
    assert (status, headers["Server"]) == (401, "pdcnn-review")
    status, headers, html = _get(conn, "/review/recordings", Authorization=_basic("ada", "s3cret pass"),
                                 **{"X-Forwarded-Proto": "https", "X-Forwarded-Host": "plant.example"})
    assert (status, headers["Server"]) == (200, "pdcnn-review") and 'href="/review/recordings/' in html


NGINX = "/usr/sbin/nginx"


def test_the_manuals_nginx_example_serves_the_page_over_tls(proxied_page, tmp_path):
    """The nginx server block of docs/review.md, on 127.0.0.1 with a
    certificate made here, in front of the page."""
    import http.client
    import ssl
    import subprocess
    from monitor_helpers import free_port, wait_for
    if not os.access(NGINX, os.X_OK):
        pytest.skip("nginx is not installed (%s); install nginx-light" % NGINX)
    manual = os.path.join(os.path.dirname(__file__), "..", "..", "..", "docs", "review.md")
    block = re.search(r"```nginx\n(.*?)```", open(manual, encoding="utf-8").read(), re.S).group(1)
    cert, key, port = tmp_path / "cert.pem", tmp_path / "key.pem", free_port()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=plant.example", "-addext", "subjectAltName=IP:127.0.0.1,DNS:plant.example",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    block = (block.replace("listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % port)
             .replace("/etc/ssl/certs/plant.example.pem", str(cert))
             .replace("/etc/ssl/private/plant.example.key", str(key))
             .replace("127.0.0.1:8017", "127.0.0.1:%d" % proxied_page))
    temp = "".join("%s_temp_path %s;\n" % (k, tmp_path / k) for k in ("client_body", "proxy", "fastcgi", "uwsgi",
                                                                      "scgi"))
    conf = tmp_path / "nginx.conf"
    conf.write_text("daemon off;\nmaster_process off;\npid %s;\nerror_log %s;\nevents {}\n"
                    "http {\naccess_log off;\n%s%s}\n" % (tmp_path / "nginx.pid", tmp_path / "error.log", temp, block))
    proc = subprocess.Popen([NGINX, "-p", str(tmp_path), "-c", str(conf), "-e", str(tmp_path / "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: (tmp_path / "nginx.pid").exists() or proc.poll() is not None, 60, "nginx")
        assert proc.poll() is None, (tmp_path / "error.log").read_text()
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=60,
                                           context=ssl.create_default_context(cafile=str(cert)))
        status, headers, _ = _get(conn, "/review/")
        assert status == 401 and "WWW-Authenticate" in headers
        status, headers, html = _get(conn, "/review/recordings?label=0", Authorization=_basic("ada", "s3cret pass"))
        assert status == 200 and "2 recordings" in html and 'href="/review/recordings/' in html
        assert headers["X-Frame-Options"] == "DENY" and "frame-ancestors 'none'" in headers["Content-Security-Policy"]
        status, headers, css = _get(conn, "/review/static/review.css", Authorization=_basic("ada", "s3cret pass"))
        assert status == 200 and "nav" in css
    finally:
        proc.terminate()
        proc.wait(60)


def test_kept_answers_and_pages(site, db_url, tmp_path):
    calls = []
    recent = review.Recent(seconds=1e9, size=2)
    for key in ["a", "a", "b", "a", "c", "a"]:  # c makes it full: it starts again
        recent.get(key, lambda: calls.append(key))
    assert calls == ["a", "b", "c", "a"]
    # pages: kept by the default app, asked anew with keep_s=0
    kept, fresh = review.create_app(db_url, str(tmp_path)), review.create_app(db_url, str(tmp_path), keep_s=0)
    before = [c.test_client().get("/recordings").get_data(as_text=True) for c in (kept, fresh)]
    store.add_recordings(store.connect(db_url), [row("/a/new.npy", T0 + 9, 0)])
    after = [c.test_client().get("/recordings").get_data(as_text=True) for c in (kept, fresh)]
    assert "/a/new.npy" not in before[0] + before[1] and "/a/new.npy" in after[1]
