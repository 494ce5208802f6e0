// The hidden `demo seed` command: realistic demonstration traffic (tool
// calls, resource reads, policy denials, governance blocks, guardrail
// evaluations, authentication failures, upstream errors) over the last two
// hours, written to the local store and removed again with --clean.
// Demonstration rows are marked local-only in the store, so the Hub sync
// never uploads them, and carry no Hub gateway or workspace id.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/cmdline/command.h"
#include "src/storage/records.h"

namespace orvik::storage::sqlite {
class Store;
}

namespace orvik::cli::commands {

// demoEvent is one generated item: an audit event, with a trace for the
// kinds that have one.
struct demoEvent {
  std::optional<storage::TraceRecord> trace;
  storage::AuditEvent audit;
};

// demoSeedIDs is the ids file: the rows of the most recent seed.
struct demoSeedIDs {
  std::vector<std::string> trace_ids;
  std::vector<std::string> audit_ids;
};

std::unique_ptr<cmdline::Command> DemoCmd();

std::string resolveStoragePath(const std::string& path);
std::string demoIDsFilePath();
base::Status saveDemoIDs(const demoSeedIDs& ids);
base::Result<demoSeedIDs> loadDemoIDs();

// generateDemoEvents makes count steps of demonstration data at times in
// the two hours before now; rng drives every choice.
std::vector<demoEvent> generateDemoEvents(int count, std::mt19937_64& rng, base::Time now);
base::Time generateTimestamp(std::mt19937_64& rng, base::Time now);

// demoSeedResult is what demoSeed stored, also when it stopped early.
struct demoSeedResult {
  demoSeedIDs ids;
  int items = 0;
  std::map<std::string, int> by_type;
};

// demoSeed stores the items, marking every row local-only before it is
// written; on a failure the result still lists the rows already stored.
base::Status demoSeed(const base::Context& ctx, storage::sqlite::Store& store, const std::vector<demoEvent>& items,
                      demoSeedResult& result);

// runDemoSeed and runDemoClean are the command's two runs; they return the
// exit code.
int runDemoSeed(const std::string& storage_path, int count, const std::function<void(std::string_view)>& out,
                const std::function<void(std::string_view)>& err);
int runDemoClean(const std::string& storage_path, const std::function<void(std::string_view)>& out,
                 const std::function<void(std::string_view)>& err);

}  // namespace orvik::cli::commands
