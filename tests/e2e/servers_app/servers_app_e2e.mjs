// The connector-manager page (ui://orvik/servers) in a real browser:
// Debian's chromium driven by playwright-core runs a small host page that
// plays the agent host's side of the MCP Apps exchange and forwards the
// page's tool calls to a real `orvik start` through the SDK client. The
// connectors: the reference "everything" server (healthy), a parked one, a
// stdio command that exits at once (failed), and a remote one behind a local
// OAuth authorization server (needs sign-in). Screenshots of every state land
// in ORVIK_SHOTS.
//
//   ORVIK_BIN=... ORVIK_PEERS=tests/peers node tests/e2e/servers_app/servers_app_e2e.mjs
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";

import { Gateway, loadSDK, privateHome, startEverythingHTTP, writeConfig } from "../gateway_lib.mjs";

const orvik = process.env.ORVIK_BIN;
const peers = process.env.ORVIK_PEERS;
const chromiumPath = process.env.ORVIK_CHROMIUM || "/usr/bin/chromium";
const pwPath = peers && path.join(peers, "node_modules/playwright-core/index.mjs");
if (!orvik || !pwPath || !fs.existsSync(pwPath) || !fs.existsSync(chromiumPath)) {
  console.log("playwright-core or chromium missing; skipping");
  process.exit(77);
}
const { chromium } = await import(pathToFileURL(pwPath).href);
const sdk = await loadSDK(peers);

const home = privateHome("servers-app");
const shots = process.env.ORVIK_SHOTS || path.join(home.root, "shots");
fs.mkdirSync(shots, { recursive: true });

