#!/usr/bin/env node
// Vantrel Engine stand-in.
//
// The real Vantrel Engine is a separate product. This stand-in honours the
// parts of its contract that the desktop app relies on, so that the app can
// be demonstrated, developed and tested without it: it listens on 127.0.0.1
// on a free port, announces itself in the discovery file
// ($XDG_DATA_HOME/Vantrel/engine.json, else ~/.local/share/Vantrel/engine.json),
// requires the bearer token on every API request, and serves the operation
// manifest and the operations auth.start, setup.status, settings.read,
// settings.preview and settings.apply. auth.start points at a small sign-in
// page served here; approving it signs in the demo account (Ada Lovelace).
// settings.apply restarts the engine on a new port with a new token.
//
// Usage: node index.js [options]
//   --release-version <v>   release version to announce (the desktop app passes its own version)
//   --build-type <type>     "production" (default) or "development"
//   --allow-origin <origin> page origin admitted to cross-origin requests, instead of the
//                           default vantrel-desktop://app; repeatable
//   --start-delay <ms>      wait this long after listening before writing the discovery file
//   --no-discovery          listen, but never write the discovery file
//   --hang                  accept connections but never answer a request
//   --exit-after-probe      exit, leaving the discovery file behind, once the first
//                           authorized GET of the operation manifest is answered
//   --signed-in             start with the demo account already signed in
//   --log-requests          print one line per request received (for benchmarks)
//
// Standard output gets one line per start, with the address and the discovery
// file's path; the token is never printed (read it from the discovery file).
// With --log-requests it also gets "request <time> <method> <path>" as each
// request arrives, <time> in milliseconds since 1970 with a fraction.
//
// Environment: VANTREL_STANDIN_REQUEST_LOG names a file that gets one JSON line
// per answered request ({method, path, origin, status, arrival}, arrival as the
// time above; never a header's value otherwise). An app starts its engine with its own environment, so this is
// how a test outside the app sees the app's page talk to the engine.
// VANTREL_STANDIN_ALLOW_ORIGIN names one more page origin admitted besides
// those above: the app starts its engine with no options of our choosing, so
// this is how the development loop (./scripts/dev) admits its pages, served
// from http://127.0.0.1:1420.
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { timingSafeEqual, randomBytes } from 'node:crypto';
import { setTimeout as delay } from 'node:timers/promises';
import { discoveryFilePath, writeDiscoveryFile, removeDiscoveryFileOf } from './discovery.js';
import { EngineState, MANIFEST, OperationError, runOperation } from './operations.js';
import { approvalPage, expiredPage, resultPage } from './sign-in-page.js';

const DEFAULT_ORIGIN = 'vantrel-desktop://app';
const REQUEST_LOG = process.env.VANTREL_STANDIN_REQUEST_LOG;
const MAX_BODY_BYTES = 1 << 20;
const USAGE = 'usage: index.js [--release-version <v>] [--build-type production|development] ' +
  '[--allow-origin <origin>]... [--start-delay <ms>] [--no-discovery] [--hang] [--exit-after-probe] [--signed-in] [--log-requests]';

function parseOptions(argv) {
  const options = {
    releaseVersion: '0.0.0-standin',
    buildType: 'production',
    allowedOrigins: [],
    startDelayMs: 0,
    writeDiscovery: true,
    hang: false,
    exitAfterProbe: false,
    signedIn: false,
    logRequests: false
  };
  const valueOf = (i, name) => {
    if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    switch (arg) {
      case '--release-version':
        options.releaseVersion = valueOf(i++, arg);
        if (!options.releaseVersion) throw new Error('--release-version must not be empty');
        break;
      case '--build-type':
        options.buildType = valueOf(i++, arg);
        if (!['production', 'development'].includes(options.buildType)) {
          throw new Error('--build-type must be production or development');
        }
        break;
      case '--allow-origin':
        options.allowedOrigins.push(valueOf(i++, arg));
        break;
      case '--start-delay':
        options.startDelayMs = Number(valueOf(i++, arg));
        if (!Number.isInteger(options.startDelayMs) || options.startDelayMs < 0) {
          throw new Error('--start-delay must be a whole number of milliseconds');
        }
        break;
      case '--no-discovery':
        options.writeDiscovery = false;
        break;
      case '--hang':
        options.hang = true;
        break;
      case '--exit-after-probe':
        options.exitAfterProbe = true;
        break;
      case '--signed-in':
        options.signedIn = true;
        break;
      case '--log-requests':
        options.logRequests = true;
        break;
      default:
        throw new Error(`unknown option ${arg}`);
    }
  }
  if (options.allowedOrigins.length === 0) options.allowedOrigins.push(DEFAULT_ORIGIN);
  if (process.env.VANTREL_STANDIN_ALLOW_ORIGIN) options.allowedOrigins.push(process.env.VANTREL_STANDIN_ALLOW_ORIGIN);
  return options;
}

