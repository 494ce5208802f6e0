// The connector catalogue of a Hub deployment: every server identity the
// organisation's devices report, under the labels they run it as, with its
// versions, tools and the traffic recorded for it. Also the catalogue match
// shown on a connector's own page.
import { apiGet, getConfig } from "./api.js";
import { dataTable, localRows } from "./table.js";
import { h, fmtNum, fmtPct, fmtMs, fmtTime, fmtAgo, badge, card, empty, kindTag } from "./ui.js";

const enc = encodeURIComponent;
const LOCAL_NOTICE = "The connector catalogue is kept by a Hub deployment";

// The two views of the connectors in Hub mode: what this dashboard saw
// running, and what the devices report.
export function connectorViews(current) {
  if (!getConfig().hubMode) return null;
  return h("div", { class: "page-tools start" }, h("nav", { class: "segmented", "aria-label": "Connector views" },
    [["/connectors", "Observed"], ["/catalog", "Catalog"]].map(([href, label]) =>
      h("a", { href, "data-nav": "", "aria-current": href === current ? "page" : false }, label))));
}

function transportBadge(t) {
  const v = String(t || "").trim().toLowerCase();
  return v ? badge(v, v === "stdio" ? "info" : "") : "—";
}
function gatewayChip(g) { return h("span", { class: "chip", title: g.id }, g.name || g.id); }
function gatewayChips(list) { return list && list.length ? h("span", { class: "chips" }, list.map(gatewayChip)) : "—"; }
function aliasChips(aliases) {
  const labels = (aliases || []).map((a) => a.config_label).filter((l) => l && l.trim());
  if (!labels.length) return h("span", { class: "muted" }, "—");
  return h("span", { class: "chips" }, labels.map((l) => h("code", { class: "chip alias" }, l)));
}
function toolCounts(observed, reported) {
  return h("span", { title: "tools called of tools reported" }, fmtNum(observed), h("span", { class: "muted" }, " / " + fmtNum(reported)));
}

// ---- list ----
export function catalogList(main, _p, { navigate }) {
  const views = connectorViews("/catalog");
  if (views) main.append(views);
  if (!getConfig().hubMode) { main.append(empty(LOCAL_NOTICE)); return null; }
  let transports = [];
  const t = dataTable({
    name: "catalog-servers", poll: 15000, defaultSort: { sortBy: "request_count", sortDir: "desc" },
    emptyMessage: "No connectors reported by your devices yet",
    columns: [
      { key: "display_name", label: "Connector", sortable: true, filter: { type: "text", key: "name", label: "Connector" },
        render: (r) => h("div", { class: "cell-stack" }, h("strong", {}, r.display_name), h("small", { class: "muted mono", title: r.identity_value }, r.identity_value)) },
      { key: "aliases", label: "Runs as", render: (r) => aliasChips(r.aliases) },
      { key: "transport", label: "Transport", sortable: true, filter: { type: "select", options: () => transports }, render: (r) => transportBadge(r.transport) },
      { key: "request_count", label: "Requests", sortable: true, num: true, render: (r) => fmtNum(r.request_count) },
      { key: "success_rate", label: "Success", sortable: true, num: true, render: (r) => (r.request_count ? fmtPct(r.success_rate) : "—") },
      { key: "unique_tools", label: "Tools", sortable: true, num: true, render: (r) => toolCounts(r.unique_tools, r.reported_unique_tools) },
      { key: "avg_latency_ms", label: "Latency", sortable: true, num: true, render: (r) => (r.request_count ? fmtMs(r.avg_latency_ms) : "—") },
      { key: "gateway_count", label: "Devices", sortable: true, num: true, render: (r) => fmtNum(r.gateway_count) },
      { key: "user_count", label: "Users", sortable: true, num: true, render: (r) => fmtNum(r.user_count) },
      { key: "last_active_at", label: "Last Active", sortable: true, render: (r) => h("span", { title: r.last_active_at || "" }, fmtAgo(r.last_active_at)) },
    ],
    fetch: async (args) => {
      const res = await apiGet("/servers/catalog");
      const rows = res.servers || [];
      transports = [...new Set(rows.map((r) => String(r.transport || "").trim().toLowerCase()).filter(Boolean))].sort();
      const filter = (r, f) => {
        if (f.transport && String(r.transport || "").trim().toLowerCase() !== f.transport) return false;
        if (!f.name) return true;
        const q = f.name.toLowerCase();
        return [r.display_name, r.identity_value, ...(r.aliases || []).map((a) => a.config_label)].some((x) => String(x || "").toLowerCase().includes(q));
      };
      return localRows(rows, { filter, sortValue: (r, k) => (k === "last_active_at" ? r.last_active_at || "" : r[k]) })(args);
    },
    onRow: (r) => navigate("/catalog/" + enc(r.id)),
    export: { path: "/servers/catalog/export", select: (rows, format) => ({ body: { ids: rows.map((r) => r.id), format }, count: rows.length }) },
  });
  main.append(t.el);
  return t.destroy;
}

