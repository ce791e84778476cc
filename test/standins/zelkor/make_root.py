#!/usr/bin/env python3
"""Lays out a Zelkor root folder (bin/, executor/v*/bin/, config/) that runs the stand-in.

    python3 test/standins/zelkor/make_root.py DIR [--version v0.1.0 ...]
        [--webdriver-host URL] [--llm-env NAME ...] [--standin-config JSON]
        [--precompile-fails] [--precompiled]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zelkor_standin.layout import make_root  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("root")
    ap.add_argument("--version", action="append", dest="versions",
                    help="executor version folder (repeatable; default v0.1.0)")
    ap.add_argument("--webdriver-host", default="http://127.0.0.1:4444")
    ap.add_argument("--llm-env", action="append", help="environment variable named by an LLM backend key")
    ap.add_argument("--standin-config", help="JSON object written to config/zelkor-standin.json")
    ap.add_argument("--precompile-fails", action="store_true")
    ap.add_argument("--precompiled", action="store_true", help="pre-fill the precompile folder")
    a = ap.parse_args()
    make_root(a.root, versions=a.versions or ["v0.1.0"], webdriver_host=a.webdriver_host,
              llm_env=a.llm_env or ["ZELKOR_STANDIN_LLM_KEY"],
              standin_config=json.loads(a.standin_config) if a.standin_config else None,
              precompile_fails=a.precompile_fails, precompiled=a.precompiled)
    print(os.path.abspath(a.root))
    return 0


if __name__ == "__main__":
    sys.exit(main())
