// The data table every list page uses: sort, filters, page size and grouping
// kept per table in local storage, paging, row selection, CSV/JSON export
// and optional polling.
import { h, toast } from "./ui.js";
import { apiDownload, apiURL } from "./api.js";

const PRESETS = { "15m": 15 * 60e3, "1h": 3600e3, "24h": 86400e3, "7d": 7 * 86400e3 };

// sinceFrom turns a time filter into the `since` sent to the server: presets
// count back from now rounded down to 5 seconds; other values go as typed.
export function sinceFrom(v) {
  if (!v) return "";
  if (PRESETS[v]) {
    const now = Math.floor(Date.now() / 5000) * 5000;
    return new Date(now - PRESETS[v]).toISOString();
  }
  return v;
}

function load(key, fallback) {
  try { const v = localStorage.getItem(key); return v === null ? fallback : JSON.parse(v); } catch { return fallback; }
}
function save(key, v) { try { localStorage.setItem(key, JSON.stringify(v)); } catch { /* storage full or off */ } }

// localRows serves a table whose rows are all read at once: filter, sort and
// page happen here.
export function localRows(all, { filter, sortValue } = {}) {
  return ({ sortBy, sortDir, limit, offset, filters }) => {
    let rows = all.filter((r) => (filter ? filter(r, filters) : true));
    const val = (r) => (sortValue ? sortValue(r, sortBy) : r[sortBy]);
    rows.sort((a, b) => {
      const x = val(a), y = val(b);
      const c = typeof x === "number" && typeof y === "number" ? x - y : String(x ?? "").localeCompare(String(y ?? ""));
      return sortDir === "asc" ? c : -c;
    });
    return { rows: rows.slice(offset, offset + limit), total: rows.length };
  };
}

