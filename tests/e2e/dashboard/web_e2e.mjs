// The dashboard web app in a real browser (Debian's chromium, driven by
// playwright-core from the test peers) against a real `orvik dashboard` on a
// store filled by the fixture writer: start-up requests, navigation, the
// connection indicator across a server restart, the traffic table (filters,
// sort, paging, detail), grouped tables, exports, the theme switch, the
// legacy paths, and no request to any other origin. Screenshots of every
// view land in ORVIK_SHOTS.
//
//   ORVIK_BIN=... ORVIK_PEERS=tests/peers ORVIK_DASHBOARD_FIXTURE=... node tests/e2e/dashboard/web_e2e.mjs
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";

const orvik = process.env.ORVIK_BIN;
const peers = process.env.ORVIK_PEERS;
const fixture = process.env.ORVIK_DASHBOARD_FIXTURE;
const chromiumPath = process.env.ORVIK_CHROMIUM || "/usr/bin/chromium";
const pwPath = peers && path.join(peers, "node_modules/playwright-core/index.mjs");
if (!orvik || !fixture || !pwPath || !fs.existsSync(pwPath) || !fs.existsSync(chromiumPath)) {
  console.log("playwright-core or chromium missing; skipping");
  process.exit(77);
}
const { chromium } = await import(pathToFileURL(pwPath).href);

const root = fs.mkdtempSync(path.join(os.tmpdir(), "orvik-e2e-web-"));
const shots = process.env.ORVIK_SHOTS || path.join(root, "shots");
fs.mkdirSync(shots, { recursive: true });
const db = path.join(root, "orvik.db");
const env = {
  PATH: process.env.PATH, HOME: root, XDG_CONFIG_HOME: path.join(root, ".config"), XDG_STATE_HOME: path.join(root, ".state"),
  XDG_DATA_HOME: path.join(root, ".data"), XDG_CACHE_HOME: path.join(root, ".cache"), ORVIK_NO_UPDATE_CHECK: "1", ORVIK_NO_AUTO_LOGIN: "1",
};
const TRACES = 240;

let port, base, server, browser, context, page;
const requests = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function waitFor(cond, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    try { if (await cond()) return; } catch { /* not yet */ }
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function startServer() {
  const p = spawn(orvik, ["dashboard", "--storage", db, "--address", `127.0.0.1:${port}`], { env, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  p.stderr.on("data", (d) => { err += d; });
  p.exited = new Promise((r) => p.on("exit", r));
  await waitFor(async () => (await fetch(base + "/health")).ok, "the dashboard to listen (" + err + ")");
  return p;
}
async function stopServer() {
  server.kill("SIGTERM");
  await server.exited;
}

const shot = (name, fullPage = true) => page.screenshot({ path: path.join(shots, name + ".png"), fullPage });
const apiRequests = (p) => requests.filter((u) => new URL(u).pathname === p);
const lastRequest = (p) => { const l = apiRequests(p); return l.length ? new URL(l[l.length - 1]) : null; };
async function rangeText() { return (await page.locator(".dt-foot .range").textContent()).trim(); }
async function colTexts(i) {
  return page.$$eval(`.dt tbody tr:not(.group-row) td:nth-child(${i})`, (tds) => tds.map((t) => t.textContent.trim()));
}
// The table shows what the server answered for the wanted query.
async function waitTable(text) {
  await page.locator(".dt-foot .range").filter({ hasText: text }).waitFor();
}

before(async () => {
  execFileSync(fixture, [db, String(TRACES)]);
  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  server = await startServer();
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [] });
  context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1400, height: 900 }, colorScheme: "dark" });
  context.on("request", (r) => requests.push(r.url()));
  page = await context.newPage();
  page.on("pageerror", (e) => { throw e; });
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) await stopServer();
  fs.rmSync(root, { recursive: true, force: true });
});

