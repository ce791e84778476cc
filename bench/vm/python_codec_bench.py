#!/usr/bin/env python3
"""Times the stand-in's Python calldata codec on the same result map as bench_vm
(100 storage changes, 10 events) and prints MB/s for decode and encode."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test", "standins", "zelkor"))
from zelkor_standin.calldata import decode, encode  # noqa: E402

changes = [[bytes([i % 256]) * 36, bytes([(i + 1) % 256]) * 64] for i in range(100)]
events = [[b"\x01" * 32, b"\x02" * 32, bytes([i]) * 128] for i in range(10)]
value = {"data": {"value": 42, "note": "ok"}, "events": events, "storage_changes": changes}
data = encode(value)
for name, fn in (("decode", lambda: decode(data)), ("encode", lambda: encode(value))):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 1.0:
        fn()
        n += 1
    secs = time.perf_counter() - start
    print("%s: %d bytes, %.2f MB/s" % (name, len(data), n * len(data) / secs / 1e6))