function sendJson(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    ...headers,
    'content-type': 'application/json; charset=utf-8',
    'content-length': Buffer.byteLength(text),
    'cache-control': 'no-store'
  });
  res.end(text);
}

function sendHtml(res, status, html) {
  res.writeHead(status, {
    'content-type': 'text/html; charset=utf-8',
    'content-length': Buffer.byteLength(html),
    'cache-control': 'no-store',
    'content-security-policy': "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'",
    'referrer-policy': 'no-referrer'
  });
  res.end(html);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new OperationError(413, 'The request body is too large.'));
        req.destroy();
      } else chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function logRequest(req, res, arrival) {
  const line = {
    method: req.method,
    path: new URL(req.url, 'http://127.0.0.1').pathname,
    origin: req.headers.origin ?? null,
    status: res.statusCode,
    arrival: Number(arrival.toFixed(3))
  };
  appendFileSync(REQUEST_LOG, JSON.stringify(line) + '\n');
}

function sameSecret(given, expected) {
  const a = Buffer.from(given);
  const b = Buffer.from(expected);
  return a.length === b.length && timingSafeEqual(a, b);
}

function operationInput(text) {
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    throw new OperationError(400, 'The request body is not JSON.');
  }
  if (!body || typeof body !== 'object' || Array.isArray(body) || Object.keys(body).join() !== 'input') {
    throw new OperationError(400, 'The request body must be a JSON object whose one key is input.');
  }
  return body.input;
}

class StandInEngine {
  constructor(options) {
    this.options = options;
    this.state = new EngineState({ buildType: options.buildType, signedIn: options.signedIn });
    this.discoveryFile = discoveryFilePath();
    this.instance = null;
  }

  // One listening server with its own port and token.
  async listen() {
    const token = randomBytes(32).toString('base64url');
    const instance = { token, server: null, address: '' };
    instance.server = createServer((req, res) => {
      const arrival = performance.timeOrigin + performance.now();
      if (this.options.logRequests) {
        console.log(`request ${arrival.toFixed(3)} ${req.method} ${new URL(req.url, instance.address).pathname}`);
      }
      if (this.options.hang) return;
      if (REQUEST_LOG) res.once('finish', () => logRequest(req, res, arrival));
      this.handle(instance, req, res).catch((error) => {
        const status = error instanceof OperationError ? error.status : 500;
        if (!res.headersSent) sendJson(res, status, { error: error.message || 'Internal error.' }, this.corsHeaders(req));
        else res.destroy();
      });
    });
    await new Promise((resolve, reject) => {
      instance.server.once('error', reject);
      instance.server.listen(0, '127.0.0.1', resolve);
    });
    instance.address = `http://127.0.0.1:${instance.server.address().port}`;
    return instance;
  }

  async announce(instance) {
    if (!this.options.writeDiscovery) return;
    await writeDiscoveryFile(this.discoveryFile, {
      address: instance.address,
      buildType: this.options.buildType,
      processId: process.pid,
      protocolVersion: 1,
      releaseVersion: this.options.releaseVersion,
      token: instance.token
    });
  }

  async start() {
    this.instance = await this.listen();
    this.report();
    if (this.options.startDelayMs > 0) await delay(this.options.startDelayMs);
    await this.announce(this.instance);
  }

