"""The soak's short form (soak.py for half a minute) and its flatness verdict.

The short form runs the same code path as `scripts/soak.sh`; it checks what any length of run must
show (no wrong byte, every process alive and answering, clean exits, the load really crossing
daemons and reaching the cache node) and only reports the memory and descriptor figures (in
soak-short-figures.json beside the samples): half a minute on a loaded machine is too short and
too noisy to judge growth.
"""

import json
import os

import pytest

import harness as h
import soak

SECONDS = float(os.environ.get("KESTRUM_SOAK_SECONDS", "30"))


def test_soak_short(world):
    out = os.environ.get("KESTRUM_SOAK_OUT", world.dir)
    os.makedirs(out, exist_ok=True)
    figures = soak.run(world.dir, SECONDS, 1.0, os.path.join(out, "soak-short-samples.jsonl"))
    h.report("soak_short", **figures)
    with open(os.path.join(out, "soak-short-figures.json"), "w") as f:
        json.dump(figures, f, indent=1, sort_keys=True)
    assert not soak.problems(figures)
    assert figures["hits"] > 0 and figures["put_ok"] > 0
    # Reads crossed daemons, and objects landed on the cache node.
    assert all(figures["get_hits"][n]["remote"] > 0 for n in ("a", "b")), figures["get_hits"]
    assert sum(figures["put_paths"][n]["remote"] for n in ("a", "b")) > 0, figures["put_paths"]


def series(rss_mib, fds, seconds=1200):
    """Samples every 5 s (as in the full run) whose RSS (MiB) and descriptor count are functions
    of the time in s."""
    return [(t, int(rss_mib(t) * 1024), fds(t)) for t in range(0, seconds + 1, 5)]


@pytest.mark.parametrize("rss,fds,flat", [
    # Growth confined to the warm-up (the arenas filling) is not growth.
    (lambda t: min(t, 300) / 2, lambda t: 30 + min(t, 300) // 10, True),
    # Noise and a small settling drift within the tolerance.
    (lambda t: 100 + (t % 30) / 10 + t / 200, lambda t: 40 + (t // 10) % 3, True),
    # A steady leak of 2 MiB a minute: about 24 MiB between the measured fifths, beyond 8 MiB + 5 %.
    (lambda t: 100 + t / 30, lambda t: 40, False),
    # Descriptors creeping up by one a minute.
    (lambda t: 100, lambda t: 40 + t // 60, False),
], ids=["warm-up", "noise", "rss-leak", "fd-leak"])
def test_flatness_verdict(rss, fds, flat):
    figures = soak.flatness(series(rss, fds))
    assert figures["flat"] is flat, figures


def test_flatness_needs_samples_after_the_warm_up():
    assert soak.flatness(series(lambda t: 100, lambda t: 40, seconds=30))["flat"] is None
    assert soak.flatness([])["flat"] is None
