/*
 * Declares a fixed set of types and their relations in the global store d. A second call finds the
 * first type already present and returns, so repeated calls add nothing. The relations refer to
 * the types declared here and also to "user", which is not declared in this function.
 */
#pragma once

#include "core/Data.h"
#include "core/Schema.h"

// The peer layer's types that server messages write into (addresses,
// connect-back requests, searches and their correlations), as that layer
// declares them; tests and fuzzers of the server session declare them once.
inline void DeclarePeerTypesForServerTests()
{
    // Only the first type is checked, so a store that holds it is taken as holding the whole set.
    if (d.HasType("peer_connection_request"))
        return;
    static const TypeDecl types[] = {
        {"peer_connection_request", Primary, true, false, false},
        {"peer_connection_request_id", Tertiary, false, true, false},
        {"peer_connection_type", Tertiary, false, true, false},
        {"user_address", Tertiary, false, true, false},
        {"user_port", Tertiary, false, true, false},
        {"user_obfuscated_port", Tertiary, false, true, false},
        {"search_request", Primary, false, false, false},
        {"search_request_text", Primary, false, true, false},
        {"wishlist_search", Tertiary, true, true, false},
        {"search_correlation", Secondary, true, true, false},
        {"correlation_text", Tertiary, false, true, false},
        {"correlation_rank", Tertiary, false, true, false},
    };
    // Each entry joins two types and gives a cardinality for each side.
    static const RelationDecl relations[] = {
        {"peer_connection_request", "peer_connection_request_id", Many, One, false},
        {"peer_connection_request", "user", Many, One, false},
        {"peer_connection_request", "peer_connection_type", Many, One, false},
        {"user", "user_address", Many, One, false},
        {"user", "user_port", Many, One, false},
        {"user", "user_obfuscated_port", Many, One, false},
        {"search_request", "search_request_text", Many, One, false},
        {"search_request", "wishlist_search", Many, One, false},
        {"search_request_text", "search_correlation", One, Many, false},
        {"search_correlation", "correlation_text", Many, One, false},
        {"search_correlation", "correlation_rank", Many, One, false},
    };
    // Types are declared before the relations that name them.
    DeclareTypes(types);
    DeclareRelations(relations);
}
