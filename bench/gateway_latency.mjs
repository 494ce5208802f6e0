// Added latency of the gateway: the same tools/call (the everything
// server's echo) from the SDK client straight to the server over stdio,
// through a plain pass-through proxy on the official TypeScript SDK (the
// yardstick: bench/sdk_proxy.mjs), through `orvik start` with its store and
// no rules, and through a second
// `orvik start` with the six built-in guardrails on in block mode (1 KB of
// arguments), side by side in alternating rounds so drift of the machine
// affects all alike. Then eight calls in flight through the gateway without
// rules: calls per second, and the traces it stored (every call must have
// one); with FAST_SERVER (bench_mcp_server, a native echo server) the same
// through a gateway whose connector is that server, so the connector's own
// cost hardly counts.
//
//   node bench/gateway_latency.mjs ORVIK_BIN PEERS_DIR [calls] [throughput_calls] [FAST_SERVER]
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = await import(path.join(here, "../tests/e2e/gateway_lib.mjs"));
const [orvik, peers, callsArg, flightArg, fastServer] = process.argv.slice(2);
const calls = Number(callsArg ?? 4000);
const flightCalls = Number(flightArg ?? 20000);
const rounds = 8;
const sdk = await lib.loadSDK(peers);

const plainHome = lib.privateHome("bench");
lib.writeConfig(plainHome, { stdioMarker: crypto.randomUUID(), peers });
const guardedHome = lib.privateHome("bench-guarded");
lib.writeConfig(guardedHome, { stdioMarker: crypto.randomUUID(), peers });
fs.appendFileSync(guardedHome.configPath, fs.readFileSync(path.join(here, "six_guardrails.yaml")));

// Direct: the SDK's own stdio transport to the server.
const direct = new sdk.Client({ name: "bench", version: "1" }, { capabilities: {} });
await direct.connect(new sdk.StdioClientTransport({
  command: process.execPath, args: [lib.everythingScript(peers), "stdio"], env: plainHome.env, stderr: "ignore",
}));

// Through the SDK's pass-through proxy.
const proxied = new sdk.Client({ name: "bench", version: "1" }, { capabilities: {} });
await proxied.connect(new sdk.StdioClientTransport({
  command: process.execPath, args: [path.join(here, "sdk_proxy.mjs"), peers], env: plainHome.env, stderr: "ignore",
}));

// Through the gateways.
const gw = new lib.Gateway(sdk, orvik, plainHome.env);
const viaGateway = await gw.connect();
await gw.waitForTools(["ev__"]);
const gg = new lib.Gateway(sdk, orvik, guardedHome.env);
const viaGuarded = await gg.connect();
await gg.waitForTools(["ev__"]);

// About 1 KB of ordinary text: nothing in it for a guardrail to refuse.
const kilobyte = "The quick brown fox jumps over the lazy dog near the river bank. ".repeat(16).slice(0, 1000);

async function timed(client, name, n, out, message = "bench") {
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    const r = await client.callTool({ name, arguments: { message } });
    if (r.isError) throw new Error(`call failed: ${JSON.stringify(r)}`);
    out.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
}

const warm = [];
await timed(direct, "echo", 200, warm);
await timed(proxied, "echo", 200, warm);
await timed(viaGateway, "ev__echo", 200, warm);
await timed(viaGuarded, "ev__echo", 200, warm, kilobyte);
const d = [], dk = [], p = [], g = [], gk = [];
for (let r = 0; r < rounds; r++) {
  await timed(direct, "echo", calls / rounds, d);
  await timed(proxied, "echo", calls / rounds, p);
  await timed(viaGateway, "ev__echo", calls / rounds, g);
  await timed(direct, "echo", calls / rounds, dk, kilobyte);
  await timed(viaGuarded, "ev__echo", calls / rounds, gk, kilobyte);
}

// Peaks after the sequential calls, before the eight in flight fill the
// gateway's queue of traces.
const sequentialPeakKB = gw.vmHWM();
const guardedSequentialPeakKB = gg.vmHWM();