// A stand-in for the user's browser opener on the gateway's side: the link
// is the page's to open, through the host.
const binDir = path.join(home.root, "bin");
fs.mkdirSync(binDir);
fs.writeFileSync(path.join(binDir, "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
home.env.PATH = binDir + ":" + home.env.PATH;

// ---- The OAuth-protected remote connector ----
// Until a token is issued it answers 401 with a Bearer challenge; with the
// token it forwards to the reference server over streamable HTTP.
let everything, authServer, authBase;
const issued = new Set();
function startAuthServer(upstream) {
  const target = new URL(upstream);
  const srv = http.createServer((req, res) => {
    const url = new URL(req.url, authBase);
    const json = (status, body) => { res.writeHead(status, { "content-type": "application/json" }); res.end(JSON.stringify(body)); };
    if (url.pathname.startsWith("/.well-known/oauth-protected-resource")) {
      return json(200, { resource: authBase + "/mcp", authorization_servers: [authBase] });
    }
    if (url.pathname === "/.well-known/oauth-authorization-server" || url.pathname === "/.well-known/openid-configuration") {
      return json(200, {
        issuer: authBase, authorization_endpoint: authBase + "/authorize", token_endpoint: authBase + "/token",
        response_types_supported: ["code"], grant_types_supported: ["authorization_code", "refresh_token"],
        code_challenge_methods_supported: ["S256"], token_endpoint_auth_methods_supported: ["none"],
      });
    }
    if (url.pathname === "/authorize") {
      const back = new URL(url.searchParams.get("redirect_uri"));
      back.searchParams.set("code", "code-" + crypto.randomUUID());
      back.searchParams.set("state", url.searchParams.get("state") || "");
      res.writeHead(302, { location: back.href });
      return res.end();
    }
    if (url.pathname === "/token") {
      const token = "tok-" + crypto.randomUUID();
      issued.add(token);
      return json(200, { access_token: token, token_type: "Bearer", expires_in: 3600, refresh_token: "r-" + token });
    }
    if (url.pathname === "/mcp") {
      const auth = req.headers.authorization || "";
      if (!issued.has(auth.replace(/^Bearer /, ""))) {
        res.writeHead(401, { "www-authenticate": `Bearer resource_metadata="${authBase}/.well-known/oauth-protected-resource"` });
        return res.end();
      }
      const headers = { ...req.headers, host: target.host };
      delete headers.authorization;
      const fwd = http.request({ host: target.hostname, port: target.port, path: target.pathname + url.search, method: req.method, headers }, (up) => {
        res.writeHead(up.statusCode, up.headers);
        up.pipe(res);
      });
      fwd.on("error", () => { res.writeHead(502); res.end(); });
      req.pipe(fwd);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => srv.listen(0, "127.0.0.1", () => {
    authBase = `http://127.0.0.1:${srv.address().port}`;
    resolve(srv);
  }));
}

// ---- The host side: a page holding the app in a sandboxed frame ----
const hostHTML = `<!doctype html><html><head><meta charset="utf-8"><title>host</title></head>
<body style="margin:0;background:#888">
<iframe id="app" sandbox="allow-scripts" title="Connectors" style="border:0;display:block;width:100%;height:200px"></iframe>
<script>
const frame = document.getElementById("app");
window.fromApp = [];
window.opened = [];
window.hostContext = null;
window.initialResult = null;
const send = (m) => frame.contentWindow.postMessage(m, "*");
window.sendToApp = send;
window.addEventListener("message", async (ev) => {
  if (ev.source !== frame.contentWindow) return;
  const m = ev.data;
  window.fromApp.push(m);
  if (m.method === "ui/initialize") {
    send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: m.params.protocolVersion, hostInfo: { name: "test-host", version: "1.0.0" },
      hostCapabilities: { openLinks: {}, serverTools: {} }, hostContext: window.hostContext } });
  } else if (m.method === "ui/notifications/initialized") {
    if (window.initialResult) send({ jsonrpc: "2.0", method: "ui/notifications/tool-result", params: window.initialResult });
  } else if (m.method === "ui/notifications/size-changed") {
    frame.style.height = m.params.height + "px";
  } else if (m.method === "tools/call") {
    const answer = JSON.parse(await window.forwardToolCall(JSON.stringify(m.params)));
    send({ jsonrpc: "2.0", id: m.id, ...answer });
  } else if (m.method === "ui/open-link") {
    window.opened.push(m.params.url);
    send({ jsonrpc: "2.0", id: m.id, result: {} });
  } else if (m.id !== undefined) {
    send({ jsonrpc: "2.0", id: m.id, error: { code: -32601, message: "Method not found" } });
  }
});
</script></body></html>`;

let gw, client, browser, context, page, app, pageHTML;
const requests = [];
const calls = [];           // the tool calls the page made, in order
const failures = new Map(); // tool name -> JSON-RPC error to answer once instead of forwarding
const replies = new Map();  // tool name -> a made-up answer, given once instead of forwarding
const standing = new Map(); // tool name -> a made-up answer, given every time until removed

async function waitFor(cond, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    try { const v = await cond(); if (v) return v; } catch { /* not yet */ }
    if (Date.now() > end) throw new Error("timed out waiting for " + what + "\n" + (gw?.stderr ?? ""));
    await new Promise((r) => setTimeout(r, 50));
  }
}
// Let a pending frame resize settle and paint in both documents first.
const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
// Headless full-page shots leave a frame taller than the window blank, so
// the window grows to the page for the shot instead.
async function shot(name) {
  const vp = page.viewportSize();
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  if (height > vp.height) await page.setViewportSize({ width: vp.width, height });
  for (const f of page.frames().reverse()) await f.evaluate(painted);
  await page.screenshot({ path: path.join(shots, name + ".png") });
  if (height > vp.height) await page.setViewportSize(vp);
}
const card = (name) => app.locator(`#list .card[data-name="${name}"]`);
const toastText = () => app.locator("#toast").textContent();
async function waitToast(text, kind, ms = 20000) {
  const same = (t) => (text instanceof RegExp ? text.test(t) : t === text);
  await waitFor(async () => same(await toastText()) && (await app.locator("#toast").getAttribute("data-kind")) === kind,
    `toast ${JSON.stringify(text)} (${kind}); shown: ${JSON.stringify(await toastText().catch(() => ""))}`, ms);
}
const callsOf = (tool) => calls.filter((c) => c.name === tool);

// openApp loads the page into a fresh host frame, optionally with the
// orvik_servers result that "opened" it.
const pageErrors = [];
async function openApp({ hostContext = null, initialResult = null, viewport = { width: 720, height: 700 }, fakeClock = false } = {}) {
  if (page) await page.close();
  page = await context.newPage();
  if (fakeClock) await page.clock.install();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") pageErrors.push(m.text()); });
  await page.setViewportSize(viewport);
  await page.setContent(hostHTML);
  await page.evaluate(([ctx, init]) => { window.hostContext = ctx; window.initialResult = init; }, [hostContext, initialResult]);
  await page.evaluate((html) => { document.getElementById("app").srcdoc = html; }, pageHTML);
  app = page.frameLocator("#app");
  await waitFor(() => page.evaluate(() => window.fromApp.some((m) => m.method === "ui/notifications/initialized")), "the app's initialize handshake");
}

before(async () => {
  everything = await startEverythingHTTP(peers, home.env);
  authServer = await startAuthServer(everything.url);
  writeConfig(home, { stdioMarker: crypto.randomUUID(), peers });
  fs.appendFileSync(home.configPath, [
    "  parked:",
    "    command: /bin/false",
    "    enabled: false",
    "  broken:",
    "    command: /bin/false",
    "    enabled: true",
    "  signin:",
    `    url: ${JSON.stringify(authBase + "/mcp")}`,
    "    client_id: orvik-e2e",
    "    enabled: true",
    "",
  ].join("\n"));
  gw = new Gateway(sdk, orvik, home.env);
  client = await gw.connect();
  await gw.waitForTools(["ev__"]);

  const read = await client.readResource({ uri: "ui://orvik/servers" });
  assert.equal(read.contents.length, 1);
  assert.equal(read.contents[0].mimeType, "text/html;profile=mcp-app");
  pageHTML = read.contents[0].text;

  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [] });
  context = await browser.newContext({ viewport: { width: 720, height: 700 }, colorScheme: "light", reducedMotion: "reduce" });
  context.on("request", (r) => requests.push(r.url()));
  await context.exposeFunction("forwardToolCall", async (json) => {
    const params = JSON.parse(json);
    calls.push(params);
    const fail = failures.get(params.name);
    if (fail) { failures.delete(params.name); return JSON.stringify({ error: fail }); }
    const reply = replies.get(params.name) ?? standing.get(params.name);
    if (reply) { replies.delete(params.name); return JSON.stringify(reply); }
    try {
      return JSON.stringify({ result: await client.callTool(params) });
    } catch (e) {
      return JSON.stringify({ error: { code: e.code ?? -32603, message: e.message } });
    }
  });
});

after(async () => {
  await browser?.close();
  if (client) { await client.close(); await gw.exited; }
  authServer?.close();
  everything?.stop();
  fs.rmSync(home.root, { recursive: true, force: true });
});

test("renders every connector with its state, from the opening result and from its own load", async () => {
  const opening = await client.callTool({ name: "orvik_servers", arguments: {} });
  await openApp({ initialResult: opening, hostContext: { theme: "light", safeAreaInsets: { top: 4, right: 0, bottom: 0, left: 0 } } });
  // The handshake named the app and asked for nothing else.
  const init = await page.evaluate(() => window.fromApp.find((m) => m.method === "ui/initialize"));
  assert.deepEqual(init.params.appInfo, { name: "Orvik Connected Servers", version: "1.0.0" });
  assert.deepEqual(init.params.appCapabilities, {});
  await waitFor(() => callsOf("orvik_servers").length >= 1, "the page's own load");
  assert.deepEqual(callsOf("orvik_servers")[0].arguments, {});
  await waitFor(async () => (await app.locator("#list .card").count()) === 4, "four cards");

  const names = await app.locator("#list .card .name").allTextContents();
  assert.deepEqual(names, ["broken", "ev", "parked", "signin"]);
  const pills = await app.locator("#list .card .pill").evaluateAll((els) => els.map((e) => e.className + "=" + e.textContent));
  assert.deepEqual(pills, ["pill err=Failed", "pill ok=Healthy", "pill off=Disabled", "pill warn=Needs auth"]);
  const evTools = opening.structuredContent.servers.find((s) => s.name === "ev").toolCount;
  assert.equal(await card("ev").locator(".meta").textContent(), `stdio · no auth · ${evTools} tools`);
  assert.equal(await card("signin").locator(".meta").textContent(), "streamable-http · OAuth · 0 tools");
  assert.equal(await app.locator("#summary").textContent(), "4 connectors·1 healthy");
  assert.equal(await app.locator("#summary .dot").getAttribute("class"), "dot warn");
  // The failed stdio connector explains itself and points at the way out;
  // the reconnectable one leaves it to its button; a parked one says nothing.
  assert.match(await card("broken").locator(".reason").textContent(), /\S/);
  assert.equal(await card("broken").locator(".hint").textContent(), "Restart Orvik to retry, or use Remove below.");
  assert.equal(await card("signin").locator(".reason, .hint").count(), 0);
  assert.equal(await card("parked").locator(".reason, .hint").count(), 0);
  const buttons = async (n) => (await card(n).locator(".actions button").allTextContents());
  assert.deepEqual(await buttons("ev"), ["Disable", "Remove"]);
  assert.deepEqual(await buttons("parked"), ["Enable", "Remove"]);
  assert.deepEqual(await buttons("signin"), ["Reconnect", "Disable", "Remove"]);
  // A reload with the same data leaves the rendered rows alone.
  await card("ev").evaluate((e) => { e.dataset.marked = "1"; });
  const loads = callsOf("orvik_servers").length;
  await app.getByRole("button", { name: "Refresh" }).click();
  await waitToast("Refreshed — 4 connectors, 1 healthy.", "success");
  assert.equal(callsOf("orvik_servers").length, loads + 1);
  assert.equal(await card("ev").getAttribute("data-marked"), "1");
  // The host's safe-area inset reached the page's layout.
  assert.equal(await app.locator("html").evaluate((h) => h.style.getPropertyValue("--safe-top")), "4px");
  await shot("list-light");
});

test("a list without management rights and a result without structured content", async () => {
  const fake = {
    content: [{ type: "text", text: "x" }],
    structuredContent: { count: 1, healthy: 0, canManage: false, servers: [
      { name: "hosted", state: "failed", stateReason: "connection refused", healthy: false, toolCount: 0, enabled: true, canReconnect: true, authMethod: "oauth" }] },
  };
  failures.set("orvik_servers", { code: -32000, message: "held back" });  // keep the opening result on screen
  await openApp({ initialResult: fake, hostContext: { theme: "dark" } });
  await waitFor(async () => (await app.locator("#list .card").count()) === 1, "the hosted row");
  assert.equal(await card("hosted").locator(".actions").count(), 0);
  assert.equal(await card("hosted").locator(".reason").textContent(), "connection refused");
  assert.equal(await card("hosted").locator(".hint").textContent(), "Restart Orvik to retry.");
  await waitToast("Couldn't load connectors: held back", "failure");
  assert.equal(await app.locator("html").getAttribute("data-theme"), "dark");
  await shot("read-only-dark");

  // An answer without structured content counts as an empty list.
  replies.set("orvik_servers", { result: { content: [{ type: "text", text: "x" }] } });
  await app.getByRole("button", { name: "Refresh" }).click();
  await waitToast("Refreshed — no connectors yet.", "success");
  assert.equal(await app.locator("#summary").textContent(), "No connectors yet");
  assert.equal(await app.locator("#list").textContent(), "Orvik isn't managing any connectors yet. Use the Discover tab to add one.");
  await shot("empty-dark");
});

test("disable, enable and remove call their tools and the list follows", async () => {
  await openApp();
  await waitFor(async () => (await app.locator("#list .card").count()) === 4, "four cards");
  let before = calls.length;

  await card("ev").getByRole("button", { name: "Disable" }).click();
  await waitToast("ev disabled — its tools are hidden until you enable it.", "success");
  assert.deepEqual(calls[before], { name: "orvik_disable", arguments: { name: "ev" } });
  await waitFor(async () => (await card("ev").locator(".pill").textContent()) === "Disabled", "ev shown disabled");
  assert.deepEqual(await card("ev").locator(".actions button").allTextContents(), ["Enable", "Remove"]);
  assert.equal(await app.locator("#summary").textContent(), "4 connectors·0 healthy");
  assert.match(fs.readFileSync(home.configPath, "utf8"), /ev:[\s\S]*?enabled: false/);
  await shot("after-disable");

  before = calls.length;
  await card("ev").getByRole("button", { name: "Enable" }).click();
  await waitToast("ev enabled and connected.", "success");
  assert.deepEqual(calls[before], { name: "orvik_enable", arguments: { name: "ev" } });
  await waitFor(async () => (await card("ev").locator(".pill").textContent()) === "Healthy", "ev healthy again");

  // Remove goes through the confirmation.
  before = calls.length;
  await card("broken").getByRole("button", { name: "Remove" }).click();
  await app.locator("#confirm-title").waitFor();
  assert.equal(await app.locator("#confirm-title").textContent(), "Remove broken?");
  assert.equal(await app.locator("#confirm-title code").textContent(), "broken");
  await shot("remove-confirm");
  await app.getByRole("button", { name: "Remove connector" }).click();
  await waitToast("broken removed — its config entry and stored credentials were deleted.", "success");
  assert.deepEqual(calls[before], { name: "orvik_remove", arguments: { name: "broken", confirm: true } });
  await waitFor(async () => (await card("broken").count()) === 0, "broken gone");
  assert.doesNotMatch(fs.readFileSync(home.configPath, "utf8"), /\n +broken:/);
  // Focus went to Refresh, the row being gone.
  assert.equal(await app.locator(":focus").getAttribute("id"), "refresh");
  await shot("after-remove");
});

test("failures show in the status line and leave the list as it was", async () => {
  await openApp();
  await waitFor(async () => (await app.locator("#list .card").count()) === 3, "three cards");

  // A refused change: the tool's own text.
  const cfg = fs.readFileSync(home.configPath, "utf8");
  const without = cfg.replace(/\n( +)parked:\n(\1 +.*\n)+/, "\n");
  assert.notEqual(without, cfg);
  fs.writeFileSync(home.configPath, without);
  await card("parked").getByRole("button", { name: "Enable" }).click();
  // The tool's own words (the page's fallback would name it without quotes).
  await waitToast(/^Couldn't enable 'parked': .*not found/, "failure");
  await shot("enable-refused");
  await waitFor(async () => (await card("parked").count()) === 0, "the reload drops the row");

  // A call the host could not make.
  failures.set("orvik_disable", { code: -32603, message: "host lost the connection" });
  await card("ev").getByRole("button", { name: "Disable" }).click();
  await waitToast("Couldn't disable ev: host lost the connection", "failure");
  assert.equal(await card("ev").locator(".pill").textContent(), "Healthy");

  // A remove whose follow-up reload fails drops the row locally.
  replies.set("orvik_remove", { result: { content: [{ type: "text", text: "Removed." }], structuredContent: { name: "signin", status: "removed", connected: false } } });
  failures.set("orvik_servers", { code: -32603, message: "gone away" });
  await card("signin").getByRole("button", { name: "Remove" }).click();
  await app.getByRole("button", { name: "Remove connector" }).click();
  await waitToast("signin removed — its config entry and stored credentials were deleted.", "success");
  await waitFor(async () => (await card("signin").count()) === 0, "signin dropped locally");
  assert.equal(await app.locator("#summary").textContent(), "1 connector·1 healthy");
  await app.getByRole("button", { name: "Refresh" }).click();  // the gateway still has it
  await waitFor(async () => (await card("signin").count()) === 1, "signin back from the gateway");

  failures.set("orvik_servers", { code: -32603, message: "gateway unreachable" });
  await app.getByRole("button", { name: "Refresh" }).click();
  await waitToast("Couldn't load connectors: gateway unreachable", "failure");
  assert.equal(await app.getByRole("button", { name: "Refresh" }).isEnabled(), true);
  await shot("load-failed");
  await app.getByRole("button", { name: "Refresh" }).click();
  await waitToast("Refreshed — 2 connectors, 1 healthy.", "success");
});

test("reconnect starts the sign-in, the page watches it and notices when it completes", async () => {
  await openApp();
  await waitFor(async () => (await card("signin").count()) === 1, "the signin row");
  const before = calls.length;
  await card("signin").getByRole("button", { name: "Reconnect" }).click();
  await waitToast("Opening your browser to sign in — if it doesn’t open, use “Open sign-in link”.", "success");
  assert.deepEqual(calls[before], { name: "orvik_reconnect", arguments: { name: "signin" } });
  const waiting = card("signin").locator('[data-action="reconnect"]');
  await waitFor(async () => (await waiting.textContent()) === " Waiting…" && await waiting.isDisabled(), "the waiting button");
  await card("signin").getByRole("button", { name: "Open sign-in link" }).waitFor();
  await shot("signin-waiting");

  await card("signin").getByRole("button", { name: "Open sign-in link" }).click();
  const link = await waitFor(() => page.evaluate(() => window.opened[0]), "an open-link request");
  assert.ok(link.startsWith(authBase + "/authorize?"), link);

  // The user signs in: the authorization server sends the browser back to
  // the gateway's loopback callback.
  const auth = await fetch(link, { redirect: "manual" });
  assert.equal(auth.status, 302);
  const callback = await fetch(auth.headers.get("location"));
  assert.ok(callback.ok, `callback answered ${callback.status}`);

  await waitToast("signin reconnected.", "success", 30000);
  await waitFor(async () => (await card("signin").locator(".pill").textContent()) === "Healthy", "signin healthy");
  assert.deepEqual(await card("signin").locator(".actions button").allTextContents(), ["Disable", "Remove"]);
  assert.ok(Number(/(\d+) tools/.exec(await card("signin").locator(".meta").textContent())[1]) > 0);
  await shot("signin-done");
});

test("keyboard: tabs, the actions and the confirmation dialog", async () => {
  await openApp();
  await waitFor(async () => (await app.locator("#list .card").count()) === 2, "two cards");
  const focused = () => app.locator(":focus").evaluate((e) => (e.id || e.textContent) + "|" + (e.closest(".card")?.dataset.name ?? ""));

  await app.locator("#tab-connected").focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await focused(), "tab-discover|");
  assert.equal(await app.locator("#tab-discover").getAttribute("aria-selected"), "true");
  assert.equal(await app.locator("#tab-connected").getAttribute("tabindex"), "-1");
  assert.equal(await app.locator("#panel-discover").isVisible(), true);
  await shot("discover");
  await page.keyboard.press("ArrowRight");  // wraps
  assert.equal(await focused(), "tab-connected|");
  await page.keyboard.press("End");
  assert.equal(await focused(), "tab-discover|");
  await page.keyboard.press("Home");
  assert.equal(await focused(), "tab-connected|");
  assert.equal(await app.locator("#panel-connected").isVisible(), true);

  // From the selected tab, Tab walks into the first card's actions.
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "Disable|ev");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "Remove|ev");
  await page.keyboard.press("Enter");
  await app.locator("#confirm-title").waitFor();
  assert.equal(await focused(), "confirm-cancel|");
  assert.equal(await app.locator("#app").evaluate((e) => e.inert), true);
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "confirm-remove|");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "confirm-cancel|");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "confirm-remove|");
  await shot("confirm-keyboard");
  const before = calls.length;
  await page.keyboard.press("Escape");
  assert.equal(await app.locator("#confirm").isVisible(), false);
  assert.equal(await focused(), "Remove|ev");
  assert.equal(calls.length, before, "cancelling calls nothing");

  // Enter on a focused action runs it; focus stays on the row's control.
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "Disable|ev");
  await page.keyboard.press("Enter");
  await waitToast("ev disabled — its tools are hidden until you enable it.", "success");
  await waitFor(async () => (await focused()) === "Enable|ev", "focus on the row's Enable");
  await page.keyboard.press("Enter");
  await waitToast("ev enabled and connected.", "success");
  await waitFor(async () => (await focused()) === "Disable|ev", "focus back on Disable");

  // A narrow host frame.
  await openApp({ viewport: { width: 420, height: 700 } });
  await waitFor(async () => (await app.locator("#list .card").count()) === 2, "two cards");
  await shot("narrow");
});

