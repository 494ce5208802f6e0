// Shared helpers of the gateway's end-to-end tests and benchmark: a
// private home, the reference "everything" server over streamable HTTP, and
// an SDK client driving a gateway process that this script spawns itself
// (so it can see the exit code, send signals and close stdin).
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

export async function loadSDK(peers) {
  const base = path.join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm");
  const imp = (p) => import(pathToFileURL(path.join(base, p)).href);
  const { Client } = await imp("client/index.js");
  const { StdioClientTransport } = await imp("client/stdio.js");
  const { ReadBuffer, serializeMessage } = await imp("shared/stdio.js");
  const types = await imp("types.js");
  return { Client, StdioClientTransport, ReadBuffer, serializeMessage, types };
}

export function everythingScript(peers) {
  return path.resolve(peers, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");
}

// privateHome makes HOME and the XDG directories under one temporary
// directory; the real ones are never touched.
export function privateHome(tag) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `orvik-e2e-${tag}-`));
  const env = {
    PATH: process.env.PATH,
    HOME: root,
    XDG_CONFIG_HOME: path.join(root, ".config"),
    XDG_DATA_HOME: path.join(root, ".local/share"),
    XDG_STATE_HOME: path.join(root, ".local/state"),
    XDG_CACHE_HOME: path.join(root, ".cache"),
    ORVIK_NO_AUTO_LOGIN: "1",
    ORVIK_NO_AUTO_LINK: "1",
    ORVIK_NO_UPDATE_CHECK: "1",
    ORVIK_NO_SEED_AUTH: "1",
  };
  const stateDir = path.join(env.XDG_CONFIG_HOME, "orvik");
  fs.mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  return { root, env, stateDir, configPath: path.join(stateDir, "config.yaml") };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, "127.0.0.1");
      c.on("connect", () => { c.destroy(); resolve(true); });
      c.on("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on 127.0.0.1:${port}`);
}

// startEverythingHTTP runs the reference server in streamable HTTP mode on
// 127.0.0.1 only.
export async function startEverythingHTTP(peers, env, reusePort = 0) {
  const port = reusePort || await freePort();
  const child = spawn(process.execPath,
    ["--require", path.resolve(peers, "loopback_only.cjs"), everythingScript(peers), "streamableHttp"],
    { env: { ...env, PORT: String(port) }, stdio: ["ignore", "ignore", "ignore"] });
  await waitForPort(port);
  return { url: `http://127.0.0.1:${port}/mcp`, stop: () => child.kill("SIGKILL"), child };
}

// Gateway is one `orvik start` process with an SDK client on its stdio.
export class Gateway {
  constructor(sdk, orvik, env, args = ["start"]) {
    this.sdk = sdk;
    this.stderr = "";
    this.proc = spawn(orvik, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    this.proc.stderr.on("data", (d) => { this.stderr += d.toString(); });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
    this.notifications = [];
  }

  // transport adapts the process's stdio to the SDK's Transport contract.
  transport() {
    const { ReadBuffer, serializeMessage } = this.sdk;
    const buf = new ReadBuffer();
    const proc = this.proc;
    const t = {
      async start() {
        proc.stdout.on("data", (chunk) => {
          buf.append(chunk);
          for (;;) {
            const msg = buf.readMessage();
            if (msg === null) break;
            t.onmessage?.(msg);
          }
        });
        proc.stdout.on("end", () => t.onclose?.());
      },
      async send(message) {
        if (proc.stdin.writable) proc.stdin.write(serializeMessage(message));
      },
      async close() {
        proc.stdin.end();
      },
    };
    return t;
  }

  async connect() {
    const { Client, types } = this.sdk;
    this.client = new Client({ name: "e2e-agent", version: "1.0.0" }, { capabilities: {} });
    this.client.setNotificationHandler(types.ToolListChangedNotificationSchema, (n) => this.notifications.push(n));
    await this.client.connect(this.transport());
    return this.client;
  }

  // waitForTools lists tools until every wanted prefix has at least one.
  async waitForTools(prefixes) {
    for (let i = 0; i < 600; i++) {
      const { tools } = await this.client.listTools();
      if (prefixes.every((p) => tools.some((t) => t.name.startsWith(p)))) return tools;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`tools with prefixes ${prefixes} never appeared; stderr:\n${this.stderr}`);
  }

  // vmHWM is the process's peak resident memory in kB.
  vmHWM() {
    const status = fs.readFileSync(`/proc/${this.proc.pid}/status`, "utf8");
    const m = status.match(/VmHWM:\s+(\d+) kB/);
    return m ? Number(m[1]) : NaN;
  }
}

// processesWithEnv lists the pids of processes whose environment holds
// name=value (a marker given to connector processes).
export function processesWithEnv(name, value) {
  const want = `${name}=${value}`;
  const out = [];
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (env.includes(want)) out.push(Number(pid));
    } catch { /* gone or not ours */ }
  }
  return out;
}

export function sqlite(db, sql) {
  return execFileSync("sqlite3", [db, sql], { encoding: "utf8" }).trim();
}

export function writeConfig(home, { stdioMarker, httpURL, peers }) {
  const lines = ["server:", "  name: orvik", "upstream:"];
  lines.push(
    "  ev:",
    `    command: ${JSON.stringify(process.execPath)}`,
    `    args: [${JSON.stringify(everythingScript(peers))}, "stdio"]`,
    "    env:",
    `      ORVIK_E2E_MARKER: ${JSON.stringify(stdioMarker)}`,
    "    enabled: true");
  if (httpURL) lines.push("  evhttp:", `    url: ${JSON.stringify(httpURL)}`, "    enabled: true");
  fs.writeFileSync(home.configPath, lines.join("\n") + "\n", { mode: 0o600 });
}
