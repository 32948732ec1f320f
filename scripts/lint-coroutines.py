#!/usr/bin/env python3
"""Rejects two coroutine patterns that turn into use-after-free at run time.

1. A capturing lambda written inside a co_await expression. g++ 12 destroys such a closure twice
   (its captures are released twice). Name the lambda first:

       auto job = [a, b] { ... };
       co_await runtime::spawn_blocking(std::move(job));

   Captureless lambdas ([]) are fine.

2. A reference or view parameter (`const T&`, `T&`, `T&&`, `std::string_view`, `std::span`) on a
   function that returns `Task<...>` or `asio::awaitable<...>`. Such a coroutine starts only when
   it is awaited, often after the expression that made it has ended, and then reads whatever the
   reference points at by then. Take the parameter by value or as an owning handle. A reference
   that the function documents as outliving every await (a process-wide singleton, say) may stay,
   with the reason in a comment on the parameter's line:

       Task<void> run(Registry& registry,  // lint: outlives-await (process-wide singleton)

Usage: lint-coroutines.py [dirs or files...] (default: src tests bench). Folders are searched for
C++ sources; files named explicitly are read whatever their suffix.
"""
import re
import sys
from pathlib import Path

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")

LAMBDA = re.compile(r"(?:^|[\s(,={])\[(?!\s*\])(?!\[)[^\[\]]*\]\s*(?:\(|\{|mutable\b|->)")
TASK_TYPE = re.compile(r"(?<![\w])(?:Task|awaitable)\s*<")
FUNCTION_NAME = re.compile(r"\s*((?:[A-Za-z_]\w*(?:\s*<[^<>;{}()]*>)?\s*::\s*)*~?[A-Za-z_]\w*)\s*\(")
# What may follow a function's parameter list before its body or the end of its declaration.
AFTER_PARAMS = re.compile(r"\s*(?:(?:const|volatile|noexcept|override|final)\b\s*|&&?\s*)*(?:[;{=]|->)")
OPT_OUT = re.compile(r"//.*\blint:\s*outlives-await\s*\(\s*[^)\s][^)]*\)")
VIEW_TYPE = re.compile(r"\b(?:std\s*::\s*)?(?:basic_)?string_view\b|\bstd\s*::\s*span\b")

OPEN = "([{<"
CLOSE = ")]}>"


