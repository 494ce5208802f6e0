// The trace and audit upload: one pass pages through the store from each
// stream's cursor, packs rows into requests of bounded size and moves a
// cursor only to the last row the Hub accepted.
#include <algorithm>
#include <set>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/sync/client.h"
#include "src/sync/wire.h"

namespace orvik::sync {

// Returns at most limit bytes of s without a trailing partial UTF-8 sequence; a non-positive limit
// gives an empty string. For example, "aé" (61 C3 A9) cut to 2 leaves 61 C3. The lone C3 decodes
// as a one-byte U+FFFD and is dropped, giving "a".
std::string truncateUTF8(std::string_view s, int64_t limit) {
  if (limit <= 0) return "";
  if (static_cast<int64_t>(s.size()) <= limit) return std::string(s);
  std::string out(s.substr(0, static_cast<size_t>(limit)));
  // Drop an incomplete sequence left at the cut (at most four bytes).
  for (int i = 0; i < 4 && !out.empty(); ++i) {
    size_t start = out.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80 && out.size() - start < 4) --start;
    base::Rune r = base::DecodeRune(out, start);
    // A one-byte U+FFFD marks an invalid or incomplete sequence; a real U+FFFD takes three bytes.
    if (r.value == 0xFFFD && r.size == 1) {
      out.pop_back();
      continue;
    }
    // A rune that decodes but does not end exactly at the cut leaves stray bytes after it. One
    // byte is dropped and the check repeats, at most four times.
    if (start + r.size != out.size()) {
      out.pop_back();
      continue;
    }
    break;
  }
  return out;
}

namespace {

std::string markerJSON(int64_t full, const std::string* prefix) {
  json::Object o;
  o.Set("orvik_sync_truncated", true);
  o.Set("original_bytes", static_cast<long long>(full));
  if (prefix && !prefix->empty()) o.Set("content_prefix", base::ToValidUTF8(*prefix));
  return json::Write(o);
}

}  // namespace

// Builds a marker of at most limit bytes when possible, shrinking the content prefix until the
// serialized marker fits, since escaping can make it longer than the prefix. Each step uses a
// proportional estimate when that lies strictly between half and the current length, else half.
// With limit 1000, prefix 1000 and marker 1100, the next length is 909. If even an empty prefix
// does not fit, the marker without a prefix is returned.
std::string truncationMarkerJSON(std::string_view content, int64_t full_length, int64_t limit) {
  std::string prefix = truncateUTF8(content, limit);
  while (true) {
    std::string m = markerJSON(full_length, &prefix);
    if (static_cast<int64_t>(m.size()) <= limit) return m;
    if (prefix.empty()) break;
    int64_t len = static_cast<int64_t>(prefix.size());
    int64_t half = len / 2;
    int64_t est = limit * len / static_cast<int64_t>(m.size());
    int64_t next = (est > half && est < len) ? est : half;
    prefix = truncateUTF8(prefix, next);
  }
  return markerJSON(full_length, nullptr);
}

// Keeps as much of s as fits in limit together with the suffix, which reports the full length.
// When limit is below the suffix's own length, only the suffix remains.
std::string truncateErrorString(std::string_view s, int64_t full_length, int64_t limit) {
  std::string suffix = fmt::format(" \u2026 [orvik sync: truncated, {} bytes total]", full_length);
  int64_t keep = limit - static_cast<int64_t>(suffix.size());
  return truncateUTF8(s, keep < 0 ? 0 : keep) + suffix;
}

