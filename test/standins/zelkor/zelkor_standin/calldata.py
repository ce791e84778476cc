"""The calldata value format: a self-describing binary encoding.

Every value starts with an unsigned LEB128 header; its low three bits are the tag and the
rest is the payload:

    tag 0  special: payload 0 null, 1 false, 2 true, 3 address (20 bytes follow)
    tag 1  integer >= 0, payload v
    tag 2  integer < 0, payload -v - 1
    tag 3  byte string, payload = length, then the bytes
    tag 4  text, payload = byte length, then UTF-8
    tag 5  array, payload = count, then the elements
    tag 6  map, payload = count, then entries: LEB128 key length, key bytes (UTF-8), value
    tag 7  rejected

Map keys are written in ascending byte-wise order of their UTF-8 bytes, headers in their
shortest form, so the encoding of a value is unique.

Python values: None, bool, int, bytes/bytearray, str, Address, list/tuple, dict (str keys).
Decoding gives the same kinds (bytes for byte strings, list for arrays, dict for maps).
"""

from __future__ import annotations

U64_MAX = (1 << 64) - 1


class Address(bytes):
    """A 20-byte chain address; encodes with the special tag, not as a byte string."""

    def __new__(cls, value):
        if isinstance(value, str):
            text = value[2:] if value[:2] in ("0x", "0X") else value
            value = bytes.fromhex(text)
        value = bytes(value)
        if len(value) != 20:
            raise ValueError("an address has 20 bytes, got %d" % len(value))
        return super().__new__(cls, value)

    def __repr__(self):
        return "Address(0x%s)" % self.hex()

    def __eq__(self, other):
        return isinstance(other, Address) and bytes(self) == bytes(other)

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash((Address, bytes(self)))


class CalldataError(Exception):
    """A codec failure. `sentinel` names the innermost cause (one of the names below);
    str(error) is the full text: each context phrase, ": ", then the cause."""

    def __init__(self, sentinel: str, message: str):
        super().__init__(message)
        self.sentinel = sentinel

    def wrap(self, context: str) -> "CalldataError":
        return CalldataError(self.sentinel, "%s: %s" % (context, self))


SENTINELS = {
    "ErrInvalidUTF8": "invalid UTF-8 string",
    "ErrUnsupportedType": "unsupported type for calldata encoding",
    "ErrInvalidMapKey": "map keys must be strings",
    "ErrEncodingFailed": "calldata encoding failed",
    "ErrInvalidCalldata": "invalid calldata format",
    "ErrUnexpectedEnd": "unexpected end of data",
}


def _err(name: str, context: str | None = None) -> CalldataError:
    e = CalldataError(name, SENTINELS[name])
    return e.wrap(context) if context else e


# ---------------------------------------------------------------- encoding


def uleb(out: bytearray, v: int) -> None:
    """Appends v as unsigned LEB128 in its shortest form."""
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return


def _utf8(text: str) -> bytes:
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:  # lone surrogates cannot be UTF-8
        raise _err("ErrInvalidUTF8") from None


class InvalidText:
    """Encoder input standing for a text whose bytes are not valid UTF-8 (the vector file
    uses it to describe encode failures that a byte-oriented string type can hit)."""

    def __init__(self, raw: bytes):
        self.raw = raw


