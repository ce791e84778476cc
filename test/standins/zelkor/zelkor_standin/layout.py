"""Lays out a Zelkor root folder R for the stand-in:

    R/bin/zelkor-modules                     the manager ("manager --die-with-parent --port P")
    R/executor/<version>/bin/zelkor          the executor ("precompile --info", "precompile")
    R/config/zelkor-module-llm.yaml          LLM module settings (doctor reads the key references)
    R/config/zelkor-module-web.yaml          Web module settings (doctor reads webdriver_host)
    R/config/zelkor-standin.json             optional stand-in settings (start-up faults)

The programs are small Python scripts that run the stand-in from this source folder.
"""

from __future__ import annotations

import json
import os
import stat

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _script(path: str, body: str) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/usr/bin/env python3\n# Zelkor stand-in program, written by make_root.py.\n"
                "import sys\nsys.path.insert(0, %r)\n%s" % (PACKAGE_PARENT, body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def llm_config(env_vars) -> str:
    lines = ["# LLM module backends; a key may name an environment variable as ${ENV[NAME]}.", "backends:"]
    for i, var in enumerate(env_vars):
        lines += ["  standin-%d:" % (i + 1), "    enabled: true", "    host: http://127.0.0.1:1",
                  "    provider: standin", "    key: ${ENV[%s]}" % var]
    lines += ["  standin-disabled:", "    enabled: false", "    host: http://127.0.0.1:1",
              "    provider: standin", "    key: ${ENV[ZELKOR_STANDIN_UNUSED_KEY]}"]
    return "\n".join(lines) + "\n"


def make_root(root: str, versions=("v0.1.0",), webdriver_host: str = "http://127.0.0.1:4444",
              llm_env=("ZELKOR_STANDIN_LLM_KEY",), standin_config: dict | None = None,
              precompile_fails: bool = False, precompiled: bool = False) -> str:
    root = os.path.abspath(root)
    _script(os.path.join(root, "bin", "zelkor-modules"),
            "from zelkor_standin.cli import modules_main\nsys.exit(modules_main(root=%r))\n" % root)
    for v in versions:
        vdir = os.path.join(root, "executor", v)
        _script(os.path.join(vdir, "bin", "zelkor"),
                "from zelkor_standin.cli import executor_main\n"
                "sys.exit(executor_main(version=%r, version_dir=%r))\n" % (v, vdir))
        if precompile_fails:
            open(os.path.join(vdir, "FAIL_PRECOMPILE"), "w").close()
        if precompiled:
            os.makedirs(os.path.join(vdir, "precompiled"), exist_ok=True)
            with open(os.path.join(vdir, "precompiled", "runner-%s.cwasm" % v), "w") as f:
                f.write("stand-in precompiled code\n")
    cfg = os.path.join(root, "config")
    os.makedirs(cfg, exist_ok=True)
    with open(os.path.join(cfg, "zelkor-module-llm.yaml"), "w", encoding="utf-8") as f:
        f.write(llm_config(llm_env))
    with open(os.path.join(cfg, "zelkor-module-web.yaml"), "w", encoding="utf-8") as f:
        f.write("# Web module settings: the web renderer it uses.\nwebdriver_host: %s\n" % webdriver_host)
    if standin_config is not None:
        with open(os.path.join(cfg, "zelkor-standin.json"), "w", encoding="utf-8") as f:
            json.dump(standin_config, f, indent=1)
    return root
