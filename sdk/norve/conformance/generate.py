#!/usr/bin/env python3
"""Writes vectors.json: known answers for norve's two wire formats.

Everything here is computed from the published rules alone: the JSON text form is written by the
functions below, the canonical message with hashlib.blake2b, the signatures with the Ed25519 of the
`cryptography` package (Debian: python3-cryptography). Nothing of the C++ SDK is used.

    python3 generate.py > vectors.json

See README.md beside this file for what each member means.
"""
import decimal
import hashlib
import json
import math
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

VERSION = 1
# RFC 8032 section 7.1, test 1: a well-known seed, so anyone can rebuild the signer.
SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
TIMESTAMP = 1700000000

# ---------------------------------------------------------------------------------------------
# The JSON text form

def f32(x):
    """The nearest 32-bit float to x, as a Python float (None when out of range)."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return None


def layout(negative, digits, exponent, plain):
    """digits: significant decimal digits (no leading/trailing zeros); exponent: of the first."""
    sign = "-" if negative else ""
    n = len(digits)
    if not plain:
        mantissa = digits[0] + ("." + digits[1:] if n > 1 else "")
        return "%s%se%s%d" % (sign, mantissa, "-" if exponent < 0 else "+", abs(exponent))
    if exponent >= n - 1:
        return sign + digits + "0" * (exponent - (n - 1))
    if exponent >= 0:
        return sign + digits[:exponent + 1] + "." + digits[exponent + 1:]
    return sign + "0." + "0" * (-exponent - 1) + digits


def split_decimal(text):
    """'1.250e-3' -> ('125', -3): significant digits and the exponent of the first digit."""
    sign, digits, exp = decimal.Decimal(text).as_tuple()
    ds = "".join(map(str, digits)).lstrip("0")
    stripped = ds.rstrip("0")
    exp += len(ds) - len(stripped)
    return stripped, exp + len(stripped) - 1


def number64(x):
    if math.isnan(x) or math.isinf(x):
        raise ValueError("cannot be written")
    if x == 0:
        return "-0" if math.copysign(1, x) < 0 else "0"
    digits, exponent = split_decimal(repr(abs(x)))  # repr: shortest round-trip digits
    a = abs(x)
    return layout(x < 0, digits, exponent, 1e-6 <= a < 1e21)


def shortest32(f):
    """Shortest decimal digits that read back (at single precision) as the float f, nearest first."""
    exact = decimal.Decimal(f)
    for precision in range(1, 10):
        base = decimal.Decimal("%.*e" % (precision - 1, f))
        sign, digits, exp = base.as_tuple()
        step = decimal.Decimal((0, (1,), exp))
        candidates = [base - step, base, base + step]
        good = [c for c in candidates if c != 0 and f32(float(c)) == f]
        if good:
            best = min(good, key=lambda c: abs(c - exact))
            return split_decimal(str(best))
    raise AssertionError(f)


def number32(f):
    assert f32(f) == f or math.isnan(f)
    if math.isnan(f) or math.isinf(f):
        raise ValueError("cannot be written")
    if f == 0:
        return "-0" if math.copysign(1, f) < 0 else "0"
    digits, exponent = shortest32(abs(f))
    a = abs(f)
    return layout(f < 0, digits, exponent, f32(1e-6) <= a < f32(1e21))


def utf8_sequence_length(b, i):
    """Length of the valid UTF-8 sequence starting at b[i], or 0."""
    lead = b[i]
    length = 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else \
        4 if 0xF0 <= lead <= 0xF4 else 0
    if length == 0 or i + length > len(b):
        return 0
    try:
        # Python's strict decoder refuses overlong forms, surrogates and values above U+10FFFF.
        decoded = b[i:i + length].decode("utf-8")
    except UnicodeDecodeError:
        return 0
    return length if len(decoded) == 1 else 0


SHORT_ESCAPES = {0x22: '\\"', 0x5C: "\\\\", 0x08: "\\b", 0x0C: "\\f", 0x0A: "\\n", 0x0D: "\\r",
                 0x09: "\\t", 0x3C: "\\u003c", 0x3E: "\\u003e", 0x26: "\\u0026"}


def string_bytes(b):
    """The text form of a string given as raw bytes (which may hold invalid UTF-8)."""
    out = ['"']
    i = 0
    while i < len(b):
        c = b[i]
        if c in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[c])
            i += 1
        elif c < 0x20:
            out.append("\\u%04x" % c)
            i += 1
        elif c < 0x80:
            out.append(chr(c))
            i += 1
        else:
            n = utf8_sequence_length(b, i)
            if n == 0:
                out.append("\\ufffd")
                i += 1
                continue
            ch = b[i:i + n].decode("utf-8")
            out.append("\\u2028" if ch == "\u2028" else "\\u2029" if ch == "\u2029" else ch)
            i += n
    out.append('"')
    return "".join(out)


def string(s):
    return string_bytes(s.encode("utf-8"))


def value(v):
    """Any JSON value: map keys in ascending byte order."""
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return number64(v)
    if isinstance(v, str):
        return string(v)
    if isinstance(v, list):
        return "[" + ",".join(value(e) for e in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(string(k) + ":" + value(v[k]) for k in keys) + "}"
    raise TypeError(v)


def object_json(obj):
    return '{"type":' + string(obj["type"]) + ',"value":' + value(obj.get("value")) + "}"


def body(fields, entry):
    """The assertion as the text form writes it: members in order, optional ones omitted."""
    parts = ['"subject":' + string(fields.get("subject", "")),
             '"predicate":' + string(fields.get("predicate", "")),
             '"object":' + object_json(fields["object"]),
             '"confidence":' + number64(float(fields["confidence"])),
             '"signatures":[{"agent_id":%s,"signature":%s,"timestamp":%d}]'
             % (string(entry["agent_id"]), string(entry["signature"]), entry["timestamp"])]
    for name in ("parent_hash", "source_hash", "source_class", "visual_hash", "epoch",
                 "lifecycle"):
        if name in fields:
            parts.append('"%s":%s' % (name, string(fields[name])))
        elif name == "source_hash":
            parts.append('"source_hash":""')
    if fields.get("vector"):
        parts.append('"vector":[' + ",".join(number32(f32(x)) for x in fields["vector"]) + "]")
    return "{" + ",".join(parts) + "}"

# ---------------------------------------------------------------------------------------------
# The canonical message, the signature and the local server's stored hash

def hashed_bytes(fields):
    return b"\0".join([fields.get("subject", "").encode("utf-8"),
                       fields.get("predicate", "").encode("utf-8"),
                       object_json(fields["object"]).encode("utf-8"),
                       number64(float(fields["confidence"])).encode("ascii"),
                       bytes.fromhex(fields["source_hash"])])

# ---------------------------------------------------------------------------------------------
# Validation, in the order of the rules; the first broken rule is the error

def hex_problem(text):
    for ch in text.encode("utf-8"):
        if chr(ch) not in "0123456789abcdefABCDEF":
            if 0x20 <= ch < 0x7F:
                return "invalid byte: U+%04X '%c'" % (ch, ch)
            return "invalid byte: U+%04X" % ch
    return None


def validate(fields):
    confidence = float(fields.get("confidence", 0))
    if confidence < 0 or confidence > 1:
        return "confidence", "must be between 0.0 and 1.0, got %f" % confidence
    if not fields.get("object", {}).get("type"):
        return "object", "object value must be set"
    source = fields.get("source_hash", "")
    if not source:
        return "source_hash", "source_hash is required"
    for name, length, size, present in (("source_hash", 64, 32, True),
                                        ("parent_hash", 64, 32, "parent_hash" in fields),
                                        ("visual_hash", 16, 8, "visual_hash" in fields),
                                        ("epoch", 64, 32, "epoch" in fields)):
        if not present:
            continue
        text = fields[name]
        if len(text.encode("utf-8")) != length:
            return name, "must be %d hex characters (%d bytes), got %d" % (
                length, size, len(text.encode("utf-8")))
        problem = hex_problem(text)
        if problem:
            return name, "invalid hex encoding: " + problem
    return None

# ---------------------------------------------------------------------------------------------
# The skeptic query

def query_escape(s):
    out = []
    for b in s.encode("utf-8"):
        c = chr(b)
        if c.isascii() and (c.isalnum() or c in "-_.~"):
            out.append(c)
        elif c == " ":
            out.append("+")
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def skeptic_path(subject, predicate):
    return "/v1/skeptic?predicate=" + query_escape(predicate) + "&subject=" + query_escape(subject)

# ---------------------------------------------------------------------------------------------
# The cases

THREES = "3" * 64
HASH_A = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
HASH_B = "a" * 64


def text(v):
    return {"type": "Text", "value": v}


VALID = [
    ("minimal-text", "Only the required members; every optional one absent.",
     {"subject": "Semaglutide", "predicate": "muscle_effect", "object": text("no_effect"),
      "confidence": 0.6, "source_hash": THREES}),
    ("all-members", "Every optional member present, in member order.",
     {"subject": "all-members", "predicate": "muscle_effect", "object": text("minimal_loss"),
      "confidence": 0.85, "parent_hash": HASH_A, "source_hash": THREES,
      "source_class": "Clinical", "visual_hash": "0123456789abcdef", "epoch": HASH_B,
      "lifecycle": "Approved", "vector": [0.25, -1.5, 3.0]}),
    ("empty-optionals", "Present but empty optional texts are written as \"\"; an empty vector "
     "is left out.",
     {"subject": "empty-optionals", "predicate": "p", "object": text("x"), "confidence": 0.5,
      "source_hash": THREES, "source_class": "", "lifecycle": "", "vector": []}),
    ("outside-members-differ", "The content of minimal-text with other members outside the "
     "message: the same canonical message and stored hash (a duplicate for the same agent).",
     {"subject": "Semaglutide", "predicate": "muscle_effect", "object": text("no_effect"),
      "confidence": 0.6, "source_hash": THREES, "source_class": "Anecdotal",
      "lifecycle": "Proposed", "parent_hash": HASH_B, "vector": [1.0]}),
    ("hex-case-lower", "A lower-case source hash.",
     {"subject": "hex-case", "predicate": "p", "object": text("v"), "confidence": 0.6,
      "source_hash": HASH_A}),
    ("hex-case-upper", "The same source hash in upper case: the body keeps the case, the message "
     "hashes the decoded bytes, so it equals hex-case-lower's.",
     {"subject": "hex-case", "predicate": "p", "object": text("v"), "confidence": 0.6,
      "source_hash": HASH_A.upper(), "visual_hash": "ABCDEF0123456789"}),
    ("escapes-short", "Quote, backslash and the five short escapes.",
     {"subject": "escapes-short", "predicate": "p",
      "object": text("q\" b\\ \b \f \n \r \t /"), "confidence": 0.5, "source_hash": THREES}),
    ("escapes-control", "Other control characters as \\u00XX with lower-case digits; DEL as is.",
     {"subject": "escapes-control", "predicate": "p",
      "object": text("\u0000 \u0001 \u001a \u001f \u007f"), "confidence": 0.5,
      "source_hash": THREES}),
    ("escapes-html-and-separators", "<, >, & and U+2028, U+2029 escaped, in the value, the type "
     "and a map key.",
     {"subject": "a<b>&c", "predicate": "p\u2028q\u2029",
      "object": {"type": "Kind<x>&\u2028", "value": {"<k>&": "\u2029<v>"}},
      "confidence": 0.5, "source_hash": THREES}),
    ("non-ascii", "Non-ASCII text is written as its UTF-8 bytes and hashed unchanged.",
     {"subject": "S\u00e9maglutide", "predicate": "\u52b9\u679c",
      "object": text("caf\u00e9 \u2603 \U0001F600 \uffff"), "confidence": 0.25,
      "source_hash": HASH_A, "source_class": "\u00c9tude", "lifecycle": "\u627f\u8a8d"}),
    ("map-key-order", "Map keys in ascending byte order of their UTF-8 (not UTF-16) at every "
     "depth; lists keep their order.",
     {"subject": "map-key-order", "predicate": "p",
      "object": {"type": "Dose", "value": {
          "b": 1, "a": 2, "B": 3, "": 0, "aa": [], "\u00e9": True, "z": None, "\uff61": 1,
          "\U0001F600": 2, "nested": {"y": {"d": 1, "c": 2}, "x": [{"b": 0, "a": 1}]}}},
      "confidence": 0.75, "source_hash": THREES}),
    ("value-kinds", "Object values of every kind.",
     {"subject": "value-kinds", "predicate": "p",
      "object": {"type": "List", "value": [True, False, None, 0, -42, 7, "", [], {}, [[1]]]},
      "confidence": 1.0, "source_hash": THREES}),
    ("numbers-64", "64-bit numbers: shortest digits, plain within [1e-6, 1e21), exponent "
     "otherwise.",
     {"subject": "numbers-64", "predicate": "p",
      "object": {"type": "Numbers", "value": [
          0.1, 2.4, 0.30000000000000004, 123456.789, 1e20, 1e21, 1.5e21, 1e-6, 9.999999999999998e-7,
          1e-7, -2.5e-10, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -0.0, 0.0,
          100.0, -1.0, 1e15, 1e16, 123456789012345678.0]},
      "confidence": 0.000001, "source_hash": THREES}),
    ("confidence-exponent", "A confidence below 1e-6 in exponent form.",
     {"subject": "confidence-exponent", "predicate": "p", "object": text("v"),
      "confidence": 1e-7, "source_hash": THREES}),
    ("confidence-zero", "Confidence 0 is \"0\".",
     {"subject": "confidence-zero", "predicate": "p", "object": text("v"), "confidence": 0.0,
      "source_hash": THREES}),
    ("confidence-one", "Confidence 1 is \"1\".",
     {"subject": "confidence-one", "predicate": "p", "object": text("v"), "confidence": 1.0,
      "source_hash": THREES}),
    ("confidence-smallest", "The smallest positive 64-bit number.",
     {"subject": "confidence-smallest", "predicate": "p", "object": text("v"),
      "confidence": 5e-324, "source_hash": THREES}),
    ("numbers-32", "The vector's 32-bit numbers: shortest digits at single precision, plain or "
     "exponent judged at single precision.",
     {"subject": "numbers-32", "predicate": "p", "object": text("v"), "confidence": 0.5,
      "source_hash": THREES,
      "vector": [0.1, 0.3333333, 2.5, -0.0, 0.0, 1e-6, 1e-7, 16777216.0, 16777217.0, 1e20, 1e21,
                 3.4028235e38, 1.17549435e-38, 1e-45, -7.0]}),
    ("empty-texts", "Empty subject, predicate and text value.",
     {"subject": "", "predicate": "", "object": text(""), "confidence": 0.1,
      "source_hash": HASH_A}),
]

INVALID = [
    ("confidence-above-one", {"confidence": 1.5}),
    ("confidence-below-zero", {"confidence": -0.1}),
    ("confidence-just-above-one", {"confidence": 1.0000000000000002}),
    ("confidence-before-object", {"confidence": 2.0, "object": {"type": "", "value": "x"},
                                  "source_hash": ""}),
    ("object-missing", {"object": None}),
    ("object-type-empty", {"object": {"type": "", "value": "x"}}),
    ("source-hash-missing", {"source_hash": None}),
    ("source-hash-empty", {"source_hash": ""}),
    ("source-hash-63", {"source_hash": "3" * 63}),
    ("source-hash-65", {"source_hash": "3" * 65}),
    ("source-hash-bad-letter", {"source_hash": "3" * 63 + "g"}),
    ("source-hash-space", {"source_hash": " " + "3" * 63}),
    ("source-hash-non-ascii", {"source_hash": "3" * 62 + "\u00e9"}),
    ("parent-hash-empty", {"parent_hash": ""}),
    ("parent-hash-bad", {"parent_hash": "x" * 64}),
    ("visual-hash-empty", {"visual_hash": ""}),
    ("visual-hash-17", {"visual_hash": "a" * 17}),
    ("visual-hash-bad", {"visual_hash": "Z" * 16}),
    ("epoch-63", {"epoch": "a" * 63}),
    ("epoch-bad", {"epoch": "a" * 63 + "-"}),
    ("parent-before-visual", {"parent_hash": "1", "visual_hash": "2"}),
    ("source-before-epoch", {"source_hash": "3" * 10, "epoch": "4"}),
]

STRINGS = [
    ("plain", b"plain text"),
    ("short-escapes", b"\" \\ \b \f \n \r \t"),
    ("controls", bytes(range(0, 0x20))),
    ("not-escaped", b"/ ' ` \x7f ~"),
    ("html", b"<a href='x'>&amp;</a>"),
    ("separators", "\u2028\u2029\u2027\u202a".encode("utf-8")),
    ("non-ascii", "\u00e9 \u20ac \U0001F600 \uffff \U0010FFFF".encode("utf-8")),
    ("invalid-lone-continuation", b"a\x80b"),
    ("invalid-lead-bytes", b"\xc0\xaf \xc1\xbf \xf5\x80\x80\x80 \xff"),
    ("invalid-truncated", b"\xe2\x82 \xf0\x9f\x98"),
    ("invalid-overlong-and-surrogate", b"\xe0\x80\xaf \xed\xa0\x80 \xf0\x80\x80\xaf"),
    ("invalid-above-max", b"\xf4\x90\x80\x80"),
    ("invalid-then-valid", b"\xff\xc3\xa9\xe2\x80\xa8"),
]

NUMBERS64 = [0.0, -0.0, 1.0, -1.0, 0.85, 0.1, 1e-6, 9.999999999999998e-7, 1e-7, 1.5e-5,
             1e20, 1e21, 1.5e21, 123456789.125, 5e-324, 1.7976931348623157e308, 4.35, 1e100,
             -3.0000000000000004]
NUMBERS32 = [0.0, -0.0, 1.0, 0.1, 0.85, 1e-6, 9.9999994e-7, 1e-7, 1e20, 1e21, 3.4028235e38,
             1e-45, 16777216.0, 0.3333333, 123456.79]
UNWRITABLE = [("nan", float("nan")), ("inf", float("inf")), ("-inf", float("-inf"))]

QUERIES = [
    ("Semaglutide", "muscle_effect"),
    ("a b&c", "muscle_effect"),
    ("", "p"),
    ("s", ""),
    ("unreserved-_.~AZaz09", "x"),
    ("+%=&?#/\\:;@!$'()*,[]", "\"<>{}|^`"),
    ("S\u00e9maglutide", "\u52b9\u679c \U0001F600"),
    ("line\nbreak\ttab\u0000nul", "\u007f\u0001"),
]


def base_invalid():
    return {"subject": "s", "predicate": "p", "object": text("v"), "confidence": 0.5,
            "source_hash": THREES}


def float64_bits(x):
    return struct.pack(">d", x).hex()


def float32_bits(x):
    return struct.pack(">f", x).hex()


def main():
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(SEED))
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    agent = public.hex()

    assertions = []
    seen = {}
    for name, note, fields in VALID:
        assert validate(fields) is None, name
        for x in fields.get("vector", []):
            assert f32(x) == f32(float(repr(x))), name  # exact at single precision
        hashed = hashed_bytes(fields)
        canonical = hashlib.blake2b(hashed, digest_size=32).digest()
        signature = key.sign(canonical).hex()
        stored = hashlib.blake2b(canonical + public, digest_size=32).hexdigest()
        entry = {"agent_id": agent, "signature": signature, "timestamp": TIMESTAMP}
        case = {"name": name, "note": note, "fields": fields,
                "object_json": object_json(fields["object"]),
                "confidence_json": number64(float(fields["confidence"])),
                "hashed_bytes": hashed.hex(), "canonical": canonical.hex(),
                "signature": signature, "body": body(fields, entry), "stored_hash": stored}
        if stored in seen:
            case["duplicate_of"] = seen[stored]
        else:
            seen[stored] = name
        assertions.append(case)

    invalid = []
    for name, changes in INVALID:
        fields = base_invalid()
        for k, v in changes.items():
            if v is None:
                del fields[k]
            else:
                fields[k] = v
        field, message = validate(fields)
        invalid.append({"name": name, "fields": fields, "field": field, "message": message,
                        "error": "norve validation error: %s - %s" % (field, message)})

    strings = [{"name": n, "bytes": b.hex(), "json": string_bytes(b)} for n, b in STRINGS]
    numbers = [{"bits": 64, "ieee": float64_bits(x), "value": x, "json": number64(x)}
               for x in NUMBERS64]
    numbers += [{"bits": 32, "ieee": float32_bits(f32(x)), "value": f32(x),
                 "json": number32(f32(x))} for x in NUMBERS32]
    numbers += [{"bits": 64, "ieee": float64_bits(x), "name": n, "json": None}
                for n, x in UNWRITABLE]
    queries = [{"subject": s, "predicate": p, "path": skeptic_path(s, p)} for s, p in QUERIES]

    doc = {
        "format": "norve conformance vectors",
        "version": VERSION,
        "generator": "generate.py (Python %s, hashlib, cryptography %s)"
                     % (sys.version.split()[0], __import__("cryptography").__version__),
        "signer": {"seed": SEED, "agent_id": agent, "timestamp": TIMESTAMP},
        "assertions": assertions,
        "invalid": invalid,
        "strings": strings,
        "numbers": numbers,
        "queries": queries,
    }
    json.dump(doc, sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
