// The pages of the dashboard, each a route pattern and a render function
// that returns its clean-up (stopping polls) for when the page is left.
import { apiGet, getConfig } from "./api.js";
import { dataTable, localRows } from "./table.js";
import { activityChart, meterRow } from "./chart.js";
import { catalogList, catalogDetail, catalogMatchesFor, catalogMatchPanel, catalogHints, connectorViews } from "./catalog.js";
import {
  h, fmtNum, fmtPct, fmtMs, fmtTime, fmtAgo, successRate, badge, toneOf, cap, jsonBlock, kv, section, openPanel,
  card, empty, kindTag,
} from "./ui.js";

const enc = encodeURIComponent;
const OPS = [["tool_call", "Tool Call"], ["resource_read", "Resource Read"], ["prompt_get", "Prompt Get"]];
const opLabel = (v) => (OPS.find(([k]) => k === v) || [v, v || "—"])[1];
const durMs = (ns) => (ns || 0) / 1e6;

function exact(path) { return (p) => (p === path ? {} : null); }
function prefix(base) {
  return (p) => {
    if (p === base) return { rest: [] };
    if (p.startsWith(base + "/")) return { rest: p.slice(base.length + 1).split("/").map(decodeURIComponent) };
    return null;
  };
}
function changeOf(cur, prev, upIsBad) {
  if (!prev) return h("div", { class: "card-change muted" }, cur ? "new in this period" : "no change");
  const pct = ((cur - prev) / prev) * 100;
  const up = pct >= 0;
  const tone = Math.abs(pct) < 0.05 ? "muted" : up === !!upIsBad ? "bad" : "ok";
  return h("div", { class: "card-change " + tone }, (up ? "▲ " : "▼ ") + Math.abs(pct).toFixed(1) + "% vs previous");
}

// ---- Overview ----
const RANGES = [["1h", "Last hour", 3600e3], ["24h", "Last 24 hours", 86400e3], ["7d", "Last 7 days", 7 * 86400e3], ["30d", "Last 30 days", 30 * 86400e3]];

function overview(main) {
  let range = "24h";
  const picker = h("div", { class: "segmented", role: "group", "aria-label": "Range" },
    RANGES.map(([v, label]) => h("button", { dataset: { range: v }, "aria-pressed": String(v === range), onclick: () => { range = v; picker.querySelectorAll("button").forEach((b) => b.setAttribute("aria-pressed", String(b.dataset.range === v))); refresh(); } }, label)));
  const cards = h("div", { class: "cards" });
  const chart = h("div", { class: "panel chart-panel" }, h("h2", {}, "Activity"), h("div", { class: "chart-host" }, empty("Loading…")));
  const attention = h("div", { class: "panel" }, h("h2", {}, "Needs attention"), h("div", { class: "list-host" }));
  const byConn = h("div", { class: "panel" }, h("h2", {}, "Connectors by activity"), h("div", { class: "list-host" }));
  const byAgent = h("div", { class: "panel" }, h("h2", {}, "Top agents"), h("div", { class: "list-host" }));
  const byTool = h("div", { class: "panel" }, h("h2", {}, "Top tools"), h("div", { class: "list-host" }));
  main.append(h("div", { class: "page-tools" }, picker), cards, chart, h("div", { class: "grid-2" }, attention, byConn), h("div", { class: "grid-2" }, byAgent, byTool));

  let busy = false;
  async function refresh() {
    if (busy) return;
    busy = true;
    try {
      const r = RANGES.find((x) => x[0] === range);
      const now = Date.now();
      const opt = (p) => p.catch((e) => { console.error(e); return null; });
      const [stats, prev, ts, servers, clients, tools, blocked, drift] = await Promise.all([
        opt(apiGet("/stats", { since: range })),
        opt(apiGet("/stats", { since: new Date(now - 2 * r[2]).toISOString(), until: new Date(now - r[2]).toISOString(), totals_only: "true" })),
        opt(apiGet("/stats/timeseries", { since: range })),
        opt(apiGet("/servers", { since: range })),
        opt(apiGet("/clients", { since: range })),
        opt(apiGet("/tools", { since: range })),
        opt(apiGet("/audit", { type: "guardrail,governance", outcome: "deny", limit: 25 })),
        opt(apiGet("/audit", { type: "config_drift", limit: 25 })),
      ]);
      const s = stats || {};
      const p = prev || {};
      const total = s.total_requests || 0;
      cards.replaceChildren(
        card("Requests", fmtNum(total), changeOf(total, p.total_requests || 0, false)),
        card("Success rate", fmtPct(successRate(s.success_count || 0, total)), undefined, "ok"),
        card("Errors", fmtNum(s.error_count || 0), changeOf(s.error_count || 0, p.error_count || 0, true), s.error_count ? "bad" : ""),
        card("Blocked", fmtNum(blocked ? blocked.total : 0), undefined, blocked && blocked.total ? "warn" : ""),
        card("Drift", fmtNum(drift ? drift.total : 0), undefined, drift && drift.total ? "warn" : ""),
        card("Avg latency", fmtMs(s.avg_duration_ms || 0), h("div", { class: "card-change muted" }, `p95 ${fmtMs(s.p95_duration_ms || 0)}`)));
      chart.querySelector(".chart-host").replaceChildren(activityChart((ts && ts.buckets) || [], (ts && ts.bucket_seconds) || 3600));
      const events = [...((blocked && blocked.events) || []).map((e) => ({ ...e, kind: "Blocked" })), ...((drift && drift.events) || []).map((e) => ({ ...e, kind: "Drift" }))]
        .sort((a, b) => (a.timestamp < b.timestamp ? 1 : -1)).slice(0, 8);
      attention.querySelector(".list-host").replaceChildren(events.length ? h("ul", { class: "attention" }, events.map((e) =>
        h("li", {}, badge(e.kind, e.kind === "Blocked" ? "bad" : "warn"),
          h("a", { href: "/audit?event=" + enc(e.id), "data-nav": "" }, `${e.action || e.event_type}${e.upstream ? " on " + e.upstream : ""}`),
          h("span", { class: "muted reason" }, e.reason || ""), h("span", { class: "muted when" }, fmtAgo(e.timestamp))))) : empty("Nothing needs attention"));
      const top = (rows, value, name, href, sub) => {
        rows = [...(rows || [])].sort((a, b) => value(b) - value(a)).slice(0, 6);
        const max = rows.length ? value(rows[0]) : 0;
        return rows.length ? h("ul", { class: "meters" }, rows.map((x) => meterRow(name(x), value(x), max, href(x), sub && sub(x)))) : empty("No activity in this range");
      };
      byConn.querySelector(".list-host").replaceChildren(top(servers && servers.servers, (x) => x.request_count, (x) => x.name, (x) => "/connectors/" + enc(x.name), (x) => fmtPct(successRate(x.success_count, x.request_count))));
      byAgent.querySelector(".list-host").replaceChildren(top(clients && clients.clients, (x) => x.request_count, (x) => x.name, (x) => "/agents/" + enc(x.name), (x) => fmtPct(x.success_rate)));
      byTool.querySelector(".list-host").replaceChildren(top(tools && tools.tools, (x) => x.call_count, (x) => `${x.server} / ${x.name}`, (x) => `/tools/${enc(x.server)}/${enc(x.name)}`, (x) => fmtPct(x.success_rate)));
    } finally { busy = false; }
  }
  refresh();
  const timer = setInterval(() => { if (document.visibilityState === "visible") refresh(); }, 5000);
  const vis = () => { if (document.visibilityState === "visible") refresh(); };
  document.addEventListener("visibilitychange", vis);
  return () => { clearInterval(timer); document.removeEventListener("visibilitychange", vis); };
}

