"""The table of calldata vectors and its JSON description (see README.md, "Vector file").

A value is described as {"t": kind, "v": ...}:
    null     {"t": "null"}
    bool     {"t": "bool", "v": true}
    int      {"t": "int", "v": "-123"}             decimal text, any size
    bytes    {"t": "bytes", "v": "00ff"}           lower-case hex, no 0x
    text     {"t": "text", "v": "abc"}             JSON string
             {"t": "text", "hex": "ff"}            raw bytes of a text (encode errors only)
    address  {"t": "address", "v": "0102...14"}    40 hex digits
    array    {"t": "array", "v": [desc, ...]}
    map      {"t": "map", "v": [["key", desc], ...]}   pairs, in the order the encoder is given
    float    {"t": "float", "v": 1.5}              encode errors only
"""

from __future__ import annotations

import json

from .calldata import Address, CalldataError, InvalidText, decode, encode, uleb


def describe(v):
    if v is None:
        return {"t": "null"}
    if isinstance(v, Address):
        return {"t": "address", "v": v.hex()}
    if isinstance(v, bool):
        return {"t": "bool", "v": v}
    if isinstance(v, int):
        return {"t": "int", "v": str(v)}
    if isinstance(v, (bytes, bytearray)):
        return {"t": "bytes", "v": bytes(v).hex()}
    if isinstance(v, str):
        return {"t": "text", "v": v}
    if isinstance(v, InvalidText):
        return {"t": "text", "hex": v.raw.hex()}
    if isinstance(v, float):
        return {"t": "float", "v": v}
    if isinstance(v, (list, tuple)):
        return {"t": "array", "v": [describe(x) for x in v]}
    if isinstance(v, dict):
        pairs = []
        for k, x in v.items():
            key = {"t": "text", "hex": k.raw.hex()} if isinstance(k, InvalidText) else k
            pairs.append([key, describe(x)])
        return {"t": "map", "v": pairs}
    if isinstance(v, _IntKeyMap):
        return {"t": "map", "v": [[{"t": "int", "v": str(k)}, describe(x)] for k, x in v.items]}
    raise TypeError("cannot describe %r" % (v,))


class _IntKeyMap:
    """A map keyed by integers: only used to describe an encode failure."""

    def __init__(self, items):
        self.items = items


def materialize(d):
    t = d["t"]
    if t == "null":
        return None
    if t == "bool":
        return bool(d["v"])
    if t == "int":
        return int(d["v"])
    if t == "bytes":
        return bytes.fromhex(d["v"])
    if t == "text":
        return InvalidText(bytes.fromhex(d["hex"])) if "hex" in d else d["v"]
    if t == "address":
        return Address(bytes.fromhex(d["v"]))
    if t == "float":
        return float(d["v"])
    if t == "array":
        return [materialize(x) for x in d["v"]]
    if t == "map":
        if any(isinstance(k, dict) and k.get("t") == "int" for k, _ in d["v"]):
            return {int(k["v"]): materialize(x) for k, x in d["v"]}
        out = {}
        for k, x in d["v"]:
            key = materialize(k) if isinstance(k, dict) else k
            out[key] = materialize(x)
        return out
    raise ValueError("unknown kind %r" % t)


def same(a, b) -> bool:
    """Equality that tells booleans from integers and addresses from byte strings."""
    return describe_canonical(a) == describe_canonical(b)


def describe_canonical(v):
    d = describe(v)
    if d["t"] == "map":
        d["v"] = sorted(([k, describe_canonical(materialize(x))] for k, x in d["v"]),
                        key=lambda p: p[0].encode())
    elif d["t"] == "array":
        d["v"] = [describe_canonical(materialize(x)) for x in d["v"]]
    return d


def _addr(start):
    return Address(bytes((start + i) & 0xFF for i in range(20)))