// ---- detail ----
function versionTable(m) {
  const versions = m.server.versions || [];
  if (!versions.length) return empty("No versions reported");
  const total = m.coverage.reporting_gateways || 0;
  return h("table", { class: "grid-table compact versions" },
    h("thead", {}, h("tr", {}, ["Version", "Server name", "Content hash", "Tools", "Devices", "Coverage", "First seen", "Last seen"].map((x) => h("th", {}, x)))),
    h("tbody", {}, versions.map((v, i) => {
      const share = total ? (v.reporting_gateways / total) * 100 : 0;
      return h("tr", { dataset: { version: v.version } },
        h("td", {}, h("code", {}, v.version || "unknown"), i === 0 ? [" ", badge("latest", "info")] : null),
        h("td", {}, v.server_name || "—"),
        h("td", {}, h("code", { class: "muted", title: v.content_hash }, shortHash(v.content_hash))),
        h("td", { class: "num" }, fmtNum((v.tools || []).length)),
        h("td", {}, gatewayChips(v.gateways)),
        h("td", { class: "coverage" }, h("div", { class: "meter-track" }, h("div", { class: "meter-fill", style: `width:${share.toFixed(1)}%` })),
          h("small", { class: "muted" }, `${fmtNum(v.reporting_gateways)} of ${fmtNum(total)}`)),
        h("td", {}, h("span", { title: v.first_seen_at }, fmtTime(v.first_seen_at))),
        h("td", {}, h("span", { title: v.last_seen_at }, fmtAgo(v.last_seen_at))));
    })));
}
function shortHash(s) { s = String(s || ""); return s.length > 20 ? s.slice(0, 20) + "…" : s || "—"; }

function aliasTable(aliases) {
  if (!aliases || !aliases.length) return empty("No labels reported");
  return h("table", { class: "grid-table compact aliases" },
    h("thead", {}, h("tr", {}, ["Label", "Devices", ""].map((x) => h("th", {}, x)))),
    h("tbody", {}, aliases.map((a) => h("tr", {},
      h("td", {}, a.config_label ? h("code", {}, a.config_label) : h("span", { class: "muted" }, "(no label)")),
      h("td", {}, gatewayChips(a.gateways)),
      h("td", {}, a.config_label ? h("a", { href: "/connectors/" + enc(a.config_label), "data-nav": "" }, "Traffic under this label →") : null)))));
}

function toolTable(tools, observed) {
  if (!tools || !tools.length) return empty("The latest version reports no tools");
  const calls = new Map((observed || []).map((o) => [o.tool_name, o]));
  return h("table", { class: "grid-table compact tools" },
    h("thead", {}, h("tr", {}, ["Tool", "Kind", "Description", "Calls", "Errors"].map((x) => h("th", {}, x)))),
    h("tbody", {}, tools.map((t) => {
      const o = calls.get(t.name);
      return h("tr", { dataset: { tool: t.name } },
        h("td", {}, h("code", {}, t.name), t.title && t.title !== t.name ? h("div", { class: "muted small" }, t.title) : null),
        h("td", {}, kindTag(t.name, t)),
        h("td", { class: "desc" }, t.description || h("span", { class: "muted" }, "—")),
        h("td", { class: "num" }, fmtNum(o ? o.call_count : 0)),
        h("td", { class: "num" }, fmtNum(o ? o.error_count : 0)));
    })));
}

