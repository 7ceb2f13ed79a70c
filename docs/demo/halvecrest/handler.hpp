// The service's four endpoint handlers. Each is a plain function of the request (and the token
// key where it checks tokens), so it can be exercised without a server.
#pragma once

#include "fetch.hpp"
#include "router.hpp"
#include "token.hpp"

namespace halvecrest {

// GET /api/user: the fixed user record as JSON.
Response GetUserHandler(const Request& request);

// POST /api/verify: 200 {"status":"valid"} for a good HS256/HS384/HS512 token in "Authorization";
// 401 "Missing token" or "Invalid token" otherwise.
Response VerifyTokenHandler(const Request& request, const Secret& key);
// The same reply, as one of three made once, for a server that sends it without a copy.
const Response& VerifyTokenReply(const Request& request, const Secret& key);

// POST /api/hash: 200 for a good HS256 token in "Authorization", 401 otherwise; never a body.
Response HashDataHandler(const Request& request, const Secret& key);
const Response& HashDataReply(const Request& request, const Secret& key);

// GET /api/data?url=...: fetches the URL and relays its body as JSON with status 200, whatever
// the upstream status was; 500 with what went wrong when the whole body could not be had within
// the options' guard and limits; 503 when the body does not fit the lease's share of the relay's
// memory budget. Blocks for as long as the fetch takes.
Response GetExternalDataHandler(const Request& request, const FetchOptions& options,
                                Relay::Lease* lease = nullptr);

}  // namespace halvecrest
