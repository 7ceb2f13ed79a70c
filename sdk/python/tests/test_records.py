"""Records, JSON, canonical messages and signatures: the SDK's own rules from Python."""
import dataclasses
import json
import os
import pickle
import stat
import subprocess

import pytest

import norve
from conftest import SOURCE, VECTORS, claim


def from_fields(fields):
    return norve.Assertion.from_json(json.dumps(fields))


@pytest.mark.parametrize("vector", VECTORS["assertions"], ids=lambda v: v["name"])
def test_conformance_vectors(vector, signer):
    a = from_fields(vector["fields"])
    assert norve.canonical_message(a).hex() == vector["canonical"]
    assert norve.to_json(a.object) == vector["object_json"]
    assert norve.to_json(a.confidence) == vector["confidence_json"]
    signed = norve.sign_assertion(signer, a)
    (entry,) = signed.signatures
    assert entry.agent_id == VECTORS["signer"]["agent_id"] == signer.agent_id
    assert entry.signature == vector["signature"]
    norve.verify_signature(signed, entry)
    at = dataclasses.replace(entry, timestamp=VECTORS["signer"]["timestamp"])
    fixed = dataclasses.replace(signed, signatures=(at,))
    assert norve.to_json(fixed) == vector["body"]
    assert norve.Assertion.from_json(vector["body"]) == fixed


@pytest.mark.parametrize("vector", VECTORS["invalid"], ids=lambda v: v["name"])
def test_validation_errors_are_the_sdks(vector, signer):
    a = from_fields(vector["fields"])
    for step in (a.validate, lambda: norve.sign_assertion(signer, a)):
        with pytest.raises(norve.ValidationError) as e:
            step()
        assert (str(e.value), e.value.field, e.value.message) == (
            vector["error"], vector["field"], vector["message"])
        assert e.value.code is norve.ErrorCode.VALIDATION


@pytest.mark.parametrize("text, code, message", [
    ('{"subject":"a","subject":"b"}', norve.ErrorCode.INVALID_REPLY, 'json: duplicate member "subject"'),
    ('{"subject":"a"} x', norve.ErrorCode.INVALID_REPLY, None),
    ('{"subject":"a"}\0', norve.ErrorCode.INVALID_REPLY, None),
    ('', norve.ErrorCode.INVALID_REPLY, None),
    ('{"confidence":"high"}', norve.ErrorCode.INVALID_REPLY, "confidence"),
    ('{"signatures":[{"timestamp":1.5}]}', norve.ErrorCode.INVALID_REPLY, "timestamp"),
    ('[' * 1001 + ']' * 1001, norve.ErrorCode.INVALID_REPLY, None),
])
def test_from_json_refuses_what_the_sdk_refuses(text, code, message):
    with pytest.raises(norve.Error) as e:
        norve.Assertion.from_json(text)
    assert e.value.code is code
    if message:
        assert message in str(e.value)


def test_values_round_trip_with_numbers_as_floats():
    value = {"mg": 2, "weekly": True, "notes": ["a", None, 1.5], "nested": {"k": -3}}
    a = claim(object=norve.ObjectValue(type="Dose", value=value), vector=(0.25, -1.5))
    text = norve.to_json(a)
    assert '"value":{"mg":2,' in text  # integers a caller gives are written as integers
    back = norve.Assertion.from_json(text)
    assert back.object.value == {"mg": 2.0, "weekly": True, "notes": ["a", None, 1.5],
                                 "nested": {"k": -3.0}}
    assert isinstance(back.object.value["mg"], float)
    assert back.vector == (0.25, -1.5)
    assert norve.canonical_message(back) == norve.canonical_message(a)


@pytest.mark.parametrize("value, error", [
    ({1: "x"}, TypeError), ({"a": {1, 2}}, TypeError), (b"bytes", TypeError),
    (2**64, OverflowError), (-(2**63) - 1, OverflowError),
])
def test_values_that_are_not_json_are_refused(value, error, signer):
    with pytest.raises(error):
        norve.sign_assertion(signer, claim(object=norve.ObjectValue(type="X", value=value)))


