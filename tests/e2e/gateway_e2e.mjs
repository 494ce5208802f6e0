// End-to-end tests of `orvik start` with real peers: the official MCP SDK
// client as the agent, the reference "everything" server as a stdio
// connector and as a streamable-HTTP connector on 127.0.0.1.
//
//   ORVIK_BIN=build/src/cmd/orvik/orvik ORVIK_PEERS=tests/peers node tests/e2e/gateway_e2e.mjs
//
// Exits 77 (skipped) when the test peers are not installed.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";

import {
  Gateway, loadSDK, privateHome, processesWithEnv, sqlite, startEverythingHTTP, writeConfig,
} from "./gateway_lib.mjs";

const orvik = process.env.ORVIK_BIN;
const peers = process.env.ORVIK_PEERS;
if (!orvik || !peers || !fs.existsSync(path.join(peers, "node_modules/@modelcontextprotocol/sdk"))) {
  console.log("test peers not installed (run scripts/deps.sh); skipping");
  process.exit(77);
}
const sdk = await loadSDK(peers);
const homes = [];
after(() => { for (const h of homes) fs.rmSync(h.root, { recursive: true, force: true }); });

function setup(tag, { http = null } = {}) {
  const home = privateHome(tag);
  homes.push(home);
  const marker = crypto.randomUUID();
  writeConfig(home, { stdioMarker: marker, httpURL: http?.url, peers });
  return { home, marker };
}

