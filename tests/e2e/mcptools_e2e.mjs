// End-to-end tests of the gateway's own management tools: the official MCP
// SDK client as the agent drives `orvik start`, with the reference
// "everything" server as a stdio connector; the configuration file and the
// audit store are checked on disk.
//
//   ORVIK_BIN=build/src/cmd/orvik/orvik ORVIK_PEERS=tests/peers node tests/e2e/mcptools_e2e.mjs
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";

import { Gateway, everythingScript, loadSDK, privateHome, sqlite, startEverythingHTTP, writeConfig } from "./gateway_lib.mjs";

const orvik = process.env.ORVIK_BIN;
const peers = process.env.ORVIK_PEERS;
if (!orvik || !peers || !fs.existsSync(path.join(peers, "node_modules/@modelcontextprotocol/sdk"))) {
  console.log("test peers not installed (run scripts/deps.sh); skipping");
  process.exit(77);
}
const sdk = await loadSDK(peers);
const homes = [];
after(() => { for (const h of homes) fs.rmSync(h.root, { recursive: true, force: true }); });

// setup writes "ev" (live) plus a parked connector and a profile-seeded one
// that is not running.
function setup(tag) {
  const home = privateHome(tag);
  homes.push(home);
  writeConfig(home, { stdioMarker: crypto.randomUUID(), peers });
  fs.appendFileSync(home.configPath, [
    "  parked:",
    "    command: /bin/false",
    "    enabled: false",
    "",
  ].join("\n"));
  return home;
}

async function waitFor(fn, what) {
  for (let i = 0; i < 400; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`never happened: ${what}`);
}

const text = (r) => r.content.map((c) => c.text).join("");

