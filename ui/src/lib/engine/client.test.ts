import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { EngineClient, getEngineClient, resetEngineClient } from './client';
import { askSetupStatusEarly, setupStatusWithClient } from './first-status';
import { invoke, type EarlyEngineStart, type VantrelHost } from './host';
import { RecordValidationError } from './records';
import {
	connectionTo,
	emptyManifest,
	json,
	productionSettings,
	signedOutStatus,
	startLoopbackEngine,
	type Answer,
	type LoopbackEngine
} from './test-support';

interface Call {
	command: string;
	args: Record<string, unknown>;
	resolve(value: unknown): void;
	reject(reason: unknown): void;
}

/** A stand-in for the desktop shell's bridge whose answers the test gives by hand. */
class FakeHost implements VantrelHost {
	readonly calls: Call[] = [];

	invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
		return new Promise((resolve, reject) => this.calls.push({ command, args, resolve, reject }));
	}

	get connects(): number {
		return this.calls.filter((call) => call.command === 'engine_connect').length;
	}

	last(): Call {
		const call = this.calls.at(-1);
		if (!call) throw new Error('the host was not invoked');
		return call;
	}
}

const bridge = globalThis as { __vantrelHost?: VantrelHost };
let host: FakeHost;
let engine: LoopbackEngine;

beforeAll(async () => {
	engine = await startLoopbackEngine();
});
afterAll(() => engine.close());
beforeEach(() => {
	resetEngineClient();
	host = new FakeHost();
	bridge.__vantrelHost = host;
});
afterEach(() => {
	delete bridge.__vantrelHost;
});

describe('invoke', () => {
	it('passes the command with an empty argument object and resolves with the result', async () => {
		const answer = invoke('plugin:opener|open_url', { url: 'https://vantreltest.com' });
		const noArgs = invoke('engine_connect');
		host.calls[0].resolve(null);
		host.calls[1].resolve({ ok: true });
		await expect(answer).resolves.toBeNull();
		await expect(noArgs).resolves.toEqual({ ok: true });
		expect(host.calls.map(({ command, args }) => [command, args])).toEqual([
			['plugin:opener|open_url', { url: 'https://vantreltest.com' }],
			['engine_connect', {}]
		]);
	});

	it('rejects with the host failure value unchanged', async () => {
		const failure = { reason: 'denied' };
		const answer = invoke('engine_connect');
		host.last().reject(failure);
		await expect(answer).rejects.toBe(failure);
	});

	it('rejects when the page has no host bridge', async () => {
		delete bridge.__vantrelHost;
		await expect(invoke('engine_connect')).rejects.toThrow('The Vantrel Desktop host is not available to this page.');
	});
});