def _roundtrip_values():
    ints = [0, 1, 2, 7, 15, 16, 17, 100, 127, 128, 255, 256, 2047, 2048, 65535, 65536,
            (1 << 31) - 1, 1 << 31, (1 << 32) - 1, 1 << 32, (1 << 53) - 1, (1 << 63) - 1,
            1 << 63, (1 << 64) - 1, 1 << 64, (1 << 128) + 12345, 1 << 255, (1 << 256) - 1,
            3 ** 200]
    negs = [-1, -2, -8, -16, -17, -128, -129, -256, -2048, -2049, -(1 << 31), -(1 << 63),
            -(1 << 63) - 1, -(1 << 64), -(1 << 64) - 1, -(1 << 200), -(7 ** 100)]
    rows = [
        ("null", None), ("false", False), ("true", True),
    ]
    rows += [("int %d" % v, v) for v in ints]
    rows += [("int %d" % v, v) for v in negs]
    rows += [
        ("empty bytes", b""), ("bytes 00", b"\x00"), ("bytes abc", b"abc"),
        ("bytes 15 long", bytes(range(15))), ("bytes 16 long (two-byte header)", bytes(range(16))),
        ("bytes 300 long", bytes(i & 0xFF for i in range(300))),
        ("bytes 20 long (not an address)", bytes(range(1, 21))),
        ("bytes 36 long (storage key)", bytes(range(36))),
        ("empty text", ""), ("text abc", "abc"), ("text with NUL", "a\x00b"),
        ("text two-byte UTF-8", "é"), ("text three-byte UTF-8", "日本語"),
        ("text four-byte UTF-8", "😀"), ("text 16 bytes", "0123456789abcdef"),
        ("text 200 bytes", "x" * 200),
        ("address 01..14", _addr(1)), ("zero address", Address(bytes(20))),
        ("address ff..", Address(b"\xff" * 20)),
        ("empty array", []), ("array [1, 2]", [1, 2]),
        ("array of every kind", [None, True, False, -5, 5, b"\x01", "t", _addr(7), [], {}]),
        ("nested arrays", [[[]], [[1]], [[1, [2, [3]]]]]),
        ("array of 16 (two-byte header)", list(range(16))),
        ("empty map", {}), ("map data timeout", {"data": "timeout"}),
        ("map b a B", {"b": 1, "a": True, "B": None}),
        ("record V1 V2", {"V1": 7, "V2": "x"}),
        ("map key order a before ab", {"ab": 2, "a": 1, "b": 3}),
        ("map empty key", {"": 0, "a": 1}),
        ("map keys by UTF-8 bytes", {"é": 1, "z": 2, "Z": 3, "~": 4, "日": 5, "😀": 6}),
        ("map digits and letters", {"10": 1, "9": 2, "1": 3, "A": 4, "_": 5}),
        ("nested maps", {"outer": {"inner": {"x": [1, {"y": None}]}}, "a": []}),
        ("map with 16 entries", {"k%02d" % i: i for i in range(16)}),
        ("map long key", {"k" * 200: True}),
        ("run result shape", {
            "data": {"value": 42},
            "events": [[b"\x01" * 32, b"\x02" * 32, b"payload"]],
            "storage_changes": [[bytes(36), b"\x00" * 32]],
        }),
        ("run request shape", {
            "major": 0, "is_sync": False, "capture_output": True, "host_data": "{}",
            "max_execution_minutes": 20, "timestamp": "2026-05-10T00:00:00Z",
            "host": "unix:///tmp/node-zelkor.abc.sock", "extra_args": [],
            "storage_pages": 655360, "code": None, "calldata": b"\x06",
            "message": {
                "contract_address": _addr(1), "sender_address": _addr(2),
                "origin_address": _addr(3), "chain_id": "1", "value": 0,
                "is_init": True, "datetime": "2026-05-10T00:00:00Z",
            },
        }),
    ]
    return rows


def _decode_only():
    # (name, hex input, decoded value): inputs that are valid but not canonical
    return [
        ("header 9 in two bytes is 1", "8900", 1),
        ("header 1 in three bytes is 0", "818000", 0),
        ("null in two bytes", "8000", None),
        ("map keys out of order", "1e0162000161100142" "09", None),
        ("map with a repeated key takes the last", "160161090161" "11", {"a": 2}),
        ("map with keys b then a", "16" "0162" "09" "0161" "11", {"a": 2, "b": 1}),
        ("byte string length in two bytes", "8b0061", None),
    ]


