// The dashboard app: the shell (sidebar, header, connection indicator and
// theme switch), the client-side router with its legacy rewrites, the event
// stream and the command palette.
import { loadConfig, getConfig, apiGet, cookieValue } from "./api.js";
import { h, closePanel } from "./ui.js";
import { pages, notFound } from "./pages.js";

const NAV = [
  { section: "Monitoring", path: "/", label: "Dashboard", icon: "M3 13h8V3H3zm10 8h8V11h-8zM3 21h8v-6H3zm10-18v6h8V3z" },
  { section: "Monitoring", path: "/alerts", label: "Alerts", hub: true, icon: "M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 20a2 2 0 0 0 4 0" },
  { section: "Monitoring", path: "/traffic", label: "Traffic", icon: "M3 12h4l3-8 4 16 3-8h4" },
  { section: "Monitoring", path: "/audit", label: "Audit Log", icon: "M6 3h9l5 5v13H6zM14 3v6h6M9 13h8M9 17h8" },
  { section: "Policy", path: "/governance", label: "Governance", hub: true, icon: "M12 3v18M5 7h14M5 7l-3 7a3 3 0 0 0 6 0zM19 7l-3 7a3 3 0 0 0 6 0zM8 21h8" },
  { section: "Policy", path: "/guardrails", label: "Guardrails", hub: true, icon: "M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z" },
  { section: "Security", path: "/anomalies", label: "Anomalies", hub: true, minRole: "admin", icon: "M12 3l10 18H2zM12 10v5M12 18v.5" },
  { section: "Security", path: "/identities", label: "Identities", hub: true, icon: "M4 5h16v14H4zM9 10a2 2 0 1 0 0 .1M6 16a3 3 0 0 1 6 0M14 9h4M14 13h4" },
  { section: "Infrastructure", path: "/connectors", label: "Connectors", icon: "M8 3v5M16 3v5M6 8h12v4a6 6 0 0 1-12 0zM12 18v3" },
  { section: "Infrastructure", path: "/tools", label: "Tools", icon: "M14 6l4-4 4 4-4 4M3 21l9-9M14 6l-2 2 4 4 2-2" },
  { section: "Infrastructure", path: "/agents", label: "Agents", icon: "M12 3a4 4 0 1 1 0 8 4 4 0 0 1 0-8zM4 21a8 8 0 0 1 16 0" },
  { section: "Infrastructure", path: "/models", label: "Models", preview: "orvik_ff_models", icon: "M12 2l9 5v10l-9 5-9-5V7zM12 12l9-5M12 12v10M12 12L3 7" },
  { section: "Infrastructure", path: "/devices", label: "Devices", hub: true, icon: "M4 5h16v11H4zM2 19h20" },
  { section: "Account", path: "/admin-log", label: "Admin Log", hub: true, icon: "M5 4h14v16H5zM9 8h6M9 12h6M9 16h4" },
  { section: "Account", path: "/settings", label: "Settings", hub: true, icon: "M12 9a3 3 0 1 1 0 6 3 3 0 0 1 0-6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1" },
];
const ROLES = ["beacon", "viewer", "member", "admin", "owner"];
const LEGACY = [["/gateways", "/devices"], ["/servers", "/connectors"], ["/clients", "/agents"]];

const state = { user: null, role: "", extensions: [], conn: "Connecting...", failures: 0 };
let cleanup = null;

function previewOn(name) {
  const v = cookieValue(name);
  return v !== null && v !== "" && v !== "0" && v !== "false";
}

function visibleNav() {
  const cfg = getConfig();
  return NAV.filter((n) => {
    if (n.hub && !cfg.hubMode) return false;
    if (n.minRole && !(state.role && ROLES.indexOf(state.role) >= ROLES.indexOf(n.minRole))) return false;
    if (n.preview && !previewOn(n.preview)) return false;
    return true;
  });
}

export function rewriteLegacy(path) {
  for (const [from, to] of LEGACY) {
    if (path === from || path.startsWith(from + "/")) return to + path.slice(from.length);
  }
  return path;
}

export function navigate(url, { replace = false } = {}) {
  const u = new URL(url, location.origin);
  if (u.origin !== location.origin) { location.href = url; return; }
  const target = rewriteLegacy(u.pathname) + u.search + u.hash;
  if (target !== location.pathname + location.search + location.hash) {
    (replace ? history.replaceState : history.pushState).call(history, {}, "", target);
  }
  route();
}

function match(path) {
  for (const p of pages) {
    const m = p.match(path);
    if (m) return { page: p, params: m };
  }
  return null;
}

