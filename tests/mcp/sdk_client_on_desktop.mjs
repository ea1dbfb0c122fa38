// The official SDK client drives gedit through the bridge on the test
// desktop (scripts/desktop run): the tools an agent uses, in the order it
// uses them, a person's Escape, a cancelled call, and the helper gone once
// the client closes.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { connect, types, textOf, helperOf, processExists, waitFor } from './sdk.mjs';

if (!process.env.DISPLAY) {
  console.error('needs a desktop: scripts/desktop run -- ctest -L desktop');
  process.exit(1);
}

const line = 'Grüße aus Köln — 東京 ✓ 🚀';
const gedit = spawn('gedit', ['--standalone'], { stdio: 'ignore' });
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vellora-mcp-test-'));
let session;

function step(what) {
  console.log(`-- ${what}`);
}

async function call(name, args = {}, options = {}) {
  return session.client.callTool({ name, arguments: args }, types.CallToolResultSchema, options);
}

async function ok(name, args = {}) {
  const result = await call(name, args);
  assert.notEqual(result.isError, true, `${name} failed: ${textOf(result)}`);
  return result;
}

// The text area's reference once gedit's window is on the accessibility
// bus, which may be after it is on screen.
async function textAreaRef(app) {
  const tree = await call('ui_tree', { app });
  const m = tree.isError ? null : /\[(e\d+)\] AXTextArea/.exec(textOf(tree));
  return m ? m[1] : undefined;
}

try {
  const logs = [];
  session = await connect();
  session.client.setNotificationHandler(types.LoggingMessageNotificationSchema, (n) => logs.push(n.params));
  const helper = await helperOf(session.stderrText);
  assert.ok(fs.existsSync(helper.socket), 'the helper listens in its private folder');
  assert.equal(fs.statSync(path.dirname(helper.socket)).mode & 0o777, 0o700);

  step('list tools');
  const { tools } = await session.client.listTools();
  for (const t of tools) assert.ok(t.description && t.inputSchema.type === 'object', t.name);

  step('list apps until gedit shows a window');
  const app = await waitFor('gedit in list_apps', async () => {
    const apps = JSON.parse(textOf(await ok('list_apps')));
    const entry = apps.find((a) => /gedit/i.test(a.appId) && a.windows.length > 0);
    return entry ? entry.appId : undefined;
  });

  step(`grant ${app}`);
  assert.match(textOf(await ok('grant_app', { app })), /^Granted /);

  step('screenshot of gedit');
  const shot = await ok('screenshot', { app });
  const image = shot.content.find((c) => c.type === 'image');
  assert.equal(image.mimeType, 'image/jpeg');
  const size = /(\d+)x(\d+) pixels/.exec(textOf(shot));
  assert.ok(size, textOf(shot));
  const file = path.join(work, 'shot.jpg');
  fs.writeFileSync(file, Buffer.from(image.data, 'base64'));
  const decoded = execFileSync('identify', ['-format', '%m %w %h', file]).toString();
  assert.equal(decoded, `JPEG ${size[1]} ${size[2]}`);

  step('UI tree, click the text area by its reference, type');
  const ref = await waitFor('a text area in the tree', () => textAreaRef(app));
  await ok('click', { app, element: ref });
  const progress = [];
  const typed = await session.client.callTool(
    { name: 'type', arguments: { app, text: line } },
    types.CallToolResultSchema,
    { onprogress: (p) => progress.push(p.progress) },
  );
  assert.notEqual(typed.isError, true, textOf(typed));
  // The SDK hands notifications on a turn of its event loop later than the
  // response, so the final progress, written just before the result, may
  // reach the handler after the call has ended and be dropped.
  assert.equal(progress[0], 0);
  assert.ok(progress.length <= 2 && progress.every((p) => p <= 1), String(progress));

  step('read the text back through the tree');
  const typedLine = await waitFor('the typed text in the text area', async () => {
    const tree = textOf(await ok('ui_tree', { app }));
    return tree.split('\n').find((l) => l.includes('AXTextArea') && l.includes(line));
  });
  // The bridge asks for the detailed tree: the states come with each line.
  assert.match(typedLine, /\{focused\}/, typedLine);

  step("a person's Escape");
  // The turn is still driving after the input, so Escape stops it.
  execFileSync('xdotool', ['key', 'Escape']);
  const stopLog = await waitFor('the stop as a log message', () =>
    logs.find((l) => l.level === 'warning' && /stopped the bot with Escape/.test(l.data)),
  );
  assert.equal(stopLog.logger, 'vellora-mcp');
  for (const [name, args] of [
    ['key', { app, keys: 'ctrl+a' }],
    ['click', { app, element: ref }],
    ['type', { app, text: 'more' }],
  ]) {
    const refused = await call(name, args);
    assert.equal(refused.isError, true, name);
    assert.equal(textOf(refused), 'The person stopped the bot.', name);
  }

  step('end the task; the next call starts a new one');
  await ok('end_task');
  await ok('grant_app', { app });
  const again = await waitFor('a text area in the new task', () => textAreaRef(app));
  await ok('click', { app, element: again });

  step('cancel a running type: its turn stops in the helper');
  const controller = new AbortController();
  const typing = session.client
    .callTool({ name: 'type', arguments: { app, text: ' and a long line '.repeat(8) } }, types.CallToolResultSchema, {
      signal: controller.signal,
      onprogress: () => controller.abort('the agent changed its mind'),
    })
    .then(
      () => 'answered',
      () => 'cancelled',
    );
  assert.equal(await typing, 'cancelled');
  await waitFor('the cancelled turn to stop', () => logs.find((l) => /because its call was cancelled/.test(l.data)));
  const after = await call('key', { app, keys: 'ctrl+a' });
  assert.equal(after.isError, true);
  assert.equal(textOf(after), 'The person stopped the bot.');

  step('close the client in the middle of a long type: the helper and its socket are gone');
  await ok('end_task');
  await ok('grant_app', { app });
  await ok('click', { app, element: await waitFor('a text area', () => textAreaRef(app)) });
  let started;
  const typingStarted = new Promise((resolve) => {
    started = resolve;
  });
  session.client
    .callTool({ name: 'type', arguments: { app, text: 'typing while the client goes '.repeat(20) } }, undefined, {
      onprogress: () => started(),
    })
    .catch(() => {});
  await typingStarted;
  await session.client.close();
  // Under the sanitizers, the bridge's findings end up on its standard error.
  assert.doesNotMatch(session.stderrText(), /Sanitizer|runtime error/);
  session = undefined;
  await waitFor('the helper to end', () => (processExists(helper.pid) ? undefined : true), 15000);
  assert.equal(fs.existsSync(helper.socket), false);
  assert.equal(fs.existsSync(path.dirname(helper.socket)), false);
  console.log('the SDK client drove gedit through vellora-mcp as expected');
} finally {
  if (session) await session.client.close().catch(() => {});
  gedit.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}