export function dataTable(o) {
  const name = o.name;
  const rowKey = o.rowKey || "id";
  const st = {
    sort: load(`dt-${name}-sort`, o.defaultSort || { sortBy: "timestamp", sortDir: "desc" }),
    filters: load(`dt-${name}-filters`, {}),
    pageSize: Number(load(`dt-${name}-pageSize`, 50)) || 50,
    group: load(`dt-${name}-group`, ""),
    offset: 0, rows: [], total: 0, selected: new Map(), loading: false, collapsed: new Set(),
  };
  if (![25, 50, 100].includes(st.pageSize)) st.pageSize = 50;
  const cols = o.columns.filter((c) => !c.hidden);
  const filterCols = o.columns.filter((c) => c.filter);
  if (o.urlFilters) {
    const q = new URLSearchParams(location.search);
    for (const c of filterCols) {
      const k = c.filter.key || c.key;
      if (q.has(k)) st.filters[k] = q.get(k);
    }
    for (const k of o.urlOnly || []) if (q.has(k)) st.filters[k] = q.get(k);
  }

  const root = h("div", { class: "dt", dataset: { table: name } });
  const toolbar = h("div", { class: "dt-toolbar" });
  const body = h("div", { class: "dt-body" });
  const foot = h("div", { class: "dt-foot" });
  root.append(toolbar, body, foot);

  function persist() {
    save(`dt-${name}-sort`, st.sort);
    const stored = { ...st.filters };
    for (const k of o.urlOnly || []) delete stored[k];
    save(`dt-${name}-filters`, stored);
    save(`dt-${name}-pageSize`, st.pageSize);
    save(`dt-${name}-group`, st.group);
    if (o.urlFilters) {
      const q = new URLSearchParams(location.search);
      for (const c of filterCols) q.delete(c.filter.key || c.key);
      for (const [k, v] of Object.entries(st.filters)) if (v) q.set(k, v); else q.delete(k);
      const s = q.toString();
      history.replaceState(history.state, "", location.pathname + (s ? "?" + s : ""));
    }
  }

  function sentFilters() {
    const f = {};
    for (const c of filterCols) {
      const k = c.filter.key || c.key;
      const v = st.filters[k];
      if (!v) continue;
      f[k] = c.filter.type === "timerange" ? sinceFrom(v) : v;
    }
    for (const k of o.urlOnly || []) if (st.filters[k]) f[k] = st.filters[k];
    return f;
  }

  function filterControl(c) {
    const k = c.filter.key || c.key;
    const cur = st.filters[k] || "";
    const change = (v) => { st.filters[k] = v; st.offset = 0; persist(); reload(); };
    let input;
    if (c.filter.type === "timerange") {
      const opts = [["", "Any time"], ["15m", "Last 15m"], ["1h", "Last 1h"], ["24h", "Last 24h"], ["7d", "Last 7d"]];
      if (cur && !PRESETS[cur]) opts.push([cur, cur]);
      input = h("select", { name: k, onchange: (e) => change(e.target.value) }, opts.map(([v, l]) => h("option", { value: v, selected: v === cur }, l)));
    } else if (c.filter.type === "select" || c.filter.type === "searchselect") {
      const options = typeof c.filter.options === "function" ? c.filter.options() : c.filter.options || [];
      const list = [["", "All"], ...options.map((x) => (Array.isArray(x) ? x : [x, x]))];
      if (cur && !list.some(([v]) => v === cur)) list.push([cur, cur]);
      input = h("select", { name: k, onchange: (e) => change(e.target.value) }, list.map(([v, l]) => h("option", { value: v, selected: v === cur }, l)));
    } else {
      let t;
      input = h("input", { type: "search", name: k, value: cur, placeholder: "Search…", oninput: (e) => { clearTimeout(t); t = setTimeout(() => change(e.target.value.trim()), 250); } });
    }
    return h("label", { class: "filter" }, h("span", {}, c.filter.label || c.label), input);
  }

  function exportMenu() {
    if (!o.export) return null;
    const menu = h("div", { class: "menu", hidden: true },
      ["csv", "json"].map((f) => h("button", { class: "menu-item", onclick: () => { menu.hidden = true; doExport(f); } }, f.toUpperCase())));
    const btn = h("button", { class: "btn", onclick: () => { menu.hidden = !menu.hidden; } }, "Export");
    return h("div", { class: "dropdown export" }, btn, menu);
  }

  async function doExport(format) {
    if (st.selected.size === 0) {
      location.href = apiURL(o.export.path, { ...(o.export.params ? o.export.params(sentFilters()) : sentFilters()), sort_by: st.sort.sortBy, sort_dir: st.sort.sortDir, format });
      return;
    }
    const chosen = [...st.selected.values()];
    const { body, count } = o.export.select(chosen, format);
    if (count === 0) { toast("None of the selected rows can be exported.", "warn"); return; }
    if (count < chosen.length) toast(`Exporting ${count} of ${chosen.length} selected rows; the rest can’t be exported.`, "warn");
    try {
      await apiDownload(o.export.path, body);
      toast(`Exported ${count} selected row${count === 1 ? "" : "s"}.`, "ok");
    } catch (e) {
      toast(e.status === 403 ? "You don’t have permission to export this data." : "Export failed. Please try again.", "bad");
    }
  }

  function renderToolbar() {
    toolbar.replaceChildren(
      h("div", { class: "filters" }, filterCols.map(filterControl)),
      h("div", { class: "actions" },
        o.groupBy ? h("label", { class: "filter" }, h("span", {}, "Group by"),
          h("select", { name: "group", onchange: (e) => { st.group = e.target.value; st.offset = 0; persist(); reload(); } },
            h("option", { value: "" }, "None"),
            o.groupBy.map((k) => h("option", { value: k, selected: k === st.group }, (o.columns.find((c) => c.key === k) || {}).label || k)))) : null,
        st.selected.size ? h("span", { class: "sel-count" }, `${st.selected.size} selected`) : null,
        exportMenu()));
  }

  function headRow() {
    return h("tr", {},
      o.export ? h("th", { class: "check" }, h("input", { type: "checkbox", "aria-label": "Select page", checked: st.rows.length > 0 && st.rows.every((r) => st.selected.has(r[rowKey])),
        onchange: (e) => { for (const r of st.rows) e.target.checked ? st.selected.set(r[rowKey], r) : st.selected.delete(r[rowKey]); render(); } })) : null,
      cols.map((c) => {
        const active = st.sort.sortBy === (c.sortKey || c.key);
        const th = h("th", { class: (c.num ? "num " : "") + (c.sortable ? "sortable" : "") + (active ? " sorted" : ""), dataset: { col: c.key } },
          c.label, active ? h("span", { class: "arrow" }, st.sort.sortDir === "asc" ? " ▲" : " ▼") : null);
        if (c.sortable) th.addEventListener("click", () => {
          const key = c.sortKey || c.key;
          st.sort = active ? { sortBy: key, sortDir: st.sort.sortDir === "asc" ? "desc" : "asc" } : { sortBy: key, sortDir: c.num || key === "timestamp" ? "desc" : "asc" };
          st.offset = 0; persist(); reload();
        });
        return th;
      }));
  }

  function dataRow(r, extraClass) {
    const tr = h("tr", { class: (o.onRow ? "clickable " : "") + (extraClass || ""), dataset: { key: r[rowKey] } },
      o.export ? h("td", { class: "check", onclick: (e) => e.stopPropagation() }, h("input", { type: "checkbox", "aria-label": "Select row", checked: st.selected.has(r[rowKey]),
        onchange: (e) => { e.target.checked ? st.selected.set(r[rowKey], r) : st.selected.delete(r[rowKey]); renderToolbar(); } })) : null,
      cols.map((c) => h("td", { class: c.num ? "num" : "" }, c.render ? c.render(r) : r[c.key] ?? "—")));
    if (o.onRow) tr.addEventListener("click", () => o.onRow(r));
    return tr;
  }

  function rowsOf(list) {
    const out = [];
    for (const r of list) {
      if (o.expand && r._children && r._children.length > 1) {
        const open = st.collapsed.has("x:" + r[rowKey]);
        const tr = dataRow(r, "parent");
        const tog = h("button", { class: "toggle", "aria-label": "Show evaluations", onclick: (e) => { e.stopPropagation(); open ? st.collapsed.delete("x:" + r[rowKey]) : st.collapsed.add("x:" + r[rowKey]); render(); } }, open ? "▾ " : "▸ ", `${r._children.length} evaluations`);
        tr.lastElementChild.append(" ", tog);
        out.push(tr);
        if (open) for (const c of r._children) out.push(dataRow(c, "child"));
      } else out.push(dataRow(r));
    }
    return out;
  }

  function render() {
    renderToolbar();
    const span = cols.length + (o.export ? 1 : 0);
    let tbody;
    if (!st.rows.length) {
      tbody = h("tbody", {}, h("tr", {}, h("td", { colspan: span, class: "empty" }, st.error || (st.loading ? "Loading…" : o.emptyMessage || "No data yet"))));
    } else if (st.group) {
      const col = o.columns.find((c) => c.key === st.group) || { key: st.group };
      const groups = new Map();
      for (const r of st.rows) {
        const g = String((col.groupValue ? col.groupValue(r) : r[st.group]) ?? "—") || "—";
        if (!groups.has(g)) groups.set(g, []);
        groups.get(g).push(r);
      }
      tbody = h("tbody", {});
      for (const [g, list] of groups) {
        const closed = st.collapsed.has("g:" + g);
        tbody.append(h("tr", { class: "group-row", onclick: () => { closed ? st.collapsed.delete("g:" + g) : st.collapsed.add("g:" + g); render(); } },
          h("td", { colspan: span }, h("span", { class: "caret" }, closed ? "▸" : "▾"), " ", h("strong", {}, g), h("span", { class: "group-count" }, ` ${list.length} row${list.length === 1 ? "" : "s"}`))));
        if (!closed) tbody.append(...rowsOf(list));
      }
    } else tbody = h("tbody", {}, rowsOf(st.rows));
    body.replaceChildren(h("table", { class: "grid-table" }, h("thead", {}, headRow()), tbody));
    renderFoot();
  }

  function renderFoot() {
    if (st.group) { foot.replaceChildren(h("span", { class: "muted" }, `${st.rows.length} of ${st.total} rows, grouped`)); return; }
    const from = st.total ? st.offset + 1 : 0;
    const to = Math.min(st.offset + st.pageSize, st.total);
    const pages = Math.max(1, Math.ceil(st.total / st.pageSize));
    const page = Math.floor(st.offset / st.pageSize) + 1;
    const go = (off) => { st.offset = off; reload(); };
    foot.replaceChildren(
      h("span", { class: "muted range" }, `${from}–${to} of ${st.total}`),
      h("label", { class: "filter inline" }, h("span", {}, "Rows"),
        h("select", { name: "pageSize", onchange: (e) => { st.pageSize = Number(e.target.value); st.offset = 0; persist(); reload(); } },
          [25, 50, 100].map((n) => h("option", { value: n, selected: n === st.pageSize }, n)))),
      h("div", { class: "pager" },
        h("button", { class: "btn", disabled: page <= 1, onclick: () => go(0) }, "«"),
        h("button", { class: "btn prev", disabled: page <= 1, onclick: () => go(st.offset - st.pageSize) }, "Previous"),
        h("span", { class: "page" }, `Page ${page} of ${pages}`),
        h("button", { class: "btn next", disabled: page >= pages, onclick: () => go(st.offset + st.pageSize) }, "Next"),
        h("button", { class: "btn", disabled: page >= pages, onclick: () => go((pages - 1) * st.pageSize) }, "»")));
  }

  let seq = 0;
  async function reload() {
    const my = ++seq;
    st.loading = true;
    try {
      const args = { sortBy: st.sort.sortBy, sortDir: st.sort.sortDir, filters: sentFilters() };
      let res;
      if (st.group) {
        // Grouped tables show up to 5000 rows; the server hands out 200 a page.
        const all = [];
        let total = 0;
        for (let off = 0; off < 5000; off += 200) {
          const r = await o.fetch({ ...args, limit: 200, offset: off });
          all.push(...r.rows);
          total = r.total;
          if (r.rows.length < 200 || all.length >= total) break;
        }
        res = { rows: all, total };
      } else {
        res = await o.fetch({ ...args, limit: st.pageSize, offset: st.offset });
        if (st.offset > 0 && st.offset >= res.total) {
          st.offset = Math.max(0, (Math.ceil(res.total / st.pageSize) - 1) * st.pageSize);
          res = await o.fetch({ ...args, limit: st.pageSize, offset: st.offset });
        }
      }
      if (my !== seq) return;
      st.rows = o.transform ? o.transform(res.rows) : res.rows;
      st.total = res.total;
      st.error = "";
    } catch (e) {
      if (my !== seq) return;
      console.error(e);
      if (e.status === 403) { st.rows = []; st.error = "You don’t have permission to view this data."; }
    } finally {
      if (my === seq) { st.loading = false; render(); }
    }
  }

  let timer = null;
  if (o.poll) timer = setInterval(() => { if (document.visibilityState === "visible") reload(); }, o.poll);
  render();
  reload();
  return { el: root, reload, destroy: () => clearInterval(timer), state: st };
}