// Each full size is the larger of the stored size and the current length, because fetched content
// may already be shortened; callers without stored sizes pass 0. A request stored as 5000 bytes
// but fetched shorter still reports original_bytes 5000 once over kPayloadCap.
void boundTraceForSync(storage::TraceRecord& t, int64_t request_size, int64_t response_size, int64_t error_size) {
  std::vector<std::string> noted;
  int64_t req_full = std::max<int64_t>(request_size, static_cast<int64_t>(t.Request.size()));
  if (req_full > kPayloadCap) {
    t.Request = truncationMarkerJSON(t.Request, req_full, kPayloadCap);
    noted.push_back("request");
  }
  int64_t resp_full = std::max<int64_t>(response_size, static_cast<int64_t>(t.Response.size()));
  if (resp_full > kPayloadCap) {
    t.Response = truncationMarkerJSON(t.Response, resp_full, kPayloadCap);
    noted.push_back("response");
  }
  int64_t err_full = std::max<int64_t>(error_size, static_cast<int64_t>(t.Error.size()));
  if (err_full > kFieldCap) t.Error = truncateErrorString(t.Error, err_full, kFieldCap);
  // t is the caller's own copy, so its map may change in place.
  for (auto& [k, v] : t.Metadata)
    if (static_cast<int64_t>(v.size()) > kFieldCap) v = truncateErrorString(v, static_cast<int64_t>(v.size()), kFieldCap);
  // Added after the metadata loop, so this note is never shortened. Its value lists the cut
  // payloads, such as "request,response".
  if (!noted.empty()) t.Metadata["sync.payload_truncated"] = base::JoinStrings(noted, ",");
}

// Applies to a row still over the request budget. All metadata is replaced by a note of its
// serialized size (0 when empty), keeping only the payload-truncation note if present.
void hardBoundTraceForSync(storage::TraceRecord& t) {
  json::Object m;
  for (const auto& [k, v] : t.Metadata) m.Set(k, v);
  size_t len = t.Metadata.empty() ? 0 : json::Write(m).size();
  std::map<std::string, std::string> out;
  out["sync.metadata_omitted"] = fmt::format("{} bytes", len);
  if (auto it = t.Metadata.find("sync.payload_truncated"); it != t.Metadata.end()) out[it->first] = it->second;
  t.Metadata = std::move(out);
}

void boundAuditEventForSync(storage::AuditEvent& e) {
  if (static_cast<int64_t>(e.Reason.size()) > kFieldCap)
    e.Reason = truncateErrorString(e.Reason, static_cast<int64_t>(e.Reason.size()), kFieldCap);
  if (e.Details.empty()) return;
  json::Object d;
  for (const auto& [k, v] : e.Details) d.Set(k, v);
  std::string dj = json::Write(d);
  if (static_cast<int64_t>(dj.size()) <= kFieldCap) return;
  json::Object marker;
  marker.Set("orvik_sync_truncated", true);
  marker.Set("original_bytes", static_cast<long long>(dj.size()));
  // Short string values of these identifying keys survive in the marker; longer or non-string
  // values are left out.
  for (const char* k : {"guardrail_slug", "guardrail_id", "guardrail_type", "profile_id"}) {
    auto it = e.Details.find(k);
    if (it != e.Details.end() && it->second.IsString() && it->second.AsString().size() <= 256) marker.Set(k, it->second);
  }
  // The first prefix length is derived from the marker size without a prefix. The loop then halves
  // the prefix until the whole marker fits within kFieldCap, leaving no prefix if none fits.
  std::string prefix = truncateUTF8(dj, 65516 - static_cast<int64_t>(json::Write(marker).size()));
  while (!prefix.empty()) {
    marker.Set("content_prefix", base::ToValidUTF8(prefix));
    if (static_cast<int64_t>(json::Write(marker).size()) <= kFieldCap) break;
    marker.Erase("content_prefix");
    prefix = truncateUTF8(prefix, static_cast<int64_t>(prefix.size()) / 2);
  }
  e.Details.clear();
  for (const auto& [k, v] : marker) e.Details[k] = v;
}

// Takes the record by value, so bounding never changes the caller's record. If the bounded row
// still exceeds kSyncRequestBudget, its metadata is dropped and that second form is returned as
// is.
base::Result<std::string> marshalBoundedTraceRow(storage::TraceRecord t, int64_t request_size, int64_t response_size,
                                                 int64_t error_size) {
  boundTraceForSync(t, request_size, response_size, error_size);
  std::string row = json::Write(storage::ToJSON(t));
  if (static_cast<int64_t>(row.size()) <= kSyncRequestBudget) return row;
  hardBoundTraceForSync(t);
  return json::Write(storage::ToJSON(t));
}