function titleFor(path, m) {
  if (path.startsWith("/catalog/")) return { title: decodeURIComponent(path.slice(9)), parent: { label: "Connectors", href: "/catalog" } };
  if (path === "/catalog") return { title: "Connectors" };
  const item = NAV.find((n) => n.path === "/" + path.split("/")[1]);
  const base = item ? item.label : (m && m.page.title) || "Not Found";
  if (m && m.page.detailName) {
    const name = m.page.detailName(m.params);
    if (name) return { title: name, parent: { label: base, href: item ? item.path : "/" } };
  }
  return { title: base };
}

function route() {
  let path = location.pathname;
  if (path.length > 1 && path.endsWith("/")) path = path.slice(0, -1);
  const fixed = rewriteLegacy(path);
  if (fixed !== location.pathname) {
    history.replaceState({}, "", fixed + location.search + location.hash);
    path = fixed;
  }
  if (cleanup) { try { cleanup(); } catch (e) { console.error(e); } cleanup = null; }
  closePanel();
  const m = match(path);
  const t = titleFor(path, m);
  document.title = t.title + " · Orvik Dashboard";
  const header = document.querySelector(".page-title");
  header.replaceChildren(...[
    t.parent ? h("a", { class: "crumb", href: t.parent.href, "data-nav": "" }, t.parent.label) : null,
    h("h1", {}, t.title)].filter(Boolean));
  for (const a of document.querySelectorAll(".nav a")) {
    const p = a.getAttribute("href");
    // The catalogue is the Hub's second view of the connectors.
    const here = path === "/catalog" || path.startsWith("/catalog/") ? "/connectors" : path;
    a.classList.toggle("active", p === "/" ? here === "/" : here === p || here.startsWith(p + "/"));
  }
  const main = document.querySelector("main .content");
  main.replaceChildren();
  if (!m) { main.append(notFound()); return; }
  const result = m.page.render(main, m.params, { navigate });
  cleanup = typeof result === "function" ? result : null;
}

// ---- theme ----
const media = window.matchMedia ? window.matchMedia("(prefers-color-scheme: light)") : null;
function themePref() { try { return localStorage.getItem("orvik-theme") || "system"; } catch { return "system"; } }
function applyTheme() {
  let pref = themePref();
  if (!["light", "dark", "system"].includes(pref)) pref = "system";
  const resolved = pref === "system" ? (media && media.matches ? "light" : "dark") : pref;
  document.documentElement.dataset.theme = pref;
  document.documentElement.dataset.resolved = resolved;
  document.querySelectorAll(".theme-switch button").forEach((b) => b.setAttribute("aria-pressed", String(b.dataset.value === pref)));
}
if (media && media.addEventListener) media.addEventListener("change", applyTheme);

function themeSwitch() {
  const opts = [["light", "Light theme", "M12 4V2M12 22v-2M4 12H2M22 12h-2M5 5l1.5 1.5M17.5 17.5L19 19M5 19l1.5-1.5M17.5 6.5L19 5M12 7a5 5 0 1 1 0 10 5 5 0 0 1 0-10z"],
    ["system", "System theme", "M3 4h18v12H3zM8 20h8M12 16v4"],
    ["dark", "Dark theme", "M20 14A8 8 0 1 1 10 4a7 7 0 0 0 10 10z"]];
  return h("div", { class: "theme-switch", role: "group", "aria-label": "Theme" },
    opts.map(([v, label, d]) => h("button", { class: "icon-btn", dataset: { value: v }, title: label, "aria-label": label,
      onclick: () => { try { localStorage.setItem("orvik-theme", v); } catch { /* off */ } applyTheme(); } }, icon(d))));
}

function icon(d) {
  const ns = "http://www.w3.org/2000/svg";
  const s = document.createElementNS(ns, "svg");
  s.setAttribute("viewBox", "0 0 24 24");
  s.setAttribute("class", "ico");
  const p = document.createElementNS(ns, "path");
  p.setAttribute("d", d || "M7 17L17 7M9 7h8v8");
  s.append(p);
  return s;
}

// ---- event stream and connection indicator ----
function setConn(text) {
  state.conn = text;
  const el = document.querySelector(".conn");
  if (el) { el.dataset.state = text.replace(/\W/g, "").toLowerCase(); el.querySelector(".conn-text").textContent = text; }
}

export function backoffDelay(n, rand = Math.random()) {
  const base = Math.min(5000 * Math.pow(1.5, n - 1), 60000);
  return Math.max(0, base * (1 + (rand * 2 - 1) * 0.2));
}

