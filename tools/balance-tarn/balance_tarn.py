#!/usr/bin/env python3
"""An independent model of the ops API's "balance_tarn" text: wei / 10**18 held as a binary
floating-point number whose mantissa has max(64, bit length of wei) bits, rounded to nearest
with ties to even, then written with three decimals (again ties to even).

Standard-library Python only (fractions); prints test/vectors/balance_tarn.json."""

import json
from fractions import Fraction

UNIT = 10 ** 18


def to_binary(q: Fraction, precision: int) -> Fraction:
    """q rounded to `precision` significant bits, ties to even."""
    if q == 0:
        return q
    e = 0
    while q * Fraction(2) ** e >= 2 ** precision:
        e -= 1
    while q * Fraction(2) ** e < 2 ** (precision - 1):
        e += 1
    m = round(q * Fraction(2) ** e)  # round() on a Fraction rounds half to even
    return Fraction(m) / Fraction(2) ** e


def tarn(wei: int) -> str:
    precision = max(64, wei.bit_length())
    v = to_binary(Fraction(wei, UNIT), precision)
    thousandths = round(v * 1000)
    return "%d.%03d" % (thousandths // 1000, thousandths % 1000)


def main() -> None:
    cases = [
        0, 1, 10 ** 15, 5 * 10 ** 14, 15 * 10 ** 14, 25 * 10 ** 14, 10 ** 18 - 1, 10 ** 18,
        1_500_000_000_000_000_000, 1_234_567_800_000_000_000_000, 2 ** 64 - 1, 2 ** 64, 2 ** 64 + 1,
        2 ** 128 - 1, 2 ** 200 + 12345, 2 ** 256 - 1, 999_999_999_999_999_999_999,
        123_456_789_012_345_678_901_234_567, 10 ** 30 + 5 * 10 ** 14,
    ]
    out = [{"wei": str(w), "tarn": tarn(w)} for w in cases]
    print(json.dumps({"balance_tarn": out}, indent=2))


if __name__ == "__main__":
    main()