test("discover: search results, their links and fields, and adding one", async () => {
  await openApp();
  await waitFor(async () => (await app.locator("#list .card").count()) === 2, "two cards");
  await app.getByRole("tab", { name: "Discover" }).click();
  const results = app.locator("#results");
  assert.equal(await results.textContent(), "Search the official MCP registry and npm, then add a connector through Orvik — it hot-loads with no restart.");

  // Keys typed into a field stay in the page; others go on to its window.
  const frame = page.frames().find((f) => f !== page.mainFrame());
  await frame.evaluate(() => { window.seenKeys = 0; window.addEventListener("keydown", () => { window.seenKeys++; }); });
  const search = app.getByRole("searchbox", { name: "Search the MCP registry" });
  assert.equal(await search.getAttribute("placeholder"), "Search the registry (e.g. filesystem, github)");
  await search.fill("   ");
  await search.press("Enter");
  assert.equal(calls.filter((c) => c.name === "orvik_search").length, 0, "blank query: no search");
  await search.pressSequentially(" files ");
  assert.equal(await frame.evaluate(() => window.seenKeys), 0);
  await app.getByRole("tab", { name: "Discover" }).press("ArrowLeft");
  assert.equal(await frame.evaluate(() => window.seenKeys), 1);
  await app.getByRole("tab", { name: "Discover" }).click();

  replies.set("orvik_search", { result: { content: [{ type: "text", text: "4 results" }], structuredContent: { query: "files", count: 4, results: [
    { name: "io.github.acme/files", installName: "io.github.acme/files", displayName: "Acme Files", description: "Reads and writes files.", source: "official",
      version: "1.2.0", repository: "git+ssh://git@github.com/acme/files.git", requiredEnv: ["ACME_TOKEN", "ACME_ROOT"] },
    { name: "@scope/pkg-mcp", source: "npm", author: "someone" },
    { name: "com.example.tools/weather", source: "official", homepage: "git@gitlab.com:ex/weather.git" },
    { name: "plain", source: "official", repository: "ftp://example.com/x" },
  ] } } });
  let before = calls.length;
  await search.press("Enter");
  await results.locator(".card").nth(3).waitFor();
  assert.deepEqual(calls[before], { name: "orvik_search", arguments: { query: "files", limit: 15 } });
  const cards = results.locator(".card");
  assert.deepEqual(await cards.locator(".name").allTextContents(),
    ["Acme Filesgithub.com/acme", "@scope/pkg-mcp@scope", "com.example.tools/weathertools.example.com", "plain"]);
  assert.deepEqual(await cards.locator(".meta").allTextContents(),
    ["official · v1.2.0 · View source ↗", "npm · by someone · View on npm ↗", "official · Homepage ↗", "official"]);
  assert.deepEqual(await cards.nth(0).locator(".envs label").allTextContents(), ["ACME_TOKEN", "ACME_ROOT"]);
  assert.equal(await cards.nth(1).locator(".envs").count(), 0);
  await shot("discover-results");

  await page.evaluate(() => { window.opened.length = 0; });
  for (let i = 0; i < 3; i++) await cards.nth(i).locator(".meta button").click();
  await waitFor(() => page.evaluate(() => window.opened.length === 3), "three open-link requests");
  assert.deepEqual(await page.evaluate(() => window.opened),
    ["https://github.com/acme/files", "https://www.npmjs.com/package/@scope/pkg-mcp", "https://gitlab.com/ex/weather"]);

  // Only the filled-in fields travel, trimmed.
  await cards.nth(0).getByRole("textbox", { name: "ACME_TOKEN" }).fill("  s3cret  ");
  replies.set("orvik_add", { result: { content: [{ type: "text", text: "pick one" }], structuredContent: { status: "needs_selection", connected: false, query: "x",
    candidates: [{ name: "io.github.a/one", source: "official" }, { name: "io.github.b/two", source: "official" }] } } });
  const add = cards.nth(0).locator(".actions button");
  before = calls.length;
  await add.click();
  await waitToast("Couldn't add io.github.acme/files: the name is ambiguous and nothing was installed. Candidates: io.github.a/one, io.github.b/two", "warning");
  assert.deepEqual(calls[before], { name: "orvik_add", arguments: { server: "io.github.acme/files", env: { ACME_TOKEN: "s3cret" } } });
  assert.equal(await add.isEnabled(), true);

  replies.set("orvik_add", { result: { content: [{ type: "text", text: "Unknown package." }], isError: true } });
  before = calls.length;
  await cards.nth(1).getByRole("button", { name: "Add" }).click();
  await waitToast("Unknown package.", "failure");
  assert.deepEqual(calls[before], { name: "orvik_add", arguments: { server: "@scope/pkg-mcp" } });
  assert.equal(await cards.nth(1).getByRole("button", { name: "Add" }).isEnabled(), true);
  await shot("discover-add-failed");

  replies.set("orvik_add", { result: { content: [{ type: "text", text: "ok" }], structuredContent: { status: "connected", name: "acme-files", transport: "stdio", connected: true } } });
  await add.click();
  await waitToast("Added acme-files · stdio — connected.", "success");
  assert.equal(await add.textContent(), "Added");
  assert.equal(await add.isDisabled(), true);
  await waitFor(async () => (await app.locator("#tab-connected").getAttribute("aria-selected")) === "true", "back on Connected");
  assert.equal(await app.locator(":focus").getAttribute("id"), "tab-connected");

  // No hits, and a search the host could not run.
  await app.getByRole("tab", { name: "Discover" }).click();
  replies.set("orvik_search", { result: { content: [{ type: "text", text: "none" }], structuredContent: { query: "zzz", count: 0, results: [] } } });
  await search.fill("zzz");
  await search.press("Enter");
  await results.getByText("No connectors found for “zzz”.").waitFor();
  failures.set("orvik_search", { code: -32603, message: "registry unreachable" });
  await search.press("Enter");
  await waitToast("Search failed: registry unreachable", "failure");
  assert.equal(await results.textContent(), "");
});

