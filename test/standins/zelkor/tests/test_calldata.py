"""The calldata value codec against the format's own examples, and the committed vector file."""

import json
import os
import random
import subprocess
import unittest

from standin_support import PYTHON, STANDIN
from zelkor_standin.calldata import Address, CalldataError, InvalidText, decode, encode
from zelkor_standin.vectors import describe_canonical, materialize, same

VECTORS = os.path.normpath(os.path.join(STANDIN, "..", "..", "vectors", "calldata.json"))

EXAMPLES = [
    (None, "00"), (False, "08"), (True, "10"), (0, "01"), (1, "09"), (-1, "02"), (15, "79"),
    (16, "81 01"), (-128, "FA 07"), (1 << 64, "81 80 80 80 80 80 80 80 80 10"),
    (b"", "03"), (b"abc", "1B 61 62 63"), ("", "04"), ("abc", "1C 61 62 63"), ([], "05"), ({}, "06"),
    ([1, 2], "15 09 11"), ({"data": "timeout"}, "0E 04 64 61 74 61 3C 74 69 6D 65 6F 75 74"),
    ({"b": 1, "a": True, "B": None}, "1E 01 42 00 01 61 10 01 62 09"),
    ({"V1": 7, "V2": "x"}, "16 02 56 31 39 02 56 32 0C 78"),
    (Address(bytes(range(1, 21))), "18 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14"),
]


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class ExamplesTest(unittest.TestCase):
    def test_encodings_round_trip(self):
        for value, hexed in EXAMPLES:
            with self.subTest(value=value):
                self.assertEqual(encode(value), h(hexed))
                back = decode(h(hexed))
                self.assertTrue(same(back, value), back)
                self.assertEqual(encode(back), h(hexed))

    def test_decode_errors(self):
        cases = [
            ("", "ErrUnexpectedEnd", "unexpected end of data"),
            ("09 00", "ErrInvalidCalldata", "unexpected extra data after decoding: invalid calldata format"),
            ("07", "ErrInvalidCalldata", "unknown type 7: invalid calldata format"),
            ("20", "ErrInvalidCalldata", "unknown special type 4: invalid calldata format"),
            ("0B", "ErrUnexpectedEnd", "unexpected end of data"),
            ("0C FF", "ErrInvalidUTF8", "invalid UTF-8 string"),
            ("15 09", "ErrUnexpectedEnd", "decoding array element 1: unexpected end of data"),
            ("85 80 80 80 80 80 02 09 09 09", "ErrUnexpectedEnd", "decoding array element 3: unexpected end of data"),
        ]
        for hexed, sentinel, message in cases:
            with self.subTest(hexed=hexed):
                with self.assertRaises(CalldataError) as cm:
                    decode(h(hexed))
                self.assertEqual((cm.exception.sentinel, str(cm.exception)), (sentinel, message))

    def test_lenient_forms_decode(self):
        self.assertEqual(decode(h("89 00")), 1)
        self.assertEqual(encode(1), h("09"))
        self.assertEqual(decode(h("16 01 62 09 01 61 11")), {"a": 2, "b": 1})
        self.assertEqual(decode(h("16 01 61 09 01 61 11")), {"a": 2})

    def test_encode_errors(self):
        cases = [(1.5, "ErrUnsupportedType"), ({1: 2}, "ErrInvalidMapKey"), ({}, None),
                 (InvalidText(b"\xff"), "ErrInvalidUTF8"), ("\ud800", "ErrInvalidUTF8"),
                 ({"\ud800": 1}, "ErrInvalidUTF8")]
        for value, sentinel in cases:
            with self.subTest(value=value):
                if sentinel is None:
                    encode(value)
                    continue
                with self.assertRaises(CalldataError) as cm:
                    encode(value)
                self.assertEqual(cm.exception.sentinel, sentinel)
        with self.assertRaises(CalldataError) as cm:
            encode([1, 2, 1.5])
        self.assertEqual(cm.exception.sentinel, "ErrEncodingFailed")
        self.assertTrue(str(cm.exception).startswith("encoding array element 2: "))
        self.assertTrue(str(cm.exception).endswith(": calldata encoding failed"))

    def test_big_integers_round_trip(self):
        rnd = random.Random(7)
        for _ in range(300):
            v = rnd.getrandbits(rnd.randint(1, 600)) * rnd.choice((1, -1))
            self.assertEqual(decode(encode(v)), v)

    def test_map_keys_sort_by_utf8_bytes(self):
        self.assertEqual(list(decode(encode({"é": 1, "z": 2, "B": 3, "a": 4, "ab": 5}))), ["B", "a", "ab", "z", "é"])
        raw = encode({"é": 1, "z": 2})
        self.assertLess(raw.index(b"z"), raw.index("é".encode()))

    def test_decoded_bytes_are_copies(self):
        buf = bytearray(h("1B 61 62 63"))
        v = decode(bytes(buf))
        buf[1] = 0
        self.assertEqual(v, b"abc")


class VectorFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(VECTORS, encoding="utf-8") as f:
            cls.vectors = json.load(f)

    def test_committed_file_is_up_to_date(self):
        r = subprocess.run([PYTHON, os.path.join(STANDIN, "gen_vectors.py"), "--check", "--out", VECTORS],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_roundtrip_rows(self):
        for row in self.vectors["roundtrip"]:
            with self.subTest(row["name"]):
                value = materialize(row["value"])
                self.assertEqual(encode(value).hex(), row["hex"])
                self.assertEqual(describe_canonical(decode(bytes.fromhex(row["hex"]))),
                                 describe_canonical(value))

    def test_decode_rows(self):
        for row in self.vectors["decode"]:
            with self.subTest(row["name"]):
                v = decode(bytes.fromhex(row["hex"]))
                self.assertEqual(describe_canonical(v), row["value"])
                self.assertEqual(encode(v).hex(), row["canonical_hex"])

    def test_error_rows(self):
        for row in self.vectors["decode_errors"]:
            with self.subTest(row["name"]):
                with self.assertRaises(CalldataError) as cm:
                    decode(bytes.fromhex(row["hex"]))
                self.assertEqual((cm.exception.sentinel, str(cm.exception)), (row["error"], row["message"]))
        for row in self.vectors["encode_errors"]:
            with self.subTest(row["name"]):
                with self.assertRaises(CalldataError) as cm:
                    encode(materialize(row["value"]))
                self.assertEqual(cm.exception.sentinel, row["error"])
                if "message" in row:
                    self.assertEqual(str(cm.exception), row["message"])

    def test_table_covers_every_tag_and_the_named_examples(self):
        tags = {bytes.fromhex(r["hex"])[0] & 7 for r in self.vectors["roundtrip"]}
        self.assertEqual(tags, {0, 1, 2, 3, 4, 5, 6})
        hexes = {r["hex"] for r in self.vectors["roundtrip"]}
        for _, hexed in EXAMPLES:
            self.assertIn(hexed.replace(" ", "").lower(), hexes)


class EncodeCommandTest(unittest.TestCase):
    """`zelkor-modules encode`: what scripts and the node:test suites build calldata with."""

    PROGRAM = [PYTHON, os.path.join(STANDIN, "bin", "zelkor-modules"), "encode"]

    def run_encode(self, *args, stdin=None):
        return subprocess.run(self.PROGRAM + list(args), input=stdin, capture_output=True, text=True, timeout=60)

    def test_typed_roundtrip_rows_print_their_hex(self):
        with open(VECTORS, encoding="utf-8") as f:
            rows = json.load(f)["roundtrip"]
        # One process for the whole table: an array of every row's value encodes as the
        # array header followed by each row's own encoding.
        values = {"t": "array", "v": [r["value"] for r in rows]}
        r = self.run_encode("--typed", "-", stdin=json.dumps(values))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, encode([materialize(x["value"]) for x in rows]).hex() + "\n")
        self.assertTrue(r.stdout.endswith("".join(x["hex"] for x in rows) + "\n"))

    def test_plain_json_values(self):
        cases = [
            ('{"method": "store", "args": ["x", 42]}', {"method": "store", "args": ["x", 42]}),
            ('{"method": "load", "args": ["x"]}', {"method": "load", "args": ["x"]}),
            ("{}", {}),
            ("null", None),
            ("[true, -1, \"\u00e9\"]", [True, -1, "\u00e9"]),
            (str(1 << 70), 1 << 70),
        ]
        for text, value in cases:
            with self.subTest(text):
                r = self.run_encode(text)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, encode(value).hex() + "\n", ""))

    def test_refused_inputs_fail_without_output(self):
        cases = [
            (["1.5"], 1, "floats have no calldata encoding"),
            (["NaN"], 1, "floats have no calldata encoding"),
            (["{"], 1, "zelkor-modules encode:"),
            (["--typed", '{"t": "nope"}'], 1, "unknown kind"),
            (["--typed", '{"t": "map", "v": [[{"t": "int", "v": "1"}, {"t": "null"}]]}'], 1, "map keys must be strings"),
            ([], 2, "usage"),
        ]
        for args, code, said in cases:
            with self.subTest(args):
                r = self.run_encode(*args)
                self.assertEqual((r.returncode, r.stdout), (code, ""))
                self.assertIn(said, r.stderr)


class DecodeCommandTest(unittest.TestCase):
    """`zelkor-modules decode`: how the devnet tool shows a contract's answer."""

    PROGRAM = [PYTHON, os.path.join(STANDIN, "bin", "zelkor-modules"), "decode"]

    def run_decode(self, *args):
        return subprocess.run(self.PROGRAM + list(args), capture_output=True, text=True, timeout=60)

    def test_values_print_as_json(self):
        address = Address(bytes(range(1, 21)))
        cases = [
            (encode({"method": "store", "args": ["x", 42]}).hex(), {"method": "store", "args": ["x", 42]}),
            ("0x" + encode(1 << 70).hex(), 1 << 70),
            (encode([None, True, -1, "\u00e9"]).hex(), [None, True, -1, "\u00e9"]),
            # Bytes and addresses keep their kind: as plain JSON they would read as texts.
            (encode([b"\x00\xff", address]).hex(),
             [{"t": "bytes", "v": "00ff"}, {"t": "address", "v": address.hex()}]),
        ]
        for hexed, value in cases:
            with self.subTest(hexed):
                r = self.run_decode(hexed)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(json.loads(r.stdout), value)

    def test_refused_inputs_fail_without_output(self):
        cases = [
            (["zz"], 1, "zelkor-modules decode:"),
            (["07"], 1, "invalid calldata format"),
            ([encode("x").hex() + "00"], 1, "unexpected extra data"),
            ([], 2, "usage"),
        ]
        for args, code, said in cases:
            with self.subTest(args):
                r = self.run_decode(*args)
                self.assertEqual((r.returncode, r.stdout), (code, ""))
                self.assertIn(said, r.stderr)


if __name__ == "__main__":
    unittest.main()