test("starts with the config, the event stream and the local navigation only", async () => {
  await page.goto(base + "/");
  await page.locator(".conn[data-state=connected]").waitFor();
  assert.ok(apiRequests("/api/config").length === 1, "config read once");
  assert.ok(apiRequests("/api/stream").length >= 1, "event stream opened");
  assert.equal(apiRequests("/api/auth/me").length, 0);
  assert.equal(requests.filter((u) => new URL(u).pathname.startsWith("/api/v1/")).length, 0);
  const labels = await page.$$eval(".nav a span", (s) => s.map((x) => x.textContent));
  assert.deepEqual(labels, ["Dashboard", "Traffic", "Audit Log", "Connectors", "Tools", "Agents"]);
  // The overview reads the figures and draws the activity chart.
  await page.locator(".card[data-card=Requests] .card-value", { hasText: String(TRACES) }).waitFor();
  assert.ok(await page.locator(".chart rect.bar").count() >= 20, "one bar per hourly bucket");
  const since = lastRequest("/api/stats/timeseries").searchParams.get("since");
  assert.equal(since, "24h");
  assert.ok(apiRequests("/api/audit").some((u) => new URL(u).searchParams.get("type") === "config_drift"));
  await page.locator(".attention li").first().waitFor();
  await shot("overview");
  await page.click(".segmented button[data-range='7d']");
  await waitFor(() => lastRequest("/api/stats/timeseries").searchParams.get("since") === "7d", "the 7-day range");
});

test("the Models item follows its preview cookie", async () => {
  for (const [value, shown] of [["1", true], ["0", false], ["false", false]]) {
    await context.addCookies([{ name: "orvik_ff_models", value, url: base }]);
    await page.goto(base + "/");
    await page.locator(".nav a").first().waitFor();
    assert.equal(await page.locator(".nav a[href='/models']").count(), shown ? 1 : 0, "cookie " + value);
  }
  await context.clearCookies();
});

test("navigates in place through every view", async () => {
  await page.goto(base + "/");
  await page.locator(".nav a").first().waitFor();
  await page.evaluate(() => { window.__stay = 1; });
  const views = [
    ["Traffic", "/traffic", ".dt[data-table=traffic] tbody tr.clickable"],
    ["Audit Log", "/audit", ".dt[data-table=audit] tbody tr.clickable"],
    ["Connectors", "/connectors", ".dt[data-table=servers] tbody tr.clickable"],
    ["Tools", "/tools", ".dt[data-table=tools] tbody tr.clickable"],
    ["Agents", "/agents", ".dt[data-table=clients] tbody tr.clickable"],
  ];
  for (const [label, p, ready] of views) {
    await page.click(`.nav a:has-text("${label}")`);
    assert.equal(new URL(page.url()).pathname, p);
    await page.locator(ready).first().waitFor();
    assert.equal(await page.locator(".page-title h1").textContent(), label);
    await shot(p.slice(1));
  }
  assert.equal(await page.evaluate(() => window.__stay), 1, "no full page load");
  // Pages outside the sidebar, and the panels opened from links.
  const more = [
    ["/models", "models", ".dt[data-table=models] tbody tr td code"],
    ["/guardrails", "guardrails", ".guard"],
    ["/connectors/github", "connector", ".cards .card"],
    ["/connectors/github/tools", "connector-tools", ".tab-body table"],
    ["/tools/github/create_issue", "tool-panel", ".drawer .cards"],
    ["/agents/claude-code", "agent-panel", ".drawer table"],
    ["/admin-log", "admin-log", ".dt[data-table=admin-log]"],
    ["/catalog", "catalog", ".empty"],
  ];
  for (const [p, name, ready] of more) {
    await page.goto(base + p);
    await page.locator(ready).first().waitFor();
    await shot(name, !name.endsWith("-panel"));
    if (name === "agent-panel") assert.equal(await page.locator(".drawer h2").textContent(), "claude-code");
  }
  await page.goto(base + "/connectors/github/tools");
  await page.locator(".tab-body tbody tr").first().waitFor();
  assert.deepEqual(await page.$$eval(".tab-body tbody tr td:nth-child(2)", (t) => t.map((x) => x.textContent)),
    ["write*", "read*", "read*", "destructive*"]);
  // A path the app does not know, reached inside the app.
  await page.evaluate(() => { history.pushState({}, "", "/catalog/a/b"); dispatchEvent(new PopStateEvent("popstate")); });
  await page.locator(".not-found", { hasText: "The page you're looking for doesn't exist." }).waitFor();
  await shot("not-found");
});