function openStream() {
  setConn("Connecting...");
  const es = new EventSource(getConfig().apiBasePath + "/stream");
  es.addEventListener("connected", () => { state.failures = 0; setConn("Connected"); });
  es.onerror = () => {
    es.close();
    setConn("Disconnected");
    state.failures += 1;
    setTimeout(openStream, backoffDelay(state.failures));
  };
}

// ---- extensions ----
function validExtension(e) {
  if (!e || typeof e.id !== "string" || !e.id || typeof e.label !== "string" || !e.label || typeof e.section !== "string" || !e.section) return false;
  if (e.icon !== undefined && typeof e.icon !== "string") return false;
  try { return new URL(e.href, location.origin).origin === location.origin; } catch { return false; }
}

function sidebar() {
  const items = visibleNav();
  const sections = [];
  for (const n of items) {
    let s = sections.find((x) => x.name === n.section);
    if (!s) sections.push((s = { name: n.section, items: [] }));
    s.items.push(h("a", { href: n.path, "data-nav": "" }, icon(n.icon), h("span", {}, n.label)));
  }
  for (const e of state.extensions) {
    let s = sections.find((x) => x.name === e.section);
    if (!s) sections.push((s = { name: e.section, items: [] }));
    const d = e.icon === "briefcase" ? "M3 7h18v13H3zM8 7V4h8v3M3 12h18" : "M7 17L17 7M9 7h8v8";
    s.items.push(h("a", { href: e.href, "data-nav": "" }, icon(d), h("span", {}, e.label)));
  }
  const collapsed = (() => { try { return localStorage.getItem("orvik-sidebar-collapsed") === "true"; } catch { return false; } })();
  document.body.classList.toggle("collapsed", collapsed);
  const apple = /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
  return h("nav", { class: "sidebar", "aria-label": "Main" },
    h("div", { class: "brand" }, h("img", { src: "/favicon.png", alt: "", width: 22, height: 22 }), h("span", {}, "Orvik"),
      h("button", { class: "icon-btn collapse", "aria-label": "Collapse sidebar", onclick: () => {
        const c = !document.body.classList.contains("collapsed");
        document.body.classList.toggle("collapsed", c);
        try { localStorage.setItem("orvik-sidebar-collapsed", String(c)); } catch { /* off */ }
      } }, "‹")),
    h("button", { class: "search-hint", onclick: () => palette() }, h("span", {}, "Search"), h("kbd", {}, apple ? "⌘K" : "Ctrl K")),
    h("div", { class: "nav" }, sections.map((s) => h("div", { class: "nav-section" }, h("div", { class: "nav-head" }, s.name), s.items))),
    h("div", { class: "sidebar-foot" },
      h("div", { class: "conn", dataset: { state: "connecting" }, title: "Live connection to the dashboard server" }, h("span", { class: "dot" }), h("span", { class: "conn-text" }, state.conn)),
      themeSwitch(),
      getConfig().hubMode ? userMenu() : null));
}

// ---- the signed-in user (Hub mode) ----
function initials(name) {
  const parts = String(name || "").replace(/@.*/, "").split(/[\s._-]+/).filter(Boolean);
  return ((parts[0] || "?")[0] + (parts.length > 1 ? parts[parts.length - 1][0] : "")).toUpperCase();
}

function userMenu() {
  const u = state.user;
  if (!u) {
    // Without a session (sign-in switched off on this server) there is no
    // one to show; with sign-in on, the way in is the sign-in page.
    if (!getConfig().authEnabled) return null;
    return h("a", { class: "btn sign-in", href: "/login?return_to=" + encodeURIComponent(location.pathname + location.search), target: "_self" }, "Sign in");
  }
  const label = u.name || u.email || u.id;
  const menu = h("div", { class: "menu user-menu-list", hidden: true, role: "menu" },
    h("div", { class: "menu-head" }, h("strong", {}, label), u.email && u.email !== label ? h("div", { class: "muted small" }, u.email) : null,
      state.orgName ? h("div", { class: "muted small" }, state.orgName) : null),
    h("a", { class: "menu-item", href: "/logout", target: "_self", role: "menuitem" }, "Log out"));
  const btn = h("button", { class: "user-btn", "aria-haspopup": "menu", "aria-label": "Account of " + label, onclick: (e) => { e.stopPropagation(); menu.hidden = !menu.hidden; } },
    h("span", { class: "avatar", "aria-hidden": "true" }, initials(label)), h("span", { class: "user-name" }, label));
  document.addEventListener("click", (e) => { if (!menu.contains(e.target)) menu.hidden = true; });
  return h("div", { class: "dropdown user-menu" }, btn, menu);
}

