#!/usr/bin/env python3
"""Writes the corpora of the fuzz targets: fuzz/corpus/<target>/<name>, small files of valid
seeds and hostile inputs (truncated, oversized, bad lengths, overlong fields, NUL and control
characters, broken quoting, huge numbers, empty input). The output is the same on every run;
the files are committed, so run this again only after changing it:

    python3 fuzz/make_corpus.py
"""

import json
import os
import random
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "corpus")


class Corpus:
    def __init__(self, target):
        self.dir = os.path.join(OUT, target)
        self.names = set()
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

    def add(self, name, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        safe = "".join(c if c.isalnum() or c in "-_." else "-" for c in name)[:80]
        n, k = safe, 2
        while n in self.names:
            n = "%s-%d" % (safe, k)
            k += 1
        self.names.add(n)
        with open(os.path.join(self.dir, n), "wb") as f:
            f.write(data)

    def count(self):
        return len(self.names)


def mutate(rng, data, edits):
    b = bytearray(data)
    for _ in range(edits):
        op = rng.randrange(4)
        if op == 0 and b:  # flip a bit
            i = rng.randrange(len(b))
            b[i] ^= 1 << rng.randrange(8)
        elif op == 1 and b:  # drop a byte
            del b[rng.randrange(len(b))]
        elif op == 2:  # insert an interesting byte
            b.insert(rng.randrange(len(b) + 1), rng.choice([0, 0xFF, 0x7F, 0x80, 0x22, 0x2C,
                                                            0x0D, 0x0A, 0x3D, 0x5B, 0x5D]))
        elif b:  # overwrite with a random byte
            b[rng.randrange(len(b))] = rng.randrange(256)
    return bytes(b)


# ---- DHCP ------------------------------------------------------------------------------

COOKIE = bytes([99, 130, 83, 99])
MAC = bytes([0x00, 0x1B, 0x21, 0xA0, 0x5C, 0xFE])
PXE = b"PXEClient:Arch:00000:UNDI:002001"


def bootp_header(op=1, htype=1, hlen=6, mac=MAC, xid=0x12345678):
    h = bytearray(236)
    h[0], h[1], h[2] = op, htype, hlen
    h[4:8] = struct.pack(">I", xid)
    h[10] = 0x80
    h[28:28 + len(mac)] = mac
    return bytes(h)


def opt(code, value):
    return bytes([code, len(value)]) + value


def dhcp(options, **header):
    return bootp_header(**header) + COOKIE + options


def pxe_request(kind=1, vendor=PXE, extra=b"", end=True, **header):
    o = opt(53, bytes([kind])) + opt(60, vendor) + extra
    return dhcp(o + (b"\xff" if end else b""), **header)


def make_dhcp(rng):
    c = Corpus("dhcp")
    disc, req = pxe_request(1), pxe_request(3)
    c.add("valid-discover", disc)
    c.add("valid-request", req)
    c.add("valid-bare-pxeclient", pxe_request(vendor=b"PXEClient"))
    c.add("valid-arch7", pxe_request(vendor=b"PXEClient:Arch:00007:UNDI:003016"))
    c.add("valid-vendor-first", dhcp(opt(60, PXE) + opt(53, b"\x01") + b"\xff"))
    c.add("valid-pads", dhcp(b"\x00" * 20 + opt(53, b"\x01") + b"\x00" * 7 + opt(60, PXE) + b"\xff"))
    full = (opt(55, bytes(range(1, 40))) + opt(57, b"\x04\xec") + opt(93, b"\x00\x07") +
            opt(94, b"\x01\x03\x10") + opt(97, b"\x00" + bytes(range(16))) + opt(12, b"pc-room-4"))
    c.add("valid-many-options", pxe_request(extra=full))
    c.add("valid-after-end", pxe_request() + bytes(rng.randrange(256) for _ in range(64)))
    c.add("valid-end-then-pad", pxe_request() + b"\x00" * 300)
    c.add("valid-max-1500", pxe_request() + b"\x00" * (1500 - len(pxe_request())))
    c.add("oversized-1501", pxe_request() + b"\x00" * (1501 - len(pxe_request())))
    c.add("oversized-4000", pxe_request() + b"\xff" * (4000 - len(pxe_request())))
    c.add("oversized-65507", pxe_request() + b"\x00" * (65507 - len(pxe_request())))
    c.add("all-ff-1500", b"\xff" * 1500)
    c.add("all-zero-1500", b"\x00" * 1500)
    c.add("empty", b"")
    for mac in (b"\x00" * 6, b"\xff" * 6, bytes([0x01, 0x00, 0x5E, 0, 0, 1])):
        c.add("valid-mac-" + mac.hex(), pxe_request(mac=mac))
    for xid in (0, 0xFFFFFFFF, 0x80000000):
        c.add("valid-xid-%08x" % xid, pxe_request(xid=xid))

    # Truncated: the fixed header, the cookie and every cut through the options.
    for n in [0, 1, 2, 3, 4, 27, 28, 30, 33, 34, 100, 235, 236, 237, 238, 239]:
        c.add("truncated-%d" % n, disc[:n])
    for n in range(240, len(disc)):
        c.add("cut-options-%d" % n, disc[:n])
    c.add("header-and-cookie-only", dhcp(b""))

    # Header fields and cookie.
    c.add("op-reply", pxe_request(op=2))
    c.add("op-zero", pxe_request(op=0))
    c.add("htype-ieee802", pxe_request(htype=6))
    c.add("hlen-16", pxe_request(hlen=16))
    c.add("hlen-0", pxe_request(hlen=0))
    c.add("hlen-255", pxe_request(hlen=255))
    for i in range(4):
        bad = bytearray(disc)
        bad[236 + i] ^= 0x01
        c.add("cookie-byte-%d" % i, bytes(bad))
    c.add("cookie-zero", bootp_header() + b"\x00" * 4 + disc[240:])
    c.add("cookie-reversed", bootp_header() + COOKIE[::-1] + disc[240:])

    # Option lengths.
    c.add("len-runs-past-end", dhcp(opt(53, b"\x01") + bytes([60, 255]) + PXE))
    c.add("len-255-at-end", dhcp(opt(53, b"\x01") + opt(60, PXE) + bytes([43, 255])))
    c.add("code-without-length", dhcp(opt(53, b"\x01") + opt(60, PXE) + bytes([43])))
    c.add("len-exactly-to-end-no-end", dhcp(opt(53, b"\x01") + opt(60, PXE)))
    c.add("end-inside-value", dhcp(opt(53, b"\x01") + opt(43, b"\xff\xff\xff") + opt(60, PXE)))
    c.add("end-value-skipped", dhcp(opt(43, b"\xff") + opt(53, b"\x01") + opt(60, PXE) + b"\xff"))
    c.add("pads-no-end", dhcp(b"\x00" * 200))
    c.add("only-end", dhcp(b"\xff"))
    c.add("len-zero-options", dhcp(opt(53, b"") + opt(60, b"") + b"\xff"))
    c.add("type-len-2", dhcp(opt(53, b"\x01\x01") + opt(60, PXE) + b"\xff"))
    c.add("type-len-0", dhcp(opt(53, b"") + opt(60, PXE) + b"\xff"))
    c.add("vendor-len-0", dhcp(opt(53, b"\x01") + opt(60, b"") + b"\xff"))
    c.add("vendor-255", dhcp(opt(53, b"\x01") + opt(60, b"PXEClient" + b"A" * 246) + b"\xff"))
    for t in (0, 2, 4, 5, 7, 8, 255):
        c.add("type-%d" % t, pxe_request(kind=t))
    for v in (b"PXECLIENT", b"pxeclient", b"PXEClien", b"XPXEClient", b" PXEClient",
              b"PXE\x00Client", b"HTTPClient:Arch:00016", b"PXEClient\x00\x00\x00"):
        c.add("vendor-" + v.decode("latin-1"), pxe_request(vendor=v))
    c.add("no-type", dhcp(opt(60, PXE) + b"\xff"))
    c.add("no-vendor", dhcp(opt(53, b"\x01") + b"\xff"))
    c.add("type-twice", dhcp(opt(53, b"\x01") + opt(53, b"\x02") + opt(60, PXE) + b"\xff"))
    c.add("type-twice-2", dhcp(opt(53, b"\x02") + opt(53, b"\x01") + opt(60, PXE) + b"\xff"))
    c.add("vendor-twice", dhcp(opt(53, b"\x01") + opt(60, PXE) + opt(60, b"MSFT 5.0") + b"\xff"))
    c.add("vendor-twice-2", dhcp(opt(53, b"\x01") + opt(60, b"MSFT 5.0") + opt(60, PXE) + b"\xff"))
    c.add("overload-52", pxe_request(extra=opt(52, b"\x03")))
    c.add("many-small-options", dhcp(opt(53, b"\x01") + opt(60, PXE) + opt(1, b"") * 600 + b"\xff"))
    c.add("many-small-to-1500",
          dhcp(opt(53, b"\x01") + opt(60, PXE) + opt(77, b"x") * 400)[:1499] + b"\xff")
    c.add("options-as-pxe-bytes", dhcp(PXE * 30))

    # Random options behind a good header, and random changes to good requests.
    for i in range(50):
        body = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300)))
        c.add("random-options-%02d" % i, dhcp(body))
    for i in range(60):
        c.add("mutated-%02d" % i, mutate(rng, rng.choice([disc, req, pxe_request(extra=full)]),
                                         rng.randrange(1, 6)))
    for i in range(15):
        c.add("random-%02d" % i, bytes(rng.randrange(256) for _ in range(rng.randrange(0, 600))))

    # Address texts (the target also reads the input as a hardware address).
    for text in ("001B21A05CFE", "001b21a05cfe", "00:1B:21:A0:5C:FE", "00-1B-21-A0-5C-FE",
                 "001B21A05CF", "001B21A05CFE0", "001B21A05CFG", " 01B21A05CFE", "001B21A05CF\x00",
                 "\u00bd01B21A05CFE", "０01B21A05CFE"):
        c.add("address-" + text, text.encode("latin-1", "replace"))
    return c


