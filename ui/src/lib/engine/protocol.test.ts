import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { isConnectionFailure, request, run } from './protocol';
import { EngineConnection, OperationManifest, RecordValidationError, SetupStatus } from './records';
import {
	connectionTo,
	emptyManifest,
	json,
	signedOutStatus,
	startLoopbackEngine,
	validToken,
	type Answer,
	type LoopbackEngine
} from './test-support';

let engine: LoopbackEngine;
let connection: EngineConnection;

beforeAll(async () => {
	engine = await startLoopbackEngine();
	connection = EngineConnection.parse(connectionTo(engine.origin));
});
afterAll(() => engine.close());
beforeEach(() => {
	engine.received.length = 0;
});

/** The rejection of a promise that must fail. */
async function failureOf(promise: Promise<unknown>): Promise<unknown> {
	return promise.then(
		(value) => {
			throw new Error(`expected a failure, got ${JSON.stringify(value)}`);
		},
		(error: unknown) => error
	);
}

describe('request', () => {
	it('sends the manifest request to /v1/operations with the bearer token, whatever path the address has', async () => {
		engine.answer = () => json(emptyManifest);
		const withPath = { ...connection, address: `${engine.origin}/engine/base/?query=1#fragment` };
		await expect(request(withPath, '/v1/operations', OperationManifest)).resolves.toEqual(emptyManifest);
		expect(engine.received).toHaveLength(1);
		const [sent] = engine.received;
		expect(sent).toMatchObject({ method: 'GET', url: '/v1/operations', body: '' });
		expect(sent.headers.authorization).toBe(`Bearer ${validToken}`);
		expect(sent.headers['content-type']).toBeUndefined();
	});

	it('sets its own authorization over one given among the headers', async () => {
		engine.answer = () => json(emptyManifest);
		await request(connection, '/v1/operations', OperationManifest, {
			headers: { Authorization: 'Bearer someone-else', 'x-extra': 'kept' }
		});
		expect(engine.received[0].headers.authorization).toBe(`Bearer ${validToken}`);
		expect(engine.received[0].headers['x-extra']).toBe('kept');
	});

	it.each([200, 201, 202, 226, 299])('takes status %i as success', async (status) => {
		engine.answer = () => json(emptyManifest, status);
		await expect(request(connection, '/v1/operations', OperationManifest)).resolves.toEqual(emptyManifest);
	});

	it.each<[string, number, string, string]>([
		['an error body', 500, '{"error":"Engine is busy."}', 'Engine is busy.'],
		['an error body on 3xx', 300, '{"error":"Moved along."}', 'Moved along.'],
		['an error body on 4xx', 401, '{"error":"  Token refused.  "}', '  Token refused.  '],
		['an empty error', 404, '{"error":""}', 'Vantrel Engine request failed.'],
		['no error key', 400, '{}', 'Vantrel Engine request failed.'],
		['an extra key beside error', 500, '{"error":"Engine is busy.","code":7}', 'Vantrel Engine request failed.'],
		['a JSON string', 503, '"Engine is busy."', 'Vantrel Engine request failed.'],
		['JSON null', 500, 'null', 'Vantrel Engine request failed.'],
		['an error body that is a valid manifest', 500, JSON.stringify(emptyManifest), 'Vantrel Engine request failed.']
	])('fails a failure status with %s', async (_name, status, body, message) => {
		engine.answer = () => ({ status, body });
		const error = await failureOf(request(connection, '/v1/operations', OperationManifest));
		expect(error).toBeInstanceOf(Error);
		expect((error as Error).message).toBe(message);
	});

	it.each<[string, number, string]>([
		['an empty body on a failure status', 500, ''],
		['an HTML page on a failure status', 502, '<html><body>Bad gateway</body></html>'],
		['an HTML page on success', 200, '<!doctype html><p>hello</p>'],
		['truncated JSON on success', 200, '{"protocolVersion":1,']
	])('fails with the JSON reader error for %s', async (_name, status, body) => {
		engine.answer = () => ({ status, body, contentType: 'text/html' });
		const error = await failureOf(request(connection, '/v1/operations', OperationManifest));
		expect(error).toBeInstanceOf(SyntaxError);
		expect((error as Error).message).not.toBe('Vantrel Engine request failed.');
	});

	it('fails a success body that breaks the record with the validation error', async () => {
		engine.answer = () => json({ ...emptyManifest, protocolVersion: 2 });
		const error = await failureOf(request(connection, '/v1/operations', OperationManifest));
		expect(error).toBeInstanceOf(RecordValidationError);
		expect((error as RecordValidationError).issues).toMatchObject([
			{ code: 'invalid_value', path: ['protocolVersion'] }
		]);
	});

	it('fails with the HTTP client error when nothing listens, and marks it as a connection failure', async () => {
		const spare = createServer();
		await new Promise<void>((resolve) => spare.listen(0, '127.0.0.1', resolve));
		const { port } = spare.address() as AddressInfo;
		await new Promise((resolve) => spare.close(resolve));
		const closed = { ...connection, address: `http://127.0.0.1:${port}` };
		const error = await failureOf(request(closed, '/v1/operations', OperationManifest));
		expect(error).toBeInstanceOf(TypeError);
		expect(isConnectionFailure(error)).toBe(true);
	});

	it.each<[string, () => Answer]>([
		['an error answer', () => ({ status: 503, body: '{"error":"Engine is busy."}' })],
		['a body that is not JSON', () => ({ status: 200, body: '<html></html>', contentType: 'text/html' })],
		['a body that breaks the record', () => json({})]
	])('does not take %s for a connection failure', async (_name, answer) => {
		engine.answer = answer;
		const error = await failureOf(request(connection, '/v1/operations', OperationManifest));
		expect(isConnectionFailure(error)).toBe(false);
	});

	it.each([301, 302, 303, 307, 308])(
		'fails a %i redirect on its own answer and never asks its target',
		async (status) => {
			engine.answer = ({ url }) =>
				url === '/elsewhere'
					? json(emptyManifest)
					: { status, body: '{"error":"Moved elsewhere."}', headers: { location: '/elsewhere' } };
			const error = await failureOf(request(connection, '/v1/operations', OperationManifest));
			expect((error as Error).message).toBe('Moved elsewhere.');
			expect(isConnectionFailure(error)).toBe(false);
			expect(engine.received.map(({ url }) => url)).toEqual(['/v1/operations']);
		}
	);
});

