// The control pages of the idle soak, served on loopback: "fetch" sends the
// sign-in page's two poll requests every 2 seconds and keeps nothing, "idle"
// does nothing at all. The engine's address and token arrive in the fragment.
import { createServer } from 'node:http';

const pages = {
	idle: '<!doctype html><title>idle</title><p>idle</p>',
	fetch: `<!doctype html><title>fetch</title><p>polling</p><script>
const [address, token] = location.hash.slice(1).split('|').map(decodeURIComponent);
const call = (name) =>
	fetch(address + '/v1/operations/' + name, {
		method: 'POST',
		headers: { authorization: 'Bearer ' + token, 'content-type': 'application/json' },
		body: '{"input":{}}',
		redirect: 'manual'
	}).then((response) => response.json());
setInterval(() => call('setup.status').then(() => call('settings.read')).catch(() => {}), 2000);
</script>`
};

/** Serves the control pages; resolves with their origin and a close function. */
export async function serveControlPages() {
	const server = createServer((request, response) => {
		const page = pages[new URL(request.url, 'http://127.0.0.1').pathname.slice(1)];
		response.writeHead(page ? 200 : 404, { 'content-type': 'text/html' });
		response.end(page ?? '');
	});
	await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
	return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((resolve) => {
		server.closeAllConnections();
		server.close(resolve);
	}) };
}