def test_nan_and_bad_fields(signer):
    with pytest.raises(norve.Error) as e:
        norve.sign_assertion(signer, claim(confidence=float("nan")))
    assert e.value.code is norve.ErrorCode.INVALID_ARGUMENT
    assert str(e.value).startswith(
        "norve: failed to sign assertion: norve: failed to serialize confidence: ")
    with pytest.raises(TypeError, match="subject must be str"):
        norve.to_json(norve.Assertion(subject=1, predicate="p", object=norve.ObjectValue.text("v")))
    with pytest.raises(TypeError):
        norve.sign_assertion(signer, {"subject": "s"})


def test_records_are_frozen_and_keyword_only():
    with pytest.raises(TypeError):
        norve.ObjectValue("Text", "x")  # type: ignore[misc]
    v = norve.ObjectValue.text("x")
    assert v == norve.ObjectValue(type="Text", value="x")
    with pytest.raises(dataclasses.FrozenInstanceError):
        v.type = "Other"  # type: ignore[misc]
    assert norve.RetryPolicy() == norve.RetryPolicy(max_attempts=1, initial_backoff=0.1,
                                                    max_backoff=5.0)
    a = norve.Assertion(subject="s", predicate="p", object=v)
    assert (a.confidence, a.source_hash, a.vector, a.signatures, a.epoch) == (1.0, "", (), (), None)


def test_skeptic_result_json_round_trip():
    text = json.dumps({
        "subject": "s", "predicate": "p", "status": "Contested", "conflict_score": 0.5,
        "claims": [{"value": {"type": "Text", "value": "a"}, "weight_share": 0.5,
                    "assertion_count": 2, "representative_hash": "ab",
                    "source": {"source_hash": SOURCE, "visual_hash": "0011223344556677"},
                    "supporting_agents": [{"agent_id": "aa", "trust_score": 0.75}]}],
        "candidates_count": 1, "computed_at": 17, "lens_name": "weighted", "extra": [1]})
    r = norve.SkepticResult.from_json(text)
    assert r.claims[0].source.visual_hash == "0011223344556677"
    assert r.claims[0].supporting_agents[0] == norve.AgentSummary(agent_id="aa", trust_score=0.75)
    assert norve.SkepticResult.from_json(norve.to_json(r)) == r


def test_signatures_verify_and_fail(signer):
    signed = norve.sign_assertion(signer, claim())
    entry = signed.signatures[0]
    norve.verify_signature(signed, entry)
    other = dataclasses.replace(signed, subject="Other")
    with pytest.raises(norve.Error, match="^norve: invalid signature$"):
        norve.verify_signature(other, entry)
    # Signing replaces whatever entries the assertion came with.
    again = norve.sign_assertion(signer, dataclasses.replace(signed, signatures=(entry, entry)))
    assert len(again.signatures) == 1


def test_errors_pickle_and_keep_their_details():
    for e in (norve.Error("norve: x", norve.ErrorCode.UNAVAILABLE),
              norve.ValidationError("norve validation error: f - m", "f", "m"),
              norve.APIError("norve API error [409]: DUPLICATE - d", 409, "DUPLICATE", "d")):
        back = pickle.loads(pickle.dumps(e))
        assert (type(back), str(back), back.code) == (type(e), str(e), e.code)
        assert vars(back) == vars(e)


