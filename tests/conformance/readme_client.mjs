// Starts the official MCP TypeScript SDK client from the client
// configuration that README.md gives (the ```json block right after the
// sentence that introduces it), exactly as a client would: its command
// looked up on PATH, with the built program first there, and its args and
// env. Connects, lists the tools and checks that the server's tools are
// offered.
//
// Usage: node readme_client.mjs QUILLHART_BINARY FIXTURES_DIR README

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// The sentence the configuration block follows in README.md.
const kIntro = 'An MCP client starts it from this entry of its configuration:';

const [binary, , readme] = process.argv.slice(2);
if (!binary || !readme) {
  console.error('usage: node readme_client.mjs QUILLHART_BINARY FIXTURES_DIR README');
  process.exit(2);
}

// The JSON text of the fenced block that directly follows the sentence.
function readmeClientConfig(text) {
  const at = text.indexOf(kIntro);
  assert.notEqual(at, -1, `README.md no longer has the sentence "${kIntro}"`);
  const block = text.slice(at + kIntro.length).match(/^\s*```json\n([\s\S]*?)\n\s*```/);
  assert.ok(block, `no \`\`\`json block right after "${kIntro}" in README.md`);
  return JSON.parse(block[1]);
}

const config = readmeClientConfig(readFileSync(readme, 'utf8'));
const entry = config?.mcpServers?.quillhart;
assert.ok(entry, 'README.md client configuration has no mcpServers.quillhart entry');
assert.equal(entry.command, 'quillhart', 'the configuration must start the quillhart found on PATH');
assert.ok(Array.isArray(entry.args), 'args must be an array');

const sandbox = mkdtempSync(join(tmpdir(), 'quillhart-readme-client-'));
// Only the program under test answers to `quillhart` first on PATH.
const bin = join(sandbox, 'bin');
mkdirSync(bin);
symlinkSync(binary, join(bin, 'quillhart'));
const transport = new StdioClientTransport({
  command: entry.command,
  args: entry.args,
  env: {
    ...(entry.env ?? {}),
    PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    HOME: join(sandbox, 'home'),
    QUILLHART_HOME: join(sandbox, 'qh-home'),
  },
  stderr: 'inherit',
});
const client = new Client({ name: 'quillhart-readme-client', version: '1.0.0' });

try {
  await client.connect(transport);
  assert.equal(client.getServerVersion()?.name, 'quillhart');
  const { tools } = await client.listTools();
  const names = new Set(tools.map((tool) => tool.name));
  for (const known of ['list_chats', 'task_status', 'memory_read']) {
    assert.ok(names.has(known), `${known} is not among the ${tools.length} tools listed`);
  }
  console.log(`ok: README's client configuration starts quillhart ${entry.args.join(' ')} (${tools.length} tools)`);
} finally {
  await client.close();
  rmSync(sandbox, { recursive: true, force: true });
}
