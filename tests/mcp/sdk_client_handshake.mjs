// The official SDK client against the bridge without a desktop: the
// handshake it negotiates, the tool list it validates, tool errors as it
// sees them, and the helper gone once the client closes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { connect, types, sdkVersion, textOf, helperOf, processExists, waitFor } from './sdk.mjs';

const env = { DISPLAY: undefined };
const { client, transport, stderrText } = await connect(env);
const helper = await helperOf(stderrText);

assert.equal(client.getServerVersion().name, 'vellora-mcp');
assert.ok(client.getServerCapabilities().tools, 'the bridge offers tools');
assert.ok(client.getServerCapabilities().logging, 'the bridge offers logging');
assert.ok(client.getInstructions().includes('end_task'));
await client.ping();
await client.setLoggingLevel('info');

const { tools } = await client.listTools();
assert.deepEqual(tools.map((t) => t.name).sort(), [
  'click', 'end_task', 'grant_app', 'key', 'list_apps', 'permission_status', 'screenshot', 'scroll', 'type', 'ui_tree',
]);

// A helper failure and a bad argument are tool errors the model can read.
const shot = await client.callTool({ name: 'screenshot', arguments: {} });
assert.equal(shot.isError, true);
assert.equal(textOf(shot), 'the whole screen needs an Allow in this turn');
const bad = await client.callTool({ name: 'scroll', arguments: { app: 'gedit', x: 'left', y: 1 } });
assert.equal(bad.isError, true);
assert.equal(textOf(bad), 'x must be a number');

// An unknown tool is a protocol error.
await assert.rejects(client.callTool({ name: 'format_disk', arguments: {} }), (e) => {
  assert.equal(e.code, types.ErrorCode.InvalidParams);
  return true;
});

const status = JSON.parse(textOf(await client.callTool({ name: 'permission_status', arguments: {} })));
assert.equal(typeof status.accessibility, 'boolean');

await client.close();
// Under the sanitizers, the bridge's findings end up on its standard error.
assert.doesNotMatch(stderrText(), /Sanitizer|runtime error/);
await waitFor('the helper to end', () => (processExists(helper.pid) ? undefined : true), 15000);
assert.equal(fs.existsSync(path.dirname(helper.socket)), false, 'the socket folder is removed');
assert.equal(transport.pid, null);
console.log(`SDK ${sdkVersion} client: handshake, tools, errors and shutdown as expected`);