def mask(text: str) -> str:
    """The text with comments and the contents of string and character literals blanked out
    (newlines kept, so offsets and line numbers still match the original)."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a: int, b: int) -> None:
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('"', i + 1) and raw_string_prefix(text, i):
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:i + 20])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            blank(i + 2, end - 1)
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1  # a digit separator (1'000), not a character literal
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, min(j, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


def raw_string_prefix(text: str, r: int) -> bool:
    """Whether the R at `r` starts a raw string literal (R"..", u8R"..", LR"..", ...)."""
    start = r - 2 if text[max(0, r - 2):r] == "u8" else r - 1 if r > 0 and text[r - 1] in "uUL" else r
    return start == 0 or not (text[start - 1].isalnum() or text[start - 1] == "_")


def line_of(text: str, offset: int) -> int:
    return text.count("\n", 0, offset) + 1


def statements_with_await(text: str):
    """Cuts the text into statements at ';', '{' and '}' outside parentheses; yields
    (line of the statement's first character, statement) for those that await."""
    depth = 0
    start = 0
    for i, ch in enumerate(text):
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth = max(0, depth - 1)
        elif ch in ";{}" and depth == 0:
            stmt = text[start:i + 1]
            if "co_await" in stmt:
                yield line_of(text, start + len(stmt) - len(stmt.lstrip())), stmt
            start = i + 1


def capturing_lambdas_in_await(path, masked: str):
    for line, stmt in statements_with_await(masked):
        after = stmt[stmt.index("co_await"):]
        if LAMBDA.search(after):
            yield f"{path}:{line}: capturing lambda inside a co_await expression"


def closing(text: str, start: int, open_ch: str) -> int:
    """Index of the bracket that closes the one at `start`, or -1. Angle brackets count only
    when the opening one is an angle bracket (a comparison inside parentheses must not)."""
    close_ch = CLOSE[OPEN.index(open_ch)]
    depth = 0
    i = start
    while i < len(text):
        ch = text[i]
        if ch == open_ch:
            depth += 1
        elif ch == close_ch:
            depth -= 1
            if depth == 0:
                return i
        elif ch in "([{" and ch != open_ch:
            j = closing(text, i, ch)
            if j < 0:
                return -1
            i = j
        elif ch in ";" and open_ch == "<":
            return -1
        i += 1
    return -1


def split_top_level(text: str):
    """Splits a parameter list at commas outside any brackets; yields (offset, piece)."""
    depth = 0
    start = 0
    for i, ch in enumerate(text):
        if ch in OPEN:
            depth += 1
        elif ch in CLOSE:
            depth = max(0, depth - 1)
        elif ch == "," and depth == 0:
            yield start, text[start:i]
            start = i + 1
    yield start, text[start:]


def top_level(text: str) -> str:
    """The text with everything inside brackets removed (template arguments, function types)."""
    out = []
    depth = 0
    for ch in text:
        if ch in OPEN:
            depth += 1
        elif ch in CLOSE:
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def parameter_problem(param: str):
    """Why a parameter declaration must not appear on a Task function, or None."""
    decl = param.split("=", 1)[0] if "=" in top_level(param) else param
    outer = top_level(decl)
    if not outer.strip() or outer.strip().startswith(("&", "*")):
        return None
    if "&" in outer:
        return "reference"
    if VIEW_TYPE.search(outer):
        return "view"
    return None


def reference_params_on_tasks(path, masked: str, raw_lines):
    for m in TASK_TYPE.finditer(masked):
        lt = m.end() - 1
        gt = closing(masked, lt, "<")
        if gt < 0:
            continue
        name = FUNCTION_NAME.match(masked, gt + 1)
        if not name:
            continue
        paren = name.end() - 1
        close = closing(masked, paren, "(")
        if close < 0 or not AFTER_PARAMS.match(masked, close + 1):
            continue
        params_start = paren + 1
        for offset, param in split_top_level(masked[params_start:close]):
            kind = parameter_problem(param)
            if not kind:
                continue
            first = line_of(masked, params_start + offset + len(param) - len(param.lstrip()))
            last = line_of(masked, params_start + offset + len(param.rstrip()))
            if any(OPT_OUT.search(raw_lines[k - 1]) for k in range(first, last + 1)):
                continue
            shown = " ".join(param.split())
            yield (f"{path}:{first}: {kind} parameter `{shown}` on `{name.group(1)}`, which returns "
                   f"a coroutine: take it by value")


def lint_file(path: Path):
    raw = path.read_text(errors="replace")
    masked = mask(raw)
    found = list(capturing_lambdas_in_await(path, masked))
    found += reference_params_on_tasks(path, masked, raw.split("\n"))
    # In line order (the line follows the path and a colon).
    yield from sorted(found, key=lambda text: int(text[len(str(path)) + 1:].split(":", 1)[0]))


def files(roots):
    for root in roots:
        p = Path(root)
        if p.is_file():
            yield p
            continue
        for f in sorted(p.rglob("*")):
            if f.suffix in SOURCE_SUFFIXES and f.is_file():
                yield f


def main() -> int:
    roots = sys.argv[1:] or ["src", "tests", "bench"]
    bad = [problem for f in files(roots) for problem in lint_file(f)]
    for b in bad:
        print(b)
    if any("capturing lambda" in b for b in bad):
        print("g++ 12 destroys such closures twice; assign the lambda to a named variable first.")
    if any("returns a coroutine" in b for b in bad):
        print("A coroutine starts when awaited, after its arguments may be gone. Pass by value, or mark a")
        print("reference that outlives every await with `// lint: outlives-await (why)` on its line.")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