namespace {

// One serialized row ready to send. Its cost is its byte length plus one, the unit in which
// request budgets are spent.
struct PackedRow {
  std::string id;
  std::string raw;
  base::Time ts;
  bool skip = false;  // accepted by the Hub before; consumed but not sent
  int64_t cost() const { return static_cast<int64_t>(raw.size()) + 1; }
};

struct Collected {
  std::vector<PackedRow> rows;
  bool exhausted = false;
};

// Stream is one stream's state inside a pass.
struct Stream {
  const char* key;
  base::Time since;
  int64_t offset = 0;
  bool finished = false;
  // Rows of the last collection not yet sent.
  std::vector<PackedRow> pending;
  bool pendingExhausted = false;
  bool havePending = false;
};

base::Time oldestTime(std::initializer_list<base::Time> ts) {
  base::Time out = base::kZeroTime;
  for (auto t : ts)
    if (!base::IsZero(t) && (base::IsZero(out) || t < out)) out = t;
  return out;
}

}  // namespace

namespace {

// Without a store the stream is empty. A store without TraceSyncSource returns full records,
// marshaled with unknown sizes. Otherwise stored sizes pick the ids that fit one request, and only
// those are loaded, with content capped.
base::Result<Collected> collectTraces(const base::Context& ctx, storage::Storage* store, base::Time since,
                                      int64_t offset) {
  Collected out;
  if (!store) {
    out.exhausted = true;
    return out;
  }
  auto* src = dynamic_cast<storage::TraceSyncSource*>(store);
  if (!src) {
    storage::TraceQueryOpts opts;
    opts.Since = since;
    opts.Limit = kSyncPageSize;
    opts.Offset = offset;
    opts.SortDir = "asc";
    opts.ExcludeLocalOnly = true;  // demonstration rows never leave the device
    auto traces = store->QueryTraces(ctx, opts);
    if (!traces) return traces.error();
    for (auto& t : *traces) {
      auto row = marshalBoundedTraceRow(t, 0, 0, 0);
      if (!row) return row.error();
      out.rows.push_back({t.ID, std::move(*row), t.Timestamp});
    }
    out.exhausted = static_cast<int64_t>(traces->size()) < kSyncPageSize;
    return out;
  }
  auto sizes = src->QueryTraceSyncSizes(ctx, since, offset, kSyncPageSize);
  if (!sizes) return base::Wrap(sizes.error(), "query trace sync sizes");
  if (sizes->empty()) {
    out.exhausted = true;
    return out;
  }
  std::vector<std::string> ids;
  int64_t budget = kSyncRequestBudget;
  for (const auto& s : *sizes) {
    // Estimates each row from its stored sizes, capped as boundTraceForSync will cap them, plus
    // metadata and a fixed allowance. The first row is always taken; later ones only while the
    // estimate fits the remaining budget.
    int64_t est = std::min(s.RequestBytes, kPayloadCap) + std::min(s.ResponseBytes, kPayloadCap) +
                  std::min(s.ErrorBytes, kFieldCap) + s.MetadataBytes + kTraceRowAllowance;
    if (!ids.empty() && est > budget) break;
    budget -= est;
    ids.push_back(s.ID);
  }
  auto traces = src->QueryTracesForSyncByIDs(ctx, ids, kPayloadCap, kFieldCap);
  if (!traces) return base::Wrap(traces.error(), "query traces for sync");
  std::map<std::string, const storage::TraceRecord*> byID;
  for (const auto& t : *traces) byID[t.ID] = &t;
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& s = (*sizes)[i];
    auto it = byID.find(s.ID);
    if (it == byID.end()) continue;
    auto row = marshalBoundedTraceRow(*it->second, s.RequestBytes, s.ResponseBytes, s.ErrorBytes);
    if (!row) return row.error();
    out.rows.push_back({s.ID, std::move(*row), it->second->Timestamp});
  }
  // Exhausted only if the page was short and every id on it was taken. A page cut by the budget
  // leaves rows for the next collection.
  out.exhausted = static_cast<int64_t>(sizes->size()) < kSyncPageSize && ids.size() == sizes->size();
  return out;
}

base::Result<Collected> collectAudit(const base::Context& ctx, storage::Storage* store, base::Time since,
                                     int64_t offset) {
  Collected out;
  if (!store) {
    out.exhausted = true;
    return out;
  }
  storage::AuditQueryOpts opts;
  opts.Since = since;
  opts.Limit = kSyncPageSize;
  opts.Offset = offset;
  opts.SortDir = "asc";
  opts.ExcludeLocalOnly = true;  // demonstration rows never leave the device
  auto events = store->QueryAudit(ctx, opts);
  if (!events) return events.error();
  for (auto& e : *events) {
    boundAuditEventForSync(e);
    out.rows.push_back({e.ID, json::Write(storage::ToJSON(e)), e.Timestamp});
  }
  out.exhausted = static_cast<int64_t>(events->size()) < kSyncPageSize;
  return out;
}