describe('getEngineClient', () => {
	it('shares one engine_connect and one client between early callers and keeps it', async () => {
		const first = getEngineClient();
		const second = getEngineClient();
		expect(host.calls.map(({ command, args }) => [command, args])).toEqual([['engine_connect', {}]]);
		host.last().resolve(connectionTo(`  ${engine.origin}/ `));

		const [a, b] = await Promise.all([first, second]);
		expect(a).toBeInstanceOf(EngineClient);
		expect(b).toBe(a);
		expect(a.endpoint).toEqual(connectionTo(`${engine.origin}/`));
		expect(await getEngineClient()).toBe(a);
		expect(host.connects).toBe(1);
	});

	it('hands a failure to every waiter unchanged and tries again on the next call', async () => {
		const message = 'Vantrel Engine did not start within 5 seconds.';
		const first = getEngineClient();
		const second = getEngineClient();
		host.last().reject(message);
		await expect(first).rejects.toBe(message);
		await expect(second).rejects.toBe(message);

		const retry = getEngineClient();
		expect(host.connects).toBe(2);
		host.last().resolve(connectionTo(engine.origin));
		await expect(retry).resolves.toBeInstanceOf(EngineClient);
	});

	it.each<[string, unknown, (error: unknown) => void]>([
		[
			'a development engine',
			connectionTo('http://127.0.0.1:4100', 'development'),
			(error) => expect((error as Error).message).toBe('Desktop cannot connect to a development Engine.')
		],
		[
			'an answer with an extra key',
			{ ...connectionTo('http://127.0.0.1:4100'), processId: 4242 },
			(error) =>
				expect((error as RecordValidationError).issues).toMatchObject([
					{ code: 'unrecognized_keys', keys: ['processId'] }
				])
		],
		[
			'another build type, refused by validation first',
			connectionTo('http://127.0.0.1:4100', 'staging'),
			(error) =>
				expect((error as RecordValidationError).issues).toMatchObject([{ code: 'invalid_value', path: ['buildType'] }])
		],
		[
			'a short token',
			{ ...connectionTo('http://127.0.0.1:4100'), token: 'short' },
			(error) => expect(error).toBeInstanceOf(RecordValidationError)
		]
	])('refuses %s and empties the slot', async (_name, answer, check) => {
		const attempt = getEngineClient();
		host.last().resolve(answer);
		check(await attempt.catch((error: unknown) => error));
		void getEngineClient().catch(() => {});
		expect(host.connects).toBe(2);
	});

	it('connects afresh after a reset while the old client keeps working', async () => {
		const attempt = getEngineClient();
		host.last().resolve(connectionTo(engine.origin));
		const old = await attempt;

		resetEngineClient();
		const next = getEngineClient();
		expect(host.connects).toBe(2);
		host.last().resolve(connectionTo(engine.origin));
		expect(await next).not.toBe(old);

		engine.answer = () => json({ operation: 'setup.status', result: signedOutStatus });
		await expect(old.setupStatus()).resolves.toEqual(signedOutStatus);
	});

	it('keeps a newer attempt when one abandoned by a reset fails', async () => {
		const abandoned = getEngineClient();
		const abandonedCall = host.last();
		resetEngineClient();
		const current = getEngineClient();
		const currentCall = host.last();
		expect(host.connects).toBe(2);

		abandonedCall.reject('Vantrel Engine did not start within 5 seconds.');
		await expect(abandoned).rejects.toBe('Vantrel Engine did not start within 5 seconds.');
		currentCall.resolve(connectionTo(engine.origin));
		const client = await current;
		expect(await getEngineClient()).toBe(client);
		expect(host.connects).toBe(2);
	});
});

describe('EngineClient methods', () => {
	const applied = { settings: { ...productionSettings, environment: 'qa' }, restartRequired: true };

	it.each<[string, (client: EngineClient) => Promise<unknown>, string, string, string, unknown]>([
		['manifest', (client) => client.manifest(), 'GET', '/v1/operations', '', emptyManifest],
		[
			'startAuthentication',
			(client) => client.startAuthentication(),
			'POST',
			'/v1/operations/auth.start',
			'{"input":{}}',
			signedOutStatus
		],
		[
			'setupStatus',
			(client) => client.setupStatus(),
			'POST',
			'/v1/operations/setup.status',
			'{"input":{}}',
			signedOutStatus
		],
		[
			'settings',
			(client) => client.settings(),
			'POST',
			'/v1/operations/settings.read',
			'{"input":{}}',
			productionSettings
		],
		[
			'previewSettings',
			(client) => client.previewSettings('preview'),
			'POST',
			'/v1/operations/settings.preview',
			'{"input":{"environment":"preview"}}',
			productionSettings
		],
		[
			'applySettings',
			(client) => client.applySettings('qa'),
			'POST',
			'/v1/operations/settings.apply',
			'{"input":{"environment":"qa"}}',
			applied
		]
	])('%s calls the engine and returns the validated record', async (_name, call, method, url, body, result) => {
		engine.received.length = 0;
		engine.answer = ({ url: path }) =>
			path === '/v1/operations' ? json(result) : json({ operation: path.slice('/v1/operations/'.length), result });
		const client = new EngineClient(connectionTo(engine.origin) as EngineClient['endpoint']);
		await expect(call(client)).resolves.toEqual(result);
		expect(engine.received).toMatchObject([{ method, url, body }]);
	});

	it.each<[string, Answer]>([
		['reports a failure', { status: 500, body: '{"error":"Engine is busy."}' }],
		[
			'answers with something that is not JSON',
			{ status: 502, body: '<html>Bad gateway</html>', contentType: 'text/html' }
		],
		['answers with a body that breaks the record', json({ operation: 'settings.read', result: {} })],
		['redirects', { status: 307, body: '{"error":"Moved."}', headers: { location: '/elsewhere' } }]
	])('keeps the cached client when the engine %s', async (_name, answer) => {
		const attempt = getEngineClient();
		host.last().resolve(connectionTo(engine.origin));
		const client = await attempt;
		engine.answer = () => answer;
		await expect(client.settings()).rejects.toBeInstanceOf(Error);
		expect(await getEngineClient()).toBe(client);
		expect(host.connects).toBe(1);
	});
});

