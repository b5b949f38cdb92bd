// The page-to-host bridge: the global that the desktop shell installs before
// any page script runs.

export interface VantrelHost {
	invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

/**
 * Invokes a host command. Resolves with the command's JSON result; rejects with
 * the host's failure value unchanged (a plain string for the host's messages).
 */
export async function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
	const host = (globalThis as { __vantrelHost?: VantrelHost }).__vantrelHost;
	if (!host) throw new Error('The Vantrel Desktop host is not available to this page.');
	return host.invoke(command, args);
}

/**
 * What the host's script asked as the start page's document started: the
 * answer to engine_connect and the response to the setup.status request that
 * it sent with that answer's connection.
 */
export interface EarlyEngineStart {
	connect: Promise<unknown>;
	setupStatus: Promise<Response>;
}

/** The early start the first time this is called; afterwards, on other pages and without the desktop host, undefined. */
export function takeEarlyEngineStart(): EarlyEngineStart | undefined {
	const take = (globalThis as { __vantrelEarlyEngineStart?: () => EarlyEngineStart | undefined })
		.__vantrelEarlyEngineStart;
	return take?.();
}
