// Operations of the store that come with the statistics work; until then
// each fails with kErrNotImplemented.
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {

// Ignores its arguments and returns kErrNotImplemented wrapped with the operation's name as the
// message prefix, so a caller can still recognise the error with base::Is; each function below
// does the same with its own name.
Result<TraceAggregateStats> Store::QueryTraceStats(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query trace stats");
}
Result<std::vector<TraceTimeBucket>> Store::QueryTraceTimeSeries(const Context&, const TraceQueryOpts&,
                                                                 base::Duration) {
  return base::Wrap(kErrNotImplemented, "query trace time series");
}
Result<std::vector<ServerStats>> Store::QueryServerStats(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query server stats");
}
Result<std::vector<ServerIdentityCatalogStats>> Store::QueryServerIdentityCatalogStats(
    const Context&, const TraceQueryOpts&, const std::vector<ServerIdentityAliasMapping>&) {
  return base::Wrap(kErrNotImplemented, "query server identity catalog stats");
}
// This one and the server-user queries below take AuditQueryOpts rather than TraceQueryOpts, but
// the result is the same wrapped kErrNotImplemented.
Result<std::vector<ServerIdentityCatalogUserCount>> Store::QueryServerIdentityCatalogUserCounts(
    const Context&, const AuditQueryOpts&, const std::vector<ServerIdentityAliasMapping>&) {
  return base::Wrap(kErrNotImplemented, "query server identity catalog user counts");
}
Result<std::vector<ServerToolStats>> Store::QueryServerToolStats(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query server tool stats");
}
Result<std::vector<ToolStats>> Store::QueryToolStats(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query tool stats");
}
Result<std::map<ToolKey, int64_t>> Store::QueryToolGuardrailBlockCounts(const Context&, const AuditQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query tool guardrail block counts");
}
Result<std::map<ToolKey, int64_t>> Store::QueryToolAnomalyCounts(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query tool anomaly counts");
}
Result<std::vector<ToolAnomalyEvent>> Store::QueryToolAnomalyEvents(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query tool anomaly events");
}
Result<std::vector<ServerGatewayStats>> Store::QueryServerGatewayStats(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query server gateway stats");
}
Result<std::vector<GatewayServerStats>> Store::QueryGatewayServers(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query gateway servers");
}
Result<std::vector<ServerUserStats>> Store::QueryServerUserStats(const Context&, const AuditQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query server user stats");
}
Result<std::map<std::string, int64_t>> Store::QueryPerServerUserCounts(const Context&, const AuditQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query per-server user counts");
}
Result<std::vector<ClientStats>> Store::QueryClientStats(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query client stats");
}
Result<std::vector<ModelStats>> Store::QueryModelStats(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query model stats");
}
// Even a plain count gives no number here, only the wrapped kErrNotImplemented.
Result<int64_t> Store::CountClients(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "count clients");
}
Result<std::vector<ClientVersionStats>> Store::QueryClientVersionStats(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query client version stats");
}
Result<std::vector<GatewayClientStats>> Store::QueryGatewayClients(const Context&, const TraceQueryOpts&) {
  return base::Wrap(kErrNotImplemented, "query gateway clients");
}

}  // namespace orvik::storage::sqlite