test("a sign-in that never completes, and links that are not web addresses", async () => {
  const row = { name: "stuck", state: "needs_auth", healthy: false, canReconnect: true, authMethod: "oauth", transport: "sse", toolCount: 0, enabled: true };
  standing.set("orvik_servers", { result: { content: [{ type: "text", text: "x" }], structuredContent: { count: 1, healthy: 0, canManage: true, servers: [row] } } });
  try {
    await openApp({ fakeClock: true });
    await waitFor(async () => (await card("stuck").count()) === 1, "the stuck row");
    replies.set("orvik_reconnect", { result: { content: [{ type: "text", text: "open it" }], structuredContent: { name: "stuck", status: "in_progress", authUrl: "javascript:alert(1)" } } });
    await card("stuck").getByRole("button", { name: "Reconnect" }).click();
    await waitToast("Opening your browser to sign in — if it doesn’t open, use “Open sign-in link”.", "success");
    await page.evaluate(() => { window.opened.length = 0; });
    await card("stuck").getByRole("button", { name: "Open sign-in link" }).click();
    await waitToast("That link isn't a web URL.", "failure");
    assert.deepEqual(await page.evaluate(() => window.opened), []);

    // Each tick's reload answers before the watch arms the next one, so
    // the clock moves on one period at a time.
    // (The fake clock also runs on by itself, so count periods, not seconds.)
    const expired = "Sign-in for stuck didn't complete — try Reconnect again.";
    const tick = async () => {
      const n = callsOf("orvik_servers").length;
      await page.clock.runFor(2000);
      await waitFor(async () => callsOf("orvik_servers").length > n || (await toastText()) === expired, "the watch's reload");
    };
    await tick();
    assert.equal(await card("stuck").locator('[data-action="reconnect"]').textContent(), " Waiting…");
    for (let i = 0; i < 70 && (await toastText()) !== expired; i++) await tick();
    await waitToast("Sign-in for stuck didn't complete — try Reconnect again.", "warning");
    await waitFor(async () => (await card("stuck").getByRole("button", { name: "Reconnect" }).count()) === 1, "Reconnect offered again");
    assert.equal(await card("stuck").getByRole("button", { name: "Open sign-in link" }).count(), 0, "the link is forgotten");
    await shot("signin-expired");
    // The status line hides itself 6 seconds after its last message.
    await page.clock.runFor(6500);
    assert.equal(await app.locator("#toast").isVisible(), false);

    // A reconnect the tool refused: its own text, and the button is back.
    replies.set("orvik_reconnect", { result: { isError: true, content: [{ type: "text", text: "'stuck' doesn't appear to use browser sign-in." }], structuredContent: { name: "stuck", status: "error" } } });
    await card("stuck").getByRole("button", { name: "Reconnect" }).click();
    await waitToast("'stuck' doesn't appear to use browser sign-in.", "failure");
    assert.equal(await card("stuck").getByRole("button", { name: "Reconnect" }).isEnabled(), true);
  } finally {
    standing.delete("orvik_servers");
  }
});

test("the page made no network request of its own", async () => {
  assert.deepEqual(requests, []);
  assert.deepEqual(pageErrors, []);
  // Every tool the page called went through the host.
  const used = new Set(calls.map((c) => c.name));
  for (const t of ["orvik_servers", "orvik_enable", "orvik_disable", "orvik_remove", "orvik_reconnect"]) assert.ok(used.has(t), t);
});
