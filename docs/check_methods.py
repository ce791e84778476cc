#!/usr/bin/env python3
"""Runs every example of docs/methods.md against a running `scripts/devnet` and compares each
answer with the one the page shows.

    docs/check_methods.py [--data DIR] [--page FILE] [--only TEXT]

DIR is the network's folder (default: the one in build/devnet-last, the network started last
from this checkout). OPERATOR_TOKEN must hold the token the network's nodes were started with,
as the page starts them (TARNWELLNODE_NODE_OPERATOR_TOKEN=$OPERATOR_TOKEN scripts/devnet ...).

How the page is read:
- A ```sh block with lines that begin with "$ " is a transcript: each "$ " line is a command
  (with the lines after it while the shell needs more to complete it, as a shell's own
  continuation lines), and every line after the command up to the next "$ " line or the end of
  the block is the output it must print (standard output and standard error, in order).
- In an output line "…" stands for any text (the part of an answer that is left out, or that
  differs from one run to the next: block numbers, hashes, ids, timestamps, sizes); a line that
  is only "…" stands for any number of lines.
- Every other ```sh block is setup, run where it stands, except one that starts the network
  (it runs scripts/devnet without a subcommand: that network is the one given here) and one
  that runs this checker. A setup line "DATA=..." is given this network's folder.
- A ```js block whose first line reads "// Save as PATH; run: COMMAND" is saved there and the
  command run, as setup.

Every command runs in one shell session from the repository root, in page order, so that what a
command sets is there for the ones after it, as in a reader's terminal. Between two examples the
checker leaves a second, as a reader pasting them one by one does: tarn_call, the schema method
and the debug methods allow 2 calls a second per client, and an example that shows the limit
needs the bucket full.

--only runs the setup and the examples whose command contains TEXT.

Prints one line per example and exits 0 when every example gave the answer shown, 1 otherwise.
"""

import argparse
import dataclasses
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ELLIPSIS = "…"
TOOLS = ["bash", "curl", "jq", "node", "python3", "xxd", "tar"]
# The shell time a whole run may take (the setup's two transactions take about 35 s, each
# example a second and its own time).
RUN_TIMEOUT_S = 900
PAGE = "methods.md"  # the page's name in what the checker prints (--page)


@dataclasses.dataclass
class Step:
    kind: str  # "setup" or "example"
    line: int  # where it is on the page (1-based)
    command: str
    expected: list = dataclasses.field(default_factory=list)


def complete(command):
    """Whether the shell reads the text as whole commands (no open quote, block or '\\')."""
    if command.endswith("\\"):
        return False
    r = subprocess.run(["bash", "-n", "-c", command], capture_output=True, text=True)
    return r.returncode == 0 or not ("unexpected end of file" in r.stderr or "unexpected EOF" in r.stderr)


def blocks(text):
    """(language, first line number, lines) of each fenced block."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\w*)\s*$", lines[i])
        if not m:
            i += 1
            continue
        start = i + 1
        j = start
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        yield m.group(1), start + 1, lines[start:j]
        i = j + 1


def transcript(first, lines):
    steps = []
    i = 0
    while i < len(lines):
        if not lines[i].startswith("$ "):
            raise SystemExit(f"{PAGE}:{first + i}: output before the first command of its block")
        start = i
        command = lines[i][2:]
        i += 1
        while not complete(command):
            if i >= len(lines):
                raise SystemExit(f"{PAGE}:{first + start}: the command does not end within its block")
            command += "\n" + lines[i]
            i += 1
        expected = []
        while i < len(lines) and not lines[i].startswith("$ "):
            expected.append(lines[i])
            i += 1
        steps.append(Step("example", first + start, command, expected))
    return steps


# A setup block that starts the network, or runs this checker.
NOT_SETUP = re.compile(r"(^|\s)(scripts/devnet(?!\s+(deploy|call|read|wait)\b)(\s|$)|docs/check_methods\.py\b)", re.M)


def read_page(text, data):
    steps = []
    for lang, first, lines in blocks(text):
        if lang == "sh" and any(l.startswith("$ ") for l in lines):
            steps += transcript(first, lines)
        elif lang == "sh":
            body = "\n".join(lines)
            if NOT_SETUP.search(body):
                continue
            body = re.sub(r"^DATA=.*?(?=\s+#|$)", lambda _: "DATA=" + shquote(data), body, flags=re.M)
            steps.append(Step("setup", first, body))
        elif lang == "js" and lines and (m := re.match(r"^// Save as (\S+); run: (.+)$", lines[0])):
            path, run = m.groups()
            steps.append(Step("setup", first, f"cat > {path} <<'CHECK_METHODS_EOF'\n" + "\n".join(lines) +
                              "\nCHECK_METHODS_EOF\n" + run))
    return steps


def shquote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def session(steps, work):
    """The shell script of the whole run: each step between markers, its output and status."""
    out = ["cd " + shquote(ROOT), "set +e"]
    for i, s in enumerate(steps):
        file = os.path.join(work, f"step{i}.sh")
        with open(file, "w") as f:
            f.write(s.command + "\n")
        if s.kind == "example":
            out.append("sleep 1")
        out.append(f"printf '\\036begin {i}\\n'")
        out.append(f". {shquote(file)} </dev/null 2>&1; rc=$?")
        out.append(f"printf '\\n\\036end {i} %d\\n' $rc")
        if s.kind == "setup":
            out.append("[ $rc -eq 0 ] || exit 1")
    return "\n".join(out) + "\n"


def outputs(text):
    """{step: (output, status)} from the session's output."""
    got = {}
    for m in re.finditer(r"\x1ebegin (\d+)\n(.*?)\n\x1eend \1 (\d+)\n", text, re.S):
        got[int(m.group(1))] = (m.group(2), int(m.group(3)))
    return got


