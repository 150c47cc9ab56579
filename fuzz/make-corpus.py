#!/usr/bin/env python3
"""Writes the checked-in seed corpus of the stream fuzzer and the values it
encodes.

    python3 fuzz/make-corpus.py [corpus dir] [values file]

(defaults: fuzz/corpus and fuzz/corpus.expected beside this script).

Every file is one valid stream exactly as an OPC DA 1.0 server hands it to
IAdviseSink::OnDataChange: "data-*" files are OPCSTMFORMATDATATIME streams,
"write-*" files OPCSTMFORMATWRITECOMPLETE streams. "data-*" streams hold a
32-bit writer's VARIANT images (16 bytes) and SAFEARRAY descriptors (24
bytes), "data64-*" ones a 64-bit writer's (24 and 32 bytes, pointers of 8
bytes); "data-ambiguous-*" streams carry a string record that holds together
in both layouts, so that only the layout the reader decided last tells how
to read them: each follows a stream that decides the layout its expected
values are read in. Item handles are 1000 to
1007, the server handles the notification tests' fake gives the first eight
items of a group, so the Wine test can deliver the files unchanged. A few
records carry a handle outside that range: an item the client removed while
the stream was on its way, whose record a client must skip while it
receives all the others.

The values file lists, per stream, what a client must receive: one line per
stream, then one per item:

    stream <file> data <transaction> <item count>
    item <hClient> <quality> <FILETIME as a 64-bit count> <vt> <value bytes>
    stream <file> write <transaction> <item count>
    item <hClient> <error>

<vt> is hexadecimal; <value bytes> is the value in hex ("-" when there are
none): a scalar's own little-endian bytes, the 14 bytes of a DECIMAL after
its vt, a string's UTF-16LE characters, an array's element data.

Pointer fields inside the records (bstrVal, parray, pvData) carry 0x0BAD0BAD
(0x0BAD0BAD0BAD0BAD in the 64-bit layout):
a reader that followed one would crash instead of reading something
plausible. The output is deterministic; run-fuzz.sh checks that the
checked-in files are what this script writes.
"""
import datetime
import os
import struct
import sys

POISON = 0x0BAD0BAD
POISON64 = 0x0BAD0BAD0BAD0BAD

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE = 0, 1, 2, 3, 4, 5, 6, 7
VT_BSTR, VT_ERROR, VT_BOOL, VT_DECIMAL = 8, 10, 11, 14
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23
VT_ARRAY = 0x2000

# struct codes of the plain types, as they are laid out in memory.
CODES = {
    VT_I1: "b", VT_UI1: "B", VT_I2: "h", VT_UI2: "H", VT_BOOL: "h", VT_I4: "i", VT_UI4: "I",
    VT_INT: "i", VT_UINT: "I", VT_R4: "f", VT_ERROR: "i", VT_I8: "q", VT_UI8: "Q", VT_R8: "d",
    VT_CY: "q", VT_DATE: "d",
}

GOOD, UNCERTAIN, BAD = 0xC0, 0x40, 0x00


def filetime(year, month, day, hour=0, minute=0, second=0, ms=0):
    since = datetime.datetime(year, month, day, hour, minute, second, ms * 1000) - datetime.datetime(1601, 1, 1)
    return (since.days * 86400 + since.seconds) * 10_000_000 + since.microseconds * 10


T0 = filetime(2021, 6, 15, 8, 30, 0)


class Value:
    """One value: the record bytes of the stream and the bytes a client must get."""

    def __init__(self, vt, record, expected):
        self.vt, self.record, self.expected = vt, record, expected


# A VARIANT image is 16 bytes for a 32-bit writer, 24 for a 64-bit one: vt,
# three reserved words, 8 bytes of value, and for the 64-bit writer 8 more
# bytes of the union (zero here).
def wide_tail(wide):
    return b"\0" * 8 if wide else b""


def pointer_image(vt, wide):
    if wide:
        return struct.pack("<HHHHQQ", vt, 0, 0, 0, POISON64, 0)
    return struct.pack("<HHHHII", vt, 0, 0, 0, POISON, 0)


def scalar(vt, x, wide=False):
    data = struct.pack("<" + CODES[vt], x)
    return Value(vt, struct.pack("<HHHH", vt, 0, 0, 0) + data.ljust(8, b"\0") + wide_tail(wide), data)


def empty(vt, wide=False):
    return Value(vt, struct.pack("<HHHHQ", vt, 0, 0, 0, 0) + wide_tail(wide), b"")


