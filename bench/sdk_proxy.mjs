// A plain pass-through MCP proxy written on the official TypeScript SDK,
// the yardstick for the gateway's own cost: stdio towards the client, the
// everything server as a stdio child behind it, tools/list and tools/call
// forwarded as they are.
//
//   node bench/sdk_proxy.mjs PEERS_DIR
import path from "node:path";
import { pathToFileURL } from "node:url";

const [peers] = process.argv.slice(2);
const base = path.join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm");
const imp = (p) => import(pathToFileURL(path.join(base, p)).href);
const { Client } = await imp("client/index.js");
const { StdioClientTransport } = await imp("client/stdio.js");
const { Server } = await imp("server/index.js");
const { StdioServerTransport } = await imp("server/stdio.js");
const { ListToolsRequestSchema, CallToolRequestSchema } = await imp("types.js");

const everything = path.resolve(peers, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const upstream = new Client({ name: "sdk-proxy", version: "1" }, { capabilities: {} });
await upstream.connect(new StdioClientTransport({ command: process.execPath, args: [everything, "stdio"], stderr: "ignore" }));
const server = new Server({ name: "sdk-proxy", version: "1" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, (req) => upstream.listTools(req.params));
server.setRequestHandler(CallToolRequestSchema, (req) => upstream.callTool(req.params));
await server.connect(new StdioServerTransport());
