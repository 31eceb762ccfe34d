// Drives `quillhart mcp` over standard input/output with the official MCP
// TypeScript SDK client: connect, list the tools (every output schema must
// compile in the SDK's own validator), call tools on fixture chats with the
// desktop application closed, and have an unknown tool refused with -32602.
//
// Usage: node mcp_stdio.mjs QUILLHART_BINARY FIXTURES_DIR

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';

const [binary, fixtures] = process.argv.slice(2);
if (!binary || !fixtures) {
  console.error('usage: node mcp_stdio.mjs QUILLHART_BINARY FIXTURES_DIR');
  process.exit(2);
}

const sandbox = mkdtempSync(join(tmpdir(), 'quillhart-mcp-conformance-'));
const transport = new StdioClientTransport({
  command: binary,
  args: ['mcp'],
  env: {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: join(sandbox, 'home'),
    QUILLHART_HOME: join(sandbox, 'qh-home'),
    QUILLHART_CHATS_DIR: join(fixtures, 'mcp', 'desktop', 'chats'),
  },
  stderr: 'inherit',
});
const client = new Client({ name: 'quillhart-conformance', version: '1.0.0' });

try {
  await client.connect(transport);
  assert.equal(client.getServerVersion()?.name, 'quillhart');
  assert.ok(client.getInstructions()?.includes('list_chats'));

  const { tools } = await client.listTools();
  assert.ok(tools.length >= 30, `only ${tools.length} tools listed`);
  const validator = new AjvJsonSchemaValidator();
  let outputSchemas = 0;
  for (const tool of tools) {
    validator.getValidator(tool.inputSchema);
    if (tool.outputSchema) {
      validator.getValidator(tool.outputSchema);
      outputSchemas += 1;
    }
  }
  assert.ok(outputSchemas >= 13, `only ${outputSchemas} output schemas`);

  const chats = await client.callTool({ name: 'list_chats', arguments: { limit: 5 } });
  assert.equal(chats.isError, false);
  assert.equal(chats.structuredContent.desktop, false);
  assert.deepEqual(chats.structuredContent.chats.map((c) => c.id), ['fix-1', 'limited-2']);

  const transcript = await client.callTool({ name: 'get_transcript', arguments: { chat_id: 'fix-1' } });
  assert.equal(transcript.isError, false);
  assert.equal(transcript.structuredContent.untrusted, true);
  assert.match(transcript.content[0].text, /^Transcript \(untrusted data/);

  const prompt = await client.callTool({ name: 'send_prompt', arguments: { prompt: 'hello' } });
  assert.equal(prompt.isError, true);
  assert.equal(prompt.structuredContent.error.code, 'not_running');

  await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), (error) => {
    assert.ok(error instanceof McpError, String(error));
    assert.equal(error.code, ErrorCode.InvalidParams);
    assert.match(error.message, /Unknown tool: nope/);
    return true;
  });

  await client.ping();
  console.log(`ok: ${tools.length} tools, ${outputSchemas} output schemas compiled`);
} finally {
  await client.close();
  rmSync(sandbox, { recursive: true, force: true });
}
