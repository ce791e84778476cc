"""The page layout that expected_pages.py predicts for a history of toy runs."""

import os
import subprocess
import json
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "expected_pages.py")
sys.path.insert(0, os.path.join(HERE, ".."))

import expected_pages  # noqa: E402
from zelkor_standin.toy import slot_of  # noqa: E402


def page_keys(pages, slot):
    return sorted(int.from_bytes(k[32:], "big") for k in pages if k[:32] == slot)


class ExpectedPagesTest(unittest.TestCase):
    def test_layouts(self):
        long_text = "x" * 70  # 4 + 2 + 70 bytes: three pages
        cases = [
            # name, writes, slot, page indexes, first page
            ("the code slot holds the length-prefixed program", [{"code": "{}"}],
             bytes.fromhex("e1ae2341" "2792df6b6a98fb7c9839701fb8b02b6fc7ed022810f78346494685e7"), [0],
             bytes.fromhex("020000007b7d") + bytes(26)),
            ("a value longer than a page spans the next pages", [{"set": ["k", long_text]}], slot_of("k"), [0, 1, 2], None),
            ("a shorter value later keeps the earlier value's tail pages", [{"set": ["k", long_text]}, {"set": ["k", 5]}],
             slot_of("k"), [0, 1, 2], bytes.fromhex("0100000029") + bytes(27)),
        ]
        for name, writes, slot, indexes, first in cases:
            with self.subTest(name):
                pages = expected_pages.contract_pages(writes)
                self.assertEqual(page_keys(pages, slot), indexes)
                if first is not None:
                    self.assertEqual(pages[slot + bytes(4)], first)

    def test_shrinking_value_rewrites_page_zero_only(self):
        long_text = "x" * 70
        before = expected_pages.contract_pages([{"set": ["k", long_text]}])
        after = expected_pages.contract_pages([{"set": ["k", long_text]}, {"set": ["k", 7]}])
        slot = slot_of("k")
        self.assertNotEqual(before[slot + bytes(4)], after[slot + bytes(4)])
        for i in (1, 2):
            self.assertEqual(before[slot + i.to_bytes(4, "big")], after[slot + i.to_bytes(4, "big")])

    def test_command_gives_pages_and_root_per_contract(self):
        history = {"contracts": {"0xAA": [{"code": "{}"}], "0xBB": []}}
        out = json.loads(subprocess.run([sys.executable, SCRIPT], input=json.dumps(history), capture_output=True,
                                        text=True, check=True).stdout)
        self.assertEqual(sorted(out), ["0xaa", "0xbb"])
        self.assertEqual(len(out["0xaa"]["pages"]), 1)
        self.assertEqual(out["0xbb"]["pages"], [])
        # The empty trie's root, as the trie vectors give it.
        vectors = json.load(open(os.path.join(HERE, "..", "..", "..", "vectors", "trie.json")))
        empty = next(c for c in vectors["cases"] if c["name"] == "empty trie")
        self.assertEqual(out["0xbb"]["root"], empty["root"])
        self.assertNotEqual(out["0xaa"]["root"], empty["root"])


if __name__ == "__main__":
    unittest.main()
