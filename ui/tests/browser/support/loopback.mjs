// The test servers listen on a free port of 127.0.0.1 only.

/** Starts `server` on loopback; resolves with its origin and a close function that also ends open connections. */
export async function listenOnLoopback(server) {
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	return {
		origin: `http://127.0.0.1:${server.address().port}`,
		close: () =>
			new Promise((resolve) => {
				server.closeAllConnections();
				server.close(resolve);
			})
	};
}