def decimal(scale, negative, hi32, lo64, wide=False):
    body = struct.pack("<BBIQ", scale, 0x80 if negative else 0, hi32, lo64)
    return Value(VT_DECIMAL, struct.pack("<H", VT_DECIMAL) + body + wide_tail(wide), body)


def string(s, wide=False):
    chars = s.encode("utf-16-le")
    record = pointer_image(VT_BSTR, wide) + struct.pack("<I", len(chars)) + chars + b"\0\0"
    return Value(VT_BSTR, record, chars)


def array(element_vt, values, lbound=0, wide=False):
    data = b"".join(struct.pack("<" + CODES[element_vt], x) for x in values)
    vt = VT_ARRAY | element_vt
    size = struct.calcsize("<" + CODES[element_vt])
    if wide:
        # cDims, fFeatures, cbElements, cLocks, 4 bytes of padding, pvData
        # (8 bytes), then the bound.
        descriptor = struct.pack("<HHIIIQIi", 1, 0, size, 0, 0, POISON64, len(values), lbound)
    else:
        descriptor = struct.pack("<HHIIIIi", 1, 0, size, 0, POISON, len(values), lbound)
    return Value(vt, pointer_image(vt, wide) + descriptor + data, data)


def ambiguous_string(wide):
    """A 64-bit writer's string record of two characters whose image carries
    12 in the union bytes a 32-bit reader takes for the length: read either
    way, the record ends where it does (34 bytes), so the stream does not tell
    its layout. Its value is what a reader of the given layout gets."""
    chars = "ok".encode("utf-16-le")
    record = struct.pack("<HHHHQQ", VT_BSTR, 0, 0, 0, POISON64, 12) + struct.pack("<I", len(chars)) + chars + b"\0\0"
    assert len(record) == 34 and len(record) == 16 + 4 + 12 + 2
    return Value(VT_BSTR, record, chars if wide else record[20:32])


def data_stream(items, transaction=0, padding=0, reverse_records=False, trailing=b"", client_group=77):
    """items: (hClient, Value, quality, FILETIME). Value records follow the item
    headers, each after `padding` filler bytes; reverse_records lays them out
    in the opposite order of their headers."""
    headers_end = 20 + 20 * len(items)
    order = list(range(len(items)))
    if reverse_records:
        order.reverse()
    offsets, area = {}, b""
    for i in order:
        area += b"\xcc" * padding
        offsets[i] = headers_end + len(area)
        area += items[i][1].record
    size = headers_end + len(area)
    out = struct.pack("<IIIIi", size, len(items), client_group, transaction, 0)
    for i, (h, _, quality, ft) in enumerate(items):
        out += struct.pack("<IIHHQ", h, offsets[i], quality, 0, ft)
    return out + area + trailing


def write_stream(items, transaction, client_group=77):
    out = struct.pack("<IIIi", len(items), client_group, transaction, 0)
    return out + b"".join(struct.pack("<Ii", h, e) for h, e in items)


def hexbytes(b):
    return b.hex() if b else "-"


def signed32(x):
    return x - (1 << 32) if x >= 1 << 31 else x


def seconds(n):
    return T0 + n * 10_000_000


