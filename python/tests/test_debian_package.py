"""The Debian package as CPack makes it from this build: what it holds,
what it depends on, and that its programs and Python tools run from it.
(Installing it into a fresh Debian root: tools/try_debian_package.sh.)"""

import os
import shutil
import subprocess

import pytest

BUILD = os.path.dirname(os.environ.get("PDCNN_BATCH_EXE", ""))
CONFIG = os.path.join(BUILD, "CPackConfig.cmake")

EXPECTED = ["usr/bin/pdcnn", "usr/bin/pdcnn-batch", "usr/lib/python3/dist-packages/pdcnn/monitor.py",
            "usr/lib/python3/dist-packages/pdcnn/station/monitor.py",
            "usr/lib/python3/dist-packages/pdcnn/core/classifier.py",
            "usr/lib/python3/dist-packages/pdcnn/reference/forward.py",
            "usr/lib/python3/dist-packages/pdcnn/training/train.py",
            "usr/lib/python3/dist-packages/pdcnn/station/templates/recording.html",
            "lib/systemd/system/pdcnn-monitor.service", "lib/systemd/system/pdcnn-review.service",
            "etc/pdcnn/rules.toml", "etc/pdcnn/monitor.env", "etc/pdcnn/model/fc2_bias.txt",
            "usr/share/pdcnn/demo/dataset/conv1_weight.txt"]
TOOLS = ["monitor", "review", "train", "evaluate", "plot", "ood", "signals"]


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if not os.path.exists(CONFIG) or not shutil.which("cpack") or not shutil.which("dpkg-deb"):
        pytest.skip("no CPack configuration in this build (it needs pdcnn-batch and the extension), or no cpack/dpkg-deb")
    out = tmp_path_factory.mktemp("deb")
    subprocess.run(["cpack", "-G", "DEB", "--config", CONFIG, "-B", str(out)], check=True, capture_output=True)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    assert len(debs) == 1 and debs[0].startswith("pdcnn_") and debs[0].endswith("_amd64.deb"), debs
    tree = out / "tree"
    subprocess.run(["dpkg-deb", "-x", str(out / debs[0]), str(tree)], check=True)
    control = subprocess.run(["dpkg-deb", "-I", str(out / debs[0])], check=True, capture_output=True, text=True).stdout
    return tree, control


def test_the_package_holds_the_programs_the_python_package_units_and_models(package):
    tree, control = package
    for path in EXPECTED + ["usr/bin/pdcnn-%s" % t for t in TOOLS]:
        assert (tree / path).exists(), path
    assert [p.name for p in (tree / "usr/lib/python3/dist-packages/pdcnn").glob("_core.*.so")]
    if shutil.which("help2man"):
        assert sorted(p.name for p in (tree / "usr/share/man/man1").iterdir()) == \
            sorted(["pdcnn-batch.1.gz"] + ["pdcnn-%s.1.gz" % t for t in TOOLS])
    for field in ("Package: pdcnn", "Architecture: amd64", "python3-paho-mqtt", "libssl3", "adduser"):
        assert field in control
    for script in ("postinst", "postrm", "conffiles"):
        assert script in control
    unit = (tree / "lib/systemd/system/pdcnn-monitor.service").read_text()
    assert "User=pdcnn" in unit and "StateDirectory=pdcnn" in unit and "/usr/bin/pdcnn-monitor" in unit


def test_the_packaged_commands_run_from_the_package(package):
    tree, _ = package
    env = dict(os.environ, PYTHONPATH=str(tree / "usr/lib/python3/dist-packages"))
    for tool in ("monitor", "review"):
        r = subprocess.run(["sh", str(tree / ("usr/bin/pdcnn-%s" % tool)), "--help"], env=env, capture_output=True,
                           text=True)
        assert r.returncode == 0 and "usage:" in r.stdout, r.stderr
    r = subprocess.run(["/usr/bin/python3", "-c", "import pdcnn._core, pdcnn; print(pdcnn.__file__)"], env=env,
                       capture_output=True, text=True, check=True)
    assert r.stdout.startswith(str(tree))
    assert subprocess.run([str(tree / "usr/bin/pdcnn-batch"), "--help"], capture_output=True).returncode == 0
    # The console program keeps to the standard library: no libcrypto.
    assert "libcrypto" not in subprocess.run(["ldd", str(tree / "usr/bin/pdcnn")], capture_output=True, text=True).stdout
    assert "libcrypto" in subprocess.run(["ldd", str(tree / "usr/bin/pdcnn-batch")], capture_output=True,
                                         text=True).stdout
