// The start page's setup.status, which can be asked for while the application
// is still starting (from the client hooks) instead of once the page has been
// created: it is then taken before the page's first render, which runs as one
// long task, instead of behind it. (In the desktop window the host's script has
// usually sent the request already, as the document started; the client reads
// that response.)
import { getEngineClient, type EngineClient } from './client';
import type { SetupStatus } from './records';

export interface StatusAnswer {
	client: EngineClient;
	status: SetupStatus;
}

// The early question, until the page takes it.
let askedEarly: Promise<StatusAnswer> | undefined;

async function askSetupStatus(): Promise<StatusAnswer> {
	const client = await getEngineClient();
	return { client, status: await client.setupStatus() };
}

/** Asks for the setup status now, for the page to take when it first wants it. */
export function askSetupStatusEarly(): void {
	askedEarly = askSetupStatus();
	// The page meets a failure when it takes the answer; until then it is not unhandled.
	askedEarly.catch(() => {});
}

/**
 * The setup status: the first time, the one asked for early (its failure
 * included), so that the engine is asked once; otherwise asked now.
 */
export function setupStatusWithClient(): Promise<StatusAnswer> {
	const early = askedEarly;
	askedEarly = undefined;
	return early ?? askSetupStatus();
}