def _decode_errors():
    return [
        ("empty input", "", "ErrUnexpectedEnd", "unexpected end of data"),
        ("extra byte after value", "0900", "ErrInvalidCalldata",
         "unexpected extra data after decoding: invalid calldata format"),
        ("tag 7", "07", "ErrInvalidCalldata", "unknown type 7: invalid calldata format"),
        ("tag 7 with payload", "0f", "ErrInvalidCalldata", "unknown type 7: invalid calldata format"),
        ("special 4", "20", "ErrInvalidCalldata", "unknown special type 4: invalid calldata format"),
        ("special 5", "28", "ErrInvalidCalldata", "unknown special type 5: invalid calldata format"),
        ("header cut short", "81", "ErrUnexpectedEnd", "unexpected end of data"),
        ("header cut short after two bytes", "8180", "ErrUnexpectedEnd", "unexpected end of data"),
        ("address of 19 bytes", "18" + "01" * 19, "ErrUnexpectedEnd", "unexpected end of data"),
        ("byte string missing its byte", "0b", "ErrUnexpectedEnd", "unexpected end of data"),
        ("byte string short by one", "1b6162", "ErrUnexpectedEnd", "unexpected end of data"),
        ("text not UTF-8", "0cff", "ErrInvalidUTF8", "invalid UTF-8 string"),
        ("text with a surrogate", "1ceda080", "ErrInvalidUTF8", "invalid UTF-8 string"),
        ("text overlong encoding", "14c0af", "ErrInvalidUTF8", "invalid UTF-8 string"),
        ("text cut in a character", "14c3", "ErrUnexpectedEnd", "unexpected end of data"),
        ("array of two with one element", "1509", "ErrUnexpectedEnd",
         "decoding array element 1: unexpected end of data"),
        ("array of 2^40 with three elements", _hex_header((1 << 40) * 8 + 5) + "090909",
         "ErrUnexpectedEnd", "decoding array element 3: unexpected end of data"),
        ("array element tag 7", "0d07", "ErrInvalidCalldata",
         "decoding array element 0: unknown type 7: invalid calldata format"),
        ("nested array error", "0d0d1509", "ErrUnexpectedEnd",
         "decoding array element 0: decoding array element 0: decoding array element 1: "
         "unexpected end of data"),
        ("map key length beyond input", "0e05616263", "ErrUnexpectedEnd",
         "decoding map key 0: unexpected end of data"),
        ("map key missing", "0e", "ErrUnexpectedEnd", "decoding map key 0: unexpected end of data"),
        ("map key not UTF-8", "0e01ff09", "ErrInvalidUTF8", "decoding map key 0: invalid UTF-8 string"),
        ("map value missing", "0e0161", "ErrUnexpectedEnd",
         "decoding map value for key a: unexpected end of data"),
        ("second map key cut", "160161090262", "ErrUnexpectedEnd",
         "decoding map key 1: unexpected end of data"),
        ("map value in nested array", "0e01610d07", "ErrInvalidCalldata",
         "decoding map value for key a: decoding array element 0: unknown type 7: "
         "invalid calldata format"),
        ("bytes length beyond 64 bits", _hex_header((1 << 64) * 8 + 3), "ErrInvalidCalldata",
         "bytes length too large: invalid calldata format"),
        ("text length beyond 64 bits", _hex_header((1 << 64) * 8 + 4), "ErrInvalidCalldata",
         "string length too large: invalid calldata format"),
        ("array length beyond 64 bits", _hex_header((1 << 64) * 8 + 5), "ErrInvalidCalldata",
         "array length too large: invalid calldata format"),
        ("map length beyond 64 bits", _hex_header((1 << 64) * 8 + 6), "ErrInvalidCalldata",
         "map length too large: invalid calldata format"),
        ("bytes length 2^64-1 with nothing", _hex_header(((1 << 64) - 1) * 8 + 3), "ErrUnexpectedEnd",
         "unexpected end of data"),
        ("map count 2^40 with one entry", _hex_header((1 << 40) * 8 + 6) + "016109",
         "ErrUnexpectedEnd", "decoding map key 1: unexpected end of data"),
    ]


def _hex_header(v: int) -> str:
    out = bytearray()
    uleb(out, v)
    return out.hex()