async function waitGone(marker) {
  for (let i = 0; i < 200; i++) {
    if (processesWithEnv("ORVIK_E2E_MARKER", marker).length === 0) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(processesWithEnv("ORVIK_E2E_MARKER", marker), [], "a connector process outlived the gateway");
}

test("mirrors, proxies and records calls to stdio and HTTP connectors", async () => {
  const everything = await startEverythingHTTP(peers, privateHome("http").env);
  try {
    const { home, marker } = setup("proxy", { http: everything });
    const gw = new Gateway(sdk, orvik, home.env);
    const client = await gw.connect();
    assert.equal(client.getServerVersion().name, "orvik");
    assert.equal(client.getServerVersion().title, "Orvik Security Proxy");

    const tools = await gw.waitForTools(["ev__", "evhttp__"]);
    const names = tools.map((t) => t.name);
    assert.ok(names.includes("ev__echo"), names.join(","));
    assert.ok(names.includes("evhttp__echo"), names.join(","));
    for (const t of tools) assert.equal(t.inputSchema.type, "object");

    const { resources } = await client.listResources();
    const uri = "demo://resource/static/document/features.md";
    assert.ok(resources.some((r) => r.uri === uri), "mirrored resources");
    assert.equal(new Set(resources.map((r) => r.uri)).size, resources.length, "two connectors' same URI: one entry");
    const { prompts } = await client.listPrompts();
    assert.ok(prompts.some((p) => p.name === "simple-prompt"));

    const echo = await client.callTool({ name: "ev__echo", arguments: { message: "hello stdio" } });
    assert.equal(echo.content[0].text, "Echo: hello stdio");
    const echoHTTP = await client.callTool({ name: "evhttp__echo", arguments: { message: "hello http" } });
    assert.equal(echoHTTP.content[0].text, "Echo: hello http");
    const sum = await client.callTool({ name: "ev__get-sum", arguments: { a: 2, b: 3 } });
    assert.match(sum.content[0].text, /5/);

    const read = await client.readResource({ uri });
    assert.equal(read.contents[0].uri, uri);
    assert.ok(read.contents[0].text.length > 0);
    const prompt = await client.getPrompt({ name: "args-prompt", arguments: { city: "Oslo" } });
    assert.match(JSON.stringify(prompt.messages), /Oslo/);

    await assert.rejects(client.callTool({ name: "ev__missing", arguments: {} }), /unknown tool/);

    await client.close();
    const { code } = await gw.exited;
    assert.equal(code, 0, gw.stderr);
    assert.match(gw.stderr, /Proxying 2 connectors/);
    assert.match(gw.stderr, /Goodbye!/);
    assert.doesNotMatch(gw.stderr, /Error: /);
    await waitGone(marker);

    const db = path.join(home.stateDir, "orvik.db");
    const traces = sqlite(db, "SELECT upstream || '/' || name || '/' || status FROM traces WHERE operation = 'tool_call' ORDER BY timestamp;");
    assert.deepEqual(traces.split("\n"), ["ev/echo/success", "evhttp/echo/success", "ev/get-sum/success"]);
    assert.equal(sqlite(db, "SELECT COUNT(*) FROM traces WHERE operation = 'resource_read';"), "1");
    assert.equal(sqlite(db, "SELECT COUNT(*) FROM traces WHERE operation = 'prompt_get';"), "1");
    const audits = sqlite(db, "SELECT upstream || '/' || action || '/' || outcome FROM audit_events WHERE event_type = 'tool_call' ORDER BY timestamp;");
    assert.deepEqual(audits.split("\n"), ["ev/echo/success", "evhttp/echo/success", "ev/get-sum/success"]);
    const principal = sqlite(db, "SELECT principal FROM audit_events WHERE event_type = 'tool_call' LIMIT 1;");
    assert.equal(principal, "e2e-agent/1.0.0");
  } finally {
    everything.stop();
  }
});

test("SIGTERM ends the gateway in order and leaves no connector process", async () => {
  const { home, marker } = setup("sigterm");
  const gw = new Gateway(sdk, orvik, home.env);
  await gw.connect();
  await gw.waitForTools(["ev__"]);
  assert.equal(processesWithEnv("ORVIK_E2E_MARKER", marker).length, 1, "the connector runs");
  gw.proc.kill("SIGTERM");
  const { code, signal } = await gw.exited;
  assert.equal(signal, null, "the gateway handles SIGTERM itself");
  assert.equal(code, 0, gw.stderr);
  assert.match(gw.stderr, /\nShutting down\.\.\.\nGoodbye!\n/);
  await waitGone(marker);
});

test("stdin EOF ends the gateway in order and leaves no connector process", async () => {
  const { home, marker } = setup("eof");
  const gw = new Gateway(sdk, orvik, home.env);
  await gw.connect();
  await gw.waitForTools(["ev__"]);
  gw.proc.stdin.end();
  const { code } = await gw.exited;
  assert.equal(code, 0, gw.stderr);
  assert.match(gw.stderr, /Goodbye!/);
  await waitGone(marker);
});

async function waitFor(cond, what) {
  for (let i = 0; i < 600; i++) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function writeYAML(home, entries) {
  const lines = ["server:", "  name: orvik", "upstream:"];
  for (const [name, e] of Object.entries(entries)) {
    lines.push(`  ${name}:`);
    if (e.command) lines.push(`    command: ${JSON.stringify(e.command)}`, `    args: ${JSON.stringify(e.args ?? [])}`);
    if (e.url) lines.push(`    url: ${JSON.stringify(e.url)}`);
    if (e.env) {
      lines.push("    env:");
      for (const [k, v] of Object.entries(e.env)) lines.push(`      ${k}: ${JSON.stringify(v)}`);
    }
    lines.push("    enabled: true");
  }
  fs.writeFileSync(home.configPath, lines.join("\n") + "\n", { mode: 0o600 });
}

const fake = process.env.ORVIK_FAKE_SERVER;

test("SIGINT while connectors connect still stops them and leaves the banner whole", async () => {
  const home = privateHome("early-sigint");
  homes.push(home);
  const marker = crypto.randomUUID();
  writeYAML(home, {
    slow: { command: fake, args: ["--init-delay-ms=60000", "--ignore-stdin-eof"], env: { ORVIK_E2E_MARKER: marker } },
  });
  const gw = new Gateway(sdk, orvik, home.env);
  await waitFor(() => processesWithEnv("ORVIK_E2E_MARKER", marker).length === 1, "the connector to start");
  gw.proc.kill("SIGINT");
  const { code, signal } = await gw.exited;
  assert.equal(signal, null);
  assert.equal(code, 0, gw.stderr);
  assert.match(gw.stderr, /Upstream "slow": failed to connect — connect cancelled\n\n  Ready · logs: [^\n]+\n\n\nShutting down\.\.\.\nGoodbye!\n$/);
  assert.doesNotMatch(gw.stderr, /deadline exceeded/);
  await waitGone(marker);
});

test("an agent that lists tools once right after initialize sees every connector's tools", async () => {
  const { home } = setup("list-once");
  const gw = new Gateway(sdk, orvik, home.env);
  const client = await gw.connect();
  const { tools } = await client.listTools();
  assert.ok(tools.some((t) => t.name === "ev__echo"), tools.map((t) => t.name).join(","));
  await client.close();
  assert.equal((await gw.exited).code, 0, gw.stderr);
});

test("a SIGKILLed gateway leaves no connector behind, even one that ignores end of input", async () => {
  const home = privateHome("sigkill");
  homes.push(home);
  const marker = crypto.randomUUID();
  writeYAML(home, {
    stubborn: { command: fake, args: ["--ignore-stdin-eof", "--ignore-sigterm"], env: { ORVIK_E2E_MARKER: marker } },
  });
  const gw = new Gateway(sdk, orvik, home.env);
  await gw.connect();
  await gw.waitForTools(["stubborn__"]);
  assert.equal(processesWithEnv("ORVIK_E2E_MARKER", marker).length, 1);
  gw.proc.kill("SIGKILL");
  await gw.exited;
  await waitGone(marker);
});

test("an HTTP connector recovers after its server restarts", async () => {
  const env = privateHome("restart-http").env;
  let everything = await startEverythingHTTP(peers, env);
  const port = new URL(everything.url).port;
  const home = privateHome("restart");
  homes.push(home);
  writeYAML(home, { web: { url: everything.url } });
  const gw = new Gateway(sdk, orvik, home.env);
  try {
    const client = await gw.connect();
    const first = await client.callTool({ name: "web__echo", arguments: { message: "one" } });
    assert.equal(first.content[0].text, "Echo: one");
    everything.stop();
    await new Promise((r) => everything.child.on("exit", r));
    everything = await startEverythingHTTP(peers, env, Number(port));
    // The restarted server no longer knows the session: the gateway
    // reconnects once and repeats the call, which never reached it.
    const second = await client.callTool({ name: "web__echo", arguments: { message: "two" } });
    assert.equal(second.isError ?? false, false, JSON.stringify(second));
    assert.equal(second.content[0].text, "Echo: two");
    await client.close();
    assert.equal((await gw.exited).code, 0, gw.stderr);
  } finally {
    everything.stop();
  }
});

test("a connector URL's credentials never reach the log, the store or the agent", async () => {
  const home = privateHome("redact");
  homes.push(home);
  const net = await import("node:net");
  const port = await new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
  writeYAML(home, { leaky: { url: `http://agent-user:pw-s3cret@127.0.0.1:${port}/mcp?token=tok-s3cret` } });
  const gw = new Gateway(sdk, orvik, home.env);
  await gw.connect();
  gw.proc.stdin.end();
  await gw.exited;
  const logs = fs.readdirSync(path.join(home.stateDir, "logs"))
    .map((f) => fs.readFileSync(path.join(home.stateDir, "logs", f), "utf8")).join("");
  assert.match(logs, /failed to connect to upstream/);
  const db = path.join(home.stateDir, "orvik.db");
  const details = sqlite(db, "SELECT details FROM audit_events WHERE upstream = 'leaky';");
  assert.match(details, /127\.0\.0\.1/);
  for (const [where, text] of [["log", logs], ["audit", details], ["terminal", gw.stderr]]) {
    assert.doesNotMatch(text, /s3cret/, `${where}: ${text}`);
  }
});

test("a bad configuration file ends start with exit code 1 and a clear message", async () => {
  const cases = [
    { yaml: "server: [unclosed\n", message: /^Failed to load config: failed to parse config file: /m },
    { yaml: "server:\n  name: \"\"\n", message: /^Invalid config: server\.name is required$/m },
    { yaml: "server:\n  name: x\nupstream:\n  both:\n    command: a\n    url: http://127.0.0.1:1/\n", message: /^Invalid config: /m },
  ];
  for (const c of cases) {
    const home = privateHome("badcfg");
    homes.push(home);
    fs.writeFileSync(home.configPath, c.yaml);
    const gw = new Gateway(sdk, orvik, home.env);
    gw.proc.stdin.end();
    const { code } = await gw.exited;
    assert.equal(code, 1, `${c.yaml}: ${gw.stderr}`);
    assert.match(gw.stderr, c.message);
    assert.doesNotMatch(gw.stderr, /"level"/, "log records go to the log, not the terminal");
  }
});

test("--local-guardrails without --dev is refused before the configuration is read", async () => {
  const home = privateHome("localgr");
  homes.push(home);
  fs.writeFileSync(home.configPath, "server: [unclosed\n");
  const gw = new Gateway(sdk, orvik, home.env, ["start", "--local-guardrails"]);
  const { code } = await gw.exited;
  assert.equal(code, 1);
  assert.match(gw.stderr, /(^|\n)--local-guardrails requires --dev\n$/);
  assert.doesNotMatch(gw.stderr, /Failed to load config/);
});