def output_lines(output):
    if output == "":
        return []
    if output.endswith("\n"):
        output = output[:-1]
    return output.split("\n")


@functools.lru_cache(maxsize=None)
def pattern(expected_line):
    return re.compile(".*".join(re.escape(p) for p in expected_line.split(ELLIPSIS)), re.S)


def matches(expected, actual):
    @functools.lru_cache(maxsize=None)
    def at(i, j):
        if i == len(expected):
            return j == len(actual)
        if expected[i] == ELLIPSIS:
            return at(i + 1, j) or (j < len(actual) and at(i, j + 1))
        return j < len(actual) and pattern(expected[i]).fullmatch(actual[j]) is not None and at(i + 1, j + 1)

    return at(0, 0)


def first_line(command):
    line = command.split("\n")[0]
    return line if len(line) <= 110 else line[:107] + "..."


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", help="the network's folder (default: the one in build/devnet-last)")
    ap.add_argument("--page", default=os.path.join(ROOT, "docs", "methods.md"))
    ap.add_argument("--only", help="run only the examples whose command contains this text")
    args = ap.parse_args()
    global PAGE
    PAGE = os.path.basename(args.page)

    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        raise SystemExit(f"check_methods: needs {', '.join(missing)}")
    if not os.environ.get("OPERATOR_TOKEN"):
        raise SystemExit("check_methods: OPERATOR_TOKEN must hold the token the nodes were started with "
                         "(see docs/methods.md, \"Trying it\")")
    data = args.data
    if not data:
        last = os.path.join(ROOT, "build", "devnet-last")
        if not os.path.exists(last):
            raise SystemExit("check_methods: no --data and no network started from this checkout")
        data = open(last).read().strip()
    data = os.path.abspath(data)
    if not os.path.exists(os.path.join(data, "devnet.json")):
        raise SystemExit(f"check_methods: no devnet.json in {data}")

    steps = read_page(open(args.page, encoding="utf-8").read(), data)
    if args.only:
        steps = [s for s in steps if s.kind == "setup" or args.only in s.command]

    with tempfile.TemporaryDirectory(prefix="check-methods.") as work:
        script = session(steps, work)
        try:
            r = subprocess.run(["bash", "-c", script], capture_output=True, timeout=RUN_TIMEOUT_S)
            text = r.stdout.decode("utf-8", "replace")
        except subprocess.TimeoutExpired as e:
            text = (e.stdout or b"").decode("utf-8", "replace")
            print(f"check_methods: the run took more than {RUN_TIMEOUT_S} s")
    got = outputs(text)

    failed = 0
    examples = 0
    for i, s in enumerate(steps):
        if i not in got:
            print(f"NOT RUN  {PAGE}:{s.line}  {first_line(s.command)}")
            failed += 1
            if s.kind == "setup":
                break
            continue
        output, status = got[i]
        if s.kind == "setup":
            if status != 0:
                print(f"SETUP FAILED  {PAGE}:{s.line} (exit {status})\n{output}")
                return 1
            continue
        examples += 1
        actual = output_lines(output)
        if matches(s.expected, actual):
            print(f"ok       {PAGE}:{s.line}  {first_line(s.command)}")
            continue
        failed += 1
        print(f"FAIL     {PAGE}:{s.line}  {first_line(s.command)}")
        print("  shown:")
        for l in s.expected:
            print("    " + l)
        print(f"  got (exit {status}):")
        for l in actual:
            print("    " + l)
    print(f"check_methods: {examples} examples, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