test("status, servers and the lifecycle of a live stdio connector", async () => {
  const home = setup("tools");
  const gw = new Gateway(sdk, orvik, home.env);
  const client = await gw.connect();
  try {
    const tools = await gw.waitForTools(["ev__"]);
    const mgmt = tools.filter((t) => t.name.startsWith("orvik_")).map((t) => t.name);
    assert.deepEqual(mgmt, ["orvik_status", "orvik_migrate", "orvik_search", "orvik_add", "orvik_reconnect", "orvik_remove", "orvik_disable", "orvik_enable", "orvik_servers"]);
    assert.equal(tools.find((t) => t.name === "orvik_add").annotations.destructiveHint, true);
    assert.deepEqual(tools.find((t) => t.name === "orvik_migrate").inputSchema.required, ["action"]);
    const servers = tools.find((t) => t.name === "orvik_servers");
    assert.equal(servers.annotations.readOnlyHint, true);
    assert.equal(servers._meta.ui.resourceUri, "ui://orvik/servers");
    assert.equal(servers.outputSchema.$schema, "https://json-schema.org/draft/2020-12/schema");
    assert.equal(tools.find((t) => t.name === "orvik_remove").annotations.destructiveHint, true);
    const evTools = tools.filter((t) => t.name.startsWith("ev__")).length;

    const status = await client.callTool({ name: "orvik_status", arguments: {} });
    assert.equal(status.isError ?? false, false);
    assert.match(text(status), new RegExp(`^Orvik is running and healthy\\.\\nVersion: .*\\nConnectors: 1\\nAggregated tools: ${evTools}$`));

    let list = await client.callTool({ name: "orvik_servers" });
    assert.equal(list.structuredContent.count, 2);
    assert.equal(list.structuredContent.healthy, 1);
    assert.equal(list.structuredContent.canManage, true);
    const [ev, parked] = list.structuredContent.servers;
    assert.equal(ev.name, "ev");
    assert.equal(ev.state, "healthy");
    assert.equal(ev.transport, "stdio");
    assert.equal(ev.toolCount, evTools);
    assert.ok(ev.pid > 0);
    assert.deepEqual(parked, {
      name: "parked", state: "disabled", healthy: false, toolCount: 0, enabled: false,
      stateReason: 'Disabled — run orvik_enable with name="parked" to resume it, or orvik_remove to delete it.',
    });
    assert.match(text(list), /^Orvik is managing 2 connector\(s\) \(1 healthy\):\n\n• ev — healthy · stdio · /);
    assert.match(text(list), /Manage servers with orvik_disable/);

    // Disable: the connector's tools go away live and the file says so.
    const before = gw.notifications.length;
    const dis = await client.callTool({ name: "orvik_disable", arguments: { name: " ev " } });
    assert.deepEqual(dis.structuredContent, { name: "ev", status: "disabled", connected: false });
    assert.match(text(dis), /^Disabled 'ev'\. Its tools are disconnected/);
    await waitFor(() => gw.notifications.length > before, "tools/list_changed after disable");
    let names = (await client.listTools()).tools.map((t) => t.name);
    assert.ok(!names.some((n) => n.startsWith("ev__")), names.join(","));
    assert.match(fs.readFileSync(home.configPath, "utf8"), /ev:[\s\S]*enabled: false[\s\S]*parked:/);
    list = await client.callTool({ name: "orvik_servers" });
    assert.equal(list.structuredContent.servers.find((s) => s.name === "ev").state, "disabled");

    // Disabling again is no failure.
    const again = await client.callTool({ name: "orvik_disable", arguments: { name: "ev" } });
    assert.equal(again.structuredContent.status, "disabled");

    // Enable: connected now, tools back.
    const en = await client.callTool({ name: "orvik_enable", arguments: { name: "ev" } });
    assert.equal(en.structuredContent.status, "enabled");
    assert.equal(en.structuredContent.connected, true, text(en));
    assert.match(text(en), new RegExp(`^Enabled 'ev'\\.\\n${evTools} new tool\\(s\\) and \\d+ resource\\(s\\) are now available\\.$`));
    await waitFor(async () => (await client.listTools()).tools.some((t) => t.name === "ev__echo"), "ev tools back");
    const echo = await client.callTool({ name: "ev__echo", arguments: { message: "back" } });
    assert.equal(text(echo), "Echo: back");
    const healthy = await client.callTool({ name: "orvik_enable", arguments: { name: "ev" } });
    assert.deepEqual(healthy.structuredContent, { name: "ev", status: "already_healthy", connected: true });

    // Remove: a preview first, then the real thing.
    for (const args of [{ name: "ev" }, { name: "ev", confirm: false }]) {
      const preview = await client.callTool({ name: "orvik_remove", arguments: args });
      assert.equal(preview.structuredContent.status, "needs_confirmation");
    }
    assert.match(fs.readFileSync(home.configPath, "utf8"), /\n +ev:/);
    const rm = await client.callTool({ name: "orvik_remove", arguments: { name: "ev", confirm: true } });
    assert.deepEqual(rm.structuredContent, { name: "ev", status: "removed", connected: false });
    assert.doesNotMatch(fs.readFileSync(home.configPath, "utf8"), /\n +ev:/);
    names = (await client.listTools()).tools.map((t) => t.name);
    assert.ok(!names.some((n) => n.startsWith("ev__")));
    const after = await client.callTool({ name: "orvik_status" });
    assert.match(text(after), /Connectors: 0\nAggregated tools: 0$/);
  } finally {
    await client.close();
    await gw.exited;
  }

  const db = path.join(home.stateDir, "orvik.db");
  const rows = sqlite(db, "SELECT event_type || '|' || upstream || '|' || action || '|' || principal || '|' || reason FROM audit_events WHERE event_type IN ('config_change', 'upstream_disconnect') ORDER BY timestamp, rowid;");
  assert.deepEqual(rows.split("\n"), [
    "upstream_disconnect|ev|disconnect|system|disconnected by MCP client (orvik_disable)",
    "config_change|ev|orvik_disable|e2e-agent/1.0.0|MCP server disabled: config entry and credentials kept",
    "config_change|ev|orvik_disable|e2e-agent/1.0.0|MCP server disabled: config entry and credentials kept",
    "config_change|ev|orvik_enable|e2e-agent/1.0.0|MCP server enabled",
    "config_change|ev|orvik_enable|e2e-agent/1.0.0|MCP server enabled",
    "upstream_disconnect|ev|disconnect|system|disconnected by MCP client (orvik_remove)",
    "config_change|ev|orvik_remove|e2e-agent/1.0.0|MCP server removed: config entry deleted; stored credential deletion is best-effort",
  ]);
  const details = sqlite(db, "SELECT details FROM audit_events WHERE event_type = 'upstream_disconnect' LIMIT 1;");
  assert.equal(JSON.parse(details).initiated_by, "e2e-agent/1.0.0");
  const rmDetails = JSON.parse(sqlite(db, "SELECT details FROM audit_events WHERE action = 'orvik_remove';"));
  assert.deepEqual(rmDetails.deletion_scope, ["config_entry", "oauth_token", "dcr_client_secret"]);
  assert.equal(rmDetails.server, "ev");
});

test("lifecycle refusals and argument errors", async () => {
  const home = setup("refuse");
  const gw = new Gateway(sdk, orvik, home.env);
  const client = await gw.connect();
  try {
    await gw.waitForTools(["ev__"]);
    const cases = [
      { tool: "orvik_disable", args: undefined, text: `Error: 'name' is required. Pass the server name shown in orvik_servers (e.g. "linear").`, name: "" },
      { tool: "orvik_enable", args: { name: "   " }, text: `Error: 'name' is required. Pass the server name shown in orvik_servers (e.g. "linear").`, name: "" },
      { tool: "orvik_remove", args: { name: "EV", confirm: true }, text: "Connector 'EV' not found. Run orvik_servers to see configured connectors.", name: "EV" },
      { tool: "orvik_disable", args: { name: "nope", extra: 1 }, text: "Connector 'nope' not found. Run orvik_servers to see configured connectors.", name: "nope" },
    ];
    for (const c of cases) {
      const r = await client.callTool({ name: c.tool, arguments: c.args });
      assert.equal(r.isError, true, c.tool);
      assert.equal(text(r), c.text, c.tool);
      assert.deepEqual(r.structuredContent, { name: c.name, status: "error", connected: false });
    }
    for (const args of [{ name: 5 }, { name: "ev", confirm: "yes" }]) {
      await assert.rejects(client.callTool({ name: "orvik_remove", arguments: args }), /invalid arguments: /);
    }
    assert.match(fs.readFileSync(home.configPath, "utf8"), /\n +ev:/, "refusals change nothing");
  } finally {
    await client.close();
    await gw.exited;
  }
});

