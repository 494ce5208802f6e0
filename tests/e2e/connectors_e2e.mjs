// End-to-end tests of `orvik connectors` and `orvik search` as a user runs
// them: the built executable in a private home, output through pipes (no
// terminal), exit codes as a shell sees them.
//
//   ORVIK_BIN=build/src/cmd/orvik/orvik node tests/e2e/connectors_e2e.mjs
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { after, test } from "node:test";

import { privateHome } from "./gateway_lib.mjs";

const orvik = process.env.ORVIK_BIN;
if (!orvik) {
  console.log("ORVIK_BIN not set; skipping");
  process.exit(77);
}
const homes = [];
after(() => { for (const h of homes) fs.rmSync(h.root, { recursive: true, force: true }); });

function home(tag) {
  const h = privateHome(tag);
  homes.push(h);
  return h;
}

function run(h, args) {
  const r = spawnSync(orvik, args, { env: h.env, encoding: "utf8", stdio: ["pipe", "pipe", "pipe"], timeout: 30000 });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

function runAsync(h, args) {
  return new Promise((resolve) => {
    const p = spawn(orvik, args, { env: h.env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    p.stdout.on("data", (d) => { out += d; });
    p.on("close", (code) => resolve({ code, out }));
  });
}

test("add, list under both names, and refusals with exit code 1", () => {
  const h = home("conn");
  let r = run(h, ["connectors", "add", "fs"]);
  assert.equal(r.code, 1);
  assert.equal(r.out, "Error: either --command or --url is required\n");
  assert.ok(!fs.existsSync(h.configPath));

  r = run(h, ["connectors", "add", "fs", "--command", "npx", "--args", "-y pkg", "-e", "A=1", "-d", "Files"]);
  assert.equal(r.code, 0, r.out + r.err);
  assert.match(r.out, /^✓ Added connector fs \(enabled\)\n/);

  r = run(h, ["connectors", "add", "fs", "--url", "http://127.0.0.1:9/mcp"]);
  assert.equal(r.code, 1);
  assert.match(r.out, /^Warning: Connector fs already exists\./);

  const list = run(h, ["connectors", "list"]);
  assert.equal(list.code, 0);
  assert.match(list.out, /  ✓ fs {10}enabled  npx -y pkg\n    Files\n/);
  assert.match(list.out, /1 connector\(s\), 1 enabled\n$/);
  assert.doesNotMatch(list.out, /\x1b/, "no colour on a pipe");
  assert.equal(run(h, ["servers"]).out, list.out);
  assert.equal(run(h, ["connectors"]).out, list.out);
});

test("remove asks for confirmation and cannot without a terminal", () => {
  const h = home("remove");
  assert.equal(run(h, ["connectors", "add", "x", "--command", "cmd"]).code, 0);
  let r = run(h, ["connectors", "remove", "x"]);
  assert.equal(r.code, 1);
  assert.equal(r.out, "");
  assert.equal(r.err, "Error: could not display confirmation prompt; re-run with --force to remove non-interactively\n");
  assert.match(fs.readFileSync(h.configPath, "utf8"), /\n {4}x:\n/);

  r = run(h, ["connectors", "rm", "x", "--force"]);
  assert.equal(r.code, 0, r.out + r.err);
  assert.equal(r.out, "✓ Removed connector x\n");
  r = run(h, ["connectors", "delete", "x", "-f"]);
  assert.equal(r.code, 1);
  assert.equal(r.out, "Error: Connector x not found\n");
});

test("writers in parallel processes keep every change", async () => {
  const h = home("parallel");
  const n = 6;
  const results = await Promise.all(
    Array.from({ length: n }, (_, i) => runAsync(h, ["connectors", "add", `w${i}`, "--command", "cmd"])));
  for (const r of results) assert.equal(r.code, 0, r.out);
  const list = run(h, ["connectors"]);
  for (let i = 0; i < n; i++) assert.match(list.out, new RegExp(`✓ w${i} `));
  assert.match(list.out, new RegExp(`${n} connector\\(s\\), ${n} enabled`));
});

test("enable and disable a file given with --config", () => {
  const h = home("enable");
  const other = `${h.root}/other.yaml`;
  fs.writeFileSync(other, "upstream:\n  x:\n    command: cmd\n    enabled: false\n    retries: 3\n    tags: [a, b]\n");
  let r = run(h, ["connectors", "enable", "x", "--config", other]);
  assert.equal(r.code, 0, r.out + r.err);
  assert.equal(r.out, "✓ Enabled connector x\n\n  Restart your agent for changes to take effect.\n");
  const text = fs.readFileSync(other, "utf8");
  assert.match(text, /enabled: true/);
  assert.match(text, /retries: 3\n/);
  assert.match(text, /tags: \[a, b\]\n/);
  assert.ok(!fs.existsSync(h.configPath));
  r = run(h, ["connectors", "disable", "missing", "-c", other]);
  assert.equal(r.code, 1);
  assert.equal(r.out, "Error: disable server: upstream \"missing\" not found\n");
});

test("search is a command and wants one query", () => {
  const h = home("search");
  const r = run(h, ["search"]);
  assert.equal(r.code, 1);
  assert.doesNotMatch(r.err, /unknown command/);
  assert.match(r.err, /accepts 1 arg\(s\), received 0/);
  const help = run(h, ["search", "--help"]);
  assert.equal(help.code, 0);
  assert.match(help.out, /Searches the official MCP Registry and npm for matching connectors\./);
  assert.match(help.out, /--limit int +Maximum number of results/);
});