// ---- Traffic ----
// The user a gateway recorded on a call (Hub deployments sign users in).
function traceUser(t) {
  const md = t.metadata || {};
  return md["user.email"] || md["user.name"] || md["user.id"] || "";
}

function setQueryParam(key, value) {
  const q = new URLSearchParams(location.search);
  value ? q.set(key, value) : q.delete(key);
  const s = q.toString();
  history.replaceState(history.state, "", location.pathname + (s ? "?" + s : ""));
}

async function showTrace(id) {
  setQueryParam("trace", id);
  const panel = openPanel("Trace Detail", empty("Loading…"), { onClose: () => setQueryParam("trace", ""), share: "/traffic?trace=" + enc(id) });
  try {
    const t = await apiGet("/traces/" + enc(id));
    const md = t.metadata || {};
    panel.querySelector(".drawer-body").replaceChildren(
      section("Request Information", kv([["Operation", opLabel(t.operation)], ["Status", badge(cap(t.status), toneOf(t.status))], ["Timestamp", fmtTime(t.timestamp)], ["Duration", fmtMs(durMs(t.duration_ns))], t.error ? ["Error", t.error] : null])),
      section("Context", kv([[t.operation === "resource_read" ? "Resource" : t.operation === "prompt_get" ? "Prompt" : "Tool", t.name], ["Connector", t.upstream ? h("a", { href: "/connectors/" + enc(t.upstream), "data-nav": "" }, t.upstream) : "—"],
        ["Transport", md["server.transport"]], ["Connector process", md["server.pid"] || md["server.process_id"]], ["Trace ID", t.trace_id], ["Span ID", t.span_id], t.model ? ["Model", t.model] : null])),
      getConfig().hubMode ? section("User Identity", kv([["User", md["user.name"]], ["E-mail", md["user.email"]], ["User ID", md["user.id"]], ["Device", t.gateway_id]])) : null,
      section("Request Payload", jsonBlock(t.request)),
      section("Response Payload", jsonBlock(t.response)),
      section("Metadata", jsonBlock(t.metadata)));
  } catch (e) {
    panel.querySelector(".drawer-body").replaceChildren(empty(e.status === 404 ? "Trace not found" : "Could not load this trace"));
  }
}

