// Added latency of the gateway: the same tools/call (the everything
// server's echo) from the SDK client straight to the server over stdio and
// through `orvik start` (with its store; no guardrails yet), side by side,
// in alternating rounds so drift of the machine affects both alike.
//
//   node bench/gateway_latency.mjs ORVIK_BIN PEERS_DIR [calls]
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = await import(path.join(here, "../tests/e2e/gateway_lib.mjs"));
const [orvik, peers, callsArg] = process.argv.slice(2);
const calls = Number(callsArg ?? 4000);
const rounds = 8;
const sdk = await lib.loadSDK(peers);

const home = lib.privateHome("bench");
lib.writeConfig(home, { stdioMarker: crypto.randomUUID(), peers });

// Direct: the SDK's own stdio transport to the server.
const direct = new sdk.Client({ name: "bench", version: "1" }, { capabilities: {} });
await direct.connect(new sdk.StdioClientTransport({
  command: process.execPath, args: [lib.everythingScript(peers), "stdio"], env: home.env, stderr: "ignore",
}));

// Through the gateway.
const gw = new lib.Gateway(sdk, orvik, home.env);
const viaGateway = await gw.connect();
await gw.waitForTools(["ev__"]);

async function timed(client, name, n, out) {
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await client.callTool({ name, arguments: { message: "bench" } });
    out.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
}

const warm = [];
await timed(direct, "echo", 200, warm);
await timed(viaGateway, "ev__echo", 200, warm);
const d = [], g = [];
for (let r = 0; r < rounds; r++) {
  await timed(direct, "echo", calls / rounds, d);
  await timed(viaGateway, "ev__echo", calls / rounds, g);
}
const peakKB = gw.vmHWM();
await direct.close();
await viaGateway.close();
await gw.exited;
fs.rmSync(home.root, { recursive: true, force: true });

const q = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const fmt = (us) => `${us.toFixed(0).padStart(7)} µs`;
console.log(`tools/call echo, ${calls} calls per path, sequential`);
console.log(`                 median       p99`);
console.log(`direct        ${fmt(q(d, 0.5))} ${fmt(q(d, 0.99))}`);
console.log(`orvik start   ${fmt(q(g, 0.5))} ${fmt(q(g, 0.99))}`);
console.log(`added         ${fmt(q(g, 0.5) - q(d, 0.5))} ${fmt(q(g, 0.99) - q(d, 0.99))}`);
console.log(`gateway peak memory (VmHWM): ${(peakKB / 1024).toFixed(1)} MiB`);