function observedTable(rows) {
  if (!rows || !rows.length) return empty("No calls recorded for this connector");
  return h("table", { class: "grid-table compact observed" },
    h("thead", {}, h("tr", {}, ["Tool", "Calls", "Success", "Errors", "Avg Latency"].map((x) => h("th", {}, x)))),
    h("tbody", {}, rows.map((r) => h("tr", {},
      h("td", {}, h("code", {}, r.tool_name)), h("td", { class: "num" }, fmtNum(r.call_count)), h("td", { class: "num" }, fmtNum(r.success_count)),
      h("td", { class: "num" }, fmtNum(r.error_count)), h("td", { class: "num" }, fmtMs(r.avg_latency_ms))))));
}

function reportTable(reports) {
  if (!reports || !reports.length) return empty("No reports");
  return h("table", { class: "grid-table compact reports" },
    h("thead", {}, h("tr", {}, ["Device", "Label", "Version", "Content hash", "Reported"].map((x) => h("th", {}, x)))),
    h("tbody", {}, reports.map((r) => h("tr", {},
      h("td", {}, gatewayChip(r.gateway)), h("td", {}, r.config_label ? h("code", {}, r.config_label) : h("span", { class: "muted" }, "(no label)")),
      h("td", {}, h("code", {}, r.version || "unknown")), h("td", {}, h("code", { class: "muted", title: r.content_hash }, shortHash(r.content_hash))),
      h("td", {}, h("span", { title: r.last_seen_at }, fmtAgo(r.last_seen_at)))))));
}

function userList(users) {
  if (!users || !users.length) return empty("No users recorded");
  return h("table", { class: "grid-table compact users" },
    h("thead", {}, h("tr", {}, ["User", "Calls"].map((x) => h("th", {}, x)))),
    h("tbody", {}, users.map((u) => h("tr", {},
      h("td", {}, h("strong", {}, u.user_name || u.user_email || u.user_id), u.user_name && u.user_email ? h("div", { class: "muted small" }, u.user_email) : null),
      h("td", { class: "num" }, fmtNum(u.call_count))))));
}

function panel(title, ...body) { return h("div", { class: "panel" }, h("h2", {}, title), ...body); }

function matchView(m) {
  const s = m.server;
  const latest = (s.versions || [])[0];
  const endpoint = String(s.transport || "").trim().toLowerCase() === "stdio" ? null : s.identity_value;
  return h("div", { class: "stack catalog-match", dataset: { id: s.id } },
    h("div", { class: "panel hero" },
      h("div", { class: "hero-head" }, h("h2", {}, s.display_name), badge("Managed", "ok"), transportBadge(s.transport), latest ? badge("v" + String(latest.version).replace(/^[vV]/, ""), "") : null),
      h("dl", { class: "kv" },
        h("dt", {}, "Identity"), h("dd", {}, h("code", {}, s.id)),
        endpoint ? [h("dt", {}, "Endpoint"), h("dd", {}, h("code", {}, endpoint))] : null,
        s.source ? [h("dt", {}, "Source"), h("dd", {}, h("code", {}, s.source))] : null,
        h("dt", {}, "Runs as"), h("dd", {}, aliasChips(m.aliases)))),
    h("div", { class: "cards seven" },
      card("Requests", fmtNum(m.request_count)),
      card("Success rate", m.request_count ? fmtPct(m.success_rate) : "—", undefined, "ok"),
      card("Avg latency", m.request_count ? fmtMs(m.avg_latency_ms) : "—"),
      card("Tools", toolCounts(m.unique_tools, m.reported_unique_tools)),
      card("Devices", fmtNum(m.gateway_count)),
      card("Users", fmtNum(m.user_count)),
      card("Last active", fmtAgo(m.last_active_at))),
    panel("Versions", versionTable(m)),
    h("div", { class: "grid-2" }, panel("Labels", aliasTable(m.aliases)), panel("Users", userList(m.users))),
    panel("Tools", toolTable(m.tools, m.observed && m.observed.by_tool), h("p", { class: "muted small" }, "* kind inferred from the tool's name")),
    h("div", { class: "grid-2" }, panel("Observed calls by tool", observedTable(m.observed && m.observed.by_tool)), panel("Device reports", reportTable(m.reports))));
}