// ---- command palette ----
async function palette() {
  const existing = document.querySelector(".palette");
  if (existing) { existing.parentElement.remove(); return; }
  const entries = visibleNav().map((n) => ({ label: n.label, kind: "Page", href: n.path }));
  const list = h("ul", { class: "palette-list" });
  const input = h("input", { type: "search", placeholder: "Jump to a connector, rule, or guardrail…", "aria-label": "Search" });
  const wrap = h("div", { class: "palette-shade", onclick: (e) => { if (e.target === wrap) wrap.remove(); } },
    h("div", { class: "palette", role: "dialog" }, input, list));
  document.body.append(wrap);
  input.focus();
  let idx = 0;
  const draw = () => {
    const q = input.value.trim().toLowerCase();
    const shown = entries.filter((e) => e.label.toLowerCase().includes(q)).slice(0, 30);
    idx = Math.min(idx, Math.max(0, shown.length - 1));
    list.replaceChildren(...shown.map((e, i) => h("li", { class: i === idx ? "on" : "", onclick: () => { wrap.remove(); navigate(e.href); } }, h("span", {}, e.label), h("small", {}, e.kind))));
    return shown;
  };
  input.addEventListener("input", () => { idx = 0; draw(); });
  input.addEventListener("keydown", (e) => {
    const shown = draw();
    if (e.key === "ArrowDown") { idx = Math.min(idx + 1, shown.length - 1); draw(); e.preventDefault(); }
    if (e.key === "ArrowUp") { idx = Math.max(idx - 1, 0); draw(); e.preventDefault(); }
    if (e.key === "Enter" && shown[idx]) { wrap.remove(); navigate(shown[idx].href); }
    if (e.key === "Escape") wrap.remove();
  });
  draw();
  const [servers, clients] = await Promise.all([
    apiGet("/servers").catch(() => ({ servers: [] })),
    apiGet("/clients", { limit: 500, offset: 0, sort_by: "request_count", sort_dir: "desc" }).catch(() => ({ clients: [] })),
  ]);
  for (const s of servers.servers || []) entries.push({ label: s.name, kind: "Connector", href: "/connectors/" + encodeURIComponent(s.name) });
  for (const c of clients.clients || []) entries.push({ label: c.name, kind: "Agent", href: "/agents/" + encodeURIComponent(c.name) });
  if (document.body.contains(wrap)) draw();
}

// ---- start-up ----
async function start() {
  applyTheme();
  let cfg;
  try { cfg = await loadConfig(); } catch (e) {
    document.getElementById("app")?.replaceChildren(h("div", { class: "fatal" }, "Failed to load config"));
    throw e;
  }
  const mount = document.getElementById("app");
  if (!mount) throw new Error("Mount target #app not found");
  openStream();
  let signedOut = false;
  if (cfg.authEnabled) {
    try {
      const me = await apiGet("/auth/me");
      state.user = me.authenticated ? me.user : null;
      signedOut = !me.authenticated;
    } catch (e) { console.error(e); signedOut = e.status === 401; }
  }
  if (cfg.hubMode && !signedOut) {
    // The Hub's own account API gives the role and organisations; a server
    // without it (404) leaves the user as the sign-in check reported it.
    try {
      const res = await fetch("/api/v1/me", { credentials: "same-origin" });
      if (res.ok) {
        const me = await res.json();
        state.role = me.primary_org_role || "";
        const orgs = Array.isArray(me.organizations) ? me.organizations : [];
        const org = orgs.find((o) => me.user && o.id === me.user.primary_org_id) || orgs[0];
        if (org) state.orgName = org.name || org.id;
        if (!state.user && me.user) state.user = { id: me.user.id, email: me.user.email, name: me.user.name };
      }
    } catch (e) { console.error(e); }
  }
  try {
    const ext = await apiGet("/extensions");
    state.extensions = Array.isArray(ext.nav) ? ext.nav.filter(validExtension) : [];
  } catch { state.extensions = []; }
  mount.replaceChildren(h("div", { class: "shell" }, sidebar(),
    h("main", {}, h("header", { class: "topbar" }, h("div", { class: "page-title" })), h("div", { class: "content" }))));
  applyTheme();
  setConn(state.conn);
  document.addEventListener("click", (e) => {
    const a = e.target.closest && e.target.closest("a[href]");
    if (!a || a.target || a.hasAttribute("download")) return;
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    const u = new URL(a.href, location.href);
    if (u.origin !== location.origin || u.pathname.startsWith("/api/")) return;
    e.preventDefault();
    navigate(u.pathname + u.search + u.hash);
  });
  document.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") { e.preventDefault(); palette(); }
    if (e.key === "Escape") closePanel();
  });
  window.addEventListener("popstate", route);
  route();
}

start().catch((e) => console.error(e));