base::Result<Collected> collectAnomalies(const base::Context& ctx, AnomalyStore* src, base::Time since,
                                         int64_t offset) {
  Collected out;
  if (!src) {
    out.exhausted = true;
    return out;
  }
  auto events = src->QueryAnomalies(ctx, since, kSyncPageSize, offset);
  if (!events) return base::Wrap(events.error(), "query anomaly events");
  for (const auto& e : *events) {
    json::Object o;
    o.Set("id", e.ID);
    for (const auto& [k, v] : e.Fields)
      if (k != "id" && k != "timestamp") o.Set(k, v);
    o.Set("timestamp", base::FormatRFC3339Nano(e.Timestamp));
    std::string raw = json::Write(o);
    // An oversized event is sent as a stub with only its id and timestamp, so it still counts as
    // sent and the cursor can move past it.
    if (static_cast<int64_t>(raw.size()) > kSyncRequestBudget) {
      log::Warn("replacing oversized deprecated anomaly event with stub for sync",
                {{"event_id", e.ID}, {"marshaled_bytes", static_cast<long long>(raw.size())}});
      json::Object stub;
      stub.Set("id", e.ID);
      stub.Set("timestamp", base::FormatRFC3339Nano(e.Timestamp));
      raw = json::Write(stub);
    }
    out.rows.push_back({e.ID, std::move(raw), e.Timestamp});
  }
  out.exhausted = static_cast<int64_t>(events->size()) < kSyncPageSize;
  return out;
}

// Each stored row is parsed back into a value so the request is built as one JSON document; a row
// that fails to parse becomes null.
json::Value rowsArray(const std::vector<PackedRow>& rows) {
  json::Array a;
  for (const auto& r : rows) {
    auto v = json::Parse(r.raw);
    a.push_back(v ? std::move(*v) : json::Value(nullptr));
  }
  return a;
}

}  // namespace