function traffic(main) {
  let servers = [];
  const t = dataTable({
    name: "traffic", urlFilters: true, urlOnly: ["server_identity_id"], poll: 3000, emptyMessage: "No traffic recorded yet",
    groupBy: ["upstream", "operation", "status", "name"],
    columns: [
      { key: "timestamp", label: "Time", sortable: true, filter: { type: "timerange", key: "since" }, render: (r) => h("span", { title: r.timestamp }, fmtTime(r.timestamp)) },
      { key: "operation", label: "Type", sortable: true, filter: { type: "select", options: OPS }, render: (r) => opLabel(r.operation), groupValue: (r) => opLabel(r.operation) },
      { key: "upstream", label: "Connector", sortable: true, filter: { type: "searchselect", options: () => servers } },
      { key: "name", label: "Name", sortable: true, filter: { type: "text" }, render: (r) => h("code", {}, r.name) },
      { key: "status", label: "Status", sortable: true, filter: { type: "select", options: [["success", "Success"], ["error", "Error"], ["canceled", "Canceled"]] }, render: (r) => badge(cap(r.status), toneOf(r.status)), groupValue: (r) => cap(r.status) },
      { key: "duration", label: "Duration", sortable: true, num: true, render: (r) => fmtMs(durMs(r.duration_ns)) },
      { key: "trace_id", label: "Trace ID", render: (r) => h("code", { class: "muted" }, r.trace_id || "—") },
      getConfig().hubMode ? { key: "user", label: "User", filter: { type: "text" }, render: (r) => traceUser(r) || "—" } : null,
    ].filter(Boolean),
    fetch: async ({ sortBy, sortDir, limit, offset, filters }) => {
      const res = await apiGet("/traces", { ...filters, sort_by: sortBy, sort_dir: sortDir, limit, offset });
      return { rows: res.traces || [], total: res.total || 0 };
    },
    onRow: (r) => showTrace(r.id),
    export: { path: "/traces/export", select: (rows, format) => ({ body: { ids: rows.map((r) => r.id), format }, count: rows.length }) },
  });
  main.append(t.el);
  apiGet("/servers").then((r) => { servers = (r.servers || []).map((s) => s.name); t.reload(); }).catch(() => {});
  const q = new URLSearchParams(location.search);
  if (q.get("trace")) showTrace(q.get("trace"));
  return t.destroy;
}

// ---- Audit ----
const EVENT_TYPES = ["guardrail", "governance", "config_drift", "auth", "tool_call", "connection"];
const SEVERITIES = [["info", "Info"], ["warning", "Warning"], ["error", "Error"], ["critical", "Critical"]];
const OUTCOMES = ["allow", "deny", "alert", "monitor", "redact", "error", "canceled", "success"].map((v) => [v, cap(v)]);

async function showEvent(id) {
  setQueryParam("event", id);
  const panel = openPanel("Audit Event", empty("Loading…"), { onClose: () => setQueryParam("event", ""), share: "/audit?event=" + enc(id) });
  try {
    const e = await apiGet("/audit/" + enc(id));
    const d = e.details || {};
    panel.querySelector(".drawer-body").replaceChildren(
      section("Event Information", kv([["Event type", e.event_type], ["Severity", badge(cap(e.severity), toneOf(e.severity))], ["Timestamp", fmtTime(e.timestamp)], ["Duration", d.duration_ms !== undefined ? fmtMs(d.duration_ms) : null], ["Reason", e.reason]])),
      section("Context", kv([["Tool or action", e.action], ["Connector", e.upstream], ["Agent", e.principal], ["Outcome", e.outcome ? badge(cap(e.outcome), toneOf(e.outcome)) : null], ["Guardrail", d.guardrail_name || d.guardrail_slug], ["Trace ID", e.trace_id ? h("code", {}, e.trace_id) : null]])),
      getConfig().hubMode ? section("User Identity", kv([["User", e.user_name], ["E-mail", e.user_email], ["User ID", e.user_id], ["Device", e.gateway_id]])) : null,
      section("Input Arguments", jsonBlock(d.arguments ?? d.input ?? d.params)),
      section("Return Payload", jsonBlock(d.result ?? d.response ?? d.output)),
      section("All Details (Raw)", jsonBlock(e)));
  } catch (err) {
    panel.querySelector(".drawer-body").replaceChildren(empty(err.status === 404 ? "Event not found" : "Could not load this event"));
  }
}

// Guardrail evaluations of one call arrive as several events sharing a
// trace id; they are shown as one row at the place of the first.
function groupEvaluations(rows) {
  const out = [];
  const seen = new Map();
  for (const r of rows) {
    if (r.event_type === "guardrail" && r.trace_id) {
      const g = seen.get(r.trace_id);
      if (g) { g._children.push(r); continue; }
      const head = { ...r, _children: [r] };
      seen.set(r.trace_id, head);
      out.push(head);
    } else out.push(r);
  }
  return out;
}

