// Drives an MCP server with the official TypeScript SDK client, for tests.
//
//   node sdk_client.mjs -- COMMAND [ARGS...]
//
// Starts COMMAND as a stdio MCP server, connects, then reads one JSON
// command per line on stdin and prints one JSON line per answer on stdout:
//   {"op":"info"}                         -> server version, capabilities, instructions
//   {"op":"listTools"} {"op":"listResources"} {"op":"listPrompts"}
//   {"op":"callTool","name":"echo","arguments":{...},"meta":{...}}
//   {"op":"readResource","uri":"..."} {"op":"getPrompt","name":"...","arguments":{...}}
//   {"op":"setLoggingLevel","level":"info"}
//   {"op":"notifications"}                -> the notifications received so far (and forgets them)
//   {"op":"bench","name":"echo","arguments":{},"count":N,"concurrency":C}
//                                         -> {"count":N,"ms":elapsed}
//   {"op":"close"}
// Answers: {"ok":true,"result":...} or {"ok":false,"error":{"message":...,"code":...}}.
import readline from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import {
  LoggingMessageNotificationSchema,
  PromptListChangedNotificationSchema,
  ResourceListChangedNotificationSchema,
  ToolListChangedNotificationSchema,
} from "@modelcontextprotocol/sdk/types.js";

const sep = process.argv.indexOf("--");
const [command, ...args] = process.argv.slice(sep + 1);
const out = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

const client = new Client({ name: "sdk-test-client", version: "3.1.4" }, { capabilities: {} });
const notifications = [];
for (const schema of [
  ToolListChangedNotificationSchema,
  ResourceListChangedNotificationSchema,
  PromptListChangedNotificationSchema,
  LoggingMessageNotificationSchema,
]) {
  client.setNotificationHandler(schema, (n) => notifications.push(n));
}

const transport = new StdioClientTransport({ command, args, stderr: "inherit" });
try {
  await client.connect(transport);
  out({ ok: true, result: "connected" });
} catch (e) {
  out({ ok: false, error: { message: String(e?.message ?? e) } });
  process.exit(1);
}

async function run(cmd) {
  switch (cmd.op) {
    case "info":
      return {
        serverVersion: client.getServerVersion(),
        capabilities: client.getServerCapabilities(),
        instructions: client.getInstructions(),
      };
    case "listTools":
      return client.listTools();
    case "listResources":
      return client.listResources();
    case "listPrompts":
      return client.listPrompts();
    case "callTool": {
      const params = { name: cmd.name, arguments: cmd.arguments };
      if (cmd.meta) params._meta = cmd.meta;
      return client.callTool(params);
    }
    case "readResource":
      return client.readResource({ uri: cmd.uri });
    case "getPrompt":
      return client.getPrompt({ name: cmd.name, arguments: cmd.arguments });
    case "setLoggingLevel":
      return client.setLoggingLevel(cmd.level);
    case "notifications":
      return notifications.splice(0);
    case "bench": {
      const count = cmd.count ?? 1000;
      const concurrency = cmd.concurrency ?? 1;
      let next = 0;
      const start = process.hrtime.bigint();
      const worker = async () => {
        while (next < count) {
          next++;
          await client.callTool({ name: cmd.name, arguments: cmd.arguments ?? {} });
        }
      };
      await Promise.all(Array.from({ length: concurrency }, worker));
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      return { count, ms };
    }
    case "close":
      await client.close();
      return "closed";
    default:
      throw new Error(`unknown op ${cmd.op}`);
  }
}

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (!line.trim()) continue;
  let cmd;
  try {
    cmd = JSON.parse(line);
    const result = await run(cmd);
    out({ ok: true, result: result ?? null });
  } catch (e) {
    out({ ok: false, error: { message: String(e?.message ?? e), code: e?.code } });
  }
  if (cmd?.op === "close") break;
}
await client.close().catch(() => {});
process.exit(0);