// Runs one pass as a series of requests, each shared among the three streams, until every stream
// is finished or a request has nothing to send. A failed collection, request or rejection ends the
// pass with an error; cursors moved by earlier accepted requests stay moved.
base::Result<SyncResponse> Client::Sync(const base::Context& ctx) {
  if (!IsConfigured()) return base::New("sync client not configured");
  // Checkpoints are loaded only while all three cursors are zero. A load failure is logged, and
  // the pass runs with zero cursors.
  if (base::IsZero(lastTraceSyncAt_) && base::IsZero(lastEventSyncAt_) && base::IsZero(lastAnomalySyncAt_) &&
      checkpointStore_) {
    auto cp = checkpointStore_->GetSyncCheckpoints(ctx);
    if (!cp) {
      log::Warn("failed to load sync checkpoints", {{"error", cp.error()}});
    } else {
      lastTraceSyncAt_ = cp->Trace;
      lastEventSyncAt_ = cp->Event;
      lastAnomalySyncAt_ = cp->Anomaly;
    }
  }
  base::Time lastSyncAt = oldestTime({lastTraceSyncAt_, lastEventSyncAt_, lastAnomalySyncAt_});
  // Rows stamped at or after the horizon wait for a later pass; a zero horizon sends everything.
  const base::Time horizon = settledHorizon_ ? settledHorizon_() : base::kZeroTime;
  Stream tr{"traces", lastTraceSyncAt_}, au{"audit_events", lastEventSyncAt_}, an{"anomaly_events", lastAnomalySyncAt_};
  // For each stream, these sets hold the ids the Hub accepted at exactly the cursor's instant.
  // They live in the client and carry over between passes.
  std::set<std::string>* seenOf[3] = {&cursorIDs_[0], &cursorIDs_[1], &cursorIDs_[2]};
  base::Time* cursorOf[3] = {&lastTraceSyncAt_, &lastEventSyncAt_, &lastAnomalySyncAt_};
  Stream* streams[3] = {&tr, &au, &an};

  // fill makes sure a stream has its pending rows, dropping the leading
  // rows that the Hub already accepted at the cursor's instant.
  auto fill = [&](int i) -> base::Status {
    Stream& s = *streams[i];
    // Collects when the stream has not collected yet, or when its pending rows ran out but the
    // source has more.
    while (!s.havePending || (s.pending.empty() && !s.pendingExhausted)) {
      base::Result<Collected> c = i == 0   ? collectTraces(ctx, storage_.get(), s.since, s.offset)
                                  : i == 1 ? collectAudit(ctx, storage_.get(), s.since, s.offset)
                                           : collectAnomalies(ctx, anomalyStore_.get(), s.since, s.offset);
      if (!c) return c.error();
      // Rows come in timestamp order: from the first unsettled one on, the
      // rest waits for a later pass.
      if (!base::IsZero(horizon)) {
        auto unsettled = std::find_if(c->rows.begin(), c->rows.end(), [&](const PackedRow& r) { return r.ts >= horizon; });
        if (unsettled != c->rows.end()) {
          c->rows.erase(unsettled, c->rows.end());
          c->exhausted = true;
        }
      }
      size_t skipped = 0;
      for (auto& r : c->rows) {
        // A row is skipped only when it sits exactly at the starting cursor and its id was
        // accepted before; rows after the cursor are always sent.
        r.skip = r.ts == s.since && seenOf[i]->count(r.id) > 0;
        if (r.skip) ++skipped;
      }
      bool progressed = !c->rows.empty();
      // A page made only of skipped rows is stepped over by advancing the offset, and the loop
      // fetches the next page. For example, three accepted rows at 10:00 with cursor 10:00 advance
      // the offset by 3. A page with some new rows keeps its skipped rows, which count as consumed
      // when reached.
      if (progressed && skipped == c->rows.size()) {
        s.offset += static_cast<int64_t>(skipped);
        c->rows.clear();
      }
      s.pending = std::move(c->rows);
      s.pendingExhausted = c->exhausted;
      s.havePending = true;
      if (!progressed) break;  // an empty page ends the stream whatever the flag said
      if (s.pending.empty() && c->exhausted) break;
    }
    return base::Ok();
  };

  SyncResponse last{.Success = true};
  int64_t sumTraces = 0, sumEvents = 0;
  while (true) {
    std::vector<PackedRow> taken[3];
    size_t consumed[3] = {0, 0, 0};
    int64_t budget = kSyncRequestBudget;
    if (tr.finished && au.finished && an.finished) break;
    if (!tr.finished) {
      if (auto st = fill(0); !st) return base::Wrap(st.error(), "failed to collect traces");
      // While audit events remain, traces may take only kTraceShareWhileAudit of the request,
      // leaving room for audit rows. Once audit is finished, traces may fill the whole budget.
      int64_t allowance = au.finished ? kSyncRequestBudget : kTraceShareWhileAudit;
      for (const auto& r : tr.pending) {
        if (r.skip) {
          ++consumed[0];
          continue;
        }
        // The first trace row is taken even if it exceeds the allowance, so an oversized row still
        // goes out alone.
        if (!taken[0].empty() && r.cost() > allowance) break;
        ++consumed[0];
        allowance -= r.cost();
        budget -= r.cost();
        taken[0].push_back(r);
      }
    }
    if (!au.finished) {
      if (auto st = fill(1); !st) return base::Wrap(st.error(), "failed to collect audit events");
      for (const auto& r : au.pending) {
        if (r.skip) {
          ++consumed[1];
          continue;
        }
        // Audit rows fill what traces left; an over-budget row is taken only while the request is
        // still empty.
        if (r.cost() > budget && !(taken[0].empty() && taken[1].empty())) break;
        ++consumed[1];
        budget -= r.cost();
        taken[1].push_back(r);
      }
    }
    bool anyRows = !taken[0].empty() || !taken[1].empty();
    // Anomaly events are collected only when at least kAnomalyMinBudget remains or the request
    // would otherwise be empty.
    if (!an.finished && (budget >= kAnomalyMinBudget || !anyRows)) {
      if (auto st = fill(2); !st) return base::Wrap(st.error(), "failed to collect anomaly events");
      for (const auto& r : an.pending) {
        if (r.skip) {
          ++consumed[2];
          continue;
        }
        if (r.cost() > budget && !(taken[0].empty() && taken[1].empty() && taken[2].empty())) break;
        ++consumed[2];
        budget -= r.cost();
        taken[2].push_back(r);
      }
    }
    // A stream is finished once every pending row was consumed and its source reported exhausted.
    // This reads consumed before the pending rows are erased.
    auto markFinished = [&](int i) {
      Stream& s = *streams[i];
      if (s.havePending && consumed[i] == s.pending.size() && s.pendingExhausted) s.finished = true;
    };
    if (taken[0].empty() && taken[1].empty() && taken[2].empty()) {
      // Nothing left to send; streams with nothing pending are done.
      break;
    }

    json::Object req;
    req.Set("gateway_id", GetGatewayID());
    req.Set("workspace_id", "");
    if (!version_.empty()) req.Set("version", version_);
    req.Set("last_sync_at", base::FormatRFC3339Nano(base::IsZero(lastSyncAt) ? base::FromUnix(-62135596800) : lastSyncAt));
    for (int i = 0; i < 3; ++i)
      if (!taken[i].empty()) req.Set(streams[i]->key, rowsArray(taken[i]));
    auto data = doRequest(ctx, "POST", "/api/v1/gateways/" + GetGatewayID() + "/sync", json::Value(std::move(req)), false);
    // An error here ends the pass, and the counts from earlier accepted requests are not returned.
    if (!data) return base::Wrap(data.error(), "sync request failed");
    auto v = json::Parse(*data);
    if (!v || !v->IsObject()) return base::Wrap(parseError(v), "failed to parse sync response");
    // Missing fields read as false, zero or empty, so a missing success is handled as a rejection.
    SyncResponse resp{.Success = v->GetBool("success").value_or(false),
                      .Message = v->GetString("message"),
                      .NextSyncAt = v->GetString("next_sync_at"),
                      .SyncedTraces = v->GetInt("synced_traces").value_or(0),
                      .SyncedEvents = v->GetInt("synced_events").value_or(0),
                      .SyncedAnomalyEvents = v->GetInt("synced_anomaly_events").value_or(0)};
    if (!resp.Success)
      return base::Errorf("sync rejected by hub: {}", resp.Message.empty() ? "unknown reason" : resp.Message);

    // The Hub accepted these rows: each cursor moves to its last row.
    for (int i = 0; i < 3; ++i) {
      if (taken[i].empty()) continue;
      base::Time ts = taken[i].back().ts;
      // Cursors move only forward. A move clears the accepted-id set, which holds ids at the
      // cursor's instant only, and saves a checkpoint. A failed save only warns; the in-memory
      // cursor still advances.
      if (ts > *cursorOf[i]) {
        *cursorOf[i] = ts;
        seenOf[i]->clear();
        if (checkpointStore_) {
          base::Status st = i == 0   ? checkpointStore_->SetTraceSyncCheckpoint(ctx, ts)
                            : i == 1 ? checkpointStore_->SetEventSyncCheckpoint(ctx, ts)
                                     : checkpointStore_->SetAnomalySyncCheckpoint(ctx, ts);
          if (!st) log::Warn("failed to persist sync checkpoint", {{"error", st.error()}});
        }
      }
      // Recording each accepted id at the cursor's instant lets the next pass, which restarts at
      // that instant, skip those rows. If the last two rows sent are at 10:05, the cursor becomes
      // 10:05 and the set holds both ids.
      for (const auto& r : taken[i])
        if (r.ts == *cursorOf[i]) seenOf[i]->insert(r.id);
    }
    for (int i = 0; i < 3; ++i) {
      markFinished(i);
      Stream& s = *streams[i];
      // The offset stays relative to since, the cursor at pass start, because every query in this
      // pass still starts from since.
      s.offset += static_cast<int64_t>(consumed[i]);
      s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<long>(consumed[i]));
      if (s.pending.empty() && !s.finished) s.havePending = false;
    }
    sumTraces += resp.SyncedTraces;
    sumEvents += resp.SyncedEvents;
    last = resp;
  }
  // Trace and audit counts are summed over all requests of the pass. Every other field, the
  // anomaly count included, comes from the last response.
  last.SyncedTraces = sumTraces;
  last.SyncedEvents = sumEvents;
  return last;
}

}  // namespace orvik::sync
