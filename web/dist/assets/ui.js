// Small DOM helpers, formatting and the toast notices shared by the pages.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") el.className = v;
    else if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (k === "dataset") Object.assign(el.dataset, v);
    else el.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

export function svg(tag, attrs, ...children) {
  const el = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs || {})) if (v !== undefined && v !== null) el.setAttribute(k, v);
  for (const c of children.flat(Infinity)) if (c) el.append(c instanceof Node ? c : String(c));
  return el;
}

export function fmtNum(n) { return n === undefined || n === null ? "—" : Number(n).toLocaleString("en-US"); }
export function fmtPct(n) { return n === undefined || n === null ? "—" : Number(n).toFixed(1) + "%"; }
export function fmtMs(ms) {
  if (ms === undefined || ms === null) return "—";
  if (ms >= 1000) return (ms / 1000).toFixed(2) + " s";
  return (ms < 10 ? ms.toFixed(1) : Math.round(ms)) + " ms";
}
export function fmtTime(t) {
  if (!t || t.startsWith("0001-")) return "—";
  const d = new Date(t);
  if (isNaN(d)) return t;
  return d.toLocaleString("en-GB", { year: "numeric", month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit" });
}
export function fmtAgo(t) {
  if (!t || t.startsWith("0001-")) return "never";
  const s = (Date.now() - new Date(t).getTime()) / 1000;
  if (isNaN(s)) return t;
  if (s < 60) return "just now";
  if (s < 3600) return Math.floor(s / 60) + "m ago";
  if (s < 86400) return Math.floor(s / 3600) + "h ago";
  return Math.floor(s / 86400) + "d ago";
}
export function successRate(ok, total) { return total ? (ok / total) * 100 : 0; }

export function badge(text, tone) { return h("span", { class: "badge " + (tone || "") }, text); }

const tones = {
  success: "ok", allow: "ok", error: "bad", deny: "bad", critical: "bad", canceled: "muted",
  warning: "warn", alert: "warn", monitor: "info", redact: "warn", info: "info", managed: "ok",
  partial: "warn", unmanaged: "muted", read: "ok", write: "warn", destructive: "bad",
};
export function toneOf(v) { return tones[String(v || "").toLowerCase()] || ""; }
export function cap(s) { s = String(s || ""); return s ? s[0].toUpperCase() + s.slice(1) : s; }

export function toast(text, tone) {
  let host = document.querySelector(".toasts");
  if (!host) { host = h("div", { class: "toasts", role: "status" }); document.body.append(host); }
  const t = h("div", { class: "toast " + (tone || "") }, text);
  host.append(t);
  setTimeout(() => t.remove(), 4000);
}

export function jsonBlock(v) {
  let text;
  if (v === undefined || v === null || v === "") text = "—";
  else text = typeof v === "string" ? v : JSON.stringify(v, null, 2);
  return h("pre", { class: "json" }, text);
}

export function kv(pairs) {
  return h("dl", { class: "kv" }, pairs.filter((p) => p).map(([k, v]) => [h("dt", {}, k), h("dd", {}, v === undefined || v === null || v === "" ? "—" : v)]));
}

export function section(title, ...body) { return h("section", { class: "panel-section" }, h("h3", {}, title), ...body); }

// A side panel over the page; closing it calls onClose (which fixes the URL).
export function openPanel(title, body, { onClose, share } = {}) {
  closePanel();
  const close = () => { closePanel(); if (onClose) onClose(); };
  const panel = h("aside", { class: "drawer", role: "dialog", "aria-label": title },
    h("header", {},
      h("h2", {}, title),
      share ? h("a", { class: "share", href: share, title: "Share link", "data-nav": "" }, "Link") : null,
      h("button", { class: "icon-btn close", "aria-label": "Close", onclick: close }, "×")),
    h("div", { class: "drawer-body" }, body));
  const shade = h("div", { class: "shade", onclick: close });
  document.body.append(shade, panel);
  return panel;
}
export function closePanel() { document.querySelectorAll(".drawer, .shade").forEach((e) => e.remove()); }

export function card(label, value, change, tone) {
  return h("div", { class: "card " + (tone || ""), dataset: { card: label } },
    h("div", { class: "card-label" }, label),
    h("div", { class: "card-value" }, value),
    change === undefined ? h("div", { class: "card-change muted" }, " ") : change);
}

export function empty(text) { return h("div", { class: "empty" }, text); }

const DESTRUCTIVE = ["delete", "remove", "destroy", "drop", "purge", "revoke", "merge", "refund", "wipe", "terminate", "reset"];
const WRITE = ["create", "update", "write", "set", "add", "put", "post", "send", "schedule", "edit", "modify", "patch", "upload", "move", "rename", "insert", "save", "mute", "archive"];
export function toolKind(name, hints) {
  hints = hints || {};
  if (hints.destructive === true) return { kind: "destructive", source: "hint" };
  if (hints.read_only === true) return { kind: "read", source: "hint" };
  const n = String(name).toLowerCase();
  let kind = DESTRUCTIVE.some((w) => n.includes(w)) ? "destructive" : WRITE.some((w) => n.includes(w)) ? "write" : "read";
  if (kind === "destructive" && hints.destructive === false) kind = "write";
  if (kind === "read" && hints.read_only === false) kind = "write";
  return { kind, source: "inferred" };
}
export function kindTag(name, hints) {
  const k = toolKind(name, hints);
  return h("span", { class: "badge " + toneOf(k.kind), title: k.source === "hint" ? "From the connector's hints" : "Inferred from the tool's name" }, k.kind, k.source === "inferred" ? "*" : "");
}