describe('an engine that gives no HTTP answer', () => {
	let gone: string;

	beforeAll(async () => {
		const spare = await startLoopbackEngine();
		gone = spare.origin;
		await spare.close();
	});

	it.each<[string, (client: EngineClient) => Promise<unknown>]>([
		['manifest', (client) => client.manifest()],
		['setupStatus', (client) => client.setupStatus()],
		['startAuthentication', (client) => client.startAuthentication()],
		['settings', (client) => client.settings()],
		['previewSettings', (client) => client.previewSettings('qa')],
		['applySettings', (client) => client.applySettings('qa')]
	])('drops the shared client on a failed %s, and the next call connects afresh', async (_name, call) => {
		const attempt = getEngineClient();
		host.last().resolve(connectionTo(gone));
		const lost = await attempt;
		await expect(call(lost)).rejects.toBeInstanceOf(TypeError);

		const next = getEngineClient();
		expect(host.connects).toBe(2);
		host.last().resolve(connectionTo(engine.origin));
		const client = await next;
		expect(client).not.toBe(lost);
		engine.answer = () => json({ operation: 'setup.status', result: signedOutStatus });
		await expect(client.setupStatus()).resolves.toEqual(signedOutStatus);
		expect(await getEngineClient()).toBe(client);
		expect(host.connects).toBe(2);
	});

	it('leaves a newer client alone when a client from before a reset loses its engine', async () => {
		const attempt = getEngineClient();
		host.last().resolve(connectionTo(gone));
		const old = await attempt;
		resetEngineClient();
		const next = getEngineClient();
		host.last().resolve(connectionTo(engine.origin));
		const current = await next;

		await expect(old.setupStatus()).rejects.toBeInstanceOf(TypeError);
		expect(await getEngineClient()).toBe(current);
		expect(host.connects).toBe(2);
	});

	it('leaves a connect attempt that is still running alone', async () => {
		const attempt = getEngineClient();
		host.last().resolve(connectionTo(gone));
		const old = await attempt;
		resetEngineClient();
		const running = getEngineClient();
		await expect(old.setupStatus()).rejects.toBeInstanceOf(TypeError);
		expect(getEngineClient()).toBe(running);
		expect(host.connects).toBe(2);
		host.last().resolve(connectionTo(engine.origin));
		await running;
	});
});