function audit(main) {
  let agents = [];
  const t = dataTable({
    name: "audit", urlFilters: true, urlOnly: ["guardrail_id"], poll: 3000, emptyMessage: "No audit events yet", expand: true,
    groupBy: ["event_type", "severity", "principal", "outcome"],
    transform: groupEvaluations,
    columns: [
      { key: "timestamp", label: "Time", sortable: true, filter: { type: "timerange", key: "since" }, render: (r) => fmtTime(r.timestamp) },
      { key: "event_type", label: "Event", sortable: true, filter: { type: "select", key: "type", options: EVENT_TYPES }, render: (r) => h("code", {}, r.event_type) },
      { key: "severity", label: "Severity", sortable: true, filter: { type: "select", options: SEVERITIES }, render: (r) => badge(cap(r.severity), toneOf(r.severity)) },
      { key: "principal", label: "Agent", sortable: true, filter: { type: "searchselect", options: () => agents } },
      { key: "action", label: "Action", sortable: true, filter: { type: "text" } },
      { key: "outcome", label: "Outcome", sortable: true, filter: { type: "select", options: OUTCOMES }, render: (r) => (r.outcome ? badge(cap(r.outcome), toneOf(r.outcome)) : "—") },
      { key: "guardrail_slug", label: "Guardrail", hidden: true, filter: { type: "text" } },
      getConfig().hubMode ? { key: "user", label: "User", filter: { type: "text" }, render: (r) => r.user_email || r.user_name || r.user_id || "—" } : null,
    ].filter(Boolean),
    fetch: async ({ sortBy, sortDir, limit, offset, filters }) => {
      const res = await apiGet("/audit", { ...filters, sort_by: sortBy, sort_dir: sortDir, limit, offset });
      return { rows: res.events || [], total: res.total || 0 };
    },
    onRow: (r) => showEvent(r.id),
    export: { path: "/audit/export", select: (rows, format) => {
      const ids = [...new Set(rows.flatMap((r) => (r._children ? r._children.map((c) => c.id) : [r.id])))];
      return { body: { ids, format }, count: rows.length };
    } },
  });
  main.append(t.el);
  apiGet("/clients", { limit: 500, offset: 0 }).then((r) => { agents = (r.clients || []).map((c) => c.name); t.reload(); }).catch(() => {});
  const q = new URLSearchParams(location.search);
  if (q.get("event")) showEvent(q.get("event"));
  return t.destroy;
}

// ---- Connectors ----
function connectors(main, _p, { navigate }) {
  const hub = getConfig().hubMode;
  const views = connectorViews("/connectors");
  if (views) main.append(views);
  const t = dataTable({
    name: "servers", rowKey: "name", poll: 5000, defaultSort: { sortBy: "request_count", sortDir: "desc" }, emptyMessage: "No connectors have carried traffic yet",
    groupBy: ["transport_type", "status"],
    columns: [
      { key: "name", label: "Name", sortable: true, filter: { type: "text" }, render: (r) => h("strong", {}, r.name) },
      { key: "status", label: "Status", sortable: true, render: (r) => badge(r.status, toneOf(r.status)) },
      { key: "transport_type", label: "Transport", sortable: true, render: (r) => r.transport_type || "—" },
      { key: "request_count", label: "Requests", sortable: true, num: true, render: (r) => fmtNum(r.request_count) },
      { key: "success_rate", label: "Success Rate", sortable: true, num: true, render: (r) => fmtPct(r.success_rate) },
      { key: "tool_count", label: "Unique Tools", sortable: true, num: true, render: (r) => fmtNum(r.tool_count) },
      { key: "avg_latency_ms", label: "Avg Latency", sortable: true, num: true, render: (r) => fmtMs(r.avg_latency_ms) },
      { key: "last_active_at", label: "Last Active", sortable: true, render: (r) => h("span", { title: r.last_active_at }, fmtAgo(r.last_active_at)) },
      hub ? { key: "gateway_count", label: "Devices", sortable: true, num: true, render: (r) => fmtNum(r.gateway_count) } : null,
      hub ? { key: "user_count", label: "Users", sortable: true, num: true, render: (r) => fmtNum(r.user_count) } : null,
    ].filter(Boolean),
    fetch: async (args) => {
      const res = await apiGet("/servers");
      // Device reports give the Partial and Unmanaged states; without them
      // every connector is managed by this gateway.
      const rows = (res.servers || []).map((s) => ({ ...s, status: "Managed", success_rate: successRate(s.success_count, s.request_count) }));
      return localRows(rows, { filter: (r, f) => !f.name || r.name.toLowerCase().includes(f.name.toLowerCase()) })(args);
    },
    onRow: (r) => navigate("/connectors/" + enc(r.name)),
    export: { path: "/servers/export", select: (rows, format) => ({ body: { names: rows.map((r) => r.name), format }, count: rows.length }) },
  });
  main.append(t.el);
  return t.destroy;
}

function traceTable(traces) {
  if (!traces || !traces.length) return empty("No recent calls");
  return h("table", { class: "grid-table compact" }, h("thead", {}, h("tr", {}, ["Time", "Type", "Name", "Status", "Duration"].map((x) => h("th", {}, x)))),
    h("tbody", {}, traces.map((t) => h("tr", { class: "clickable", onclick: () => showTrace(t.id) },
      h("td", {}, fmtTime(t.timestamp)), h("td", {}, opLabel(t.operation)), h("td", {}, h("code", {}, t.name)), h("td", {}, badge(cap(t.status), toneOf(t.status))), h("td", { class: "num" }, fmtMs(durMs(t.duration_ns)))))));
}

