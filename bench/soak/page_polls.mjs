#!/usr/bin/env node
// What the sign-in page itself keeps while it polls (not a test): loads the
// built interface in Debian's Chromium against the engine stand-in, drives the
// page's own 2-second poll timer with a fake clock through many polls (1800 is
// an hour), and compares, after a forced garbage collection, the JavaScript
// heap, the DOM nodes and the event listeners before and after. A page that
// keeps poll results, promises, listeners or timers grows here; the browser's
// own caches and allocators do not count.
//
//   node bench/soak/page_polls.mjs <built interface folder> [polls]
//
// The folder is a production build of ui/ (for instance build/ui-dist, which
// the CMake build writes, or `VANTREL_UI_OUT=<folder> npm run build` in ui/).
import path from 'node:path';
import { chromium } from '../../ui/node_modules/playwright-core/index.mjs';
import { serveInterface } from '../../ui/tests/browser/support/asset-server.mjs';
import { startStandIn } from '../../ui/tests/browser/support/engines.mjs';

const [folder, pollArgument = '1800'] = process.argv.slice(2);
if (!folder) throw new Error('usage: page_polls.mjs <built interface folder> [polls]');
const polls = Number(pollArgument);
const warmUpPolls = 100;

const site = await serveInterface(path.resolve(folder));
const engine = await startStandIn({ origins: [site.origin] });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
try {
	const context = await browser.newContext();
	await context.exposeFunction('__soakConnect', () => engine.connection());
	await context.addInitScript(() => {
		window.__vantrelHost = Object.freeze({
			invoke: (command) =>
				command === 'engine_connect' ? window.__soakConnect() : Promise.reject(`Command ${command} not allowed.`)
		});
	});
	const page = await context.newPage();
	await page.clock.install();
	let settled = 0;
	page.on('requestfinished', (request) => {
		if (request.url().endsWith('/settings.read')) settled += 1;
	});
	await page.goto(`${site.origin}/`);
	await page.getByText('This takes less than a minute.').waitFor();
	const cdp = await context.newCDPSession(page);

	const pollsFinished = async (count) => {
		while (settled < count) await new Promise((resolve) => setTimeout(resolve, 5));
	};
	const measure = async () => {
		await cdp.send('HeapProfiler.collectGarbage');
		const { usedSize } = await cdp.send('Runtime.getHeapUsage');
		const { nodes, jsEventListeners } = await cdp.send('Memory.getDOMCounters');
		return { heapKb: usedSize / 1024, nodes, listeners: jsEventListeners };
	};
	const runPolls = async (count) => {
		const target = settled + count;
		for (let i = 0; i < count; i++) {
			await page.clock.runFor(2000);
			await pollsFinished(target - count + i + 1);
		}
	};

	await pollsFinished(1);
	await runPolls(warmUpPolls);
	const before = await measure();
	const started = Date.now();
	// Six checkpoints show whether a change keeps growing or has levelled off.
	const checkpoints = 6;
	let after = before;
	for (let checkpoint = 1; checkpoint <= checkpoints; checkpoint++) {
		await runPolls(polls / checkpoints);
		after = await measure();
		console.log(`after ${((polls / checkpoints) * checkpoint).toFixed(0).padStart(5)} polls: heap ${after.heapKb.toFixed(0)} kB, ${after.nodes} nodes, ${after.listeners} listeners`);
	}
	const shown = await page.getByText('This takes less than a minute.').isVisible();

	console.log(`${polls} polls after ${warmUpPolls} warm-up polls (${((Date.now() - started) / 1000).toFixed(0)} s), sign-in view shown: ${shown}`);
	for (const [name, unit] of [['heapKb', 'kB'], ['nodes', ''], ['listeners', '']]) {
		const change = after[name] - before[name];
		console.log(`${name.padEnd(10)} ${before[name].toFixed(0).padStart(8)} → ${after[name].toFixed(0).padStart(8)} ${unit.padEnd(2)}  change ${change.toFixed(1)} (${((change / polls) * 1800).toFixed(1)} per 1800 polls)`);
	}
} finally {
	await browser.close();
	await engine.stop();
	await site.close();
}
