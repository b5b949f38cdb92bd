// Interface start-up in Chromium (not a test): serves built interfaces the way
// the browser tests do, opens the start page in fresh contexts of Debian's
// Chromium with the desktop host emulated, and prints for each build the
// medians of the load event and of the page's first engine_connect, the
// JavaScript that the start page loads (by file, and by package when the build
// has source maps), and, with --profile, a CPU profile of one more run (the
// profile opens in Chromium's performance panel) with its self time by package.
// Several builds are measured in turn, run by run, so that they share the
// machine's ups and downs.
//
//   node bench/interface_start.mjs <built interface folder>... [--runs <n>] [--profile <file.cpuprofile>]
//
// Build with source maps for the package columns:
//   (cd ui && VANTREL_UI_OUT=/tmp/ui-maps npx vite build --sourcemap)
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { TraceMap, originalPositionFor } from '../ui/node_modules/@jridgewell/trace-mapping/dist/trace-mapping.mjs';
import { chromium } from '../ui/node_modules/playwright-core/index.mjs';
import { serveInterface } from '../ui/tests/browser/support/asset-server.mjs';

const args = process.argv.slice(2);
const option = (name) => {
	const at = args.indexOf(name);
	return at >= 0 ? args.splice(at, 2)[1] : undefined;
};
const profileFile = option('--profile');
const runs = Number(option('--runs') ?? 11);
const folders = args;
if (folders.length === 0 || !folders.every((folder) => existsSync(path.join(folder, 'index.html'))) || !(runs >= 1)) {
	console.error('usage: node bench/interface_start.mjs <built interface folder>... [--runs <n>] [--profile <file.cpuprofile>]');
	process.exit(2);
}

// The host never answers engine_connect: only the moment of the first call
// counts. A profiled run profiles from the document's start to that moment.
function emulateHost(profiled) {
	if (profiled) console.profile('start-up');
	window.__vantrelHost = {
		invoke(command) {
			if (command === 'engine_connect' && window.__firstEngineConnect === undefined) {
				window.__firstEngineConnect = performance.now();
				if (profiled) console.profileEnd('start-up');
			}
			return new Promise(() => {});
		}
	};
}