test("traffic table filters, sorts, pages and opens a trace", async () => {
  await page.goto(base + "/traffic");
  await waitTable(`1–50 of ${TRACES}`);
  assert.equal(await page.locator(".dt tbody tr.clickable").count(), 50);

  await page.selectOption("select[name=status]", "error");
  await waitFor(async () => (await rangeText()).endsWith("of 19"), "the error filter");
  assert.equal(lastRequest("/api/traces").searchParams.get("status"), "error");
  assert.deepEqual([...new Set(await colTexts(6))], ["Error"]);
  assert.equal(new URL(page.url()).searchParams.get("status"), "error", "filter written to the address");
  await page.selectOption("select[name=upstream]", "github");
  await waitFor(() => lastRequest("/api/traces").searchParams.get("upstream") === "github", "the connector filter");
  await waitFor(async () => (await rangeText()).endsWith("of 8"), "the github errors");
  assert.deepEqual([...new Set(await colTexts(4))], ["github"]);
  await page.selectOption("select[name=upstream]", "");
  await page.selectOption("select[name=status]", "");
  await waitTable(`1–50 of ${TRACES}`);

  // The preset is sent as a time an hour back, rounded down to 5 seconds.
  const before1h = Math.floor(Date.now() / 5000) * 5000 - 3600e3;
  await page.selectOption("select[name=since]", "1h");
  await waitFor(() => lastRequest("/api/traces").searchParams.get("since"), "the time filter");
  const since = Date.parse(lastRequest("/api/traces").searchParams.get("since"));
  assert.equal(since % 5000, 0);
  assert.ok(since >= before1h && since - before1h <= 10000, `since ${since} vs ${before1h}`);
  await page.selectOption("select[name=since]", "");
  await waitTable(`1–50 of ${TRACES}`);

  await page.click("th[data-col=duration]");
  await waitFor(() => lastRequest("/api/traces").searchParams.get("sort_by") === "duration", "the sort");
  await page.waitForFunction(() => document.querySelector("th[data-col=duration]").classList.contains("sorted"));
  await waitFor(async () => {
    const ms = (await colTexts(7)).map((t) => parseFloat(t) * (t.endsWith(" s") ? 1000 : 1));
    return ms.length === 50 && ms.every((v, i) => i === 0 || ms[i - 1] >= v);
  }, "rows in falling duration");
  await page.click("th[data-col=duration]");
  await waitFor(() => lastRequest("/api/traces").searchParams.get("sort_dir") === "asc", "the reversed sort");
  await waitFor(async () => {
    const ms = (await colTexts(7)).map((t) => parseFloat(t) * (t.endsWith(" s") ? 1000 : 1));
    return ms.length === 50 && ms.every((v, i) => i === 0 || ms[i - 1] <= v);
  }, "rows in rising duration");

  await page.click(".pager .next");
  await waitTable(`51–100 of ${TRACES}`);
  assert.equal(lastRequest("/api/traces").searchParams.get("offset"), "50");
  await page.selectOption("select[name=pageSize]", "25");
  await waitTable(`1–25 of ${TRACES}`);
  assert.equal(await page.locator(".dt tbody tr.clickable").count(), 25);
  // The table's choices survive a reload.
  await page.reload();
  await waitTable(`1–25 of ${TRACES}`);
  assert.equal(lastRequest("/api/traces").searchParams.get("sort_by"), "duration");

  await page.locator(".dt tbody tr.clickable").first().click();
  await page.locator(".drawer h2", { hasText: "Trace Detail" }).waitFor();
  await page.locator(".drawer pre.json", { hasText: "tools/call" }).first().waitFor();
  for (const s of ["Request Information", "Context", "Request Payload", "Response Payload", "Metadata"]) {
    assert.equal(await page.locator(".drawer h3", { hasText: s }).count(), 1, s);
  }
  const id = new URL(page.url()).searchParams.get("trace");
  assert.ok(id, "the panel is in the address");
  await shot("trace-detail", false);
  await page.goto(base + "/traffic?trace=" + id);
  await page.locator(".drawer h2", { hasText: "Trace Detail" }).waitFor();
  await page.click(".drawer .close");
  assert.equal(new URL(page.url()).searchParams.get("trace"), null);
  await page.selectOption("select[name=pageSize]", "50");
  await page.click("th[data-col=timestamp]");
});

