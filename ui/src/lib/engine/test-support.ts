// Test support: a real HTTP server on loopback that records what the engine
// client sends and answers with whatever the test sets.
import { createServer, type IncomingHttpHeaders, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface ReceivedRequest {
	method: string;
	url: string;
	headers: IncomingHttpHeaders;
	body: string;
}

export interface Answer {
	status: number;
	body: string;
	contentType?: string;
	headers?: Record<string, string>;
}

export interface LoopbackEngine {
	/** "http://127.0.0.1:<port>" */
	readonly origin: string;
	readonly received: ReceivedRequest[];
	answer: (request: ReceivedRequest) => Answer;
	close(): Promise<void>;
}

export async function startLoopbackEngine(): Promise<LoopbackEngine> {
	const received: ReceivedRequest[] = [];
	// Requests arrive only after `engine` below is made, so the handler can read its answer.
	const server: Server = createServer((req, res) => {
		const chunks: Buffer[] = [];
		req.on('data', (chunk: Buffer) => chunks.push(chunk));
		req.on('end', () => {
			const request: ReceivedRequest = {
				method: req.method ?? '',
				url: req.url ?? '',
				headers: req.headers,
				body: Buffer.concat(chunks).toString('utf8')
			};
			received.push(request);
			const { status, body, contentType, headers } = engine.answer(request);
			res.writeHead(status, { ...headers, 'content-type': contentType ?? 'application/json' });
			res.end(body);
		});
	});
	await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
	const { port } = server.address() as AddressInfo;
	const engine: LoopbackEngine = {
		origin: `http://127.0.0.1:${port}`,
		received,
		answer: () => ({ status: 500, body: '{"error":"No answer set."}' }),
		close: () =>
			new Promise<void>((resolve, reject) => {
				server.closeAllConnections();
				server.close((error) => (error ? reject(error) : resolve()));
			})
	};
	return engine;
}

/** An answer holding the given value as JSON, with status 200 unless another is given. */
export function json(value: unknown, status = 200): Answer {
	return { status, body: JSON.stringify(value) };
}

export const validToken = 't'.repeat(32);

/** What `engine_connect` answers for an engine at `address`. */
export const connectionTo = (address: string, buildType = 'production') => ({ address, buildType, token: validToken });

export const emptyManifest = { protocolVersion: 1, operations: [] };

export const signedOutStatus = { phase: 'signed-out', account: null, pendingActions: [] };

export const productionSettings = {
	buildType: 'production',
	environment: 'production',
	availableEnvironments: ['production', 'qa', 'preview', 'localhost'],
	shared: {
		WEBSITE_URL: 'https://vantreltest.com',
		AGENT_API_URL: 'https://agent.vantreltest.com/api',
		AGENT_RELEASE_URL: 'https://releases.vantreltest.com/agent',
		AGENT_RELEASE_PUBLIC_KEY: 'RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3'
	}
};