# ---- Registration ----------------------------------------------------------------------

FULL = {
    "type": "register", "mac": "0011223344AA", "serial": "S123", "model": "M-200",
    "ramMB": 4096, "diskMB": 512000, "networkCard": "8086100E", "video": "10DE0640",
    "raid": True, "biosLevel": "2.10", "ecLevel": "1.05", "contact": "Desk 4",
    "location": "Room 12", "comments": "fuzz seed", "requestedProfile": "Office",
    "requestedProfileDate": "20261212",
}


def js(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def with_member(key, raw):
    """The full message with one member's value replaced by raw JSON text."""
    base = dict(FULL)
    base[key] = "@@"
    return js(base).replace(b'"@@"', raw if isinstance(raw, bytes) else raw.encode("utf-8"))


def make_registration(rng):
    c = Corpus("registration")
    c.add("valid-full", js(FULL))
    c.add("valid-minimal", js({"type": "register", "mac": "0011223344AA"}))
    c.add("valid-pretty", json.dumps(FULL, indent=4).encode())
    c.add("valid-leading-blanks", b" \t\r\n" + js(FULL))
    for mac in ("00:11:22:33:44:AA", "00-11-22-33-44-aa", "00:11-22:33-44:AA", "0011223344aa",
                "00:11:22:33:44:A", "00112233445", "0011223344AAB", "00:11:22:33:44:AAB",
                "0011223344GG", "", "00 11 22 33 44 AA", "０011223344AA", "0011223344AA\u0000"):
        c.add("mac-" + mac, js(dict(FULL, mac=mac)))
    c.add("mac-number", with_member("mac", "11223344"))
    c.add("mac-missing", js({k: v for k, v in FULL.items() if k != "mac"}))
    c.add("type-missing", js({k: v for k, v in FULL.items() if k != "type"}))
    for t in ("Register", "register ", "prompt", "prompt-request", "", "REGISTER"):
        c.add("type-" + t, js(dict(FULL, type=t)))
    c.add("prompt-request", js({"type": "prompt-request", "mac": "0011223344AA"}))
    c.add("prompt-request-colons", js({"type": "prompt-request", "mac": "00:11:22:33:44:AA"}))
    c.add("prompt-request-bad-mac", js({"type": "prompt-request", "mac": "00112233"}))
    c.add("prompt-request-no-mac", js({"type": "prompt-request"}))
    c.add("prompt-request-extra", js({"type": "prompt-request", "mac": "0011223344AA", "x": [1]}))

    # Members of the wrong type, and every text member with odd values.
    for key in FULL:
        if key in ("type", "mac"):
            continue
        for raw in ("null", "[]", "{}", "true", "1", '"1"', "-1", "1.5"):
            c.add("member-%s-%s" % (key, raw), with_member(key, raw))
    for key in ("serial", "model", "contact", "comments", "requestedProfile", "networkCard"):
        for label, text in (("empty", ""), ("spaces", "   "), ("trailing", "S1   "),
                            ("nul", "a\u0000b"), ("controls", "\u0001\u001f\u007f\t\r\n"),
                            ("emoji", "\U0001F600"), ("cjk", "\u65e5\u672c"),
                            ("long", "X" * 600), ("width32", "W" * 32), ("width33", "W" * 33),
                            ("cp1252", "\u20ac\u2019\u0153"), ("c1", "\u0081\u008d\u009d")):
            c.add("text-%s-%s" % (key, label), js(dict(FULL, **{key: text})))
    for key in ("serial", "comments"):
        c.add("lone-high-surrogate-" + key, with_member(key, r'"a\ud800b"'))
        c.add("lone-low-surrogate-" + key, with_member(key, r'"\udc00"'))
        c.add("escaped-nul-" + key, with_member(key, r'"\u0000\u0000"'))
        c.add("escapes-" + key, with_member(key, r'"\/\b\f\n\r\t\"\\"'))
        c.add("bad-escape-" + key, with_member(key, r'"\x41"'))
        c.add("raw-control-" + key, with_member(key, b'"a\x01b"'))
        c.add("raw-tab-" + key, with_member(key, b'"a\tb"'))
        c.add("invalid-utf8-" + key, with_member(key, b'"\xc3\x28\xff\xfe"'))
        c.add("overlong-utf8-" + key, with_member(key, b'"\xc0\xaf\xe0\x80\xaf"'))
        c.add("latin1-byte-" + key, with_member(key, b'"caf\xe9"'))

    # Numbers.
    for key, values in (("ramMB", ["0", "32767", "32768", "-1", "-0", "1e2", "1.0", "0.5", "1e308",
                                   "1e400", "-1e400", "9007199254740993", "4096.0000000001",
                                   "1" * 400, "0x10", "+1", "01", "1e-400", "NaN", "Infinity"]),
                        ("diskMB", ["2147483647", "2147483648", "-2147483648", "4294967296", "0",
                                    "2.147483647e9", "1" * 40])):
        for v in values:
            c.add("number-%s-%s" % (key, v[:30]), with_member(key, v))
    for v in ("true", "false", "0", "1", '"true"', "null"):
        c.add("raid-" + v, with_member("raid", v))

    # Dates.
    for d in ("20261212", "20260230", "20240229", "20230229", "2026121", "202612120",
              "2026-12-12", "00000000", "99991231", "20261300", "20261232", "2026121a",
              "２０２６１２１２", " 20261212", "-0261212"):
        c.add("date-" + d, js(dict(FULL, requestedProfileDate=d)))

    # Sizes around the limit of a message.
    pad = 8192 - len(js(dict(FULL, comments="")))
    c.add("size-8192", js(dict(FULL, comments="c" * pad)))
    c.add("size-8193", js(dict(FULL, comments="c" * (pad + 1))))
    c.add("size-8192-escapes", js(dict(FULL, comments="\u0001" * (pad // 6))))
    c.add("size-20000", js(dict(FULL, comments="c" * 20000)))
    c.add("many-members", js(dict(FULL, **{"k%d" % i: i for i in range(400)})))

    # Not one JSON object.
    for label, text in (("empty", b""), ("blank", b" \r\n\t "), ("brace", b"{"),
                        ("close", b"}"), ("object-empty", b"{}"), ("array", b"[]"),
                        ("null", b"null"), ("string", b'"register"'), ("number", b"42"),
                        ("two-objects", js(FULL) + js(FULL)), ("trailing", js(FULL) + b" x"),
                        ("trailing-comma", js(FULL)[:-1] + b",}"),
                        ("unterminated", js(FULL)[:-2]), ("comment", b"/*x*/" + js(FULL)),
                        ("single-quotes", js(FULL).replace(b'"', b"'")),
                        ("bom", b"\xef\xbb\xbf" + js(FULL)), ("utf16", js(FULL).decode().encode("utf-16")),
                        ("nul-after", js(FULL) + b"\x00"), ("nul-inside", js(FULL)[:10] + b"\x00" + js(FULL)[10:]),
                        ("deep-arrays", with_member("comments", b"[" * 4000 + b"]" * 4000)),
                        ("deep-objects", with_member("comments", b'{"a":' * 1300 + b"1" + b"}" * 1300)),
                        ("deep-unclosed", b"[" * 8000),
                        ("duplicate-type", b'{"type":"register","mac":"0011223344AA","type":"prompt-request"}'),
                        ("duplicate-mac", b'{"type":"register","mac":"zz","mac":"0011223344AA"}'),
                        ("key-with-nul", b'{"type\\u0000":"register","type":"register","mac":"0011223344AA"}')):
        c.add("shape-" + label, text)

    # Values the target puts into a member of an otherwise valid message.
    for v in (b'"S1"', b"1", b"-1", b"32767", b"true", b"null", b"[1,2]", b'{"a":1}', b'"20261212"',
              b'"00:11:22:33:44:55"', b'"register"', b'"prompt-request"', b"1e400",
              b'"x","serial":5', b'1,"ramMB":2', b'"a"}', b"", b"}", b'"\\ud800"'):
        c.add("value-" + v.decode("latin-1"), v)

    for i in range(50):
        c.add("mutated-%02d" % i, mutate(rng, js(FULL), rng.randrange(1, 5)))
    for i in range(10):
        c.add("random-%02d" % i, bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300))))
    return c


# ---- Code list -------------------------------------------------------------------------

def make_codelist(rng):
    c = Corpus("codelist")
    with open(os.path.join(ROOT, "data", "ZBCODE.LST"), "rb") as f:
        shipped = f.read()
    c.add("shipped", shipped)
    c.add("shipped-crlf", shipped.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
    small = b"[Network card]\n8086100E=Intel 82540EM\n10EC8139=Realtek 8139\n[Video chip]\n10DE0640=GeForce 9500 GT\n"
    c.add("valid-small", small)
    c.add("valid-crlf", small.replace(b"\n", b"\r\n"))
    c.add("valid-no-final-newline", small.rstrip(b"\n"))
    c.add("valid-blanks", b"  [ Network card ]  \n\t8086100E \t=\t Intel \t\n\n\n")
    c.add("valid-comments", b"; a\n;[not a header]\n[A]\n;8086100E=x\n8086100E=y\n")
    c.add("valid-repeated-category", b"[A]\n11111111=one\n[B]\n22222222=two\n[a]\n33333333=three\n")
    c.add("valid-duplicate-code", b"[A]\n11111111=first\n11111111=second\n")
    c.add("valid-empty-category", b"[Empty]\n[A]\n11111111=x\n")
    c.add("valid-equals-in-description", b"[A]\n11111111=a=b=c\n")
    c.add("valid-high-bytes", b"[Caf\xe9]\n11111111=\x80\x81\x8d\x9d\xff desc\n")
    c.add("valid-vt-ff-blanks", b"[A]\x0b\n\x0c11111111=x\x0b\n")
    c.add("valid-bracket-names", b"[[A]\n11111111=x\n[;B]\n22222222=y\n")
    c.add("valid-long-description", b"[A]\n11111111=" + b"d" * 20000 + b"\n")
    c.add("valid-many-entries", b"[A]\n" + b"".join(b"%08X=entry %d\n" % (i * 7919, i) for i in range(2000)))
    c.add("valid-many-categories", b"".join(b"[C%d]\n%08X=x\n" % (i, i) for i in range(500)))
    for label, text in (("empty", b""), ("blank", b"\n\n  \r\n"), ("comments-only", b"; x\n;y\n"),
                        ("headers-only", b"[A]\n[B]\n"), ("entry-before-header", b"11111111=x\n[A]\n"),
                        ("empty-header", b"[]\n11111111=x\n"), ("blank-header", b"[  ]\n11111111=x\n"),
                        ("open-bracket", b"[\n11111111=x\n"), ("close-bracket", b"]\n"),
                        ("text-after-header", b"[A]b\n11111111=x\n"), ("double-close", b"[A]]\n11111111=x\n"),
                        ("no-equals", b"[A]\n11111111\n"), ("lower-case-code", b"[A]\n8086100e=x\n"),
                        ("code-7", b"[A]\n1111111=x\n"), ("code-9", b"[A]\n111111111=x\n"),
                        ("code-space", b"[A]\n1111 111=x\n"), ("code-0x", b"[A]\n0x111111=x\n"),
                        ("empty-description", b"[A]\n11111111=\n"), ("blank-description", b"[A]\n11111111=   \n"),
                        ("tab-in-description", b"[A]\n11111111=a\tb\n"), ("nul-in-description", b"[A]\n11111111=a\x00b\n"),
                        ("nul-in-code", b"[A]\n1111\x001111=x\n"), ("del-in-description", b"[A]\n11111111=a\x7f\n"),
                        ("lone-cr", b"[A]\r11111111=x\r22222222=y\r"), ("cr-in-description", b"[A]\n11111111=a\rb\n"),
                        ("bom", b"\xef\xbb\xbf[A]\n11111111=x\n"), ("utf16", "[A]\n11111111=x\n".encode("utf-16")),
                        ("nul-line", b"[A]\n\x00\n11111111=x\n"), ("equals-only", b"[A]\n=\n"),
                        ("header-with-equals", b"[A=B]\n11111111=x\n"), ("nested-header", b"[A[B]]\n"),
                        ("long-header", b"[" + b"H" * 10000 + b"]\n11111111=x\n"),
                        ("long-line", b"[A]\n" + b"1" * 30000 + b"\n"),
                        ("header-control", b"[A\x01]\n11111111=x\n"),
                        ("all-bytes", bytes(range(256))), ("all-nul", b"\x00" * 512)):
        c.add(label, text)
    for i in range(120):
        c.add("mutated-%03d" % i, mutate(rng, rng.choice([small, small.replace(b"\n", b"\r\n"),
                                                          shipped[:600]]), rng.randrange(1, 5)))
    for i in range(20):
        lines = []
        for _ in range(rng.randrange(1, 12)):
            k = rng.randrange(5)
            if k == 0:
                lines.append(b"[" + rng.choice([b"A", b"b", b" C ", b""]) + b"]")
            elif k == 1:
                lines.append(b";" + bytes(rng.randrange(32, 127) for _ in range(5)))
            else:
                code = b"%08X" % rng.randrange(1 << 32)
                lines.append(code + b"=" + rng.choice([b"x", b" y ", b"", b"a\tb", b"\xe9t\xe9"]))
        c.add("lines-%02d" % i, rng.choice([b"\n", b"\r\n"]).join(lines))
    return c


# ---- Systems import --------------------------------------------------------------------

COLUMNS = ("Status,LastUpdateValid,Address,Name,Disabled,BiosUpdate,CmosUpdate,MaintUpdate,"
           "RunDiagnostics,SerialNumber,Model,Location,Contact,Comment,NetworkCard,Video,RamSize,"
           "DiskSize,Profile,PersonalityFile,ResetOnSave,Mark,LastUpdate,ChangeFlags,PreviousName,"
           "PreviousAddress,BiosUpdateFile,EcUpdateFile,EcLevel,EcUpdate,BiosLevel,BiosLanguage,"
           "CmosFile,MaintFile,DiagnosticsFile,ForcedRestart,ScheduleWhen,ScheduleUse,ScheduleDay,"
           "Clock24Hour,ScheduleDayOfWeek,ScheduleHour,ScheduleMinute").split(",") + \
          ["ParameterValue%d" % i for i in range(24)] + \
          ("NotZORBControlled,BootProtocol,SubnetAddress,RequestedProfileName,RequestedProfileDate,"
           "RaidDetected,KovaUpdate,KovaOperation,ServiceProcessor,ServiceProcessorType,"
           "ServiceProcessorFile").split(",")


def csv_cell(v):
    if isinstance(v, bytes):
        if any(ch in v for ch in b',"\r\n'):
            return b'"' + v.replace(b'"', b'""') + b'"'
        return v
    return csv_cell(str(v).encode("latin-1"))


def csv(rows, eol=b"\r\n"):
    return b"".join(b",".join(csv_cell(c) for c in r) + eol for r in rows)


def make_import(rng):
    c = Corpus("import")
    head = ["Name", "Address", "Profile", "SerialNumber", "RamSize", "Comment"]
    good = ["PC0100", "001B21A05D01", "Office", "SN-1", 512, "first"]
    c.add("valid-one", csv([head, good]))
    c.add("valid-lf", csv([head, good, ["PC0101", "001B21A05D02", "", "", "", ""]], b"\n"))
    c.add("valid-lone-cr", csv([head, good], b"\r"))
    c.add("valid-no-final-eol", csv([head, good])[:-2])
    c.add("valid-minimal", b"Name,Address\r\nA,001B21A05D03\r\n")
    c.add("valid-header-case-spaces", b" name , ADDRESS \r\n  B_1  ,  001b21a05d04  \r\n")
    c.add("valid-quoted-profile", csv([head, ["PC0102", "001B21A05D05", b'Lab, "B"', "", 1, ""]]))
    c.add("valid-profile-case", csv([head, ["PC0103", "001B21A05D06", "office", "", 1, ""]]))
    c.add("valid-blank-lines", b"\r\n\r\nName,Address\r\n\r\nC,001B21A05D07\r\n\n\r\nD,001B21A05D08\r\n\r\n")
    c.add("valid-unknown-columns", b"Name,Whatever,Address,BiosPassword,Engine6152\r\nE,x,001B21A05D09,pw,99\r\n")
    c.add("valid-name-twice", b"Name,Address,Name\r\nF,001B21A05D0A,IGNORED!\r\n")
    c.add("valid-multiline-comment", csv([head, ["PC0104", "001B21A05D0B", "", "", 1, b"a\r\nb\nc\rd"]]))
    c.add("valid-all-columns",
          csv([COLUMNS, [0, 0, "001B21A05D0C", "FULL", 0, 0, 0, 0, 0, "SN", "Model", "Loc", "Con",
                         "Com", "8086100E", "10DE0640", 1024, 500000, "Office", "", 0, 0, "01" * 24,
                         0, "", "", "", "", "", 0, "", 0, "", "", "", 0, 0, 0, 0, 0, 3, 4, 5] +
                        ["v%d" % i for i in range(24)] + [0, 0, "00" * 4, "Office", "20261212", 1,
                                                          0, 0, 0, 0, ""]]))
    many = [head] + [["M%04d" % i, "00AA%08X" % i, rng.choice(["", "Office"]), "", i % 1000, ""]
                     for i in range(400)]
    c.add("valid-400-rows", csv(many))
    # Refused files.
    for label, text in (("empty", b""), ("only-eols", b"\r\n\n\r"), ("no-address", b"Name\r\nA\r\n"),
                        ("no-name", b"Address\r\n001B21A05D01\r\n"),
                        ("header-stray-quote", b'Na"me,Address\r\nA,001B21A05D01\r\n'),
                        ("header-text-after-quote", b'"Name"x,Address\r\n'),
                        ("unclosed-at-end", b'Name,Address,Comment\r\nA,001B21A05D01,"open\r\n'),
                        ("unclosed-header", b'"Name,Address\r\n'), ("lone-quote", b'"'),
                        ("bom-header", b"\xef\xbb\xbfName,Address\r\nA,001B21A05D01\r\n"),
                        ("utf16", "Name,Address\r\nA,001B21A05D01\r\n".encode("utf-16")),
                        ("nul-header", b"Name\x00,Address\r\n"), ("header-only", b"Name,Address\r\n"),
                        ("quoted-header", b'"Name","Address"\r\n"Q","001B21A05D0D"\r\n')):
        c.add("file-" + label, text)
    # Bad rows (each next to a good one, so the log and the store both see work).
    base = ["Name", "Address", "Profile", "RamSize", "DiskSize", "ScheduleDayOfWeek", "ScheduleHour",
            "ScheduleMinute", "Status", "LastUpdate", "Comment", "SerialNumber"]
    ok = ["OKROW", "00AB00000001", "", 1, 1, 1, 0, 0, 0, "", "", ""]

    def row(**changes):
        r = list(ok)
        for k, v in changes.items():
            r[base.index(k)] = v
        return r

    cases = {
        "name-12": row(Name="ABCDEFGHIJKL"), "name-11": row(Name="ABCDEFGHIJK"),
        "name-space": row(Name="A B"), "name-dash": row(Name="A-B"), "name-empty": row(Name=""),
        "name-blank": row(Name="   "), "name-latin1": row(Name=b"CAF\xc9"),
        "name-in-use": row(Name="pc0001"), "name-nul": row(Name=b"A\x00B"),
        "address-11": row(Address="00AB0000000"), "address-13": row(Address="00AB000000011"),
        "address-colons": row(Address="00:AB:00:00:00:01"), "address-g": row(Address="00AB0000000G"),
        "address-in-use": row(Address="001b21a05c01"), "address-empty": row(Address=""),
        "ram-neg": row(RamSize=-1), "ram-99999": row(RamSize=99999), "ram-100000": row(RamSize=100000),
        "ram-plus": row(RamSize="+5"), "ram-minus-minus": row(RamSize="--5"), "ram-minus": row(RamSize="-"),
        "ram-hex": row(RamSize="0x10"), "ram-huge": row(RamSize="9" * 400), "ram-neg-huge": row(RamSize="-" + "9" * 400),
        "ram-spaces": row(RamSize="  12  "), "ram-float": row(RamSize="1.5"), "ram-inner-space": row(RamSize="1 2"),
        "disk-neg": row(DiskSize=-5), "disk-2147483647": row(DiskSize=2147483647),
        "disk-2147483648": row(DiskSize=2147483648), "day-0": row(ScheduleDayOfWeek=0),
        "day-8": row(ScheduleDayOfWeek=8), "day-blank": row(ScheduleDayOfWeek=""), "hour-24": row(ScheduleHour=24),
        "minute-60": row(ScheduleMinute=60), "status-255": row(Status=255), "status-256": row(Status=256),
        "status-neg": row(Status=-1), "lastupdate-odd": row(LastUpdate="ABC"),
        "lastupdate-bad-hex": row(LastUpdate="ZZ" * 24), "lastupdate-good": row(LastUpdate="0102030405060708" * 3),
        "lastupdate-long": row(LastUpdate="00" * 25), "lastupdate-lower": row(LastUpdate="abcdef0123456789" * 3),
        "profile-unknown": row(Profile="Nope"), "profile-spaces": row(Profile="  Office  "),
        "comment-512": row(Comment="c" * 512), "comment-513": row(Comment="c" * 513),
        "comment-512-trailing-spaces": row(Comment="c" * 512 + "    "),
        "comment-control": row(Comment=b"a\x01b"), "comment-del": row(Comment=b"a\x7fb"),
        "comment-tab-cr-lf": row(Comment=b"a\tb\rc\nd"), "comment-nul": row(Comment=b"a\x00b"),
        "comment-high": row(Comment=b"\x80\x81\xff"), "serial-33": row(SerialNumber="S" * 33),
        "serial-32": row(SerialNumber="S" * 32), "many-faults": row(Name="", Address="x", RamSize="y", ScheduleHour=99),
    }
    for label, r in cases.items():
        c.add("row-" + label, csv([base, r, row(Name="GOOD2", Address="00AB00000002")]))
    # Quoting and row shapes.
    shapes = {
        "quote-in-unquoted": b'Name,Address,Comment\r\nA,00AB00000003,say "hi"\r\n',
        "text-after-closing": b'Name,Address,Comment\r\nA,00AB00000003,"x"y\r\n',
        "doubled-quotes": b'Name,Address,Comment\r\nA,00AB00000003,"a""b""""c"\r\n',
        "quoted-empty": b'Name,Address,Comment\r\nA,00AB00000003,""\r\n',
        "quoted-name": b'Name,Address\r\n"A",00AB00000003\r\n',
        "quoted-eols-then-fault": b'Name,Address,Comment\r\nA,00AB00000003,"1\r\n2\n3\r4"\r\nB,bad,x\r\n',
        "unclosed-middle": b'Name,Address,Comment\r\nA,00AB00000003,"open\r\nB,00AB00000004,x\r\n',
        "too-many-columns": b"Name,Address\r\nA,00AB00000003,extra\r\n",
        "too-few-columns": b"Name,Address,Comment\r\nA,00AB00000003\r\n",
        "trailing-comma": b"Name,Address\r\nA,00AB00000003,\r\n",
        "trailing-comma-eof": b"Name,Address\r\nA,00AB00000003,",
        "only-commas": b"Name,Address\r\n,\r\n,,,\r\n",
        "duplicate-in-file": b"Name,Address\r\nDUP,00AB00000003\r\ndup,00AB00000004\r\nX,00ab00000003\r\n",
        "quote-at-eof": b'Name,Address\r\nA,00AB00000003\r\n"',
        "cr-cr-lf": b"Name,Address\r\r\nA,00AB00000003\r\r\n",
        "lines-count-in-quotes": b'Name,Address,Comment\r\nA,00AB00000003,"\r\n\r\n\n\r"\r\nbad,row\r\n',
        "nul-everywhere": b"Name,Address\r\n\x00,\x00\r\n\x00\x00\x00\r\n",
        "many-bad-rows": b"Name,Address\r\n" + b"bad row,x\r\n" * 300,
        "wide-row": b"Name,Address\r\n" + b"A" + b",x" * 5000 + b"\r\n",
        "many-columns-header": b",".join(b"C%d" % i for i in range(3000)) + b",Name,Address\r\nx\r\n",
    }
    for label, text in shapes.items():
        c.add("shape-" + label, text)
    seeds = [csv([head, good]), csv([base, ok]), csv([head, good], b"\n")]
    for i in range(100):
        c.add("mutated-%03d" % i, mutate(rng, rng.choice(seeds), rng.randrange(1, 6)))
    for i in range(10):
        c.add("random-%02d" % i, b"Name,Address\r\n" +
              bytes(rng.choice(b'AB09,"\r\n \x00\xff') for _ in range(rng.randrange(1, 200))))
    return c


# ---- Settings files and records (the two older targets) --------------------------------

def make_ini(rng):
    c = Corpus("ini")
    base = b"[Engine]\r\nScanPort=6767\r\nScanAddress=127.0.0.1\r\n\r\n[Site]\r\nName=Room 4\r\n"
    c.add("valid", base)
    for label, text in (("empty", b""), ("no-section", b"k=v\r\n"), ("empty-section", b"[]\r\nk=v\r\n"),
                        ("unclosed-section", b"[A\r\nk=v\r\n"), ("nested", b"[[A]]\r\nk=v\r\n"),
                        ("spaces", b"  [ A ]  \r\n  k  =  v  \r\n"), ("no-equals", b"[A]\r\nkey\r\n"),
                        ("empty-key", b"[A]\r\n=v\r\n"), ("equals-twice", b"[A]\r\nk=v=w\r\n"),
                        ("duplicate-section", b"[A]\r\nk=1\r\n[a]\r\nk=2\r\n"),
                        ("duplicate-key", b"[A]\r\nk=1\r\nK=2\r\n"), ("comment", b";[A]\r\n[A]\r\n;k=1\r\nk=2\r\n"),
                        ("lf", base.replace(b"\r\n", b"\n")), ("lone-cr", base.replace(b"\r\n", b"\r")),
                        ("nul", b"[A]\r\nk=a\x00b\r\n"), ("nul-section", b"[A\x00B]\r\nk=v\r\n"),
                        ("high-bytes", b"[\xe9t\xe9]\r\n\xfc=\xff\r\n"), ("bom", b"\xef\xbb\xbf" + base),
                        ("long-line", b"[A]\r\nk=" + b"v" * 20000 + b"\r\n"), ("numbers", b"[A]\r\nk=-2147483649\r\nj=99999999999999999999\r\nm=0x10\r\n"),
                        ("no-final-eol", b"[A]\r\nk=v"), ("only-brackets", b"[\r\n]\r\n[]\r\n"),
                        ("control", bytes(range(32)))):
        c.add(label, text)
    for i in range(100):
        c.add("mutated-%02d" % i, mutate(rng, base, rng.randrange(1, 6)))
    return c


def make_records(rng):
    c = Corpus("records")
    for size in (0, 1, 66, 143, 144, 3588, 6156, 6280, 7000):
        c.add("zero-%d" % size, b"\x00" * size)
        c.add("ff-%d" % size, b"\xff" * size)
        c.add("spaces-%d" % size, b" " * size)
    for i in range(30):
        size = rng.choice([66, 144, 3588, 6156, 6280, rng.randrange(7000)])
        c.add("random-%02d" % i, bytes(rng.randrange(256) for _ in range(size)))
    for i in range(30):
        size = rng.choice([144, 3588, 6156, 6280])
        c.add("text-%02d" % i, bytes(rng.choice(b"AZaz09 \x00\x80\x81\xff\r\n") for _ in range(size)))
    return c


IMG_CHUNK = 4096


def image_file(chunks, chunk_size=IMG_CHUNK, source_size=None, flags=1, version=1):
    """An image file from (kind, bytes) pairs: kind 0 zeros, 1 zstd (bytes compressed with the
    zstd tool), 2 raw."""
    import hashlib
    import subprocess
    if source_size is None:
        source_size = sum(len(b) for _, b in chunks)
    count = len(chunks)
    data_offset = 128 + 64 * count
    table, frames = b"", b""
    at = data_offset
    for index, (kind, raw) in enumerate(chunks):
        stored = b""
        if kind == 1:
            stored = subprocess.run(["zstd", "-q", "-1", "-c"], input=raw, check=True,
                                    stdout=subprocess.PIPE).stdout
        elif kind == 2:
            stored = raw
        offset = 0
        if kind != 0:
            offset = at
            frames += b"KCHK" + struct.pack("<IQ", 0, index) + stored
            at += 16 + len(stored)
        table += struct.pack("<B3xIQI12x", kind, len(raw), offset, len(stored))
        table += hashlib.sha256(raw).digest()
    header = b"KSTCLONE" + struct.pack("<HHIQIIQQQQ", version, 128, flags, source_size,
                                       chunk_size, 64, count, 128, data_offset, at)
    header += hashlib.sha256(table).digest()
    header += hashlib.sha256(header).digest()
    return header + table + frames


def make_imagestream(rng):
    c = Corpus("imagestream")
    text = (b"partition boot sector cluster volume header " * 200)[:IMG_CHUNK]
    rand = bytes(rng.randrange(256) for _ in range(IMG_CHUNK))
    zero = bytes(IMG_CHUNK)
    seeds = {
        "raw-zero-zstd": image_file([(2, rand), (0, zero), (1, text)]),
        "zeros-only": image_file([(0, zero), (0, zero)]),
        "short-last": image_file([(1, text), (2, rand[:1000])]),
        "short-last-zero": image_file([(2, rand), (0, zero[:77])]),
        "one-byte": image_file([(2, b"\x5a")]),
    }
    for name, data in seeds.items():
        c.add("valid-" + name, data)
    base = seeds["raw-zero-zstd"]
    c.add("unfinished", image_file([(2, rand)], flags=0))
    c.add("version-2", image_file([(2, rand)], version=2))
    c.add("unknown-flag", image_file([(2, rand)], flags=3))
    c.add("source-size-wrong", image_file([(2, rand)], source_size=IMG_CHUNK + 1))
    c.add("chunk-size-odd", image_file([(2, rand[:3000])], chunk_size=3000))
    c.add("zero-kind-with-bytes", image_file([(0, rand)]))
    c.add("other-magic", b"KSTCLONF" + base[8:])
    c.add("trailing-byte", base + b"\0")
    # The last chunk's hash changed in the table: the table's digest no longer holds, so not
    # even the first chunk may come out.
    damaged = bytearray(base)
    damaged[128 + 2 * 64 + 40] ^= 1
    c.add("table-hash-of-last-chunk", bytes(damaged))
    c.add("swapped-frames", base[:128 + 192] + base[-(16 + len(base) - 128 - 192 - 16 - IMG_CHUNK):]
          + base[128 + 192:128 + 192 + 16 + IMG_CHUNK])
    for cut in (0, 5, 8, 12, 96, 127, 128, 129, 128 + 64, 128 + 191, 128 + 192, 128 + 200,
                len(base) - 1):
        c.add("cut-%d" % cut, base[:cut])
    for i in range(24):
        seed = seeds[rng.choice(sorted(seeds))]
        c.add("mutated-%02d" % i, mutate(rng, seed, rng.choice([1, 1, 2, 4])))
    return c


def main():
    rng = random.Random(20261213)
    for make in (make_dhcp, make_registration, make_codelist, make_import, make_ini, make_records,
                 make_imagestream):
        corpus = make(rng)
        print("%-14s %4d inputs" % (os.path.basename(corpus.dir), corpus.count()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