  // The new server is up and announced before the old one closes, so the
  // discovery file always names an engine that answers.
  async restart() {
    const previous = this.instance;
    const next = await this.listen();
    await this.announce(next);
    this.instance = next;
    this.report();
    previous.server.close();
    previous.server.closeAllConnections();
  }

  report() {
    const file = this.options.writeDiscovery ? this.discoveryFile : '(not written)';
    console.log(`Vantrel Engine stand-in (${this.options.buildType}) listening at ${this.instance.address}; discovery file: ${file}`);
  }

  async stop() {
    if (this.instance && this.options.writeDiscovery) {
      await removeDiscoveryFileOf(this.discoveryFile, this.instance.token);
    }
  }

  corsHeaders(req) {
    const origin = req.headers.origin;
    if (!origin || !this.options.allowedOrigins.includes(origin)) return {};
    return { 'access-control-allow-origin': origin, vary: 'Origin' };
  }

  async handle(instance, req, res) {
    const url = new URL(req.url, instance.address);
    const cors = this.corsHeaders(req);

    if (req.method === 'OPTIONS' && req.headers['access-control-request-method']) {
      const method = req.headers['access-control-request-method'];
      if (!cors['access-control-allow-origin'] || !['GET', 'POST'].includes(method)) {
        return sendJson(res, 403, { error: 'Cross-origin request not allowed.' });
      }
      res.writeHead(204, {
        ...cors,
        'access-control-allow-methods': 'GET, POST',
        'access-control-allow-headers': 'authorization, content-type',
        'access-control-max-age': '600'
      });
      return res.end();
    }

    const signIn = /^\/sign-in\/([A-Za-z0-9_-]+)$/.exec(url.pathname);
    if (signIn) return this.handleSignInPage(req, res, signIn[1]);

    const authorization = req.headers.authorization ?? '';
    if (!sameSecret(authorization, `Bearer ${instance.token}`)) {
      return sendJson(res, 401, { error: 'Missing or wrong bearer token.' }, cors);
    }

    if (url.pathname === '/v1/operations') {
      if (req.method !== 'GET') return sendJson(res, 405, { error: 'Use GET for the operation manifest.' }, cors);
      // An engine that dies right after the app has found it healthy.
      if (this.options.exitAfterProbe) res.once('finish', () => process.exit(3));
      return sendJson(res, 200, MANIFEST, cors);
    }

    const call = /^\/v1\/operations\/([^/]+)$/.exec(url.pathname);
    if (!call) return sendJson(res, 404, { error: `Not found: ${url.pathname}` }, cors);
    if (req.method !== 'POST') return sendJson(res, 405, { error: 'Use POST to call an operation.' }, cors);

    const name = decodeURIComponent(call[1]);
    const input = operationInput(await readBody(req));
    const outcome = runOperation(this.state, name, input, { baseUrl: instance.address });
    if (outcome.restart) {
      res.once('finish', () => {
        this.restart().catch((error) => {
          console.error(`Vantrel Engine stand-in could not restart: ${error.message}`);
          process.exit(1);
        });
      });
    }
    return sendJson(res, 200, { operation: name, result: outcome.result }, cors);
  }

  async handleSignInPage(req, res, secret) {
    if (req.method === 'GET') {
      return this.state.findAttempt(secret) ? sendHtml(res, 200, approvalPage()) : sendHtml(res, 404, expiredPage());
    }
    if (req.method !== 'POST') return sendHtml(res, 405, expiredPage());
    const form = new URLSearchParams(await readBody(req));
    const approved = form.get('decision') === 'approve';
    if (!this.state.finishSignIn(secret, approved)) return sendHtml(res, 404, expiredPage());
    return sendHtml(res, 200, resultPage(approved));
  }
}

let options;
try {
  options = parseOptions(process.argv.slice(2));
} catch (error) {
  console.error(`${error.message}\n${USAGE}`);
  process.exit(2);
}

const engine = new StandInEngine(options);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    engine.stop().finally(() => process.exit(0));
  });
}
try {
  await engine.start();
} catch (error) {
  console.error(`Vantrel Engine stand-in failed to start: ${error.message}`);
  process.exit(1);
}
