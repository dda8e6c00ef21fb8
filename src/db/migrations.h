// The steps that move relay.db from one schema version to the next.
//
// Every change of stored data goes through here: a new step, SchemaVersion
// one higher. A step runs inside the migration's write transaction (see
// db/schema.h) and must leave the database correct for its version, for
// every database the version before it allowed (also one made before
// versions were recorded: the original eight statements, with or without
// relay_counts). Start-up only.
#pragma once

#include <cstdint>
#include <string>

namespace kelvra {

// The version this server writes and understands.
inline constexpr int64_t SchemaVersion = 3;

// Runs the steps from `version` up to SchemaVersion and records it. False,
// with the engine's message in *error, when a step failed; the caller then
// rolls the transaction back.
bool MigrateSchema(int64_t version, std::string* error);

}  // namespace kelvra
