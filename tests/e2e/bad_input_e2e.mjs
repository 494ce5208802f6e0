// Raw bytes on `orvik start`'s standard input, written line by line without
// an SDK: each bad line gets the JSON-RPC error the protocol prescribes (a
// notification gets nothing), the gateway keeps serving, and a correct
// tool call through a real connector works afterwards.
//
//   ORVIK_BIN=build/src/cmd/orvik/orvik ORVIK_FAKE_SERVER=build/tests/peers/orvik_fake_mcp_server \
//     node tests/e2e/bad_input_e2e.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import { after, test } from "node:test";

import { privateHome } from "./gateway_lib.mjs";

const orvik = process.env.ORVIK_BIN;
const fake = process.env.ORVIK_FAKE_SERVER;
if (!orvik || !fake || !fs.existsSync(fake)) {
  console.log("ORVIK_BIN or ORVIK_FAKE_SERVER not set; skipping");
  process.exit(77);
}
const homes = [];
after(() => { for (const h of homes) fs.rmSync(h.root, { recursive: true, force: true }); });

// RawGateway is one gateway process with its stdout split into lines.
class RawGateway {
  constructor(env) {
    this.proc = spawn(orvik, ["start"], { env, stdio: ["pipe", "pipe", "pipe"] });
    this.stderr = "";
    this.proc.stderr.on("data", (d) => { this.stderr += d.toString(); });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
    this.buf = "";
    this.lines = [];
    this.waiters = [];
    this.proc.stdout.on("data", (d) => {
      this.buf += d.toString();
      for (let nl; (nl = this.buf.indexOf("\n")) >= 0;) {
        this.lines.push(this.buf.slice(0, nl));
        this.buf = this.buf.slice(nl + 1);
      }
      this.wake();
    });
    this.proc.on("exit", () => this.wake());
  }
  wake() {
    const w = this.waiters;
    this.waiters = [];
    for (const f of w) f();
  }
  write(text) {
    return new Promise((resolve, reject) => this.proc.stdin.write(text, (err) => (err ? reject(err) : resolve())));
  }
  // next is the gateway's next line, skipping notifications it sends.
  async next() {
    for (;;) {
      while (this.lines.length > 0) {
        const line = this.lines.shift();
        if (!/"method":"notifications\//.test(line)) return line;
      }
      if (this.proc.exitCode !== null || this.proc.signalCode !== null) {
        throw new Error(`the gateway ended; stderr:\n${this.stderr}`);
      }
      await new Promise((r) => this.waiters.push(r));
    }
  }
  async ask(text) {
    await this.write(Buffer.concat([Buffer.from(text), Buffer.from("\n")]));
    return this.next();
  }
  vmHWM() {
    const m = fs.readFileSync(`/proc/${this.proc.pid}/status`, "utf8").match(/VmHWM:\s+(\d+) kB/);
    return Number(m[1]);
  }
}

function setup() {
  const home = privateHome("badinput");
  homes.push(home);
  fs.writeFileSync(home.configPath, [
    "server:", "  name: orvik", "upstream:", "  fake:",
    `    command: ${JSON.stringify(fake)}`, "    enabled: true", ""].join("\n"), { mode: 0o600 });
  return home;
}

// errorOf checks that line is a JSON-RPC error with that code and id text.
function expectError(line, code, idText) {
  assert.ok(line.startsWith(`{"jsonrpc":"2.0","id":${idText},"error":{"code":${code},`), line.slice(0, 300));
}

async function callEcho(gw, id) {
  for (let i = 0; i < 400; i++) {
    const line = await gw.ask(JSON.stringify({
      jsonrpc: "2.0", id, method: "tools/call", params: { name: "fake__echo", arguments: { said: "après" } } }));
    if (line.includes('"result"')) return line;
    // The connector may still be starting: the tool is not mirrored yet.
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error("the echo tool never answered");
}

test("bad input gets the prescribed answers and the gateway keeps serving", async () => {
  const gw = new RawGateway(setup().env);
  try {
    // Before initialize: answered all the same (ping is always allowed).
    assert.equal(await gw.ask('{"jsonrpc":"2.0","id":"early","method":"ping"}'),
      '{"jsonrpc":"2.0","id":"early","result":{}}');
    const init = await gw.ask(JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize", params: {
      protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } }));
    assert.match(init, /^\{"jsonrpc":"2\.0","id":0,"result":\{/);
    await gw.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');

    const big = "123456789012345678901234567890";
    const cases = [
      // [what, line, code or null for a result, id text]
      ["not JSON", "this is not json", -32700, "null"],
      ["cut short", '{"jsonrpc":"2.0","id":1,"method":"ping"', -32700, "null"],
      ["a bare number", "42", -32600, "null"],
      ["a batch", '[{"jsonrpc":"2.0","id":1,"method":"ping"}]', -32600, "null"],
      ["no version", '{"id":2,"method":"ping"}', -32600, "2"],
      ["unknown method", '{"jsonrpc":"2.0","id":3,"method":"no/such"}', -32601, "3"],
      ["params a string", '{"jsonrpc":"2.0","id":4,"method":"tools/list","params":"x"}', -32600, "4"],
      ["params a number", `{"jsonrpc":"2.0","id":${big},"method":"ping","params":7}`, -32600, big],
      ["tool name a number", '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":5}}', -32602, "5"],
      ["cursor an object", '{"jsonrpc":"2.0","id":6,"method":"tools/list","params":{"cursor":{}}}', -32602, "6"],
      ["id a string", '{"jsonrpc":"2.0","id":"s-1","method":"ping"}', null, '"s-1"'],
      ["id negative", '{"jsonrpc":"2.0","id":-7,"method":"ping"}', null, "-7"],
      ["id a fraction", '{"jsonrpc":"2.0","id":1.50,"method":"ping"}', null, "1.50"],
      ["id huge", `{"jsonrpc":"2.0","id":${big},"method":"ping"}`, null, big],
      ["id with exponent", '{"jsonrpc":"2.0","id":1e400,"method":"ping"}', null, "1e400"],
      ["id an object", '{"jsonrpc":"2.0","id":{"a":1},"method":"ping"}', -32600, "null"],
      ["id an array", '{"jsonrpc":"2.0","id":[1],"method":"ping"}', -32600, "null"],
      ["id true", '{"jsonrpc":"2.0","id":true,"method":"ping"}', -32600, "null"],
      ["id null", '{"jsonrpc":"2.0","id":null,"method":"ping"}', -32600, "null"],
      ["invalid UTF-8", Buffer.concat([Buffer.from('{"jsonrpc":"2.0","id":8,"method":"ping","params":{"x":"'),
        Buffer.from([0xff, 0xfe, 0xc3, 0x28, 0xed, 0xa0, 0x80]), Buffer.from('"}}')]), null, "8"],
      ["deep nesting", '{"jsonrpc":"2.0","id":9,"method":"ping","params":{"a":' + "[".repeat(100000) +
        "]".repeat(100000) + "}}", -32700, "null"],
    ];
    for (const [what, line, code, id] of cases) {
      const got = await gw.ask(line);
      if (code === null) {
        assert.equal(got, `{"jsonrpc":"2.0","id":${id},"result":{}}`, what);
      } else {
        expectError(got, code, id);
      }
    }

    // A line over the 32 MiB limit: one error, then the next line is read.
    const before = gw.vmHWM();
    await gw.write('{"jsonrpc":"2.0","id":10,"method":"ping","params":{"pad":"' + "x".repeat(40 << 20) + '"}}\n');
    expectError(await gw.next(), -32600, "null");
    assert.equal(await gw.ask('{"jsonrpc":"2.0","id":11,"method":"ping"}'), '{"jsonrpc":"2.0","id":11,"result":{}}');
    // Never more than the limit held for it (plus what reading it costs).
    assert.ok(gw.vmHWM() - before < 160 * 1024, `peak grew by ${gw.vmHWM() - before} kB`);

    // A flood of notifications: none is answered; the ping after them is.
    const note = '{"jsonrpc":"2.0","method":"notifications/whatever","params":{"n":1}}\n';
    await gw.write(note.repeat(50000) + '{"jsonrpc":"2.0","id":"after-flood","method":"ping"}\n');
    assert.equal(await gw.next(), '{"jsonrpc":"2.0","id":"after-flood","result":{}}');

    // And a correct tool call through the connector works.
    const echo = await callEcho(gw, "echo-1");
    assert.match(echo, /^\{"jsonrpc":"2\.0","id":"echo-1","result":\{"content":\[\{"type":"text","text":/);
    assert.match(echo, /après/);

    // Many slow tool calls in flight hold up neither ping, nor the lists,
    // nor a call to the same healthy connector.
    const slow = 100;
    let burst = "";
    for (let i = 0; i < slow; i++) {
      burst += JSON.stringify({ jsonrpc: "2.0", id: `slow-${i}`, method: "tools/call",
        params: { name: "fake__slow", arguments: { ms: 600000 } } }) + "\n";
    }
    await gw.write(burst);
    assert.equal(await gw.ask('{"jsonrpc":"2.0","id":"p","method":"ping"}'), '{"jsonrpc":"2.0","id":"p","result":{}}');
    assert.match(await gw.ask('{"jsonrpc":"2.0","id":"l","method":"tools/list"}'), /^\{"jsonrpc":"2\.0","id":"l","result":\{"tools":\[/);
    assert.match(await callEcho(gw, "echo-2"), /^\{"jsonrpc":"2\.0","id":"echo-2","result":/);
    let cancels = "";
    for (let i = 0; i < slow; i++) {
      cancels += JSON.stringify({ jsonrpc: "2.0", method: "notifications/cancelled",
        params: { requestId: `slow-${i}`, reason: "done" } }) + "\n";
    }
    await gw.write(cancels);
    assert.equal(await gw.ask('{"jsonrpc":"2.0","id":"end","method":"ping"}'), '{"jsonrpc":"2.0","id":"end","result":{}}');
  } finally {
    gw.proc.stdin.end();
  }
  const { code } = await gw.exited;
  assert.equal(code, 0, gw.stderr);
});
