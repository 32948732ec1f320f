#!/usr/bin/env python3
"""Rejects a pattern that g++ 12 miscompiles: a capturing lambda written inside a co_await
expression. The compiler destroys such a closure twice (its captures are released twice), which
shows up later as a use-after-free. Name the lambda first:

    auto job = [a, b] { ... };
    co_await runtime::spawn_blocking(std::move(job));

Captureless lambdas ([]) are fine. Usage: lint-coroutines.py [dirs...] (default: src tests bench)
"""
import re
import sys
from pathlib import Path

LAMBDA = re.compile(r"(?:^|[\s(,={])\[(?!\s*\])(?!\[)[^\[\]]*\]\s*(?:\(|\{|mutable\b|->)")


def strip(text: str) -> str:
    # Drop comments and string literals so that they cannot match.
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    return text


def statements_with_await(text: str):
    # Walk the text and cut it into statements at ';' outside parentheses, tracking line numbers.
    depth = 0
    start = 0
    line = 1
    start_line = 1
    for i, ch in enumerate(text):
        if ch == "\n":
            line += 1
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth = max(0, depth - 1)
        elif ch in ";{}" and depth == 0:
            stmt = text[start:i + 1]
            if "co_await" in stmt:
                yield start_line, stmt
            start = i + 1
            start_line = line


def main() -> int:
    roots = sys.argv[1:] or ["src", "tests", "bench"]
    bad = []
    for root in roots:
        for path in Path(root).rglob("*"):
            if path.suffix not in (".cpp", ".hpp", ".h", ".cc"):
                continue
            text = strip(path.read_text(errors="replace"))
            for line, stmt in statements_with_await(text):
                after = stmt[stmt.index("co_await"):]
                if LAMBDA.search(after):
                    bad.append(f"{path}:{line}: capturing lambda inside a co_await expression")
    for b in bad:
        print(b)
    if bad:
        print("g++ 12 destroys such closures twice; assign the lambda to a named variable first.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
