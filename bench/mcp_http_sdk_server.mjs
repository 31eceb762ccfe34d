// The reference for bench/mcp_http_bench.sh: a minimal MCP server on the
// official TypeScript SDK over streamable HTTP, stateless with JSON
// responses, answering tools/list with the tools array it is given and
// checking one bearer token by its SHA-256 digest, as quillhart does.
//
// Usage: node mcp_http_sdk_server.mjs PORT TOOLS_JSON_FILE TOKEN

import { createHash, timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const [port, toolsFile, token] = process.argv.slice(2);
const tools = JSON.parse(readFileSync(toolsFile, 'utf8'));
const digest = createHash('sha256').update(token).digest();

const authorized = (header) => {
  const match = /^bearer (\S+)$/i.exec(header ?? '');
  if (!match) return false;
  return timingSafeEqual(createHash('sha256').update(match[1]).digest(), digest);
};

const readBody = (req) =>
  new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });

createServer(async (req, res) => {
  if (req.method !== 'POST' || req.url !== '/mcp') {
    res.writeHead(404).end();
    return;
  }
  if (!authorized(req.headers.authorization)) {
    res.writeHead(401, { 'WWW-Authenticate': 'Bearer realm="bench"' }).end('{"error":"unauthorized"}');
    return;
  }
  const body = JSON.parse(await readBody(req));
  const server = new Server({ name: 'bench', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
}).listen(Number(port), '127.0.0.1', () => console.error(`sdk server on ${port}`));