function connector(main, p) {
  const [name, tab = "overview"] = p.rest;
  const tabs = [["overview", "Overview"], ["tools", "Tools"], ["requests", "Requests"], ["gateways", "Devices"], ["users", "Users"]];
  const base = "/connectors/" + enc(name);
  main.append(h("div", { class: "tabs" }, tabs.map(([k, l]) => h("a", { href: k === "overview" ? base : base + "/" + k, "data-nav": "", class: k === tab ? "active" : "" }, l))));
  const host = h("div", { class: "tab-body" }, empty("Loading…"));
  main.append(host);
  // In a Hub deployment the catalogue says which reported server this
  // label stands for, and gives the tools' own hints.
  const catalogued = catalogMatchesFor(name).catch(() => null);
  Promise.all([apiGet("/servers/" + enc(name)), catalogued]).then(([s, found]) => {
    const hints = catalogHints(found);
    const rate = successRate(s.success_count, s.request_count);
    if (tab === "overview") {
      host.replaceChildren(
        h("div", { class: "cards" }, card("Requests", fmtNum(s.request_count)), card("Success rate", fmtPct(rate), undefined, "ok"), card("Errors", fmtNum(s.error_count), undefined, s.error_count ? "bad" : ""),
          card("Unique tools", fmtNum(s.tool_count)), card("Avg latency", fmtMs(s.avg_latency_ms)), card("Last active", fmtAgo(s.last_active_at))),
        h("div", { class: "panel" }, h("h2", {}, "Connection"), kv([["Transport", s.transport_type], ["URL", s.url], ["Command", s.command]])),
        catalogMatchPanel(name, found),
        h("div", { class: "panel" }, h("h2", {}, "Recent calls"), traceTable((s.traces || []).slice(0, 10))));
    } else if (tab === "tools") {
      const tools = s.by_tool || [];
      host.replaceChildren(h("div", { class: "panel" }, tools.length ? h("table", { class: "grid-table" },
        h("thead", {}, h("tr", {}, ["Tool", "Kind", "Calls", "Success Rate", "Errors", "Avg Latency"].map((x) => h("th", {}, x)))),
        h("tbody", {}, tools.map((t) => h("tr", {}, h("td", {}, h("a", { href: `/tools/${enc(name)}/${enc(t.tool_name)}`, "data-nav": "" }, t.tool_name)),
          h("td", {}, kindTag(t.tool_name, hints.get(t.tool_name) || t.annotations || t.hints)), h("td", { class: "num" }, fmtNum(t.call_count)), h("td", { class: "num" }, fmtPct(successRate(t.success_count, t.call_count))),
          h("td", { class: "num" }, fmtNum(t.error_count)), h("td", { class: "num" }, fmtMs(t.avg_latency_ms)))))) : empty("No tool calls yet"),
        h("p", { class: "muted small" }, "* kind inferred from the tool's name")));
    } else if (tab === "requests") {
      host.replaceChildren(h("div", { class: "panel" }, traceTable(s.traces),
        h("p", {}, h("a", { href: "/traffic?upstream=" + enc(name), "data-nav": "" }, "All traffic of this connector →"))));
    } else {
      const rows = tab === "gateways" ? s.by_gateway || [] : s.by_user || [];
      host.replaceChildren(h("div", { class: "panel" }, rows.length ? jsonBlock(rows) : empty(tab === "gateways" ? "No device data under this dashboard" : "No user data under this dashboard")));
    }
  }).catch((e) => host.replaceChildren(empty(e.status === 404 ? "Connector not found" : "Could not load this connector")));
}

// ---- Tools ----
function eventList(events) {
  if (!events.length) return empty("None");
  return h("ul", { class: "attention" }, events.slice(0, 10).map((e) => h("li", {},
    badge(cap(e.outcome || e.event_type || "event"), toneOf(e.outcome || e.severity)),
    e.id ? h("a", { href: "/audit?event=" + enc(e.id), "data-nav": "" }, (e.details && e.details.guardrail_name) || e.event_type || "event") : h("span", {}, e.event_type || "anomaly"),
    h("span", { class: "muted reason" }, e.reason || ""), h("span", { class: "muted when" }, fmtAgo(e.timestamp)))));
}
async function showTool(server, name, navigate) {
  const share = `/tools/${enc(server)}/${enc(name)}`;
  const panel = openPanel(`${server} / ${name}`, empty("Loading…"), { onClose: () => navigate("/tools" + location.search, { replace: true }), share });
  try {
    const t = await apiGet(`/tools/${enc(server)}/${enc(name)}`);
    panel.querySelector(".drawer-body").replaceChildren(
      h("div", { class: "cards small" }, card("Calls", fmtNum(t.call_count)), card("Success rate", fmtPct(t.success_rate)), card("Blocked", fmtNum(t.blocked_count), undefined, t.blocked_count ? "warn" : ""), card("Anomalies", fmtNum(t.anomaly_count)), card("Avg latency", fmtMs(t.avg_latency_ms))),
      section("Kind", kindTag(name, t.annotations || t.hints)),
      section("Agents", (t.by_client || []).length ? h("ul", { class: "meters" }, t.by_client.map((c) => meterRow(c.name, c.request_count, Math.max(...t.by_client.map((x) => x.request_count)), "/agents/" + enc(c.name)))) : empty("No agents")),
      section("Blocked calls and anomalies", eventList([...(t.blocked_events || []), ...(t.anomalies || [])])),
      section("Recent calls", traceTable((t.traces || []).slice(0, 10))),
      h("p", { class: "links" },
        h("a", { href: `/traffic?upstream=${enc(server)}&name=${enc(name)}&operation=tool_call`, "data-nav": "" }, "Traffic of this tool →"), " ",
        h("a", { href: `/audit?type=guardrail%2Cgovernance&outcome=deny&action=${enc(name)}`, "data-nav": "" }, "Blocked calls →")));
  } catch (e) {
    panel.querySelector(".drawer-body").replaceChildren(empty(e.status === 404 ? "Tool not found" : "Could not load this tool"));
  }
}

