// The HTTP exchange with the engine: bearer-authorised requests whose bodies
// are validated in a fixed order (transport, JSON, status, record, name, result).
import { EngineErrorBody, OperationResponse, type EngineConnection, type EngineRecord } from './records';

// The failures of fetch itself: no HTTP answer arrived at all (nothing listens,
// the connection broke, the browser refused the exchange).
const connectionFailures = new WeakSet<object>();

/** Whether `failure` came from a request that got no HTTP answer at all. */
export function isConnectionFailure(failure: unknown): boolean {
	return typeof failure === 'object' && failure !== null && connectionFailures.has(failure);
}

export interface RequestOptions {
	method?: string;
	headers?: Record<string, string>;
	body?: string;
}

const requestFailed = 'Vantrel Engine request failed.';

/**
 * Sends one request to the engine, bearer-authorised; the response as fetch
 * gives it. (The host's start-page script sends the first setup.status the same
 * way: engine/connect_command.cpp.)
 */
function send(connection: EngineConnection, path: string, options: RequestOptions = {}): Promise<Response> {
	// Every path is absolute, so any path, query or fragment of the address is replaced.
	const url = new URL(path, connection.address);
	const headers = new Headers(options.headers);
	headers.set('authorization', `Bearer ${connection.token}`);
	return fetch(url, {
		method: options.method ?? 'GET',
		headers,
		body: options.body,
		// A redirect is a failure status like any other 3xx, never a reason to
		// judge another address's answer.
		redirect: 'manual'
	});
}

/**
 * The body of the engine's answer to a request sent (here or by the host, as
 * `send` sends it), validated against `expected`. A failure of the sending
 * itself is a connection failure.
 */
async function answerTo<T>(sent: Promise<Response>, expected: EngineRecord<T>): Promise<T> {
	const response = await sent.catch((failure: unknown) => {
		if (typeof failure === 'object' && failure !== null) connectionFailures.add(failure);
		throw failure;
	});
	// Browsers hide a redirect's status and body behind an opaque response: it
	// fails like a failure status without an error body.
	if (response.type === 'opaqueredirect') throw new Error(requestFailed);
	// The body is parsed before the status is looked at: a non-JSON body fails as such.
	const body: unknown = await response.json();
	if (!response.ok) {
		const failure = EngineErrorBody.safeParse(body);
		throw new Error(failure.success ? failure.data.error : requestFailed);
	}
	return expected.parse(body);
}

/** Sends one request to the engine and returns its body validated against `expected`. */
export async function request<T>(
	connection: EngineConnection,
	path: string,
	expected: EngineRecord<T>,
	options: RequestOptions = {}
): Promise<T> {
	return answerTo(send(connection, path, options), expected);
}

/**
 * Calls one engine operation and returns its result validated against `result`;
 * with `sent`, reads that response to the same call instead of sending one.
 */
export async function run<T>(
	connection: EngineConnection,
	name: string,
	input: Readonly<Record<string, unknown>>,
	result: EngineRecord<T>,
	sent?: Promise<Response>
): Promise<T> {
	const response = await answerTo(
		sent ??
			send(connection, `/v1/operations/${name}`, {
				method: 'POST',
				headers: { 'content-type': 'application/json' },
				body: JSON.stringify({ input })
			}),
		OperationResponse
	);
	if (response.operation !== name) {
		throw new Error(`Vantrel Engine returned ${response.operation} for ${name}.`);
	}
	return result.parse(response.result);
}
