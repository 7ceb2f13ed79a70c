import norve
import norve.testing

with norve.testing.LocalServer() as server:  # norve-devserver on a free port, in memory
    signer = norve.Signer.generate()  # or norve.Signer.load_or_create("agent.key")
    with norve.Client(server.url, signer, timeout=5.0) as client:
        for value, confidence in [("no_effect", 0.6), ("loss", 0.9)]:
            digest = client.assert_(norve.Assertion(
                subject="Semaglutide", predicate="muscle_effect",
                object=norve.ObjectValue.text(value), confidence=confidence,
                source_hash="33" * 32))
            print("stored", digest)
        analysis = client.skeptic("Semaglutide", "muscle_effect")
        print(analysis.status, f"conflict {analysis.conflict_score:.2f}")
        for claim in analysis.claims:
            print(f"  {claim.value.value}: {claim.weight_share:.0%}")
        try:
            client.assert_(norve.Assertion(subject="Semaglutide", predicate="muscle_effect",
                                           object=norve.ObjectValue.text("loss"),
                                           confidence=1.5, source_hash="33" * 32))
        except norve.ValidationError as e:
            print(e.field, "-", e.message)