def _encode_into(out: bytearray, v) -> None:
    if v is None:
        out.append(0x00)
    elif isinstance(v, Address):
        out.append(0x18)
        out += v
    elif isinstance(v, bool):
        out.append(0x10 if v else 0x08)
    elif isinstance(v, int):
        uleb(out, (v << 3) | 1 if v >= 0 else ((-v - 1) << 3) | 2)
    elif isinstance(v, (bytes, bytearray, memoryview)):
        b = bytes(v)
        uleb(out, (len(b) << 3) | 3)
        out += b
    elif isinstance(v, InvalidText):
        try:
            v.raw.decode("utf-8")
        except UnicodeDecodeError:
            raise _err("ErrInvalidUTF8") from None
        uleb(out, (len(v.raw) << 3) | 4)
        out += v.raw
    elif isinstance(v, str):
        b = _utf8(v)
        uleb(out, (len(b) << 3) | 4)
        out += b
    elif isinstance(v, (list, tuple)):
        uleb(out, (len(v) << 3) | 5)
        for i, item in enumerate(v):
            try:
                _encode_into(out, item)
            except CalldataError as e:
                raise CalldataError(
                    "ErrEncodingFailed",
                    "encoding array element %d: %s: %s" % (i, e, SENTINELS["ErrEncodingFailed"]),
                ) from None
    elif isinstance(v, dict):
        keyed = []
        for k in v:
            if isinstance(k, InvalidText):
                raise _err("ErrInvalidUTF8", "map key %r" % k.raw)
            if not isinstance(k, str):
                raise _err("ErrInvalidMapKey", "got %s" % type(k).__name__)
            try:
                kb = k.encode("utf-8")
            except UnicodeEncodeError:
                raise _err("ErrInvalidUTF8", "map key %r" % k) from None
            keyed.append((kb, k))
        keyed.sort(key=lambda p: p[0])
        uleb(out, (len(keyed) << 3) | 6)
        for kb, k in keyed:
            uleb(out, len(kb))
            out += kb
            _encode_into(out, v[k])
    else:
        raise _err("ErrUnsupportedType", "unsupported kind %s" % type(v).__name__)


def encode(v) -> bytes:
    out = bytearray()
    _encode_into(out, v)
    return bytes(out)


# ---------------------------------------------------------------- decoding


class _Reader:
    __slots__ = ("buf", "pos")

    def __init__(self, buf: bytes):
        self.buf = buf
        self.pos = 0

    def left(self) -> int:
        return len(self.buf) - self.pos

    def uleb(self) -> int:
        v = 0
        shift = 0
        buf = self.buf
        while True:
            if self.pos >= len(buf):
                raise _err("ErrUnexpectedEnd")
            b = buf[self.pos]
            self.pos += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v

    def take(self, n: int) -> bytes:
        if n > self.left():
            raise _err("ErrUnexpectedEnd")
        b = self.buf[self.pos:self.pos + n]
        self.pos += n
        return bytes(b)


_LENGTH_NAMES = {3: "bytes", 4: "string", 5: "array", 6: "map"}


def _decode_value(r: _Reader):
    if r.left() <= 0:
        raise _err("ErrUnexpectedEnd")
    header = r.uleb()
    tag = header & 7
    payload = header >> 3
    if tag == 0:
        kind = payload & U64_MAX
        if kind == 0:
            return None
        if kind == 1:
            return False
        if kind == 2:
            return True
        if kind == 3:
            return Address(r.take(20))
        raise _err("ErrInvalidCalldata", "unknown special type %d" % kind)
    if tag == 1:
        return payload
    if tag == 2:
        return -(payload + 1)
    if tag == 7:
        raise _err("ErrInvalidCalldata", "unknown type %d" % tag)
    if payload > U64_MAX:
        raise _err("ErrInvalidCalldata", "%s length too large" % _LENGTH_NAMES[tag])
    n = payload
    if tag == 3:
        return r.take(n)
    if tag == 4:
        raw = r.take(n)
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            raise _err("ErrInvalidUTF8") from None
    if tag == 5:
        items = []  # grows as elements arrive: a huge count fails when the input runs out
        for i in range(n):
            try:
                items.append(_decode_value(r))
            except CalldataError as e:
                raise e.wrap("decoding array element %d" % i) from None
        return items
    # tag 6
    result = {}
    for i in range(n):
        try:
            klen = r.uleb()
            kraw = r.take(klen)
            try:
                key = kraw.decode("utf-8")
            except UnicodeDecodeError:
                raise _err("ErrInvalidUTF8") from None
        except CalldataError as e:
            raise e.wrap("decoding map key %d" % i) from None
        try:
            result[key] = _decode_value(r)
        except CalldataError as e:
            raise e.wrap("decoding map value for key %s" % key) from None
    return result


def decode(data: bytes):
    data = bytes(data)
    if not data:
        raise _err("ErrUnexpectedEnd")
    r = _Reader(data)
    v = _decode_value(r)
    if r.pos != len(data):
        raise _err("ErrInvalidCalldata", "unexpected extra data after decoding")
    return v
