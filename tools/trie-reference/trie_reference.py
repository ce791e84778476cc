#!/usr/bin/env python3
"""Reference model of the storage trie's node format and root proofs.

An independent model, written from the format description of the storage trie and not from
the node's C++ code, used to produce the committed vectors the C++ trie must agree with:

    python3 tools/trie-reference/trie_reference.py > test/vectors/trie.json

Format in brief. A contract's pages are keyed by 36-byte storage keys (32-byte slot id, then
the 4-byte big-endian page index), read as 72 four-bit words, high half first. The root is
always a branch. Below it, a position whose pages share a common run of two or more words is
an extension of that run; otherwise it is a branch (a run of exactly one word is a branch with
one child). Depth 72 is a leaf: the 32-byte page, which is also its proof.

    branch proof    = keccak256(child proofs in ascending word order || 00 || bitmap lo || bitmap hi)
    extension proof = keccak256(child proof || 01 || n || n words packed two to a byte)

The bitmap has bit b of its first byte for word b (0-7) and bit b of its second byte for word
8 + b. Keccak-256 is the original Keccak (padding byte 0x01), not SHA3-256. Versions are never
hashed, so the proof depends only on which pages exist and what they hold.
"""

import json
import random
import sys

# ---- Keccak-256 --------------------------------------------------------------------------

_RC = [
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
    0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
    0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
]
_ROT = [
    [0, 36, 3, 41, 18], [1, 44, 10, 45, 2], [62, 6, 43, 15, 61],
    [28, 55, 25, 21, 56], [27, 20, 39, 8, 14],
]
_MASK = (1 << 64) - 1


def _rol(v, n):
    return ((v << n) | (v >> (64 - n))) & _MASK if n else v


def _keccak_f(a):
    for rc in _RC:
        c = [a[x][0] ^ a[x][1] ^ a[x][2] ^ a[x][3] ^ a[x][4] for x in range(5)]
        d = [c[(x - 1) % 5] ^ _rol(c[(x + 1) % 5], 1) for x in range(5)]
        a = [[a[x][y] ^ d[x] for y in range(5)] for x in range(5)]
        b = [[0] * 5 for _ in range(5)]
        for x in range(5):
            for y in range(5):
                b[y][(2 * x + 3 * y) % 5] = _rol(a[x][y], _ROT[x][y])
        a = [[b[x][y] ^ ((~b[(x + 1) % 5][y]) & b[(x + 2) % 5][y]) for y in range(5)] for x in range(5)]
        a[0][0] ^= rc
    return a


def keccak256(data: bytes) -> bytes:
    rate = 136
    msg = bytearray(data)
    msg.append(0x01)
    while len(msg) % rate:
        msg.append(0)
    msg[-1] |= 0x80
    a = [[0] * 5 for _ in range(5)]
    for off in range(0, len(msg), rate):
        block = msg[off:off + rate]
        for i in range(rate // 8):
            x, y = i % 5, i // 5
            a[x][y] ^= int.from_bytes(block[8 * i:8 * i + 8], "little")
        a = _keccak_f(a)
    out = bytearray()
    for i in range(4):
        x, y = i % 5, i // 5
        out += a[x][y].to_bytes(8, "little")
    return bytes(out)


# ---- the trie ----------------------------------------------------------------------------

KEY_WORDS = 72


def words_of(key: bytes):
    out = []
    for b in key:
        out.append(b >> 4)
        out.append(b & 0x0F)
    return out


def inline_key(words):
    packed = bytearray((len(words) + 1) // 2)
    for j, w in enumerate(words):
        if j % 2 == 0:
            packed[j // 2] |= w << 4
        else:
            packed[j // 2] |= w
    return bytes([len(words)]) + bytes(packed)


def _common_prefix(entries, depth):
    first, last = entries[0][0], entries[-1][0]
    n = 0
    while depth + n < KEY_WORDS and first[depth + n] == last[depth + n]:
        n += 1
    return n


def _proof(entries, depth, is_root):
    """entries: sorted list of (words, page) under this position."""
    if depth == KEY_WORDS:
        assert len(entries) == 1
        return entries[0][1]
    if not is_root and entries:
        run = _common_prefix(entries, depth)
        if run >= 2:
            child = _proof(entries, depth + run, False)
            return keccak256(child + b"\x01" + inline_key(entries[0][0][depth:depth + run]))
    children = b""
    bitmap = 0
    for w in range(16):
        sub = [e for e in entries if e[0][depth] == w]
        if sub:
            children += _proof(sub, depth + 1, False)
            bitmap |= 1 << w
    return keccak256(children + b"\x00" + bytes([bitmap & 0xFF, bitmap >> 8]))


def root_proof(pages):
    """pages: dict of 36-byte key -> 32-byte page."""
    entries = sorted((words_of(k), v) for k, v in pages.items())
    return _proof(entries, 0, True)


# ---- vectors -----------------------------------------------------------------------------


def key(slot: bytes, index: int) -> bytes:
    assert len(slot) == 32
    return slot + index.to_bytes(4, "big")


def page(fill: int) -> bytes:
    return bytes([(fill + i) & 0xFF for i in range(32)])


def cases():
    slot_a = bytes.fromhex("3a" + "00" * 31)
    slot_b = bytes(range(32))
    rng = random.Random(20261215)
    yield "empty trie", {}
    yield "one page", {key(slot_a, 0): page(1)}
    yield "two adjacent pages", {key(slot_a, 0): page(1), key(slot_a, 1): page(2)}
    yield "two slots", {key(slot_a, 0): page(3), key(slot_b, 0): page(4)}
    yield "page indexes 0, 255, 256 and 2^32-1", {
        key(slot_a, 0): page(5),
        key(slot_a, 255): page(6),
        key(slot_a, 256): page(7),
        key(slot_a, 2**32 - 1): page(8),
    }
    yield "one word apart at depth 1", {key(bytes.fromhex("10" + "00" * 31), 0): page(9),
                                        key(bytes.fromhex("11" + "00" * 31), 0): page(10)}
    yield "zero page", {key(slot_b, 7): bytes(32)}
    pages = {}
    for _ in range(100):
        slot = bytes(rng.getrandbits(8) for _ in range(32)) if rng.random() < 0.7 else slot_b
        pages[key(slot, rng.choice([0, 1, 2, 3, rng.getrandbits(32)]))] = bytes(rng.getrandbits(8) for _ in range(32))
    yield "a hundred random pages", pages


def main():
    assert keccak256(b"").hex() == "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"
    assert keccak256(b"abc").hex() == "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"
    assert inline_key([1, 2, 3]).hex() == "031230"
    out = {
        "about": "Root proofs of the storage trie for page sets, from tools/trie-reference/trie_reference.py",
        "cases": [],
    }
    for name, pages in cases():
        out["cases"].append({
            "name": name,
            "pages": [{"key": k.hex(), "value": v.hex()} for k, v in sorted(pages.items())],
            "root": root_proof(pages).hex(),
        })
    json.dump(out, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