const median = (values) => {
	const sorted = [...values].sort((a, b) => a - b);
	const middle = sorted.length >> 1;
	return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// Source maps of the builds, by folder and the script's path on the server.
const maps = new Map();
function mapOf(folder, pathname) {
	const file = path.join(folder, pathname + '.map');
	if (!maps.has(file)) maps.set(file, existsSync(file) ? new TraceMap(readFileSync(file, 'utf8')) : null);
	return maps.get(file);
}

function packageOf(source) {
	const dependency = /node_modules\/((?:@[^/]+\/)?[^/]+)/.exec(source);
	if (dependency) return dependency[1];
	const own = /src\/(.*)/.exec(source);
	return own ? `src/${own[1]}` : `(framework) ${source.replace(/^(\.\.\/)+/, '')}`;
}

function packageAt(folder, pathname, line, column) {
	const map = mapOf(folder, pathname);
	if (!map) return pathname;
	const { source } = originalPositionFor(map, { line, column, bias: 1 });
	return source ? packageOf(source) : `${pathname} (unmapped)`;
}

function bytesByPackage(folder, pathnames) {
	const bytes = {};
	for (const pathname of pathnames) {
		const lines = readFileSync(path.join(folder, pathname), 'utf8').split('\n');
		lines.forEach((text, index) => {
			let current = pathname;
			for (let column = 0; column < text.length; column++) {
				if (mapOf(folder, pathname)) current = packageAt(folder, pathname, index + 1, column);
				bytes[current] = (bytes[current] ?? 0) + 1;
			}
		});
	}
	return bytes;
}

function selfTimeByPackage(folder, profile) {
	const nodes = new Map(profile.nodes.map((node) => [node.id, node]));
	const time = {};
	profile.samples.forEach((id, index) => {
		const { url, functionName, lineNumber, columnNumber } = nodes.get(id).callFrame;
		const key = url.startsWith('http')
			? packageAt(folder, new URL(url).pathname, lineNumber + 1, columnNumber)
			: `(${functionName || 'browser'})`;
		time[key] = (time[key] ?? 0) + (profile.timeDeltas[index + 1] ?? 0) / 1000;
	});
	return time;
}

function printTable(title, values, unit, limit = 25) {
	console.log(title);
	for (const [name, value] of Object.entries(values).sort((a, b) => b[1] - a[1]).slice(0, limit)) {
		console.log(`${value.toFixed(unit === 'B' ? 0 : 1).padStart(10)} ${unit}  ${name}`);
	}
}

async function openStartPage(browser, origin, profile) {
	const context = await browser.newContext({ viewport: { width: 960, height: 800 } });
	try {
		await context.addInitScript(emulateHost, profile);
		const page = await context.newPage();
		const session = profile ? await context.newCDPSession(page) : undefined;
		const finished = session && new Promise((resolve) => session.once('Profiler.consoleProfileFinished', resolve));
		if (session) {
			await session.send('Profiler.enable');
			await session.send('Profiler.setSamplingInterval', { interval: 100 });
		}
		await page.goto(`${origin}/`);
		await page.waitForFunction(() => window.__firstEngineConnect !== undefined);
		const cpuProfile = finished ? (await finished).profile : undefined;
		const sample = await page.evaluate(() => ({
			load: performance.getEntriesByType('navigation')[0].loadEventStart,
			connect: window.__firstEngineConnect,
			scripts: performance
				.getEntriesByType('resource')
				.filter((entry) => new URL(entry.name).pathname.endsWith('.js'))
				.map((entry) => ({ path: new URL(entry.name).pathname, start: entry.startTime, end: entry.responseEnd }))
		}));
		return { ...sample, cpuProfile };
	} finally {
		await context.close();
	}
}

function report(folder, samples) {
	const last = samples.at(-1);
	console.log(`== ${folder}`);
	console.log(`${samples.length} runs, medians: load event ${median(samples.map((s) => s.load)).toFixed(0)} ms, ` +
		`first engine_connect ${median(samples.map((s) => s.connect)).toFixed(0)} ms, ` +
		`${median(samples.map((s) => s.connect - s.load)).toFixed(0)} ms after the load event`);
	console.log('scripts of the last run (requested, received, bytes; * requested after the first engine_connect):');
	const totals = { before: 0, all: 0 };
	for (const { path: pathname, start, end } of last.scripts) {
		const bytes = readFileSync(path.join(folder, pathname)).length;
		const later = start > last.connect;
		totals.all += bytes;
		if (!later) totals.before += bytes;
		console.log(`${start.toFixed(0).padStart(6)} ${end.toFixed(0).padStart(6)} ms ${String(bytes).padStart(8)} B ${later ? '*' : ' '} ${pathname}`);
	}
	console.log(`${String(totals.before).padStart(24)} B  up to the first engine_connect, ${totals.all} B in all`);
	printTable('bytes by package, all scripts above', bytesByPackage(folder, last.scripts.map((script) => script.path)), 'B');
}

const servers = await Promise.all(folders.map((folder) => serveInterface(folder)));
const browser = await chromium.launch({
	executablePath: '/usr/bin/chromium',
	headless: true,
	args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync']
});
try {
	const samples = folders.map(() => []);
	// One unmeasured run of each first.
	for (let run = 0; run <= runs; run++) {
		for (const [index, server] of servers.entries()) {
			const sample = await openStartPage(browser, server.origin, false);
			if (run >= 1) samples[index].push(sample);
		}
	}
	folders.forEach((folder, index) => report(folder, samples[index]));
	if (profileFile) {
		const { cpuProfile } = await openStartPage(browser, servers[0].origin, true);
		writeFileSync(profileFile, JSON.stringify(cpuProfile));
		printTable(`self time by package up to the first engine_connect, ${folders[0]} (${profileFile})`,
			selfTimeByPackage(folders[0], cpuProfile), 'ms');
	}
} finally {
	await browser.close();
	await Promise.all(servers.map((server) => server.close()));
}
