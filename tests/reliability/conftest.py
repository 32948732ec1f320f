"""Fixtures of the fault scenarios."""

import os

import pytest

import harness as h


@pytest.fixture
def world(request):
    """A work directory and the processes a scenario starts; everything is stopped afterwards."""
    class World:
        def __init__(self):
            self.dir = h.temp_dir(request.node.name[5:25])
            self.nodes = []
            self.stoppables = []

        def node(self, name, args, env=None):
            n = h.Node(self.dir, name, args, env)
            self.nodes.append(n)
            return n

        def path(self, name):
            return os.path.join(self.dir, name)

    w = World()
    yield w
    for n in w.nodes:
        n.kill()
    for s in w.stoppables:
        s.stop()
    # A node built with sanitizers reports what they found in its log.
    reports = [n.log_path for n in w.nodes if h.sanitizer_report(n.log_path)]
    call = getattr(request.node, "rep_call", None)
    if call is not None and call.passed and not reports:
        h.cleanup(w.dir)
    else:
        print("kept work directory %s" % w.dir)
    if reports:
        pytest.fail("sanitizer reports in %s" % ", ".join(reports))


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)
