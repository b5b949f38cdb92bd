// Serves a built interface on 127.0.0.1 the way the desktop shell's asset
// origin does: the same path resolution with its fallbacks, the same content
// types, and for pages the window's security policy plus the hash of each
// inline script, so that the browser tests catch anything the policy forbids.
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { listenOnLoopback } from './loopback.mjs';

const windowPolicy = [
	"default-src 'self'",
	"connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*",
	"img-src 'self' asset: http://asset.localhost",
	"style-src 'self' 'unsafe-inline'"
];

const contentTypes = {
	'.html': 'text/html',
	'.js': 'text/javascript',
	'.css': 'text/css',
	'.json': 'application/json',
	'.woff2': 'application/font-woff',
	'.png': 'image/png'
};

function inlineScriptHashes(html) {
	const hashes = [];
	for (const match of html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)) {
		hashes.push(`'sha256-${createHash('sha256').update(match[1], 'utf8').digest('base64')}'`);
	}
	return hashes;
}

function policyFor(html) {
	return [...windowPolicy, ["script-src 'self'", ...inlineScriptHashes(html)].join(' ')].join('; ');
}

function candidateNames(requestPath) {
	let trimmed = requestPath.endsWith('/') ? requestPath.slice(0, -1) : requestPath;
	trimmed = decodeURIComponent(trimmed);
	const name = trimmed === '' ? 'index.html' : trimmed.replace(/^\//, '');
	return [name, `${name}.html`, `${name}/index.html`, 'index.html'];
}

async function resolveFile(root, requestPath) {
	for (const name of candidateNames(requestPath)) {
		const file = path.resolve(root, name.replaceAll('\\', '/'));
		if (!file.startsWith(root + path.sep)) continue;
		try {
			return { file, body: await readFile(file) };
		} catch {
			// Not there: the next fallback.
		}
	}
	throw new Error(`${root} has no index.html`);
}

/** Starts the server for the built interface in `root`; resolves with its origin and a close function. */
export async function serveInterface(root) {
	const folder = path.resolve(root);
	const server = createServer((request, response) => {
		const { pathname } = new URL(request.url, 'http://127.0.0.1');
		resolveFile(folder, pathname).then(
			({ file, body }) => {
				const extension = path.extname(file);
				const headers = {
					'content-type': contentTypes[extension] ?? 'application/octet-stream',
					'cache-control': 'no-store'
				};
				if (extension === '.html') headers['content-security-policy'] = policyFor(body.toString('utf8'));
				response.writeHead(200, headers);
				response.end(body);
			},
			(error) => {
				response.writeHead(500, { 'content-type': 'text/plain' });
				response.end(String(error));
			}
		);
	});
	return listenOnLoopback(server);
}
