#!/usr/bin/env python3
"""Checks the coroutine lint's verdicts on the fixture files next to this script.

Each line of a fixture that the lint must report carries a comment "expect: <kind>..." naming
every report for that line (reference, view, capturing); no other line may be reported, and the
lint must fail exactly when something is expected. Fixtures end in ".fixture" so that the lint's
run over the source tree, which reads C++ suffixes only, never sees the bad ones; that is checked
too. Usage: check_lint_verdicts.py <path to lint-coroutines.py>
"""
import re
import subprocess
import sys
from collections import Counter
from pathlib import Path

FIXTURES = Path(__file__).resolve().parent / "fixtures"
EXPECT = re.compile(r"expect:((?:\s+(?:reference|view|capturing))+)")
REPORT = re.compile(r"^(?P<path>.+?):(?P<line>\d+): (?P<kind>\w+) ")


def run_lint(lint: str, *args: str):
    proc = subprocess.run([sys.executable, lint, *args], capture_output=True, text=True)
    return proc.returncode, proc.stdout


def expected_reports(fixture: Path) -> Counter:
    out = Counter()
    for number, text in enumerate(fixture.read_text().split("\n"), start=1):
        m = EXPECT.search(text)
        if m:
            for kind in m.group(1).split():
                out[(number, kind)] += 1
    return out


def check_fixture(lint: str, fixture: Path) -> list:
    problems = []
    rc, stdout = run_lint(lint, str(fixture))
    got = Counter()
    for text in stdout.splitlines():
        m = REPORT.match(text)
        if m and m.group("path") == str(fixture):
            got[(int(m.group("line")), m.group("kind"))] += 1
    want = expected_reports(fixture)
    for (line, kind), n in sorted((want - got).items()):
        problems.append(f"{fixture.name}:{line}: expected {n} `{kind}` report(s), the lint gave fewer")
    for (line, kind), n in sorted((got - want).items()):
        problems.append(f"{fixture.name}:{line}: unexpected `{kind}` report")
    if (rc != 0) != bool(want):
        problems.append(f"{fixture.name}: exit status {rc} with {sum(want.values())} expected report(s)")
    return problems


def main() -> int:
    lint = sys.argv[1]
    fixtures = sorted(FIXTURES.glob("*.fixture"))
    problems = []
    if not fixtures:
        problems.append(f"no fixtures under {FIXTURES}")
    for fixture in fixtures:
        problems += check_fixture(lint, fixture)
    rc, stdout = run_lint(lint, str(FIXTURES))
    if rc != 0:
        problems.append(f"a folder scan read the fixtures (not C++ suffixes):\n{stdout}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
