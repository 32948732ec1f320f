"""The README's Python example, run as written against a real redis-server: only the Redis address
and the package path are replaced by the test's own."""
import re

from conftest import ROOT, package_parent, run_python

README_REDIS = "redis://127.0.0.1:6390"
README_PATH = 'sys.path.insert(0, "python")'


def readme_python_example():
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Use the Python module\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, blocks
    return blocks[0]


def test_the_readme_example_runs_as_written(redis):
    code = readme_python_example()
    assert code.count(README_REDIS) == 1 and code.count(README_PATH) == 1
    code = code.replace(README_REDIS, redis.url).replace(README_PATH, f"sys.path.insert(0, {str(package_parent())!r})")
    proc = run_python(code)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # Every value printed is the one the comment at the end of its call shows.
    shown = re.findall(r"\)  # (\[[\d, ]*\]|True|False)", code)
    assert len(shown) == 4 and proc.stdout.splitlines() == shown
