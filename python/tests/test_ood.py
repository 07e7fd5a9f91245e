"""The out-of-distribution score: its file (plain numbers the C++ side can
read with the parameter files' loader) and its arithmetic."""

import numpy as np
import pytest

from conftest import same_bits
from pdcnn import ood


def small_fit():
    rng = np.random.default_rng(4)
    hidden = np.abs(rng.standard_normal((40, 128))).astype(np.float32)
    hidden[:, 7] = 0.0  # a unit that never fires: its spread is floored, not zero
    labels = np.arange(40) % 4
    hidden[labels == 2] += 3.0
    fit = ood.fit(hidden, labels)
    return fit._replace(threshold=2.5), hidden, labels


def test_file_is_plain_numbers_and_reads_back(tmp_path):
    fit, _, _ = small_fit()
    ood.write(tmp_path, fit)
    lines = (tmp_path / "ood.txt").read_text().splitlines()
    assert len(lines) == 4 + 128 + 4 * 128 == 644
    assert [float(v) for v in lines[:4]] == [1, 128, 4, 2.5]
    assert all(len(line) < 110 and float(line) == float(line) for line in lines)  # one finite number a line
    back = ood.read(tmp_path)
    assert back.threshold == 2.5 and same_bits(back.spread, fit.spread) and same_bits(back.centres, fit.centres)
    assert same_bits(ood.read(tmp_path / "ood.txt").centres, back.centres)  # the file itself also reads


@pytest.mark.parametrize("lines, message", [
    (lambda v: ["2"] + v[1:], "format 1"),
    (lambda v: v[:-1], "holds 643 values"),
])
def test_file_refused_when_not_the_format(tmp_path, lines, message):
    fit, _, _ = small_fit()
    ood.write(tmp_path, fit)
    path = tmp_path / "ood.txt"
    path.write_text("\n".join(lines(path.read_text().splitlines())) + "\n")
    with pytest.raises(ValueError, match=message):
        ood.read(tmp_path)


def test_score_is_the_scaled_distance_to_the_nearest_centre():
    fit, hidden, labels = small_fit()
    centre = fit.centres[2].astype(np.float64)
    assert ood.ood_scores(centre, fit) == 0.0
    one_spread = centre + fit.spread  # one spread away in every unit
    assert np.isclose(ood.ood_scores(one_spread, fit), 1.0)
    assert ood.ood_score(centre + 2.4 * fit.spread, fit) == (pytest.approx(2.4), False)
    assert ood.ood_score(centre + 2.6 * fit.spread, fit)[1] is True
    # The training set's own scores are about 1 (their root mean square is at most 1).
    s = ood.ood_scores(hidden, fit)
    assert s.shape == (40,) and np.sqrt((s ** 2).mean()) <= 1.0 + 1e-6
    assert fit.spread[7] > 0 and np.isclose(fit.spread[7], 1e-3 * fit.spread.max())
    assert ood.ood_scores(np.full(128, 50.0), fit) > 2.5  # far from everything


def test_threshold_flags_the_asked_fraction():
    scores = np.arange(1000, dtype=np.float64)
    t = ood.choose_threshold(scores, 0.01)
    assert (scores > t).sum() == 10