function tools(main, p, { navigate }) {
  let servers = [];
  const q = new URLSearchParams(location.search);
  const scope = { server_identity_id: q.get("server_identity_id") || "", since: q.get("since") || "" };
  const t = dataTable({
    name: "tools", rowKey: "key", poll: 5000, defaultSort: { sortBy: "call_count", sortDir: "desc" }, emptyMessage: "No tool calls yet",
    groupBy: ["server"],
    columns: [
      { key: "name", label: "Tool", sortable: true, filter: { type: "text" }, render: (r) => h("span", {}, h("code", {}, r.name), " ", kindTag(r.name, r.annotations)) },
      { key: "server", label: "Connector", sortable: true, filter: { type: "searchselect", options: () => servers } },
      { key: "call_count", label: "Calls", sortable: true, num: true, render: (r) => fmtNum(r.call_count) },
      { key: "success_rate", label: "Success Rate", sortable: true, num: true, render: (r) => fmtPct(r.success_rate) },
      { key: "blocked_count", label: "Blocked", sortable: true, num: true, render: (r) => (r.blocked_count ? badge(fmtNum(r.blocked_count), "warn") : "0") },
      { key: "anomaly_count", label: "Anomalies", sortable: true, num: true, render: (r) => fmtNum(r.anomaly_count) },
      { key: "client_count", label: "Agents", sortable: true, num: true, render: (r) => fmtNum(r.client_count) },
      { key: "avg_latency_ms", label: "Avg Latency", sortable: true, num: true, render: (r) => fmtMs(r.avg_latency_ms) },
      { key: "last_active_at", label: "Last Active", sortable: true, render: (r) => fmtAgo(r.last_active_at) },
    ],
    fetch: async (args) => {
      const res = await apiGet("/tools", scope);
      const rows = (res.tools || []).map((x) => ({ ...x, key: x.server + "/" + x.name }));
      servers = [...new Set(rows.map((r) => r.server))].sort();
      return localRows(rows, { filter: (r, f) => (!f.server || r.server === f.server) && (!f.name || r.name.toLowerCase().includes(f.name.toLowerCase())) })(args);
    },
    onRow: (r) => navigate(`/tools/${enc(r.server)}/${enc(r.name)}`),
    export: { path: "/tools/export", select: (rows, format) => ({ body: { tools: rows.map((r) => ({ server: r.server, name: r.name })), format }, count: rows.length }) },
  });
  main.append(t.el);
  if (p.rest.length >= 2) showTool(p.rest[0], p.rest.slice(1).join("/"), navigate);
  return t.destroy;
}

// ---- Agents ----
async function showAgent(name, navigate) {
  const panel = openPanel(name, empty("Loading…"), { onClose: () => navigate("/agents", { replace: true }), share: "/agents/" + enc(name) });
  try {
    const a = await apiGet("/clients/" + enc(name));
    const vs = a.versions || [];
    const total = vs.reduce((n, v) => n + v.request_count, 0);
    const ok = vs.reduce((n, v) => n + v.success_count, 0);
    panel.querySelector(".drawer-body").replaceChildren(
      h("div", { class: "cards small" }, card("Tool calls", fmtNum(total)), card("Success rate", fmtPct(successRate(ok, total))), card("Versions", fmtNum(vs.length))),
      section("Versions", vs.length ? h("table", { class: "grid-table compact" }, h("thead", {}, h("tr", {}, ["Version", "Calls", "Devices", "Last Active"].map((x) => h("th", {}, x)))),
        h("tbody", {}, vs.map((v) => h("tr", {}, h("td", {}, h("code", {}, v.version || "unknown")), h("td", { class: "num" }, fmtNum(v.request_count)), h("td", { class: "num" }, fmtNum(v.gateway_count)), h("td", {}, fmtAgo(v.last_active_at)))))) : empty("No versions")));
  } catch (e) {
    panel.querySelector(".drawer-body").replaceChildren(empty(e.status === 404 ? "Agent not found" : "Could not load this agent"));
  }
}

