#!/usr/bin/env python3
"""The storage pages and root proof each toy contract should have after a history of runs.

A test that drives toy contracts through the chain tells this script, per contract, the
storage writes of its runs in order; the script lays them out as the stand-in's executor
writes them (zelkor_standin.toy: the code slot, a toy key's slot, the length-prefixed value
padded to 32-byte pages, the value in the calldata format) and hashes the resulting page set
with the independent trie model (tools/trie-reference). A node that re-ran the same history
must hold exactly these pages and this root.

    python3 expected_pages.py [history.json] > expected.json   (standard input without a file)

history.json: {"contracts": {"0x<address>": [{"code": "<toy program text>"},
                                             {"set": ["<key>", <JSON value>]}, ...]}}
    A JSON value is a toy value: text, integer, boolean, null, array or object (a map).
expected.json: {"0x<address>": {"pages": [{"key": "<72 hex>", "value": "<64 hex>"}, ...],
                                "root": "<64 hex>"}}  (pages sorted by key)

A write replaces the pages its value covers (0 .. n-1 of the slot); pages of a longer earlier
value beyond them stay, as they do in the node's trie.
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "trie-reference"))

from trie_reference import root_proof  # noqa: E402
from zelkor_standin.calldata import encode  # noqa: E402
from zelkor_standin.toy import CODE_SLOT, slot_of, slot_value  # noqa: E402

PAGE = 32


def write_slot(pages: dict, slot: bytes, stored: bytes) -> None:
    """Writes a stored value (already padded) into the pages of its slot from page 0."""
    for i in range(len(stored) // PAGE):
        pages[slot + i.to_bytes(4, "big")] = stored[i * PAGE:(i + 1) * PAGE]


def contract_pages(writes) -> dict:
    pages = {}
    for w in writes:
        if "code" in w:
            write_slot(pages, CODE_SLOT, slot_value(w["code"].encode("utf-8")))
        elif "set" in w:
            key, value = w["set"]
            write_slot(pages, slot_of(key), slot_value(encode(value)))
        else:
            raise ValueError("a write is {\"code\": text} or {\"set\": [key, value]}: %r" % (w,))
    return pages


def expected(history: dict) -> dict:
    out = {}
    for address, writes in history["contracts"].items():
        pages = contract_pages(writes)
        out[address.lower()] = {
            "pages": [{"key": k.hex(), "value": v.hex()} for k, v in sorted(pages.items())],
            "root": root_proof(pages).hex(),
        }
    return out


def main() -> None:
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="utf-8") as f:
            history = json.load(f)
    else:
        history = json.load(sys.stdin)
    json.dump(expected(history), sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
