// The dashboard web app's Hub-mode pages in a real browser (Debian's
// chromium, driven by playwright-core from the test peers) against the
// dashboard server in Hub mode (tests/e2e/dashboard/hub_host.cpp): sign-in
// and the user menu, the connector catalogue list and entry, its exports,
// the catalogue match on a connector's page and the admin log, with no
// request to any other origin. Screenshots land in ORVIK_SHOTS.
//
//   ORVIK_HUB_HOST=... ORVIK_PEERS=tests/peers node tests/e2e/dashboard/hub_web_e2e.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";

const hostBin = process.env.ORVIK_HUB_HOST;
const peers = process.env.ORVIK_PEERS;
const chromiumPath = process.env.ORVIK_CHROMIUM || "/usr/bin/chromium";
const pwPath = peers && path.join(peers, "node_modules/playwright-core/index.mjs");
if (!hostBin || !pwPath || !fs.existsSync(pwPath) || !fs.existsSync(chromiumPath)) {
  console.log("playwright-core or chromium missing; skipping");
  process.exit(77);
}
const { chromium } = await import(pathToFileURL(pwPath).href);

const root = fs.mkdtempSync(path.join(os.tmpdir(), "orvik-e2e-hubweb-"));
const shots = process.env.ORVIK_SHOTS || path.join(root, "shots");
fs.mkdirSync(shots, { recursive: true });

let host, base, browser, context, page;
const requests = [];

const shot = (name, fullPage = true) => page.screenshot({ path: path.join(shots, name + ".png"), fullPage });
const apiRequests = (p) => requests.filter((u) => new URL(u).pathname === p);

async function signedInContext() {
  const c = await browser.newContext({ acceptDownloads: true, viewport: { width: 1400, height: 900 }, colorScheme: "dark" });
  await c.addCookies([{ name: "ory_kratos_session", value: "good-session", url: base }]);
  c.on("request", (r) => requests.push(r.url()));
  return c;
}

before(async () => {
  host = spawn(hostBin, [root], { stdio: ["pipe", "pipe", "inherit"], env: { PATH: process.env.PATH, HOME: root } });
  host.exited = new Promise((r) => host.on("exit", r));
  const lines = readline.createInterface({ input: host.stdout });
  base = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    host.once("exit", (code) => reject(new Error("the hub host ended with " + code)));
  });
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [] });
  context = await signedInContext();
  page = await context.newPage();
  page.on("pageerror", (e) => { throw e; });
});

after(async () => {
  await browser?.close();
  if (host && host.exitCode === null) { host.stdin.end(); await host.exited; }
  fs.rmSync(root, { recursive: true, force: true });
});

test("without a session the app sends the browser to the sign-in page", async () => {
  const anon = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  anon.on("request", (r) => requests.push(r.url()));
  const p = await anon.newPage();
  await p.goto(base + "/catalog?x=1");
  await p.waitForURL((u) => u.pathname === "/login");
  assert.equal(new URL(p.url()).searchParams.get("return_to"), "/catalog?x=1");
  await anon.close();
});

test("signed in, the sidebar shows the Hub items and the user menu", async () => {
  const asked = apiRequests("/api/auth/me").length;
  await page.goto(base + "/");
  await page.locator(".conn[data-state=connected]").waitFor();
  assert.equal(apiRequests("/api/auth/me").length, asked + 1, "the sign-in state is read once");
  const labels = await page.$$eval(".nav a span", (s) => s.map((x) => x.textContent));
  // No role without the Hub's account API, so Anomalies stays hidden.
  assert.deepEqual(labels, ["Dashboard", "Alerts", "Traffic", "Audit Log", "Governance", "Guardrails", "Identities",
    "Connectors", "Tools", "Agents", "Devices", "Admin Log", "Settings"]);
  assert.equal(await page.locator(".user-btn .user-name").textContent(), "Ada Lovelace");
  assert.equal(await page.locator(".user-btn .avatar").textContent(), "AL");
  await page.click(".user-btn");
  const logout = page.locator(".user-menu a.menu-item", { hasText: "Log out" });
  await logout.waitFor();
  assert.equal(await logout.getAttribute("href"), "/logout");
  assert.equal(await page.locator(".user-menu .menu-head").textContent(), "Ada Lovelaceada@example.com");
  await shot("hub-user-menu", false);
  // Pages of the Hub's own API say so.
  await page.click(".nav a:has-text('Alerts')");
  await page.locator(".notice", { hasText: "does not provide" }).waitFor();
  assert.equal(await page.locator(".page-title h1").textContent(), "Alerts");
  await shot("hub-only-page", false);
  await page.mouse.click(700, 400);
  assert.ok(await page.locator(".user-menu .menu").isHidden(), "a click elsewhere closes the menu");
});