def _encode_errors():
    return [
        ("floating-point number", 1.5, "ErrUnsupportedType", None),
        ("text not UTF-8", InvalidText(b"\xff"), "ErrInvalidUTF8", "invalid UTF-8 string"),
        ("map keyed by integers", _IntKeyMap([(1, 2)]), "ErrInvalidMapKey", None),
        ("map key not UTF-8", {InvalidText(b"a\xff"): 1}, "ErrInvalidUTF8", None),
        ("array whose third element fails", [1, 2, InvalidText(b"\xc3"), 4], "ErrEncodingFailed",
         "encoding array element 2: invalid UTF-8 string: calldata encoding failed"),
        ("array with a float", [1.0], "ErrEncodingFailed", None),
    ]


def _receipt_cases():
    """Runs whose consensus receipt hashes the calldata encoding of their other fields."""
    message = {
        "Data": b"\x01\x02\x03",
        "MessageType": 1,
        "OnAcceptance": True,
        "Recipient": _addr(0x30),
        "SaltNonce": 7,
        "Value": 10**18,
    }
    success = encode({"data": "ok", "events": [], "storage_changes": [[bytes(36), bytes(32)]]})
    user_error = encode({"data": "nope"})
    proof = bytes(range(32))
    return [
        ("success", 0, success, proof, [],
         {"resultCode": 0, "storageProof": proof, "returnData": success}),
        ("user error with one message", 1, user_error, bytes(32), [message],
         {"resultCode": 1, "error": user_error, "messages": [message]}),
    ]


def _receipts():
    out = []
    for name, kind, return_data, proof, messages, fields in _receipt_cases():
        out.append({
            "name": name,
            "kind": kind,
            "return_data": return_data.hex(),
            "storage_proof": proof.hex(),
            "messages": [{
                "message_type": m["MessageType"],
                "recipient": m["Recipient"].hex(),
                "value": str(m["Value"]),
                "data": m["Data"].hex(),
                "on_acceptance": m["OnAcceptance"],
                "salt_nonce": str(m["SaltNonce"]),
            } for m in messages],
            "other_fields": encode(fields).hex(),
        })
    return out


def build() -> dict:
    roundtrip = []
    for name, v in _roundtrip_values():
        roundtrip.append({"name": name, "value": describe(v), "hex": encode(v).hex()})
    dec = []
    for name, h, _ in _decode_only():
        v = decode(bytes.fromhex(h))
        dec.append({"name": name, "hex": h, "value": describe_canonical(v), "canonical_hex": encode(v).hex()})
    derr = []
    for name, h, sentinel, message in _decode_errors():
        try:
            decode(bytes.fromhex(h))
        except CalldataError as e:
            if e.sentinel != sentinel or str(e) != message:
                raise AssertionError("%s: got %s %r" % (name, e.sentinel, str(e)))
        else:
            raise AssertionError("%s: decoded" % name)
        derr.append({"name": name, "hex": h, "error": sentinel, "message": message})
    eerr = []
    for name, v, sentinel, message in _encode_errors():
        try:
            encode(materialize(describe(v)))
        except CalldataError as e:
            if e.sentinel != sentinel or (message is not None and str(e) != message):
                raise AssertionError("%s: got %s %r" % (name, e.sentinel, str(e)))
        else:
            raise AssertionError("%s: encoded" % name)
        entry = {"name": name, "value": describe(v), "error": sentinel}
        if message is not None:
            entry["message"] = message
        eerr.append(entry)
    return {
        "format": "tarnwell-calldata-vectors/1",
        "comment": "Generated by test/standins/zelkor/gen_vectors.py; see test/standins/zelkor/README.md.",
        "roundtrip": roundtrip,
        "decode": dec,
        "decode_errors": derr,
        "encode_errors": eerr,
        "receipts": _receipts(),
    }


def render() -> str:
    """The file text: one table entry per line, so that diffs stay readable."""
    data = build()
    lines = ["{"]
    keys = list(data)
    for i, key in enumerate(keys):
        tail = "," if i + 1 < len(keys) else ""
        value = data[key]
        if isinstance(value, list):
            lines.append(" %s: [" % json.dumps(key))
            for j, entry in enumerate(value):
                comma = "," if j + 1 < len(value) else ""
                lines.append("  %s%s" % (json.dumps(entry, ensure_ascii=False), comma))
            lines.append(" ]%s" % tail)
        else:
            lines.append(" %s: %s%s" % (json.dumps(key), json.dumps(value, ensure_ascii=False), tail))
    lines.append("}")
    return "\n".join(lines) + "\n"
