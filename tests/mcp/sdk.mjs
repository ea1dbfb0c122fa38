// The official MCP TypeScript SDK's client, loaded from the folder
// scripts/install-deps installs it into, connected to the bridge under test
// over stdio. The bridge gets this process's whole environment (the SDK's
// default passes only a few variables, and the helper needs the desktop's).
import { createRequire } from 'node:module';
import path from 'node:path';
import fs from 'node:fs';

const npmDir = process.env.VELLORA_NPM_DIR;
export const bridgeBinary = process.env.VELLORA_MCP_BINARY;
if (!npmDir || !fs.existsSync(path.join(npmDir, 'node_modules/@modelcontextprotocol/sdk/package.json'))) {
  console.error(`no @modelcontextprotocol/sdk under ${npmDir}: run scripts/install-deps`);
  process.exit(1);
}
const require = createRequire(path.join(npmDir, 'package.json'));
export const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
export const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
export const types = require('@modelcontextprotocol/sdk/types.js');
export const sdkVersion = require('@modelcontextprotocol/sdk/package.json').version;

// Starts the bridge and completes the handshake. `stderrText()` is what the
// bridge wrote to standard error so far.
export async function connect(extraEnv = {}) {
  const env = { ...process.env, ...extraEnv };
  for (const key of Object.keys(env)) if (env[key] === undefined) delete env[key];
  const transport = new StdioClientTransport({
    command: bridgeBinary,
    args: [],
    env,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const client = new Client({ name: 'vellora-test', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  return { client, transport, stderrText: () => stderr };
}

// Polls `probe` until it returns a value other than undefined, or fails at
// the deadline with `what`.
export async function waitFor(what, probe, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export function textOf(result) {
  return result.content
    .filter((c) => c.type === 'text')
    .map((c) => c.text)
    .join('\n');
}

// The helper's pid and socket path from the bridge's start-up line.
export async function helperOf(stderrText) {
  return waitFor('the bridge start-up line', () => {
    const m = /serving with the helper \(pid (\d+)\) on (\S+)/.exec(stderrText());
    return m ? { pid: Number(m[1]), socket: m[2] } : undefined;
  });
}

export function processExists(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code !== 'ESRCH';
  }
}