function agents(main, p, { navigate }) {
  const t = dataTable({
    name: "clients", rowKey: "name", poll: 5000, defaultSort: { sortBy: "request_count", sortDir: "desc" }, emptyMessage: "No agents have made calls yet",
    columns: [
      { key: "name", label: "Agent", sortable: true, filter: { type: "text" }, render: (r) => h("strong", {}, r.name) },
      { key: "status", label: "Status", sortable: true, render: () => "" },
      { key: "version_count", label: "Versions", sortable: true, num: true, render: (r) => fmtNum(r.version_count) },
      { key: "gateway_count", label: "Devices", sortable: true, num: true, render: (r) => fmtNum(r.gateway_count) },
      { key: "request_count", label: "Tool Calls", sortable: true, num: true, render: (r) => fmtNum(r.request_count) },
      { key: "last_active_at", label: "Last Active", sortable: true, render: (r) => fmtAgo(r.last_active_at) },
      { key: "success_rate", label: "Success Rate", sortable: true, num: true, render: (r) => fmtPct(r.success_rate) },
    ],
    fetch: async (args) => {
      const sortBy = args.sortBy === "status" ? "request_count" : args.sortBy;
      const { name } = args.filters;
      const res = await apiGet("/clients", { limit: 500, offset: 0, sort_by: sortBy, sort_dir: args.sortDir, name });
      return localRows(res.clients || [], { filter: (r, f) => !f.name || r.name.toLowerCase().includes(f.name.toLowerCase()) })(args);
    },
    onRow: (r) => { if (r.request_count > 0) navigate("/agents/" + enc(r.name)); },
    export: { path: "/clients/export", select: (rows, format) => ({ body: { names: rows.map((r) => r.name), format }, count: rows.length }) },
  });
  main.append(t.el);
  if (p.rest.length) showAgent(p.rest.join("/"), navigate);
  return t.destroy;
}

// ---- Models ----
function models(main) {
  const t = dataTable({
    name: "models", rowKey: "name", poll: 5000, defaultSort: { sortBy: "request_count", sortDir: "desc" },
    emptyMessage: "No model activity yet. Models appear here once devices capture model metadata on MCP traffic.",
    columns: [
      { key: "name", label: "Model", sortable: true, filter: { type: "text" }, render: (r) => h("code", {}, r.name) },
      { key: "request_count", label: "Requests", sortable: true, num: true, render: (r) => fmtNum(r.request_count) },
      { key: "success_rate", label: "Success rate", sortable: true, num: true, render: (r) => fmtPct(r.success_rate) },
      { key: "avg_latency_ms", label: "Avg latency", sortable: true, num: true, render: (r) => fmtMs(r.avg_latency_ms) },
      { key: "client_count", label: "Agents", sortable: true, num: true, render: (r) => fmtNum(r.client_count) },
      { key: "total_tokens", label: "Tokens", sortable: true, num: true, render: (r) => h("span", { title: `${fmtNum(r.input_tokens)} in, ${fmtNum(r.output_tokens)} out` }, fmtNum(r.total_tokens)) },
      { key: "first_seen_at", label: "First seen", sortable: true, render: (r) => fmtAgo(r.first_seen_at) },
      { key: "last_active_at", label: "Last active", sortable: true, render: (r) => fmtAgo(r.last_active_at) },
    ],
    fetch: async (args) => {
      const res = await apiGet("/models", { limit: 500, offset: 0 });
      return localRows(res.models || [], { filter: (r, f) => !f.name || r.name.toLowerCase().includes(f.name.toLowerCase()) })(args);
    },
    export: { path: "/models/export", select: (rows, format) => ({ body: { names: rows.map((r) => r.name), format }, count: rows.length }) },
  });
  main.append(t.el);
  return t.destroy;
}

// ---- Guardrails ----
function guardrails(main) {
  const host = h("div", { class: "stack" }, empty("Loading…"));
  main.append(host);
  apiGet("/guardrails/catalog").then((res) => {
    const entries = res.entries || [];
    if (!entries.length) { host.replaceChildren(empty("No guardrails in the catalogue")); return; }
    const byCat = new Map();
    for (const e of entries) { const c = e.category || "other"; if (!byCat.has(c)) byCat.set(c, []); byCat.get(c).push(e); }
    host.replaceChildren(...[...byCat].map(([cat, list]) => h("div", { class: "panel" },
      h("h2", {}, cap(cat.replace(/_/g, " "))),
      h("div", { class: "guard-grid" }, list.map((e) => h("article", { class: "guard", dataset: { slug: e.slug } },
        h("header", {}, h("h3", {}, e.name), e.is_default ? badge("default", "ok") : null, e.default_mode ? badge(e.default_mode, e.default_mode === "block" ? "bad" : "info") : null),
        h("p", {}, e.description || ""),
        h("div", { class: "tags" }, (e.frameworks || []).map((f) => h("span", { class: "tag" }, f)))))))));
  }).catch((e) => host.replaceChildren(empty(e.status === 404 ? "The guardrail catalogue is not available" : "Could not load the guardrail catalogue")));
}

