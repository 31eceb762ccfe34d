// Drives `quillhart mcp serve` over streamable HTTP with the official MCP
// TypeScript SDK client and an API key: connect, list the tools (engine
// tools only without --expose-desktop), call a tool, and have a wrong key
// refused.
//
// Usage: node mcp_http.mjs QUILLHART_BINARY FIXTURES_DIR

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node mcp_http.mjs QUILLHART_BINARY FIXTURES_DIR');
  process.exit(2);
}

const sandbox = mkdtempSync(join(tmpdir(), 'quillhart-mcp-http-conformance-'));
const env = {
  PATH: process.env.PATH ?? '/usr/bin:/bin',
  HOME: join(sandbox, 'home'),
  QUILLHART_HOME: join(sandbox, 'qh-home'),
};
const created = execFileSync(
  binary, ['admin', 'key', 'create', '--tenant', 'local', '--kind', 'operator', '--scope', 'read,execute'],
  { env, encoding: 'utf8' });
const key = created.match(/qhk_[a-z]{2}_[0-9a-f]{12}_[0-9a-f]{64}/)?.[0];
assert.ok(key, `no key in: ${created}`);

const server = spawn(binary, ['mcp', 'serve', '--bind', '127.0.0.1:0'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
const url = await new Promise((resolve, reject) => {
  let said = '';
  server.stderr.on('data', (chunk) => {
    said += chunk;
    const found = said.match(/quillhart mcp serve on (http:\/\/\S+\/mcp)/);
    if (found) resolve(found[1]);
  });
  server.on('exit', () => reject(new Error(`mcp serve ended: ${said}`)));
});

const connect = async (token) => {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'quillhart-conformance', version: '1.0.0' });
  await client.connect(transport);
  return client;
};

try {
  const client = await connect(key);
  assert.equal(client.getServerVersion()?.name, 'quillhart');
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.ok(names.includes('list_jobs'), names.join(' '));
  assert.ok(!names.includes('list_chats'), 'desktop tools listed without --expose-desktop');
  // The answer comes back as a tool result, whatever the tool makes of it.
  const listed = await client.callTool({ name: 'list_jobs', arguments: {} });
  assert.ok(Array.isArray(listed.content) && listed.content.length > 0, JSON.stringify(listed));
  await client.close();

  await assert.rejects(connect(key.slice(0, -1) + (key.endsWith('0') ? '1' : '0')));
  console.log(`mcp serve over HTTP: ${tools.length} tools, list_jobs called, a wrong key refused`);
} finally {
  server.kill('SIGKILL');
  rmSync(sandbox, { recursive: true, force: true });
}
