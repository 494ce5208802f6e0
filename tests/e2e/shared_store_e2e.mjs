// Several `orvik start` processes on one configuration and one orvik.db:
// every call is recorded once (traces and audit events counted), a rate
// limit shared through the store lets exactly its number of calls through,
// no agent ever sees "database is locked", and gateways killed with SIGKILL
// in the middle of a call stream leave a sound database, no connector
// process and a store the next gateway starts on.
//
//   ORVIK_BIN=... ORVIK_PEERS=tests/peers ORVIK_FAKE_SERVER=... node tests/e2e/shared_store_e2e.mjs
//
// Sizes (bench/shared_store.sh runs the full ones): ORVIK_STORE_GATEWAYS
// (default 8), ORVIK_STORE_CALLS per gateway (default 40), ORVIK_STORE_KILLS
// (default 3).
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";

import { Gateway, loadSDK, privateHome, processesWithEnv, sqlite } from "./gateway_lib.mjs";

const orvik = process.env.ORVIK_BIN;
const peers = process.env.ORVIK_PEERS;
const fake = process.env.ORVIK_FAKE_SERVER;
if (!orvik || !fake || !peers || !fs.existsSync(path.join(peers, "node_modules/@modelcontextprotocol/sdk"))) {
  console.log("test peers or ORVIK_FAKE_SERVER missing; skipping");
  process.exit(77);
}
const gateways = Number(process.env.ORVIK_STORE_GATEWAYS || 8);
const callsEach = Number(process.env.ORVIK_STORE_CALLS || 40);
const kills = Number(process.env.ORVIK_STORE_KILLS || 3);

const sdk = await loadSDK(peers);
const homes = [];
after(() => { for (const h of homes) fs.rmSync(h.root, { recursive: true, force: true }); });

function setup(tag, marker, limit) {
  const home = privateHome(tag);
  homes.push(home);
  const lines = [
    "server:", "  name: orvik", "upstream:", "  fake:",
    `    command: ${JSON.stringify(fake)}`,
    "    env:", `      ORVIK_E2E_MARKER: ${JSON.stringify(marker)}`,
    "    enabled: true"];
  if (limit) {
    // A window of about a year: the whole run falls into one of them.
    lines.push("guardrails:", "  rules:",
      "    - guardrail_type: rate-limiting", "      enforcement_mode: block", "      config:",
      "        rules:", "          - server_slug: fake",
      `            requests_per_window: ${limit}`, "            window_seconds: 31536000");
  }
  fs.writeFileSync(home.configPath, lines.join("\n") + "\n", { mode: 0o600 });
  return home;
}

async function startGateway(home) {
  const gw = new Gateway(sdk, orvik, home.env);
  await gw.connect();
  await gw.waitForTools(["fake__"]);
  return gw;
}

async function waitGone(marker) {
  for (let i = 0; i < 400; i++) {
    if (processesWithEnv("ORVIK_E2E_MARKER", marker).length === 0) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.deepEqual(processesWithEnv("ORVIK_E2E_MARKER", marker), [], "a connector process outlived its gateway");
}

test("many gateways on one store record every call and share one exact rate limit", async () => {
  const total = gateways * callsEach;
  const limit = Math.floor(total * 3 / 4);
  const marker = crypto.randomUUID();
  const home = setup("shared", marker, limit);
  const gws = await Promise.all(Array.from({ length: gateways }, () => startGateway(home)));
  const errors = [];
  let ok = 0;
  await Promise.all(gws.map(async (gw, g) => {
    for (let i = 0; i < callsEach; i++) {
      try {
        const r = await gw.client.callTool({ name: "fake__echo", arguments: { g, i } });
        assert.ok(!r.isError, JSON.stringify(r));
        ok++;
      } catch (err) {
        errors.push(String(err.message));
      }
    }
  }));
  for (const gw of gws) await gw.client.close();
  for (const gw of gws) {
    const { code } = await gw.exited;
    assert.equal(code, 0, gw.stderr);
  }
  assert.equal(errors.filter((e) => /database is locked|SQLITE_BUSY/i.test(e)).length, 0, errors.join("\n"));
  assert.equal(ok, limit, `exactly the limit gets through; errors:\n${errors.slice(0, 5).join("\n")}`);
  assert.equal(errors.length, total - limit);
  for (const e of errors) assert.match(e, /guardrail_blocked/, e);

  const db = path.join(home.stateDir, "orvik.db");
  assert.equal(sqlite(db, "SELECT COUNT(*) FROM traces WHERE operation = 'tool_call' AND status = 'success';"),
    String(limit));
  assert.equal(sqlite(db, "SELECT COUNT(*) FROM audit_events WHERE event_type = 'tool_call' AND outcome = 'success';"),
    String(limit));
  assert.equal(sqlite(db, "SELECT COUNT(*) FROM audit_events WHERE event_type = 'guardrail' AND outcome = 'deny';"),
    String(total - limit));
  assert.equal(sqlite(db, "PRAGMA integrity_check;"), "ok");
  await waitGone(marker);
});

test("gateways killed mid-stream leave a sound store and no connector", async () => {
  const marker = crypto.randomUUID();
  const home = setup("killed", marker, 0);
  const db = path.join(home.stateDir, "orvik.db");
  for (let k = 0; k < kills; k++) {
    const gw = await startGateway(home);
    // A stream of calls in flight while the gateway is killed.
    let answered = 0;
    const stream = (async () => {
      for (;;) {
        await gw.client.callTool({ name: "fake__echo", arguments: { k, n: answered } });
        answered++;
      }
    })().catch(() => {});
    while (answered < 5 + k) await new Promise((r) => setTimeout(r, 5));
    gw.proc.kill("SIGKILL");
    await gw.exited;
    await stream;
    await waitGone(marker);
    assert.equal(sqlite(db, "PRAGMA integrity_check;"), "ok", `after kill ${k + 1}`);
  }
  // The next gateway starts on the same store and records its call.
  const before = Number(sqlite(db, "SELECT COUNT(*) FROM traces WHERE operation = 'tool_call';"));
  const gw = await startGateway(home);
  const r = await gw.client.callTool({ name: "fake__echo", arguments: { after: true } });
  assert.ok(!r.isError);
  await gw.client.close();
  const { code } = await gw.exited;
  assert.equal(code, 0, gw.stderr);
  assert.equal(Number(sqlite(db, "SELECT COUNT(*) FROM traces WHERE operation = 'tool_call';")), before + 1);
  await waitGone(marker);
});
