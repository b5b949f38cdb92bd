// The engine stand-in as the app and the interface use it: a real process on
// loopback with its discovery file in a temporary XDG_DATA_HOME.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const standIn = path.resolve(path.dirname(fileURLToPath(import.meta.url)), 'index.js');
const ORIGIN = 'vantrel-desktop://app';

async function waitFor(condition, what) {
  for (let i = 0; i < 2000; i++) {
    const value = condition();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function startStandIn(t, args = [], env = {}) {
  const dataHome = mkdtempSync(path.join(tmpdir(), 'vantrel-standin-'));
  const file = path.join(dataHome, 'Vantrel', 'engine.json');
  const child = spawn(process.execPath, [standIn, '--release-version', '9.8.7', ...args], {
    env: { ...process.env, ...env, XDG_DATA_HOME: dataHome },
    stdio: ['ignore', 'pipe', 'inherit']
  });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  t.after(() => {
    child.kill('SIGKILL');
    rmSync(dataHome, { recursive: true, force: true });
  });
  const address = await waitFor(() => /listening at (\S+);/.exec(output)?.[1], 'the start line');
  const discovery = () => JSON.parse(readFileSync(file, 'utf8'));
  return { child, file, dataHome, address, discovery, output: () => output };
}

async function announced(t, args) {
  const engine = await startStandIn(t, args);
  await waitFor(() => existsSync(engine.file), 'the discovery file');
  return engine;
}

function call(engine, name, input = {}, token = engine.discovery().token) {
  return fetch(`${engine.discovery().address}/v1/operations/${name}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ input })
  });
}

async function result(engine, name, input) {
  const response = await call(engine, name, input);
  assert.equal(response.status, 200);
  const body = await response.json();
  assert.deepEqual(Object.keys(body), ['operation', 'result']);
  assert.equal(body.operation, name);
  return body.result;
}

test('announces itself with the six members, written whole and private', async (t) => {
  const engine = await announced(t);
  const record = engine.discovery();
  assert.deepEqual(Object.keys(record), ['address', 'buildType', 'processId', 'protocolVersion', 'releaseVersion', 'token']);
  assert.equal(record.address, engine.address);
  assert.match(record.address, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(record.buildType, 'production');
  assert.equal(record.processId, engine.child.pid);
  assert.equal(record.protocolVersion, 1);
  assert.equal(record.releaseVersion, '9.8.7');
  assert.ok(record.token.length >= 32);
  assert.equal(statSync(engine.file).mode & 0o777, 0o600);
  assert.deepEqual(readdirSync(path.dirname(engine.file)), ['engine.json']);
  assert.ok(!engine.output().includes(record.token), 'the token is never printed');
});

test('requires the bearer token on every request', async (t) => {
  const engine = await announced(t);
  const { address, token } = engine.discovery();
  for (const authorization of [undefined, 'Bearer wrong', `bearer ${token}`, token]) {
    const headers = authorization ? { authorization } : {};
    const response = await fetch(`${address}/v1/operations`, { headers });
    assert.equal(response.status, 401, String(authorization));
    const body = await response.json();
    assert.deepEqual(Object.keys(body), ['error']);
  }
  const wrongToken = await call(engine, 'setup.status', {}, 'x'.repeat(43));
  assert.equal(wrongToken.status, 401);
});

test('answers the pre-flight for exactly the admitted origins', async (t) => {
  const preflight = (address, origin, method = 'POST') =>
    fetch(`${address}/v1/operations/setup.status`, {
      method: 'OPTIONS',
      headers: { origin, 'access-control-request-method': method, 'access-control-request-headers': 'authorization,content-type' }
    });
  const engine = await startStandIn(t);
  const admitted = await preflight(engine.address, ORIGIN);
  assert.equal(admitted.status, 204);
  assert.equal(admitted.headers.get('access-control-allow-origin'), ORIGIN);
  assert.equal(admitted.headers.get('access-control-allow-methods'), 'GET, POST');
  assert.equal(admitted.headers.get('access-control-allow-headers'), 'authorization, content-type');
  for (const [origin, method] of [['http://127.0.0.1:5173', 'POST'], ['null', 'GET'], [ORIGIN, 'DELETE']]) {
    const refused = await preflight(engine.address, origin, method);
    assert.equal(refused.status, 403, `${origin} ${method}`);
    assert.equal(refused.headers.get('access-control-allow-origin'), null);
  }

  const testOrigin = 'http://127.0.0.1:5173';
  const forTests = await startStandIn(t, ['--allow-origin', testOrigin]);
  assert.equal((await preflight(forTests.address, testOrigin)).status, 204);
  assert.equal((await preflight(forTests.address, ORIGIN)).status, 403);

  // The development loop's pages are admitted through the environment, beside the app's own origin.
  const devOrigin = 'http://127.0.0.1:1420';
  const forDevelopment = await startStandIn(t, [], { VANTREL_STANDIN_ALLOW_ORIGIN: devOrigin });
  assert.equal((await preflight(forDevelopment.address, devOrigin)).status, 204);
  assert.equal((await preflight(forDevelopment.address, ORIGIN)).status, 204);
  assert.equal((await preflight(forDevelopment.address, testOrigin)).status, 403);
});

test('serves the manifest and the operations with exactly the documented keys', async (t) => {
  const engine = await announced(t);
  const { address, token } = engine.discovery();
  const manifestResponse = await fetch(`${address}/v1/operations`, { headers: { authorization: `Bearer ${token}`, origin: ORIGIN } });
  assert.equal(manifestResponse.headers.get('access-control-allow-origin'), ORIGIN);
  const manifest = await manifestResponse.json();
  assert.deepEqual(Object.keys(manifest), ['protocolVersion', 'operations']);
  assert.deepEqual(
    manifest.operations.map((o) => o.name),
    ['auth.start', 'setup.status', 'settings.read', 'settings.preview', 'settings.apply']
  );
  for (const operation of manifest.operations) {
    assert.deepEqual(Object.keys(operation), [
      'name', 'title', 'description', 'inputSchema', 'outputSchema', 'effects', 'requiresApproval', 'destructive', 'idempotent'
    ]);
  }

  assert.deepEqual(await result(engine, 'setup.status'), { phase: 'signed-out', account: null, pendingActions: [] });
  const settings = await result(engine, 'settings.read');
  assert.deepEqual(Object.keys(settings), ['buildType', 'environment', 'availableEnvironments', 'shared']);
  assert.equal(settings.environment, 'production');
  assert.deepEqual(settings.availableEnvironments, ['production', 'qa', 'preview', 'localhost']);
  assert.deepEqual(Object.keys(settings.shared), ['WEBSITE_URL', 'AGENT_API_URL', 'AGENT_RELEASE_URL', 'AGENT_RELEASE_PUBLIC_KEY']);
  const preview = await result(engine, 'settings.preview', { environment: 'qa' });
  assert.equal(preview.environment, 'qa');
  assert.notEqual(preview.shared.WEBSITE_URL, settings.shared.WEBSITE_URL);
  assert.equal((await result(engine, 'settings.read')).environment, 'production', 'a preview changes nothing');

  for (const [name, input, status] of [
    ['nothing.here', {}, 404],
    ['settings.preview', { environment: 'staging' }, 400],
    ['settings.apply', {}, 400]
  ]) {
    const response = await call(engine, name, input);
    assert.equal(response.status, status, name);
    const body = await response.json();
    assert.deepEqual(Object.keys(body), ['error']);
    assert.ok(body.error.length > 0);
  }
});

test('signs the demo account in through the browser page', async (t) => {
  const engine = await announced(t);
  const started = await result(engine, 'auth.start');
  assert.equal(started.phase, 'awaiting-browser');
  assert.equal(started.account, null);
  assert.equal(started.pendingActions.length, 1);
  const action = started.pendingActions[0];
  assert.deepEqual(Object.keys(action), ['id', 'type', 'status', 'explanation', 'url', 'expiresAt']);
  assert.equal(action.type, 'authentication');
  assert.equal(action.status, 'pending');
  assert.match(action.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(action.expiresAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
  assert.ok(action.url.startsWith(`${engine.address}/sign-in/`));
  assert.deepEqual(await result(engine, 'setup.status'), started);

  const page = await fetch(action.url);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<form method="post">/);
  assert.equal((await fetch(`${engine.address}/sign-in/guessed`)).status, 404);

  const approved = await fetch(action.url, { method: 'POST', body: new URLSearchParams({ decision: 'approve' }) });
  assert.equal(approved.status, 200);
  assert.deepEqual(await result(engine, 'setup.status'), {
    phase: 'signed-in',
    account: { id: 'acct_3f9c2a7d41e8', name: 'Ada Lovelace', email: 'ada@example.com' },
    pendingActions: []
  });
  const again = await fetch(action.url, { method: 'POST', body: new URLSearchParams({ decision: 'approve' }) });
  assert.equal(again.status, 404, 'an attempt is used once');
});

test('settings.apply answers, then restarts on a new port and token', async (t) => {
  const engine = await announced(t, ['--signed-in']);
  const before = engine.discovery();
  const applied = await result(engine, 'settings.apply', { environment: 'preview' });
  assert.deepEqual(Object.keys(applied), ['settings', 'restartRequired']);
  assert.equal(applied.restartRequired, true);
  assert.equal(applied.settings.environment, 'preview');

  const after = await waitFor(() => {
    const record = engine.discovery();
    return record.token !== before.token ? record : null;
  }, 'the new discovery file');
  assert.notEqual(after.address, before.address);
  assert.equal((await result(engine, 'settings.read')).environment, 'preview');
  assert.equal((await result(engine, 'setup.status')).phase, 'signed-in');
});

test('test options: development build, a file that comes late or never', async (t) => {
  const development = await announced(t, ['--build-type', 'development']);
  assert.equal(development.discovery().buildType, 'development');
  assert.equal((await result(development, 'settings.read')).buildType, 'development');

  for (const args of [['--no-discovery'], ['--start-delay', '600000']]) {
    const engine = await startStandIn(t, args);
    const response = await fetch(`${engine.address}/v1/operations`);
    assert.equal(response.status, 401, 'listening already');
    assert.equal(existsSync(engine.file), false, args.join(' '));
  }
});

test('--exit-after-probe: answers the manifest once, then exits and leaves its file', async (t) => {
  const engine = await announced(t, ['--exit-after-probe']);
  const exited = new Promise((resolve) => engine.child.on('exit', resolve));
  const unauthorized = await fetch(`${engine.address}/v1/operations`);
  assert.equal(unauthorized.status, 401, 'an unauthorized request does not end it');
  const response = await fetch(`${engine.address}/v1/operations`, {
    headers: { authorization: `Bearer ${engine.discovery().token}` }
  });
  assert.equal(response.status, 200);
  assert.equal(await exited, 3);
  assert.equal(existsSync(engine.file), true, 'the stale file stays');
});

test('refuses unknown options', async () => {
  const child = spawn(process.execPath, [standIn, '--bogus'], { stdio: 'ignore' });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 2);
});
