import asyncio

import norve
import norve.aio
import norve.testing


async def main(url: str) -> None:
    async with norve.aio.Client(url, norve.Signer.generate()) as client:
        claims = [norve.Assertion(subject="Semaglutide", predicate="dose",
                                  object=norve.ObjectValue(type="Dose", value={"mg": mg}),
                                  confidence=0.5, source_hash="33" * 32)
                  for mg in (0.25, 0.5, 1.0, 2.4)]
        hashes = await asyncio.gather(*(client.assert_(a) for a in claims))
        analysis = await client.skeptic("Semaglutide", "dose")
        print(len(hashes), "stored;", analysis.status, len(analysis.claims), "values")


with norve.testing.LocalServer() as server:
    asyncio.run(main(server.url))
