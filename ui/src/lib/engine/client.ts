// The one engine client shared by every page, and the cache that connects it.
import type { Environment } from './profiles';
import { invoke, takeEarlyEngineStart } from './host';
import { isConnectionFailure, request, run } from './protocol';
import { EngineConnection, EngineSettings, OperationManifest, SettingsApplyResult, SetupStatus } from './records';

// The shell only ever hands out production engines, and the interface holds to
// that too, whatever build type the interface itself was built as.
const acceptedEngineBuildType = 'production';

export class EngineClient {
	// The response to a setup.status request already sent with this client's
	// connection (the host's, as the start page started), until the first
	// setupStatus takes it.
	#sentSetupStatus: Promise<Response> | undefined;

	constructor(
		readonly endpoint: EngineConnection,
		sentSetupStatus?: Promise<Response>
	) {
		this.#sentSetupStatus = sentSetupStatus;
	}

	manifest(): Promise<OperationManifest> {
		return this.#sent(request(this.endpoint, '/v1/operations', OperationManifest));
	}

	startAuthentication(): Promise<SetupStatus> {
		return this.#sent(run(this.endpoint, 'auth.start', {}, SetupStatus));
	}

	setupStatus(): Promise<SetupStatus> {
		const sent = this.#sentSetupStatus;
		this.#sentSetupStatus = undefined;
		return this.#sent(run(this.endpoint, 'setup.status', {}, SetupStatus, sent));
	}

	settings(): Promise<EngineSettings> {
		return this.#sent(run(this.endpoint, 'settings.read', {}, EngineSettings));
	}

	/** Sends the environment as given; the engine's answer is what gets validated. */
	previewSettings(environment: Environment): Promise<EngineSettings> {
		return this.#sent(run(this.endpoint, 'settings.preview', { environment }, EngineSettings));
	}

	applySettings(environment: Environment): Promise<SettingsApplyResult> {
		return this.#sent(run(this.endpoint, 'settings.apply', { environment }, SettingsApplyResult));
	}

	// An engine that gives no HTTP answer at all has gone away (it may have
	// restarted elsewhere), so the shared client is dropped and the next
	// getEngineClient asks the shell again. Any answer of the engine, even a
	// failure, keeps it. The caller gets the failure unchanged either way.
	async #sent<T>(exchange: Promise<T>): Promise<T> {
		try {
			return await exchange;
		} catch (failure) {
			if (isConnectionFailure(failure)) dropEngineClient(this);
			throw failure;
		}
	}
}

/** One connect attempt: asks the shell for the engine and checks what it answers. */
export async function connectEngine(): Promise<EngineClient> {
	const early = takeEarlyEngineStart();
	// The shell's failure value passes on unchanged.
	const answer = await (early?.connect ?? invoke('engine_connect'));
	const endpoint = EngineConnection.parse(answer);
	if (endpoint.buildType !== acceptedEngineBuildType) {
		throw new Error(`Desktop cannot connect to a ${endpoint.buildType} Engine.`);
	}
	return new EngineClient(endpoint, early?.setupStatus);
}

// Empty, or the pending or settled outcome of one connect attempt.
let slot: Promise<EngineClient> | undefined;
// The client that the slot's attempt gave, while the slot still holds it.
let sharedClient: EngineClient | undefined;

/** The shared client; connects first when there is none. */
export function getEngineClient(): Promise<EngineClient> {
	if (!slot) {
		// Stored before anyone waits, so every caller meanwhile shares this attempt.
		const attempt = connectEngine();
		slot = attempt;
		attempt.then(
			(client) => {
				if (slot === attempt) sharedClient = client;
			},
			() => {
				// A failed attempt is forgotten, unless a reset already replaced it.
				if (slot === attempt) slot = undefined;
			}
		);
	}
	return slot;
}

/** Drops the shared client; the next getEngineClient connects afresh. */
export function resetEngineClient(): void {
	slot = undefined;
	sharedClient = undefined;
}

/** Drops `client` if it is still the shared one; a client from before a reset leaves the newer one alone. */
function dropEngineClient(client: EngineClient): void {
	if (client === sharedClient) resetEngineClient();
}