describe('the start page asked early', () => {
	const page = globalThis as { __vantrelEarlyEngineStart?: () => EarlyEngineStart | undefined };
	const statusRequests = () => engine.received.filter(({ url }) => url === '/v1/operations/setup.status').length;
	const statusResponse = (answer: Answer) =>
		Promise.resolve(
			new Response(answer.body, { status: answer.status, headers: { 'content-type': 'application/json' } })
		);

	// What the host's document-start script leaves: the engine_connect answer and
	// the response to the setup.status it sent, handed out once.
	function askedAsTheDocumentStarted(connect: Promise<unknown>, setupStatus: Promise<Response>): void {
		let kept: EarlyEngineStart | undefined = { connect, setupStatus };
		kept.setupStatus.catch(() => {});
		page.__vantrelEarlyEngineStart = () => {
			const taken = kept;
			kept = undefined;
			return taken;
		};
	}

	beforeEach(() => {
		engine.received.length = 0;
		engine.answer = () => json({ operation: 'setup.status', result: signedOutStatus });
	});
	afterEach(() => {
		delete page.__vantrelEarlyEngineStart;
	});

	it('takes the connect answer once: the first connect asks the host nothing, a later one does', async () => {
		askedAsTheDocumentStarted(Promise.resolve(connectionTo(engine.origin)), new Promise(() => {}));
		const first = await getEngineClient();
		expect(first.endpoint).toEqual(connectionTo(engine.origin));
		expect(host.connects).toBe(0);

		resetEngineClient();
		const later = getEngineClient();
		expect(host.connects).toBe(1);
		host.last().resolve(connectionTo(engine.origin));
		await expect(later).resolves.not.toBe(first);
	});

	it('gives an early failure to the first connect only', async () => {
		const message = 'Vantrel Engine did not start within 5 seconds.';
		askedAsTheDocumentStarted(Promise.reject(message), Promise.reject(message));
		await expect(getEngineClient()).rejects.toBe(message);
		const retry = getEngineClient();
		expect(host.connects).toBe(1);
		host.last().resolve(connectionTo(engine.origin));
		await expect(retry).resolves.toBeInstanceOf(EngineClient);
	});

	it("makes the status asked early the page's first, read from the host's response; the next is asked afresh", async () => {
		askedAsTheDocumentStarted(
			Promise.resolve(connectionTo(engine.origin)),
			statusResponse(json({ operation: 'setup.status', result: signedOutStatus }))
		);
		askSetupStatusEarly();
		const first = await setupStatusWithClient();
		expect(first.status).toEqual(signedOutStatus);
		expect(statusRequests()).toBe(0);

		const next = await setupStatusWithClient();
		expect(next.client).toBe(first.client);
		expect(statusRequests()).toBe(1);
		expect(host.connects).toBe(0);
	});

	// The host's response fails as one the client sent would: no answer at all
	// drops the client, so the next status connects again; an answer keeps it.
	it.each([
		{ early: 'no answer at all', setupStatus: () => Promise.reject(new TypeError('Load failed')), connects: 1 },
		{
			early: "the engine's failure",
			setupStatus: () => statusResponse(json({ error: 'Vantrel Engine is busy.' }, 503)),
			connects: 0
		}
	])('gives $early to the first status only', async ({ setupStatus, connects }) => {
		askedAsTheDocumentStarted(Promise.resolve(connectionTo(engine.origin)), setupStatus());
		askSetupStatusEarly();
		await expect(setupStatusWithClient()).rejects.toThrow(/Load failed|Vantrel Engine is busy\./);
		expect(statusRequests()).toBe(0);

		const again = setupStatusWithClient();
		await Promise.resolve();
		expect(host.connects).toBe(connects);
		host.calls.forEach((call) => call.resolve(connectionTo(engine.origin)));
		await expect(again).resolves.toMatchObject({ status: signedOutStatus });
		expect(statusRequests()).toBe(1);
	});

	it('gives a failed early status to the page once, then asks again', async () => {
		askSetupStatusEarly();
		host.last().reject('Vantrel Engine is not installed.');
		await expect(setupStatusWithClient()).rejects.toBe('Vantrel Engine is not installed.');

		const again = setupStatusWithClient();
		await Promise.resolve();
		expect(host.connects).toBe(2);
		host.last().resolve(connectionTo(engine.origin));
		await expect(again).resolves.toMatchObject({ status: signedOutStatus });
	});
});