def test_key_files(tmp_path):
    path = tmp_path / "agent.key"
    s = norve.Signer.generate()
    s.save(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert len(path.read_text()) == 65 and path.read_text().endswith("\n")
    assert norve.Signer.load(str(path)) == s
    assert norve.Signer.load(path).agent_id == s.agent_id
    with pytest.raises(norve.Error, match=f"^norve: key file exists: {path}$"):
        norve.Signer.generate().save(path)
    os.chmod(path, 0o644)
    with pytest.raises(norve.Error, match="accessible by others"):
        norve.Signer.load(path)
    assert s.agent_id in repr(s) and path.read_text().strip() not in repr(s)


def test_load_or_create(tmp_path):
    old = os.umask(0o022)
    try:
        path = tmp_path / "a" / "b" / "agent.key"
        made = norve.Signer.load_or_create(path)
        for folder in (tmp_path / "a", tmp_path / "a" / "b"):
            assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        assert norve.Signer.load_or_create(str(path)) == made
    finally:
        os.umask(old)


def test_key_files_are_the_norve_commands(tmp_path):
    cli = os.environ.get("NORVE_CLI")
    if not cli:
        pytest.skip("NORVE_CLI is not set")
    ours = tmp_path / "ours.key"
    s = norve.Signer.generate()
    s.save(ours)
    said = subprocess.run([cli, "id", "--key", str(ours)], capture_output=True, text=True,
                          check=True).stdout.strip()
    assert said == s.agent_id
    theirs = tmp_path / "theirs.key"
    made = subprocess.run([cli, "keygen", "-o", str(theirs)], capture_output=True, text=True,
                          check=True).stdout.strip()
    assert norve.Signer.load(theirs).agent_id in made


def test_public_names_are_documented():
    import norve.aio
    import norve.testing
    for module in (norve, norve.aio, norve.testing):
        for name in module.__all__:
            obj = getattr(module, name)
            assert (obj.__doc__ or "").strip(), f"{module.__name__}.{name} has no docstring"
    for cls in (norve.Client, norve.aio.Client):
        for name, member in vars(cls).items():
            if not name.startswith("_"):
                assert (member.__doc__ or "").strip(), f"{cls.__qualname__}.{name}"
    assert "assert_" in norve.Client.__doc__
    assert isinstance(norve.__version__, str) and norve.__version__.count(".") == 2


def test_numbers_and_sequences_of_other_kinds():
    import array
    import fractions
    a = claim(confidence=fractions.Fraction(3, 4), vector=array.array("f", [0.5, -2.0]))
    back = norve.Assertion.from_json(norve.to_json(a))
    assert (back.confidence, back.vector) == (0.75, (0.5, -2.0))
    assert norve.Assertion.from_json(norve.to_json(claim(vector=iter([1, 2])))).vector == (1.0, 2.0)
    for bad in (dict(confidence="0.5"), dict(confidence=True), dict(vector="abc"),
                dict(vector=[1, "x"]), dict(vector=5)):
        with pytest.raises(TypeError):
            norve.to_json(claim(**bad))


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, -1, 2**63 - 1, -(2**63), 2**64 - 1, rng.randrange(-10**12, 10**12)])
    if kind == 2:
        return rng.choice([0.1, -0.0, 1e-7, 1e21, 5e-324, 1.7976931348623157e308,
                           rng.uniform(-1e6, 1e6)])
    if kind in (3, 4):
        alphabet = "aZ09 \"\\/\b\f\n\r\t\x00\x1f\x7f<>&'\u2028\u2029é€😀"
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
    if kind in (5, 6):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {f"k{rng.randrange(99)}\u00e9": random_value(rng, depth + 1)
            for _ in range(rng.randrange(4))}


def test_values_agree_with_pythons_json_module():
    # The SDK's writer and reader against Python's own json module, on values of every kind.
    import random
    rng = random.Random(7)
    for _ in range(500):
        value = random_value(rng)
        text = norve.to_json(norve.ObjectValue(type="X", value=value))
        assert json.loads(text) == {"type": "X", "value": value}, text
        back = norve.Assertion.from_json(
            '{"object":' + text + ',"subject":"s","predicate":"p"}').object.value
        assert back == json.loads(json.dumps(value), parse_int=float), text