// ---- Admin log (a Hub deployment records it) ----
const ADMIN_OUTCOMES = ["success", "failure", "denied", "unknown"].map((v) => [v, cap(v)]);
const adminTone = (o) => ({ success: "ok", failure: "bad", denied: "bad" })[o] || "";

function showAdminEvent(e) {
  openPanel("Admin Event", [
    section("Event Information", kv([["Event", h("code", {}, e.event_type)], ["Severity", badge(cap(e.severity), toneOf(e.severity))], ["Outcome", e.outcome ? badge(cap(e.outcome), adminTone(e.outcome)) : null], ["Timestamp", fmtTime(e.timestamp)]])),
    section("Actor", kv([["E-mail", e.actor_email], ["User ID", e.actor_id], ["IP address", e.ip_address], ["User agent", e.user_agent]])),
    section("Details", kv([["Details", e.details], ["Target", e.target_id], ["Request ID", e.request_id]])),
    section("Metadata", jsonBlock(e.metadata && Object.keys(e.metadata).length ? e.metadata : null)),
    section("All Details (Raw)", jsonBlock(e))]);
}

function adminLog(main) {
  const t = dataTable({
    name: "admin-log", poll: 3000, emptyMessage: "No admin events",
    columns: [
      { key: "timestamp", label: "Time", filter: { type: "timerange", key: "since" }, render: (r) => h("span", { title: r.timestamp }, fmtTime(r.timestamp)) },
      { key: "severity", label: "Severity", filter: { type: "select", options: SEVERITIES }, render: (r) => badge(cap(r.severity), toneOf(r.severity)) },
      { key: "event_type", label: "Event", filter: { type: "text", key: "type" }, render: (r) => h("code", {}, r.event_type) },
      { key: "actor_email", label: "Actor", filter: { type: "text" }, render: (r) => r.actor_email || h("span", { class: "muted" }, r.actor_id || "—") },
      { key: "outcome", label: "Outcome", filter: { type: "select", options: ADMIN_OUTCOMES }, render: (r) => (r.outcome ? badge(cap(r.outcome), adminTone(r.outcome)) : "—") },
      { key: "details", label: "Details", render: (r) => h("span", { class: "muted clip", title: r.details || "" }, r.details || "") },
    ],
    fetch: async ({ sortBy, sortDir, limit, offset, filters }) => {
      const res = await apiGet("/admin-log", { ...filters, sort_by: sortBy, sort_dir: sortDir, limit, offset });
      return { rows: res.events || [], total: res.total || 0 };
    },
    onRow: showAdminEvent,
    export: { path: "/admin-log/export", select: (rows, format) => ({ body: { ids: rows.map((r) => r.id), format }, count: rows.length }) },
  });
  main.append(t.el);
  return t.destroy;
}

function hubOnly(main) {
  main.append(h("div", { class: "panel notice" }, h("h2", {}, "Part of a Hub deployment"),
    h("p", {}, getConfig().hubMode
      ? "This page reads the Hub's own API, which this dashboard server does not provide."
      : "This page shows data that a Hub organisation keeps. This dashboard reads only the local store.")));
}

export function notFound() {
  return h("div", { class: "not-found" }, h("h2", {}, "Not Found"), h("p", {}, "The page you're looking for doesn't exist."), h("a", { href: "/", "data-nav": "", class: "btn" }, "Back to the dashboard"));
}

export const pages = [
  { match: exact("/"), render: overview },
  { match: exact("/traffic"), render: traffic },
  { match: exact("/audit"), render: audit },
  { match: (x) => (x === "/alerts" || x === "/alerts/config" ? {} : null), render: hubOnly, title: "Alerts" },
  { match: exact("/anomalies"), render: hubOnly, title: "Anomalies" },
  { match: exact("/catalog"), render: catalogList },
  { match: (x) => { const m = prefix("/catalog")(x); return m && m.rest.length === 1 && m.rest[0] ? m : null; }, render: catalogDetail, detailName: (p) => p.rest[0] },
  { match: exact("/connectors"), render: connectors },
  { match: (x) => { const m = prefix("/connectors")(x); return m && (m.rest.length === 1 || m.rest.length === 2) ? m : null; }, render: connector, detailName: (p) => p.rest[0] },
  { match: (x) => { const m = prefix("/tools")(x); return m && (m.rest.length === 0 || m.rest.length >= 2) ? m : null; }, render: tools },
  { match: prefix("/agents"), render: agents },
  { match: exact("/models"), render: models },
  { match: (x) => (x === "/identities" || x.startsWith("/identities/") ? {} : null), render: hubOnly, title: "Identities" },
  { match: exact("/guardrails"), render: guardrails, title: "Guardrails" },
  { match: exact("/governance"), render: hubOnly, title: "Governance" },
  { match: (x) => (x === "/devices" || x === "/devices/archive" ? {} : null), render: hubOnly, title: "Devices" },
  { match: exact("/admin-log"), render: adminLog, title: "Admin Log" },
  { match: (x) => (x === "/settings" || x.startsWith("/settings/") ? {} : null), render: hubOnly, title: "Settings" },
];
export { getConfig };
