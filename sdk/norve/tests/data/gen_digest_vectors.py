#!/usr/bin/env python3
"""Writes digest_vectors.txt: known answers for the canonical assertion message.

The digest is BLAKE2b with a 32-byte output (hashlib, an implementation independent of the SDK's)
over: subject, 0, predicate, 0, object JSON, 0, confidence JSON, 0, the 32 source-hash bytes.

The object and confidence texts below are written by hand in the SDK's JSON text form; the test
also checks that the SDK writes exactly these texts for the parsed object and confidence.

    python3 gen_digest_vectors.py > digest_vectors.txt

Lines are tab-separated: subject (hex of its bytes), predicate (hex), object JSON, confidence JSON,
source hash (as the assertion carries it), expected digest (hex).
"""
import hashlib

LOWER = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
UPPER = LOWER.upper()
THREES = "3" * 64

VECTORS = [
    ("Semaglutide", "muscle_effect", '{"type":"Text","value":"no_effect"}', "0.85", THREES),
    ("Semaglutide", "muscle_effect", '{"type":"Text","value":"no_effect"}', "1", THREES),
    ("Semaglutide", "muscle_effect", '{"type":"Text","value":"no_effect"}', "0", THREES),
    ("Semaglutide", "muscle_effect", '{"type":"Text","value":"muscle_loss"}', "0.6", LOWER),
    # Upper- and lower-case hex of one source hash: the same bytes, so the same digest.
    ("Semaglutide", "muscle_effect", '{"type":"Text","value":"muscle_loss"}', "0.6", UPPER),
    # "<", ">" and "&" enter the message as their escapes.
    ("Semaglutide", "note", '{"type":"Text","value":"\\u003cb\\u003e \\u0026 co"}', "0.5", LOWER),
    ("S\u00e9maglutide", "\u52b9\u679c", '{"type":"Text","value":"caf\u00e9 \u2603"}', "0.25", LOWER),
    ("", "", '{"type":"Text","value":""}', "0.1", LOWER),
    ("s", "p",
     '{"type":"Dose","value":{"count":3,"mg":2.4,"units":["mg","ml"],"weekly":true}}',
     "0.30000000000000004", LOWER),
    ("s", "p", '{"type":"List","value":[1,"two",false,{"a":-0.5}]}', "1e-7", THREES),
    ("s", "p", '{"type":"Number","value":1e+21}', "0.000001", THREES),
    ("s", "p",
     '{"type":"Text","value":"line\\nbreak \\"q\\" \\\\ \\u2028\\t\\u0001"}', "0.999", LOWER),
    ("s", "p", '{"type":"Kind\\u003cx\\u003e","value":true}', "0.75", UPPER),
]


def digest(subject, predicate, obj, confidence, source):
    h = hashlib.blake2b(digest_size=32)
    h.update(subject.encode("utf-8") + b"\0" + predicate.encode("utf-8") + b"\0")
    h.update(obj.encode("utf-8") + b"\0" + confidence.encode("ascii") + b"\0")
    h.update(bytes.fromhex(source))
    return h.hexdigest()


def main():
    import sys
    print("# Made by gen_digest_vectors.py with Python %s hashlib; do not edit by hand."
          % sys.version.split()[0])
    for subject, predicate, obj, confidence, source in VECTORS:
        print("\t".join([subject.encode().hex(), predicate.encode().hex(), obj, confidence, source,
                         digest(subject, predicate, obj, confidence, source)]))


if __name__ == "__main__":
    main()
