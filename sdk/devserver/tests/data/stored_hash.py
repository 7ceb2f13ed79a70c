#!/usr/bin/env python3
"""Prints the expected stored hashes of stored_hash.tsv, from Python's hashlib and the
cryptography package (independent of the server's own code).

Each row: seed hex, subject, predicate, text value, confidence as written in JSON, source hash,
then the stored hash: BLAKE2b-256(canonical message || agent public key), where the canonical
message is BLAKE2b-256(subject 0 predicate 0 object-JSON 0 confidence-JSON 0 source-bytes).

    python3 stored_hash.py > stored_hash.tsv
"""
import hashlib
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

ROWS = [
    ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "Semaglutide", "muscle_effect", "no_effect", "0.6", "3" * 64),
    ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "Semaglutide", "muscle_effect", "no_effect", "1", "AB" * 32),
    ("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100",
     "a b", "p", "x<y & z>", "0.85", "0123456789abcdef" * 4),
]


def object_json(text):
    # The writer's text form: compact, and <, >, & escaped.
    s = json.dumps(text, ensure_ascii=False, separators=(",", ":"))
    s = s.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return '{"type":"Text","value":' + s + "}"


for seed, subject, predicate, text, confidence, source in ROWS:
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed))
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    message = b"\0".join([subject.encode(), predicate.encode(), object_json(text).encode(),
                          confidence.encode(), bytes.fromhex(source)])
    canonical = hashlib.blake2b(message, digest_size=32).digest()
    stored = hashlib.blake2b(canonical + public, digest_size=32).hexdigest()
    print("\t".join([seed, subject, predicate, text, confidence, source, stored]))
