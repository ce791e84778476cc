#!/usr/bin/env python3
"""Writes test/vectors/calldata.json from the stand-in's own calldata codec.

    python3 test/standins/zelkor/gen_vectors.py            # rewrite the committed file
    python3 test/standins/zelkor/gen_vectors.py --check    # exit 1 when it is out of date
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from zelkor_standin import vectors  # noqa: E402

DEFAULT_PATH = os.path.normpath(os.path.join(HERE, "..", "..", "vectors", "calldata.json"))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=DEFAULT_PATH)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    text = vectors.render()
    if args.check:
        try:
            with open(args.out, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current != text:
            print("%s is out of date; run %s" % (args.out, sys.argv[0]), file=sys.stderr)
            return 1
        return 0
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
