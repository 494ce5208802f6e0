// Talking to the dashboard server the page came from: the config read,
// plain GET reads, the POST export downloads and the sign-in redirect.
let config = { apiBasePath: "/api", authEnabled: false, hubMode: false };
let redirectedAt = 0;

export class ApiError extends Error {
  constructor(message, status, names) {
    super(message);
    this.status = status;
    this.names = names || null;
  }
}

export function getConfig() { return config; }

export async function loadConfig() {
  const res = await fetch("/api/config", { credentials: "same-origin" });
  if (!res.ok) throw new Error("Failed to load config");
  config = await res.json();
  return config;
}

function csrfToken() {
  const m = document.cookie.split(/;\s*/).find((c) => c.startsWith("_csrf="));
  if (!m) return "";
  try { return decodeURIComponent(m.slice(6)); } catch { return ""; }
}

export function cookieValue(name) {
  const m = document.cookie.split(/;\s*/).find((c) => c.startsWith(name + "="));
  return m === undefined ? null : m.slice(name.length + 1);
}

// A 401 sends the browser to the sign-in page once; the call never settles.
function onUnauthorized() {
  const now = Date.now();
  if (location.pathname === "/login" || now - redirectedAt < 5000) return false;
  redirectedAt = now;
  location.assign("/login?return_to=" + encodeURIComponent(location.pathname + location.search));
  return true;
}

async function failure(res) {
  let body = null;
  try { body = await res.json(); } catch { /* not JSON */ }
  let msg = res.statusText || "HTTP " + res.status;
  if (body && typeof body.error === "string") {
    msg = body.error;
    if (Array.isArray(body.errors) && body.errors.length) msg += ": " + body.errors.join("; ");
  }
  return new ApiError(msg, res.status, body && Array.isArray(body.names) ? body.names : null);
}

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) {
    if (v === undefined || v === null || v === "") continue;
    q.set(k, String(v));
  }
  const s = q.toString();
  return s ? "?" + s : "";
}

export function apiURL(path, params) { return config.apiBasePath + path + query(params); }

export async function apiGet(path, params) {
  const res = await fetch(apiURL(path, params), { credentials: "same-origin" });
  if (res.status === 401 && onUnauthorized()) return new Promise(() => {});
  if (!res.ok) throw await failure(res);
  return res.json();
}

// POST export of selected rows: the answer is saved under the server's name.
export async function apiDownload(path, body) {
  const res = await fetch(config.apiBasePath + path, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json", "X-CSRF-Token": csrfToken() },
    body: JSON.stringify(body),
  });
  if (res.status === 401 && onUnauthorized()) return new Promise(() => {});
  if (!res.ok) throw await failure(res);
  const cd = res.headers.get("Content-Disposition") || "";
  const m = /filename="?([^";]+)"?/.exec(cd);
  const blob = await res.blob();
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = m ? m[1] : "export";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  return { filename: a.download, size: blob.size, incomplete: res.headers.get("X-Export-Incomplete") };
}