test("grouped tables load every row and group them", async () => {
  await page.goto(base + "/traffic");
  await page.selectOption("select[name=group]", "upstream");
  await page.locator(".dt-foot", { hasText: `${TRACES} of ${TRACES} rows, grouped` }).waitFor();
  const groups = await page.$$eval(".group-row strong", (s) => s.map((x) => x.textContent).sort());
  assert.deepEqual(groups, ["filesystem", "github", "postgres", "slack"]);
  assert.equal(await page.locator(".dt tbody tr.clickable").count(), TRACES);
  await page.locator(".group-row", { hasText: "github" }).click();
  await waitFor(async () => (await page.locator(".dt tbody tr.clickable").count()) === TRACES - 96, "a closed group");
  await shot("traffic-grouped", false);
  await page.selectOption("select[name=group]", "");

  // Guardrail evaluations of one call are one expandable row.
  await page.goto(base + "/audit");
  const parent = page.locator(".dt tbody tr.parent").first();
  await parent.waitFor();
  assert.match(await parent.textContent(), /2 evaluations/);
  assert.equal(await page.locator(".dt tbody tr.child").count(), 0, "evaluations start folded");
  await parent.locator(".toggle").click();
  await waitFor(async () => (await page.locator(".dt tbody tr.child").count()) === 2, "the two evaluations");
  await shot("audit-evaluations");
  await page.selectOption("select[name=group]", "event_type");
  await page.locator(".group-row", { hasText: "config_drift" }).waitFor();
  assert.deepEqual(await page.$$eval(".group-row strong", (s) => s.map((x) => x.textContent).sort()), ["config_drift", "guardrail"]);
  await page.selectOption("select[name=group]", "");
});

test("exports arrive whole, of the table and of selected rows", async () => {
  await page.goto(base + "/traffic");
  await waitTable(`1–50 of ${TRACES}`);
  await page.click(".export .btn");
  let [dl] = await Promise.all([page.waitForEvent("download"), page.click(".export .menu-item:has-text('CSV')")]);
  let file = path.join(root, "all.csv");
  await dl.saveAs(file);
  let text = fs.readFileSync(file, "utf8");
  assert.ok(text.startsWith("\uFEFF"), "byte-order mark");
  assert.match(dl.suggestedFilename(), /^traffic-\d{8}-\d{6}\.csv$/);
  assert.equal(text.split("\r\n").filter((l) => l.length).length, TRACES + 1, "header and every row");

  const boxes = page.locator(".dt tbody tr.clickable td.check input");
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  const keys = await page.$$eval(".dt tbody tr.clickable", (r) => r.slice(0, 2).map((x) => x.dataset.key));
  await page.click(".export .btn");
  const posted = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/traces/export"));
  [dl] = await Promise.all([page.waitForEvent("download"), page.click(".export .menu-item:has-text('JSON')")]);
  assert.deepEqual(JSON.parse((await posted).postData()), { ids: keys, format: "json" });
  file = path.join(root, "two.json");
  await dl.saveAs(file);
  const rows = JSON.parse(fs.readFileSync(file, "utf8"));
  assert.equal(rows.length, 2);
  await page.locator(".toast", { hasText: "Exported 2 selected rows." }).waitFor();

  // The audit log's JSON export holds every event, evaluations included.
  const total = (await (await fetch(base + "/api/audit?limit=1")).json()).total;
  await page.goto(base + "/audit");
  await page.locator(".dt tbody tr.clickable").first().waitFor();
  await page.click(".export .btn");
  [dl] = await Promise.all([page.waitForEvent("download"), page.click(".export .menu-item:has-text('JSON')")]);
  await dl.saveAs((file = path.join(root, "audit.json")));
  assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).length, total);
});