export function catalogDetail(main, p) {
  const id = p.rest[0];
  const views = connectorViews("/catalog");
  if (views) main.append(views);
  if (!getConfig().hubMode) { main.append(empty(LOCAL_NOTICE)); return null; }
  const host = h("div", { class: "stack" }, empty("Loading…"));
  main.append(host);
  apiGet("/servers/" + enc(id) + "/catalog").then((res) => {
    const matches = res.matches || [];
    if (!matches.length) { host.replaceChildren(empty("Catalog entry not found")); return; }
    const title = document.querySelector(".page-title h1");
    if (title && matches.length === 1) title.textContent = matches[0].server.display_name;
    host.replaceChildren(...matches.map(matchView));
  }).catch((e) => host.replaceChildren(empty(e.status === 404 ? "Catalog entry not found" : e.status === 403 ? "You don’t have permission to view this data." : "Could not load this catalog entry")));
  return null;
}

// ---- the match on a connector's page ----
// The catalogue entries a connector name stands for: by label or canonical
// name (the detail route), else the list rows that run under that label.
export async function catalogMatchesFor(name) {
  if (!getConfig().hubMode) return null;
  const [detail, list] = await Promise.all([
    apiGet("/servers/" + enc(name) + "/catalog").catch(() => null),
    apiGet("/servers/catalog").catch(() => null),
  ]);
  const matches = (detail && detail.matches) || [];
  const entries = ((list && list.servers) || []).filter((e) => matches.some((m) => m.server.id === e.id) ||
    (e.aliases || []).some((a) => a.config_label === name));
  return { matches, entries };
}

export function catalogMatchPanel(name, found) {
  if (!found) return null;
  const { matches, entries } = found;
  const rows = matches.length ? matches.map((m) => ({
    id: m.server.id, display_name: m.server.display_name, transport: m.server.transport,
    version: ((m.server.versions || [])[0] || {}).version, gateway_count: m.gateway_count, reported: m.reported_unique_tools,
  })) : entries.map((e) => ({ id: e.id, display_name: e.display_name, transport: e.transport, gateway_count: e.gateway_count, reported: e.reported_unique_tools }));
  return h("div", { class: "panel catalog-link" }, h("h2", {}, "Connector catalog"),
    rows.length ? [
      h("p", { class: "muted small" }, rows.length === 1 ? `Devices report “${name}” as this server:` : `Devices report “${name}” as ${rows.length} different servers:`),
      h("ul", { class: "match-list" }, rows.map((r) => h("li", {},
        h("a", { href: "/catalog/" + enc(r.id), "data-nav": "" }, h("strong", {}, r.display_name)), " ", transportBadge(r.transport),
        r.version ? [" ", h("code", {}, r.version)] : null,
        h("span", { class: "muted" }, ` · ${fmtNum(r.gateway_count)} device${r.gateway_count === 1 ? "" : "s"} · ${fmtNum(r.reported)} tools reported`))))]
      : empty("No device reports this connector to the catalog"));
}

// Tool hints from the catalogue: the latest reported tool set of the match.
export function catalogHints(found) {
  const out = new Map();
  for (const m of (found && found.matches) || []) for (const t of m.tools || []) if (!out.has(t.name)) out.set(t.name, t);
  return out;
}