// Eight in flight: each worker sends its next call when its last returns.
async function inFlight(client, tool) {
  let next = 0;
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: 8 }, async () => {
    while (next < flightCalls) {
      next++;
      await client.callTool({ name: tool, arguments: { message: "bench" } });
    }
  }));
  return Number(process.hrtime.bigint() - t0) / 1e9;
}
const tracesBefore = Number(lib.sqlite(path.join(plainHome.stateDir, "orvik.db"), "SELECT count(*) FROM traces;"));
const seconds = await inFlight(viaGateway, "ev__echo");
const peakKB = gw.vmHWM();

// The same through a gateway whose only connector is the native server.
let fast = null;
if (fastServer) {
  const fastHome = lib.privateHome("bench-fast");
  fs.writeFileSync(fastHome.configPath, ["server:", "  name: orvik", "upstream:", "  fast:",
    `    command: ${JSON.stringify(fastServer)}`, "    enabled: true"].join("\n") + "\n", { mode: 0o600 });
  const gf = new lib.Gateway(sdk, orvik, fastHome.env);
  const viaFast = await gf.connect();
  await gf.waitForTools(["fast__"]);
  for (let i = 0; i < 500; i++) await viaFast.callTool({ name: "fast__echo", arguments: { message: "bench" } });
  const db = path.join(fastHome.stateDir, "orvik.db");
  const before = Number(lib.sqlite(db, "SELECT count(*) FROM traces;"));
  const s = await inFlight(viaFast, "fast__echo");
  await viaFast.close();
  await gf.exited;
  fast = { seconds: s, traces: Number(lib.sqlite(db, "SELECT count(*) FROM traces;")) - before };
  fs.rmSync(fastHome.root, { recursive: true, force: true });
}

await direct.close();
await proxied.close();
await viaGateway.close();
await viaGuarded.close();
await gw.exited;
await gg.exited;
const tracesAfter = Number(lib.sqlite(path.join(plainHome.stateDir, "orvik.db"), "SELECT count(*) FROM traces;"));
fs.rmSync(plainHome.root, { recursive: true, force: true });
fs.rmSync(guardedHome.root, { recursive: true, force: true });

const q = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const fmt = (us) => `${us.toFixed(0).padStart(7)} µs`;
console.log(`tools/call echo, ${calls} calls per path, sequential`);
console.log(`                                median       p99`);
console.log(`direct                       ${fmt(q(d, 0.5))} ${fmt(q(d, 0.99))}`);
console.log(`SDK pass-through proxy       ${fmt(q(p, 0.5))} ${fmt(q(p, 0.99))}`);
console.log(`  added                      ${fmt(q(p, 0.5) - q(d, 0.5))} ${fmt(q(p, 0.99) - q(d, 0.99))}`);
console.log(`orvik start, no rules        ${fmt(q(g, 0.5))} ${fmt(q(g, 0.99))}`);
console.log(`  added                      ${fmt(q(g, 0.5) - q(d, 0.5))} ${fmt(q(g, 0.99) - q(d, 0.99))}`);
console.log(`direct, 1 KB                 ${fmt(q(dk, 0.5))} ${fmt(q(dk, 0.99))}`);
console.log(`six guardrails, 1 KB         ${fmt(q(gk, 0.5))} ${fmt(q(gk, 0.99))}`);
console.log(`  added                      ${fmt(q(gk, 0.5) - q(dk, 0.5))} ${fmt(q(gk, 0.99) - q(dk, 0.99))}`);
console.log(`8 in flight, no rules: ${(flightCalls / seconds).toFixed(0)} calls/s over ${flightCalls} calls; ` +
  `traces stored ${tracesAfter - tracesBefore} of ${flightCalls}`);
if (fast) {
  console.log(`8 in flight, no rules, native connector: ${(flightCalls / fast.seconds).toFixed(0)} calls/s; ` +
    `traces stored ${fast.traces} of ${flightCalls}`);
}
const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;
console.log(`peak memory (VmHWM) after the sequential calls: no rules ${mib(sequentialPeakKB)}, ` +
  `six guardrails ${mib(guardedSequentialPeakKB)}; no rules after 8 in flight ${mib(peakKB)}`);