describe('run', () => {
	it('posts compact JSON with the input to the operation path and returns the validated result', async () => {
		engine.answer = () => json({ operation: 'settings.preview', result: signedOutStatus });
		await expect(run(connection, 'settings.preview', { environment: 'qa' }, SetupStatus)).resolves.toEqual(
			signedOutStatus
		);
		const [sent] = engine.received;
		expect(sent).toMatchObject({
			method: 'POST',
			url: '/v1/operations/settings.preview',
			body: '{"input":{"environment":"qa"}}'
		});
		expect(sent.headers['content-type']).toBe('application/json');
		expect(sent.headers.authorization).toBe(`Bearer ${validToken}`);
	});

	it('sends an empty input object for an operation without input', async () => {
		engine.answer = () => json({ operation: 'setup.status', result: signedOutStatus });
		await run(connection, 'setup.status', {}, SetupStatus);
		expect(engine.received[0].body).toBe('{"input":{}}');
	});

	it('names both operations when the engine answers for another one, even with a valid result', async () => {
		engine.answer = () => json({ operation: 'setup.status', result: signedOutStatus });
		const error = await failureOf(run(connection, 'auth.start', {}, SetupStatus));
		expect(error).toBeInstanceOf(Error);
		expect((error as Error).message).toBe('Vantrel Engine returned setup.status for auth.start.');
	});

	it.each<[string, unknown, [string, (string | number)[]][]]>([
		[
			'a capitalised operation',
			{ operation: 'Setup.status', result: signedOutStatus },
			[['invalid_format', ['operation']]]
		],
		['a single-word operation', { operation: 'status', result: signedOutStatus }, [['invalid_format', ['operation']]]],
		['no result', { operation: 'auth.start' }, [['invalid_type', ['result']]]],
		['a null result', { operation: 'auth.start', result: null }, [['invalid_type', []]]],
		[
			'a result missing account',
			{ operation: 'auth.start', result: { phase: 'signed-out', pendingActions: [] } },
			[['invalid_type', ['account']]]
		],
		[
			'an error body on success',
			{ error: 'Engine is busy.' },
			[
				['invalid_type', ['operation']],
				['invalid_type', ['result']],
				['unrecognized_keys', []]
			]
		]
	])('fails %s with a validation error', async (_name, body, issues) => {
		engine.answer = () => json(body);
		const error = await failureOf(run(connection, 'auth.start', {}, SetupStatus));
		expect(error).toBeInstanceOf(RecordValidationError);
		expect((error as RecordValidationError).issues.map((issue) => [issue.code, issue.path])).toEqual(issues);
	});
});
