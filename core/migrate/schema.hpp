// The database schema: the full script (every statement "IF NOT EXISTS", so it can run on every
// open) and the DDL texts that the upgrade steps share with it. Constants only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::migrate {

inline constexpr int64_t SCHEMA_VERSION = 19;

// The thirteen tables with their indexes, in one multi-statement text.
const std::string& schema_script();

// Table and index texts shared by the full script and the upgrade steps.
extern const std::string_view kCausalEdgesColumnsDdl;  // column list of causal_edges, no bias/influence
extern const std::string_view kCausalEdgesIndexesDdl;  // the six indexes of causal_edges
extern const std::string_view kCausalFingerprintIndexDdl;
extern const std::string_view kFactsColumnsV7Ddl;      // agent_facts columns before superseded_by
extern const std::string_view kBm25IndexDdl;           // step to 10
extern const std::string_view kCooccurrenceDdl;        // step to 11
extern const std::string_view RECALL_AUDIT_DDL;        // step to 13
extern const std::string_view RUNG3_PHASE_A_TABLES_DDL;  // step to 14
extern const std::string_view kChunkEmbeddingsDdl;     // step to 19

// Lookup indexes of the chunk store (exact text, sparse-code blocks); created after the schema
// script on databases whose chunks table has the columns they cover.
extern const std::string_view kChunkLookupIndexesDdl;

// The live edges a positive outcome of the same decision may still retire (a failure, or no
// stored polarity); created after the schema script on databases whose causal_edges table has
// the columns it covers.
extern const std::string_view kCausalOpenFailuresIndexDdl;

}  // namespace tarnwick::migrate