test("the theme switch applies and keeps the choice", async () => {
  await page.goto(base + "/");
  await page.locator(".theme-switch").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.resolved), "dark");
  await page.click("button[aria-label='Light theme']");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.resolved), "light");
  assert.equal(await page.evaluate(() => localStorage.getItem("orvik-theme")), "light");
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.resolved), "light", "set before the app runs");
  await page.locator(".chart rect.bar").first().waitFor();
  await shot("overview-light");
  await page.goto(base + "/traffic");
  await page.locator(".dt tbody tr.clickable").first().waitFor();
  await shot("traffic-light");
  await page.click("button[aria-label='System theme']");
  assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.resolved]), ["system", "dark"]);
  await page.emulateMedia({ colorScheme: "light" });
  await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.resolved)) === "light", "the system preference");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.click("button[aria-label='Dark theme']");
});

test("older paths lead to their new pages", async () => {
  for (const [from, to, title] of [["/servers/github", "/connectors/github", "github"], ["/clients", "/agents", "Agents"], ["/servers", "/connectors", "Connectors"]]) {
    await page.goto(base + from);
    await page.locator(".page-title h1", { hasText: title }).waitFor();
    assert.equal(new URL(page.url()).pathname, to, from);
  }
});

test("the connection indicator follows the server going away and coming back", async () => {
  await page.goto(base + "/");
  await page.locator(".conn[data-state=connected]").waitFor();
  await stopServer();
  await page.locator(".conn[data-state=disconnected]").waitFor({ timeout: 15000 });
  await shot("disconnected");
  server = await startServer();
  await page.locator(".conn[data-state=connected]").waitFor({ timeout: 30000 });
  assert.equal(await page.locator(".conn-text").textContent(), "Connected");
});

test("the command palette jumps to a connector", async () => {
  await page.goto(base + "/");
  await page.locator(".nav a").first().waitFor();
  await page.keyboard.press("Control+k");
  await page.locator(".palette-list li", { hasText: "postgres" }).waitFor();
  await page.fill(".palette input", "postg");
  await page.keyboard.press("Enter");
  await page.locator(".page-title h1", { hasText: "postgres" }).waitFor();
  assert.equal(new URL(page.url()).pathname, "/connectors/postgres");
});

test("the stream reconnects after growing, bounded waits", async () => {
  // The module is already loaded, so importing it again only hands it over.
  const waits = await page.evaluate(async () => {
    const m = await import("/assets/app.js");
    return [[1, 0.5], [3, 0.5], [3, 0], [3, 1], [7, 0.5], [8, 0.5], [20, 1]].map(([n, r]) => Math.round(m.backoffDelay(n, r)));
  });
  assert.deepEqual(waits, [5000, 11250, 9000, 13500, 56953, 60000, 72000]);
});

test("no request left the dashboard's origin", () => {
  const foreign = requests.filter((u) => !u.startsWith(base + "/") && !u.startsWith("blob:" + base) && !u.startsWith("data:"));
  assert.deepEqual(foreign, []);
  assert.ok(requests.length > 50);
});
