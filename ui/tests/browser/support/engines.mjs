// Engines for the browser tests: the real engine stand-in as a child process
// with its own data folder, and a scripted engine whose answers a test sets,
// for the failures that the stand-in never produces.
import { spawn } from 'node:child_process';
import { watch } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { listenOnLoopback } from './loopback.mjs';

const standInScript = fileURLToPath(new URL('../../../../tools/engine-standin/index.js', import.meta.url));

function waitForFile(folder, name) {
	return new Promise((resolve, reject) => {
		const watcher = watch(folder, () => check());
		const check = () =>
			readFile(path.join(folder, name), 'utf8').then(
				(text) => {
					watcher.close();
					resolve(text);
				},
				() => {}
			);
		watcher.on('error', reject);
		check();
	});
}

/**
 * Starts the engine stand-in, admitting the given page origins. `connection()`
 * reads its discovery file afresh each time, as the shell does, so that it
 * follows the stand-in across restarts.
 */
export async function startStandIn({ origins, signedIn = false }) {
	const dataHome = await mkdtemp(path.join(tmpdir(), 'vantrel-ui-engine-'));
	const folder = path.join(dataHome, 'Vantrel');
	await mkdir(folder, { recursive: true });
	const args = [standInScript, ...origins.flatMap((origin) => ['--allow-origin', origin])];
	if (signedIn) args.push('--signed-in');
	const child = spawn(process.execPath, args, {
		env: { ...process.env, XDG_DATA_HOME: dataHome },
		stdio: ['ignore', 'ignore', 'inherit']
	});
	const exited = new Promise((resolve) => child.once('exit', resolve));
	await waitForFile(folder, 'engine.json');
	return {
		async connection() {
			const { address, buildType, token } = JSON.parse(await readFile(path.join(folder, 'engine.json'), 'utf8'));
			return { address, buildType, token };
		},
		async stop() {
			child.kill('SIGTERM');
			await exited;
			await rm(dataHome, { recursive: true, force: true });
		}
	};
}

const scriptedToken = 'scripted-engine-token-0123456789abcdef';

export const sharedSettingsOf = (environment) => ({
	WEBSITE_URL: `https://${environment}.example.test`,
	AGENT_API_URL: `https://api.${environment}.example.test`,
	AGENT_RELEASE_URL: `https://releases.${environment}.example.test/agent`,
	AGENT_RELEASE_PUBLIC_KEY: `key-of-${environment}`
});

export const engineSettings = (environment, availableEnvironments = ['production', 'qa', 'preview', 'localhost']) => ({
	buildType: 'production',
	environment,
	availableEnvironments,
	shared: sharedSettingsOf(environment)
});

export const pendingAction = (url) => ({
	id: '6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b',
	type: 'authentication',
	status: 'pending',
	explanation: 'Sign in to Vantrel Test in your browser.',
	url,
	expiresAt: '2030-01-01T00:00:00Z'
});

/** A successful operation answer. */
export const result = (value) => ({ result: value });
/** A failure status with the given JSON body. */
export const failure = (status, body) => ({ status, body });
/** A response whose body is the given text, not JSON. */
export const text = (status, body) => ({ status, text: body });
/** A redirect to `location`, carrying an error body of its own. */
export const redirect = (status, location) => ({ status, headers: { location }, body: { error: 'Moved elsewhere.' } });

/**
 * An engine on 127.0.0.1 whose operations answer from `answers`: operation
 * name to a function (input) => result(...) | failure(...) | text(...) | redirect(...), or a promise
 * of one, which a
 * test may replace at any time. `calls` records every operation called.
 */
export async function startScriptedEngine({ origins, answers = {} }) {
	const engine = { answers, calls: [] };
	const cors = (request) =>
		origins.includes(request.headers.origin) ? { 'access-control-allow-origin': request.headers.origin } : {};
	const server = createServer(async (request, response) => {
		if (request.method === 'OPTIONS') {
			response.writeHead(204, {
				...cors(request),
				'access-control-allow-methods': 'GET, POST',
				'access-control-allow-headers': 'authorization, content-type'
			});
			return response.end();
		}
		const chunks = [];
		for await (const chunk of request) chunks.push(chunk);
		const name = new URL(request.url, 'http://127.0.0.1').pathname.replace('/v1/operations/', '');
		const { input } = JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}');
		engine.calls.push({ name, input });
		const answer = (await engine.answers[name]?.(input)) ?? failure(404, { error: `No answer for ${name}.` });
		const headers = { ...cors(request), 'content-type': 'application/json', ...answer.headers };
		response.writeHead(answer.status ?? 200, headers);
		response.end(answer.text ?? JSON.stringify(answer.body ?? { operation: name, result: answer.result }));
	});
	const { origin, close } = await listenOnLoopback(server);
	engine.address = origin;
	engine.connection = async () => ({ address: engine.address, buildType: 'production', token: scriptedToken });
	engine.stop = close;
	return engine;
}
