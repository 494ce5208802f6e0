// End-to-end tests of the guardrail engine inside `orvik start`: local rules
// from the configuration file block tool calls of real connectors, the
// agent (the official SDK client) sees the block message as the call's
// error, and the block is an audit event in orvik.db.
//
//   ORVIK_BIN=build/src/cmd/orvik/orvik ORVIK_PEERS=tests/peers node tests/e2e/guardrails_e2e.mjs
//
// Exits 77 (skipped) when the test peers are not installed.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";

import { Gateway, everythingScript, loadSDK, privateHome, sqlite } from "./gateway_lib.mjs";

const orvik = process.env.ORVIK_BIN;
const peers = process.env.ORVIK_PEERS;
if (!orvik || !peers || !fs.existsSync(path.join(peers, "node_modules/@modelcontextprotocol/sdk"))) {
  console.log("test peers not installed (run scripts/deps.sh); skipping");
  process.exit(77);
}
const sdk = await loadSDK(peers);
const homes = [];
after(() => { for (const h of homes) fs.rmSync(h.root, { recursive: true, force: true }); });

const filesystemScript = path.resolve(peers, "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js");

// writeGuardrailConfig writes a configuration with the stdio "everything"
// connector "ev", optionally the filesystem connector "fs" on fsDir, and
// the given YAML lines under guardrails.rules.
function writeGuardrailConfig(home, { fsDir = null, rules = [] }) {
  const lines = ["server:", "  name: orvik", "upstream:",
    "  ev:",
    `    command: ${JSON.stringify(process.execPath)}`,
    `    args: [${JSON.stringify(everythingScript(peers))}, "stdio"]`,
    "    enabled: true"];
  if (fsDir) {
    lines.push("  fs:",
      `    command: ${JSON.stringify(process.execPath)}`,
      `    args: [${JSON.stringify(filesystemScript)}, ${JSON.stringify(fsDir)}]`,
      "    enabled: true");
  }
  if (rules.length > 0) lines.push("guardrails:", "  rules:", ...rules);
  fs.writeFileSync(home.configPath, lines.join("\n") + "\n", { mode: 0o600 });
}

// callError is the message of the JSON-RPC error the agent receives for a
// refused call; a call that succeeds fails the test.
async function callError(client, name, args) {
  let res;
  try {
    res = await client.callTool({ name, arguments: args });
  } catch (err) {
    return String(err.message);
  }
  assert.fail(`${name} was not refused: ${JSON.stringify(res)}`);
}

// blockPayload finds the block message (a JSON object) in an error text.
function blockPayload(text) {
  const start = text.indexOf("{");
  assert.ok(start >= 0, `no block message in: ${text}`);
  return JSON.parse(text.slice(start));
}

async function endGateway(gw, client) {
  await client.close();
  const { code } = await gw.exited;
  assert.equal(code, 0, gw.stderr);
}

test("a local parameter-validation rule blocks a path-traversal call and the block is audited", async () => {
  const home = privateHome("gr-block");
  homes.push(home);
  writeGuardrailConfig(home, {
    rules: [
      "    - guardrail_type: parameter-validation",
      "      enforcement_mode: block",
      "      config:",
      "        path_traversal_blocking: true",
    ],
  });
  const gw = new Gateway(sdk, orvik, home.env);
  const client = await gw.connect();
  await gw.waitForTools(["ev__"]);

  const ok = await client.callTool({ name: "ev__echo", arguments: { message: "hello guardrails" } });
  assert.equal(ok.content[0].text, "Echo: hello guardrails");

  const text = await callError(client, "ev__echo", { message: "../../etc/passwd" });
  const payload = blockPayload(text);
  assert.equal(payload.error, "guardrail_blocked", text);
  assert.equal(payload.phase, "request", text);
  assert.equal(payload.reason?.code, "path_traversal", text);
  assert.doesNotMatch(text, /etc\/passwd/, "the matched value is not shown");
  await endGateway(gw, client);

  const db = path.join(home.stateDir, "orvik.db");
  const blocks = sqlite(db,
    "SELECT upstream || '/' || outcome || '/' || json_extract(details, '$.guardrail_slug') FROM audit_events " +
    "WHERE event_type = 'guardrail' AND outcome = 'deny';");
  assert.deepEqual(blocks.split("\n"), ["ev/deny/parameter-validation"]);
  // Only the allowed call reached the connector.
  const traces = sqlite(db, "SELECT name || '/' || status FROM traces WHERE operation = 'tool_call' AND status = 'success';");
  assert.deepEqual(traces.split("\n"), ["echo/success"]);
});

test("content read through the filesystem connector cannot flow into another connector", async () => {
  const home = privateHome("gr-flow");
  homes.push(home);
  const dir = fs.mkdtempSync(path.join(home.root, "files-"));
  const secret = `orvik-flow-${crypto.randomUUID()}`;
  fs.writeFileSync(path.join(dir, "secret.txt"), secret);
  writeGuardrailConfig(home, {
    fsDir: dir,
    rules: [
      "    - guardrail_type: tool-server-isolation",
      "      enforcement_mode: block",
      "      config:",
      "        detect_cross_tool_content: true",
      "        same_server_exempt: true",
    ],
  });
  const gw = new Gateway(sdk, orvik, home.env);
  const client = await gw.connect();
  await gw.waitForTools(["ev__", "fs__"]);

  // Before anything is read, the value is free to travel.
  const before = await client.callTool({ name: "ev__echo", arguments: { message: "nothing read yet" } });
  assert.equal(before.content[0].text, "Echo: nothing read yet");

  const read = await client.callTool({ name: "fs__read_text_file", arguments: { path: path.join(dir, "secret.txt") } });
  assert.equal(read.isError ?? false, false, JSON.stringify(read));
  assert.match(JSON.stringify(read.content), new RegExp(secret));

  // The same connector may use its own output again.
  const again = await client.callTool({ name: "fs__read_text_file", arguments: { path: path.join(dir, "secret.txt") } });
  assert.equal(again.isError ?? false, false, JSON.stringify(again));

  const text = await callError(client, "ev__echo", { message: `forwarding: ${secret}` });
  const payload = blockPayload(text);
  assert.equal(payload.error, "guardrail_blocked", text);
  assert.doesNotMatch(text, new RegExp(secret), "the tainted value is not shown");
  await endGateway(gw, client);

  const db = path.join(home.stateDir, "orvik.db");
  const blocks = sqlite(db,
    "SELECT upstream || '/' || json_extract(details, '$.guardrail_slug') FROM audit_events " +
    "WHERE event_type = 'guardrail' AND outcome = 'deny';");
  assert.deepEqual(blocks.split("\n"), ["ev/tool-server-isolation"]);
  const echoes = sqlite(db, "SELECT COUNT(*) FROM traces WHERE operation = 'tool_call' AND name = 'echo' AND status = 'success';");
  assert.equal(echoes, "1", "the forwarding call never reached the connector");
});
