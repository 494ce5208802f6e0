// The gateway entry a running gateway writes into an agent (drift watcher,
// auto_install) names this executable, the active profile and the absolute
// configuration path; launching that entry as the agent would starts a
// gateway on the profile's own state database.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { privateHome } from "./gateway_lib.mjs";

const bin = process.env.ORVIK_BIN;
if (!bin) process.exit(77);

function waitFor(cond, what, ms = 30000) {
  const deadline = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const tick = () => {
      let v;
      try { v = cond(); } catch { v = undefined; }
      if (v) return resolve(v);
      if (Date.now() > deadline) return reject(new Error("timed out waiting for " + what));
      setTimeout(tick, 25);
    };
    tick();
  });
}

function gateway(cmd, args, env) {
  const child = spawn(cmd, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  child.stdout.resume();
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  child.errText = () => err;
  return child;
}

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.on("exit", resolve);
    child.stdin.end();
    child.kill("SIGTERM");
  });
}

const home = privateHome("agent-entry");
const profileDir = path.join(home.env.XDG_CONFIG_HOME, "orvik/profiles/work");
fs.mkdirSync(profileDir, { recursive: true, mode: 0o700 });
const configPath = path.join(profileDir, "config.yaml");
fs.writeFileSync(configPath, "drift_detection:\n  enforcement: auto_install\n  scan_interval: 1s\n", { mode: 0o600 });
const agentFile = path.join(home.env.XDG_CONFIG_HOME, "Claude/claude_desktop_config.json");
fs.mkdirSync(path.dirname(agentFile), { recursive: true });
fs.writeFileSync(agentFile, JSON.stringify({ mcpServers: {} }));

let failed = false;
const check = (ok, msg) => { if (!ok) { failed = true; console.error("FAIL: " + msg); } };

const first = gateway(bin, ["start", "--profile", "work"], home.env);
let entry;
try {
  entry = await waitFor(() => JSON.parse(fs.readFileSync(agentFile, "utf8")).mcpServers.orvik, "the gateway entry");
} catch (e) {
  console.error(first.errText());
  throw e;
} finally {
  await stop(first);
}
check(fs.realpathSync(entry.command) === fs.realpathSync(bin), "entry command " + entry.command);
check(JSON.stringify(entry.args) === JSON.stringify(["start", "--profile", "work", "--config", configPath]),
      "entry args " + JSON.stringify(entry.args));

// Launch the entry as the agent would, with no state left from the first run.
const profileDb = path.join(profileDir, "orvik.db");
const defaultDb = path.join(home.env.XDG_CONFIG_HOME, "orvik/orvik.db");
fs.rmSync(profileDb, { force: true });
fs.rmSync(defaultDb, { force: true });
const second = gateway(entry.command, entry.args, home.env);
try {
  await waitFor(() => fs.existsSync(profileDb), "the profile's database");
} catch (e) {
  console.error(second.errText());
  failed = true;
} finally {
  await stop(second);
}
check(!fs.existsSync(defaultDb), "the default profile's database was created");
fs.rmSync(home.root, { recursive: true, force: true });
if (failed) process.exit(1);
console.log("ok");