test("add a remote connector by URL and migrate an agent's own server", async () => {
  const home = setup("add");
  const web = await startEverythingHTTP(peers, home.env);
  const desktop = path.join(home.env.XDG_CONFIG_HOME, "Claude/claude_desktop_config.json");
  fs.mkdirSync(path.dirname(desktop), { recursive: true });
  fs.writeFileSync(desktop, JSON.stringify({
    mcpServers: {
      orvik: { command: "orvik", args: ["start"] },
      evmig: { command: process.execPath, args: [everythingScript(peers), "stdio"] },
      keepme: { command: "/bin/false", args: ["--api-key", "sk-e2e-SECRET"] },
    },
  }, null, 2));
  const gw = new Gateway(sdk, orvik, home.env);
  const client = await gw.connect();
  try {
    await gw.waitForTools(["ev__"]);

    // Added by URL: saved, connected and mirrored within the call.
    const before = gw.notifications.length;
    const add = await client.callTool({ name: "orvik_add", arguments: { server: web.url, name: "evweb" } });
    assert.equal(add.isError ?? false, false, text(add));
    assert.deepEqual(add.structuredContent, {
      name: "evweb", status: "connected", package: web.url, transport: "http", connected: true, configPath: home.configPath,
    });
    assert.match(text(add), new RegExp(`^Successfully added connector 'evweb'\\.\\n\\nPackage: .*\\nTransport: http\\nConfig: .*\\n\\d+ new tool\\(s\\) and \\d+ resource\\(s\\) are now available\\.$`));
    await waitFor(() => gw.notifications.length > before, "tools/list_changed after add");
    const echo = await client.callTool({ name: "evweb__echo", arguments: { message: "web" } });
    assert.equal(text(echo), "Echo: web");
    assert.match(fs.readFileSync(home.configPath, "utf8"), /evweb:[\s\S]*url: /);

    const again = await client.callTool({ name: "orvik_add", arguments: { server: web.url, name: "evweb" } });
    assert.equal(again.isError, true);
    assert.equal(text(again), `Connector 'evweb' already exists (url: ${web.url}).\n\nUse a different 'name' parameter to add it under a different name.`);

    // What the terminal refuses, the agent cannot slip in.
    for (const env of [{ LD_PRELOAD: "/tmp/x.so" }, { node_options: "--require /tmp/x.js" }, { NPM_CONFIG_SCRIPT_SHELL: "/tmp/sh" }]) {
      const bad = await client.callTool({ name: "orvik_add", arguments: { server: web.url, name: "evil", env } });
      assert.equal(bad.isError, true);
      assert.match(text(bad), /^Error: the following environment variable\(s\) are not allowed: /);
    }
    assert.doesNotMatch(fs.readFileSync(home.configPath, "utf8"), /evil:/);
    await assert.rejects(client.callTool({ name: "orvik_add", arguments: { server: web.url, env: { A: 1 } } }), /invalid arguments: /);

    // Migrate: listed with secrets hidden, then moved behind the gateway.
    const disc = await client.callTool({ name: "orvik_migrate", arguments: { action: "discover" } });
    assert.equal(disc.isError ?? false, false, text(disc));
    assert.match(text(disc), /^Found 2 connector\(s\) available for migration:\n\n/);
    assert.match(text(disc), /- \*\*evmig\*\* \(from Claude Desktop\)\n  Command: /);
    assert.match(text(disc), /- \*\*keepme\*\* \(from Claude Desktop\)\n  Command: \/bin\/false --api-key \[REDACTED\]\n/);
    assert.doesNotMatch(text(disc), /sk-e2e-SECRET/);

    const mig = await client.callTool({ name: "orvik_migrate", arguments: { action: "execute", servers: ["evmig"] } });
    assert.equal(mig.isError ?? false, false, text(mig));
    assert.match(text(mig), new RegExp(`^Successfully migrated 1 connector\\(s\\) to Orvik:\\n\\n- evmig\\n\\nConfig saved to: .*\\n\\n[1-9]\\d* new tools are now available\\.$`));
    await gw.waitForTools(["evmig__"]);
    const moved = JSON.parse(fs.readFileSync(desktop, "utf8")).mcpServers;
    assert.deepEqual(Object.keys(moved).sort(), ["keepme", "orvik"]);
    assert.match(fs.readFileSync(home.configPath, "utf8"), /evmig:[\s\S]*Migrated from Claude Desktop/);
    const list = await client.callTool({ name: "orvik_servers" });
    assert.deepEqual(list.structuredContent.servers.map((s) => s.name), ["ev", "evmig", "evweb", "parked"]);
  } finally {
    await client.close();
    await gw.exited;
    web.stop();
  }
});