def corpus():
    """(name, kind, transaction, items, bytes) of every seed."""
    seeds = []

    def data(name, items, **kw):
        seeds.append((name, "data", kw.get("transaction", 0), items, data_stream(items, **kw)))

    def write(name, items, transaction):
        seeds.append((name, "write", transaction, items, write_stream(items, transaction)))

    data("data-scalars-integers", [
        (1000, scalar(VT_I1, -5), GOOD, seconds(0)),
        (1001, scalar(VT_UI1, 200), GOOD, seconds(0)),
        (1002, scalar(VT_I2, -12345), GOOD, seconds(0)),
        (1003, scalar(VT_UI2, 54321), GOOD, seconds(1)),
        (1004, scalar(VT_I4, -123456789), UNCERTAIN, seconds(1)),
        (1005, scalar(VT_UI4, 3000000000), GOOD, seconds(2)),
        (1006, scalar(VT_INT, -7), GOOD, seconds(2)),
        (1007, scalar(VT_UINT, 4000000000), BAD, seconds(3)),
    ])
    data("data-scalars-wide", [
        (1000, scalar(VT_I8, -1234567890123), GOOD, seconds(0)),
        (1001, scalar(VT_UI8, (1 << 63) + 5), GOOD, seconds(0)),
        (1002, scalar(VT_R4, 1.5), GOOD, seconds(0)),
        (1003, scalar(VT_R8, -2.25e10), GOOD, seconds(0)),
        (1004, scalar(VT_CY, 1234567890), GOOD, seconds(0)),  # 123456.789
        (1005, scalar(VT_DATE, 45000.5), GOOD, seconds(0)),
        (1006, scalar(VT_ERROR, signed32(0x80004005)), GOOD, seconds(0)),
        (1007, scalar(VT_BOOL, -1), GOOD, seconds(0)),
    ])
    data("data-scalars-others", [
        (1000, empty(VT_EMPTY), BAD, filetime(1999, 12, 31, 23, 59, 59, 999)),
        (1001, empty(VT_NULL), GOOD, filetime(2000, 2, 29, 12)),
        (1002, decimal(1, True, 0, 775), GOOD, filetime(2038, 1, 19, 3, 14, 8)),  # -77.5
        (1003, decimal(0, False, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF), GOOD, filetime(2021, 6, 15)),
        (1004, scalar(VT_BOOL, 0), UNCERTAIN, filetime(2021, 6, 15)),
        (1005, scalar(VT_R8, 0.0), GOOD, filetime(2021, 6, 15)),
    ], transaction=9)
    data("data-strings", [
        (1000, string(""), GOOD, seconds(0)),
        (1001, string("hello"), GOOD, seconds(0)),
        (1002, string("Grüße, 温度 ✓"), GOOD, seconds(1)),
        (1003, string("\U0001D11E clef"), GOOD, seconds(1)),
        (1004, string("".join(chr(0x41 + i % 26) for i in range(300))), GOOD, seconds(2)),
    ])
    data("data-arrays-narrow", [
        (1000, array(VT_I1, [-128, 0, 127]), GOOD, seconds(0)),
        (1001, array(VT_UI1, [0, 1, 254, 255], lbound=1), GOOD, seconds(0)),
        (1002, array(VT_I2, [1, -2, 3, -4], lbound=-3), GOOD, seconds(0)),
        (1003, array(VT_UI2, [65535, 0]), GOOD, seconds(0)),
        (1004, array(VT_BOOL, [-1, 0, -1]), GOOD, seconds(0)),
        (1005, array(VT_I4, [2147483647, -2147483648, 0, 1, -1]), GOOD, seconds(0)),
        (1006, array(VT_UI4, [4294967295, 17]), GOOD, seconds(0)),
        (1007, array(VT_INT, [-9, 9]), GOOD, seconds(0)),
    ])
    data("data-arrays-wide", [
        (1000, array(VT_UINT, [1, 2, 3]), GOOD, seconds(0)),
        (1001, array(VT_R4, [0.25, -1.0e30]), GOOD, seconds(0)),
        (1002, array(VT_ERROR, [0, signed32(0x80070005)]), GOOD, seconds(0)),
        (1003, array(VT_I8, [-(1 << 63), (1 << 63) - 1]), GOOD, seconds(0)),
        (1004, array(VT_UI8, [(1 << 64) - 1]), GOOD, seconds(0)),
        (1005, array(VT_R8, [3.5, -0.125, 1e300], lbound=7), GOOD, seconds(0)),
        (1006, array(VT_CY, [10000, -250000]), GOOD, seconds(0)),
        (1007, array(VT_DATE, [36526.0, 44197.75]), GOOD, seconds(0)),
    ])
    data("data-arrays-edges", [
        (1000, array(VT_I4, []), GOOD, seconds(0)),
        (1001, array(VT_R8, [42.0], lbound=5), GOOD, seconds(0)),
        (1002, array(VT_UI1, list(range(256))), GOOD, seconds(0)),
    ])
    data("data-mixed-padded", [
        (1003, string("padded"), GOOD, seconds(5)),
        (1000, array(VT_I2, [7, 8, 9]), UNCERTAIN, seconds(6)),
        (1001, scalar(VT_R8, 0.5), GOOD, seconds(7)),
        (1003, scalar(VT_I4, 11), GOOD, seconds(8)),
        (1002, string(""), BAD, seconds(9)),
    ], padding=3, reverse_records=True)
    data("data-trailing-bytes", [
        (1004, scalar(VT_I4, 1234), GOOD, seconds(0)),
        (1005, string("tail"), GOOD, seconds(0)),
    ], trailing=b"\xee" * 12)
    data("data-no-items", [])
    data("data-read-completion", [
        (1007, scalar(VT_R4, -3.0), GOOD, seconds(0)),
        (1006, string("done"), GOOD, seconds(0)),
        (1005, array(VT_I4, [5, 6]), GOOD, seconds(0)),
    ], transaction=42)
    data("data-removed-item", [
        (1002, scalar(VT_I4, 21), GOOD, seconds(0)),
        (4711, string("gone"), GOOD, seconds(0)),
        (1004, array(VT_I2, [1, 2]), UNCERTAIN, seconds(1)),
        (4712, scalar(VT_R8, 9.75), GOOD, seconds(1)),
    ], transaction=17)
    # A 64-bit writer's streams; the two after data64-strings and
    # data-strings-again each follow a stream that decided the layout.
    data("data64-scalars", [
        (1000, scalar(VT_I4, -123456789, wide=True), GOOD, seconds(0)),
        (1001, scalar(VT_R8, -2.25e10, wide=True), UNCERTAIN, seconds(1)),
        (1002, scalar(VT_UI8, (1 << 63) + 5, wide=True), GOOD, seconds(2)),
        (1003, decimal(1, True, 0, 775, wide=True), GOOD, seconds(3)),
        (1004, empty(VT_NULL, wide=True), BAD, seconds(4)),
        (1005, scalar(VT_BOOL, -1, wide=True), GOOD, seconds(5)),
    ])
    data("data64-strings", [
        (1000, string("", wide=True), GOOD, seconds(0)),
        (1001, string("hello", wide=True), GOOD, seconds(0)),
        (1002, string("Grüße, 温度 ✓", wide=True), GOOD, seconds(1)),
        (1003, string("".join(chr(0x61 + i % 26) for i in range(90)), wide=True), GOOD, seconds(2)),
    ])
    data("data-ambiguous-after-wide", [
        (1004, ambiguous_string(True), GOOD, seconds(3)),
        (1005, scalar(VT_I4, 5, wide=True), GOOD, seconds(3)),
    ])
    data("data64-arrays", [
        (1000, array(VT_I1, [-128, 0, 127], wide=True), GOOD, seconds(0)),
        (1001, array(VT_UI2, [65535, 0], lbound=1, wide=True), GOOD, seconds(0)),
        (1002, array(VT_I4, [2147483647, -2147483648, 0], wide=True), GOOD, seconds(0)),
        (1003, array(VT_R8, [3.5, -0.125, 1e300], lbound=7, wide=True), GOOD, seconds(0)),
        (1004, array(VT_I4, [], wide=True), GOOD, seconds(0)),
        (1005, array(VT_DATE, [36526.0], wide=True), GOOD, seconds(0)),
    ])
    data("data64-mixed-padded", [
        (1003, string("padded", wide=True), GOOD, seconds(5)),
        (1000, array(VT_I2, [7, 8, 9], wide=True), UNCERTAIN, seconds(6)),
        (1001, scalar(VT_R8, 0.5, wide=True), GOOD, seconds(7)),
        (1002, string("", wide=True), BAD, seconds(9)),
    ], padding=3, reverse_records=True)
    data("data64-read-completion", [
        (1007, scalar(VT_R4, -3.0, wide=True), GOOD, seconds(0)),
        (1006, string("done", wide=True), GOOD, seconds(0)),
        (1005, array(VT_I4, [5, 6], wide=True), GOOD, seconds(0)),
    ], transaction=43)
    data("data-strings-again", [
        (1000, string("narrow"), GOOD, seconds(0)),
    ])
    data("data-ambiguous-after-narrow", [
        (1004, ambiguous_string(False), GOOD, seconds(3)),
        (1005, scalar(VT_I4, 6, wide=True), GOOD, seconds(3)),
    ])
    write("write-no-items", [], 5)
    write("write-one", [(1000, 0)], 6)
    write("write-several", [(1000, signed32(0x80004005)), (1003, 0), (1007, signed32(0xC0040007)), (1001, 1)], 7)
    write("write-removed-item", [(4711, signed32(0x80004005)), (1005, 0), (1006, signed32(0xC0040007))], 8)
    return seeds


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    values = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "corpus.expected")
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    for name, kind, transaction, items, stream in corpus():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(stream)
        lines.append(f"stream {name} {kind} {transaction} {len(items)}")
        for item in items:
            if kind == "data":
                h, value, quality, ft = item
                lines.append(f"item {h} {quality} {ft} 0x{value.vt:04x} {hexbytes(value.expected)}")
            else:
                h, error = item
                lines.append(f"item {h} {error}")
    with open(values, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