test("the catalogue list shows every reported identity and opens an entry", async () => {
  await page.goto(base + "/connectors");
  await page.locator(".dt[data-table=servers] tbody tr.clickable").first().waitFor();
  assert.deepEqual(await page.$$eval(".dt thead th", (t) => t.map((x) => x.textContent.replace(/ [▲▼]$/, "")).slice(-2)), ["Devices", "Users"]);
  await page.click(".segmented a:has-text('Catalog')");
  assert.equal(new URL(page.url()).pathname, "/catalog");
  const rows = page.locator(".dt[data-table=catalog-servers] tbody tr.clickable");
  await rows.first().waitFor();
  assert.equal(await page.locator(".page-title h1").textContent(), "Connectors");
  assert.equal(await page.locator(".nav a.active span").textContent(), "Connectors");
  // Three identities are reported; the fourth is known but no device runs it.
  assert.equal(await rows.count(), 3);
  const names = await page.$$eval(".dt tbody tr.clickable td:nth-child(2) strong", (s) => s.map((x) => x.textContent));
  assert.deepEqual(names, ["Filesystem", "GitHub", "slack"], "most requests first");
  const slack = page.locator(".dt tbody tr.clickable", { hasText: "slack" });
  assert.deepEqual(await slack.locator(".chip.alias").allTextContents(), ["slack", "team-slack"]);
  assert.equal(await page.locator(".dt-foot .range").textContent(), "1–3 of 3");
  await shot("catalog-list");

  await page.fill(".dt-toolbar input[name=name]", "team-sl");
  await page.locator(".dt-foot .range", { hasText: "1–1 of 1" }).waitFor();
  await page.fill(".dt-toolbar input[name=name]", "");
  await page.locator(".dt-foot .range", { hasText: "1–3 of 3" }).waitFor();
  await page.selectOption(".dt-toolbar select[name=transport]", "http");
  await page.locator(".dt-foot .range", { hasText: "1–2 of 2" }).waitFor();
  await page.selectOption(".dt-toolbar select[name=transport]", "");
  await page.locator(".dt-foot .range", { hasText: "1–3 of 3" }).waitFor();

  await page.evaluate(() => { window.__stay = 1; });
  await page.locator(".dt tbody tr.clickable", { hasText: "Filesystem" }).click();
  await page.locator(".catalog-match").waitFor();
  assert.match(new URL(page.url()).pathname, /^\/catalog\/srv_/);
  assert.equal(await page.evaluate(() => window.__stay), 1, "opened in place");
  assert.equal(await page.locator(".page-title h1").textContent(), "Filesystem");
  assert.equal(await page.locator(".page-title .crumb").getAttribute("href"), "/catalog");
});

test("a catalogue entry shows its versions, labels, tools and reports", async () => {
  // Reached inside the app, as the server serves no page at /catalog/<id>.
  await page.goto(base + "/catalog");
  await page.locator(".dt tbody tr.clickable", { hasText: "Filesystem" }).click();
  const m = page.locator(".catalog-match");
  await m.waitFor();
  assert.deepEqual(await m.locator(".versions tbody tr td:first-child code").allTextContents(), ["2.1.0", "v1.9.3"], "newest first");
  assert.equal(await m.locator(".versions tbody tr").first().locator(".badge", { hasText: "latest" }).count(), 1);
  assert.deepEqual(await m.locator(".versions tbody tr").nth(0).locator(".chip").allTextContents(), ["Ada's laptop"]);
  assert.deepEqual(await m.locator(".versions tbody tr").nth(1).locator(".chip").allTextContents(), ["CI runner"]);
  assert.deepEqual(await m.locator(".versions tbody tr td:nth-child(6) small").allTextContents(), ["1 of 2", "1 of 2"]);
  assert.deepEqual(await m.locator(".aliases tbody td:first-child").allTextContents(), ["filesystem"]);
  assert.deepEqual(await m.locator(".aliases tbody tr").first().locator(".chip").allTextContents(), ["Ada's laptop", "CI runner"]);
  // The latest version's tools, their kinds from the reported hints.
  const tools = await m.locator(".tools tbody tr").evaluateAll((trs) => trs.map((tr) => [tr.dataset.tool, tr.children[1].textContent]));
  assert.deepEqual(tools, [["read_file", "read"], ["write_file", "write*"], ["delete_file", "destructive"], ["list_directory", "read"]]);
  assert.match(await m.locator(".tools tbody tr[data-tool=read_file]").textContent(), /Read a file's contents/);
  assert.equal(await m.locator(".reports tbody tr").count(), 2);
  assert.match(await m.locator(".hero").textContent(), /npx @modelcontextprotocol\/server-filesystem/);
  // The local store cannot tell identities apart, so an entry's figures
  // cover all traffic in scope: the host's 36 calls.
  assert.equal(await m.locator(".card[data-card=Requests] .card-value").textContent(), "36");
  await shot("catalog-entry");

  // A remote identity shows its endpoint instead of a source.
  await page.click(".page-title .crumb");
  await page.locator(".dt tbody tr.clickable", { hasText: "GitHub" }).click();
  await page.locator(".catalog-match .hero", { hasText: "Endpoint" }).waitFor();
  assert.equal(await page.locator(".catalog-match .hero dt", { hasText: "Source" }).count(), 0);
  await shot("catalog-entry-remote");

  // An unknown entry says so.
  await page.evaluate(() => { history.pushState({}, "", "/catalog/nothing-here"); dispatchEvent(new PopStateEvent("popstate")); });
  await page.locator(".empty", { hasText: "Catalog entry not found" }).waitFor();
});

test("catalogue exports download the whole list or the chosen rows", async () => {
  await page.goto(base + "/catalog");
  await page.locator(".dt tbody tr.clickable").first().waitFor();
  await page.click(".export .btn");
  let [dl] = await Promise.all([page.waitForEvent("download"), page.click(".export .menu-item:has-text('CSV')")]);
  let file = path.join(root, "catalog.csv");
  await dl.saveAs(file);
  assert.match(dl.suggestedFilename(), /^connector-catalog-\d{8}-\d{6}\.csv$/);
  const lines = fs.readFileSync(file, "utf8").replace(/^\uFEFF/, "").split("\r\n").filter((l) => l.length);
  assert.equal(lines[0], "Connector,Aliases,Transport,Endpoint,Source,Requests,Success Rate,Unique Tools,Avg Latency,Last Active,Devices,Users");
  assert.equal(lines.length, 4);
  assert.ok(lines.some((l) => l.startsWith('slack,"slack, team-slack",http,https://mcp.slack.example/mcp,')), lines.join("\n"));

  const ids = await page.$$eval(".dt tbody tr.clickable", (r) => r.map((x) => x.dataset.key));
  const boxes = page.locator(".dt tbody tr.clickable td.check input");
  await boxes.nth(0).check();
  await boxes.nth(2).check();
  await page.click(".export .btn");
  const posted = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/servers/catalog/export"));
  [dl] = await Promise.all([page.waitForEvent("download"), page.click(".export .menu-item:has-text('JSON')")]);
  assert.deepEqual(JSON.parse((await posted).postData()), { ids: [ids[0], ids[2]], format: "json" });
  await dl.saveAs((file = path.join(root, "two.json")));
  const rows = JSON.parse(fs.readFileSync(file, "utf8"));
  assert.deepEqual(rows.map((r) => r.display_name), ["Filesystem", "slack"]);
  await page.locator(".toast", { hasText: "Exported 2 selected rows." }).waitFor();
});

test("a connector's page shows what the catalogue knows of its label", async () => {
  await page.goto(base + "/connectors/filesystem");
  const panel = page.locator(".catalog-link");
  await panel.locator("a").first().waitFor();
  assert.equal(await panel.locator("a strong").textContent(), "Filesystem");
  assert.match(await panel.textContent(), /2 devices · 4 tools reported/);
  await shot("connector-catalog-match");
  // The tools tab takes the kinds from the reported hints.
  await page.click(".tabs a:has-text('Tools')");
  await page.locator(".tab-body tbody tr").first().waitFor();
  const kinds = await page.$$eval(".tab-body tbody tr", (trs) => trs.map((tr) => [tr.children[0].textContent, tr.children[1].textContent]));
  assert.deepEqual(kinds.sort(), [["read_file", "read"], ["write_file", "write*"]]);
  await page.click(".tabs a:has-text('Overview')");
  await panel.locator("a").first().click();
  await page.locator(".catalog-match").waitFor();
  assert.equal(await page.locator(".page-title h1").textContent(), "Filesystem");
  // A label no device reports.
  await page.goto(base + "/connectors/unreported");
  await page.locator(".tab-body .empty").first().waitFor();
});

test("the admin log lists the organisation's events, exports among them", async () => {
  await page.goto(base + "/admin-log");
  const rows = page.locator(".dt[data-table=admin-log] tbody tr.clickable");
  await rows.first().waitFor();
  const types = await page.$$eval(".dt tbody tr.clickable td:nth-child(4)", (t) => t.map((x) => x.textContent));
  for (const t of ["api_token.revoked", "login.failed", "guardrail.updated", "member.invited"]) assert.ok(types.includes(t), t);
  // The catalogue downloads of the test before were recorded.
  assert.ok(types.length > 4, "export events: " + types.join(", "));
  await shot("admin-log");
  await page.selectOption(".dt-toolbar select[name=outcome]", "failure");
  await page.locator(".dt-foot .range", { hasText: "1–1 of 1" }).waitFor();
  await rows.first().click();
  await page.locator(".drawer h2", { hasText: "Admin Event" }).waitFor();
  assert.match(await page.locator(".drawer").textContent(), /mallory@example\.com/);
  await shot("admin-event", false);
  await page.click(".drawer .close");
  await page.selectOption(".dt-toolbar select[name=outcome]", "");
});

test("traffic and audit show the signed-in users of the calls", async () => {
  await page.goto(base + "/traffic");
  await page.locator(".dt[data-table=traffic] tbody tr.clickable").first().waitFor();
  const heads = await page.$$eval(".dt thead th", (t) => t.map((x) => x.textContent));
  assert.equal(heads[heads.length - 1], "User");
  const users = new Set(await page.$$eval(".dt tbody tr.clickable td:last-child", (t) => t.map((x) => x.textContent)));
  assert.deepEqual([...users].sort(), ["ada@example.com", "grace@example.com"]);
  await page.fill(".dt-toolbar input[name=user]", "usr-ada");
  await page.waitForRequest((r) => new URL(r.url()).pathname === "/api/traces" && new URL(r.url()).searchParams.get("user") === "usr-ada");
  await page.fill(".dt-toolbar input[name=user]", "");
  await page.locator(".dt tbody tr.clickable").first().click();
  await page.locator(".drawer h3", { hasText: "User Identity" }).waitFor();
  await shot("hub-trace-detail", false);
  await page.click(".drawer .close");

  await page.goto(base + "/audit");
  await page.locator(".dt[data-table=audit] tbody tr.clickable").first().waitFor();
  const who = await page.$$eval(".dt tbody tr.clickable td:last-child", (t) => t.map((x) => x.textContent));
  assert.ok(who.includes("ada@example.com") && who.includes("grace@example.com"), who.join(", "));
  await shot("hub-audit");
});

test("the catalogue entry in the light theme", async () => {
  await page.goto(base + "/catalog");
  await page.click("button[aria-label='Light theme']");
  await page.locator(".dt tbody tr.clickable", { hasText: "slack" }).click();
  await page.locator(".catalog-match").waitFor();
  assert.deepEqual(await page.locator(".catalog-match .aliases tbody td:first-child").allTextContents(), ["slack", "team-slack"]);
  await shot("catalog-entry-light");
  await page.click("button[aria-label='Dark theme']");
});

test("no request left the dashboard's origin", () => {
  const foreign = requests.filter((u) => !u.startsWith(base + "/") && !u.startsWith("blob:" + base) && !u.startsWith("data:"));
  assert.deepEqual(foreign, []);
  assert.ok(requests.length > 30);
});
