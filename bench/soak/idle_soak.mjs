#!/usr/bin/env node
// Idle soak benchmark (not a test): starts the real application on its sign-in
// page against the engine stand-in, leaves it idle, samples the memory (RSS,
// PSS and private dirty memory from /proc/<pid>/smaps_rollup) and CPU time of
// the host, the WebKit web process and the WebKit network process, and reports
// the growth per hour as the least-squares slope over the samples taken after
// the warm-up.
//
//   node bench/soak/idle_soak.mjs [--minutes 30] [--interval 10] [--warmup 60]
//                                 [--app build/app/vantrel-desktop] [--csv samples.csv]
//                                 [--control fetch|idle]
//
// --control runs a bare WebKitGTK window (bare_webview.py) in place of the
// application, on a page that only sends the sign-in page's two poll requests
// every 2 seconds ("fetch") or on one that does nothing ("idle"): what the web
// process does there is WebKit's own, not the interface's.
//
// PSS divides shared pages among the processes that map them, so it moves
// when other WebKit programs start or end on the machine (and so would private
// clean pages); RSS and private dirty memory (the process's own heaps) do not.
//
// Everything runs isolated: its own Xvfb display and a temporary HOME and
// XDG folders (removed afterwards), so the user's engine and WebKit data are
// never touched.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { serveControlPages } from './control-pages.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));

function options(argv) {
	const chosen = { minutes: 30, interval: 10, warmup: 60, app: path.join(repo, 'build/app/vantrel-desktop'), csv: '', control: '' };
	for (let i = 0; i < argv.length; i += 2) {
		const name = argv[i].replace(/^--/, '');
		if (!(name in chosen) || i + 1 >= argv.length) throw new Error('usage: idle_soak.mjs [--minutes n] [--interval s] [--warmup s] [--app path] [--csv file] [--control fetch|idle]');
		chosen[name] = typeof chosen[name] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
	}
	if (!['', 'fetch', 'idle'].includes(chosen.control)) throw new Error('--control is fetch or idle');
	return chosen;
}

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

const measures = ['rss', 'pss', 'dirty'];

/** RSS, PSS and private dirty memory in kB, and CPU seconds (user + system) of one process; undefined once it is gone. */
function sample(pid) {
	try {
		const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
		const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1]);
		// Fields after the command name, which may itself hold spaces and parentheses.
		const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
		const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
		const cpu = (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
		return { rss: kb('Rss'), pss: kb('Pss'), dirty: kb('Private_Dirty'), cpu };
	} catch {
		return undefined;
	}
}

function childrenOf(pid) {
	const found = [];
	for (const entry of readdirSync('/proc')) {
		if (!/^\d+$/.test(entry)) continue;
		try {
			const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
			const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
			if (parent === pid) found.push({ pid: Number(entry), exe: path.basename(readlinkSync(`/proc/${entry}/exe`)) });
		} catch {
			// Gone meanwhile, or not ours to read.
		}
	}
	return found;
}

/** Least-squares slope of value over time, per hour. */
function slopePerHour(points) {
	const n = points.length;
	if (n < 2) return NaN;
	const meanT = points.reduce((sum, [t]) => sum + t, 0) / n;
	const meanV = points.reduce((sum, [, v]) => sum + v, 0) / n;
	let numerator = 0;
	let denominator = 0;
	for (const [t, v] of points) {
		numerator += (t - meanT) * (v - meanV);
		denominator += (t - meanT) ** 2;
	}
	return (numerator / denominator) * 3600;
}

async function waitFor(check, what, seconds = 30) {
	for (let waited = 0; waited < seconds * 10; waited++) {
		const value = check();
		if (value) return value;
		await sleep(100);
	}
	throw new Error(`timed out waiting for ${what}`);
}

function readOr(file, fallback) {
	try {
		return readFileSync(file, 'utf8');
	} catch {
		return fallback;
	}
}

async function startDisplay() {
	const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
		stdio: ['ignore', 'ignore', 'ignore', 'pipe']
	});
	const display = await new Promise((resolve, reject) => {
		let text = '';
		server.stdio[3].on('data', (chunk) => {
			text += chunk;
			if (text.includes('\n')) resolve(`:${text.trim()}`);
		});
		server.once('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
	});
	return { display, process: server };
}

async function main() {
	const chosen = options(process.argv.slice(2));
	const scratch = mkdtempSync(path.join(tmpdir(), 'vantrel-soak-'));
	const home = path.join(scratch, 'home');
	const dataHome = path.join(home, '.local/share');
	const runtimeDir = path.join(scratch, 'runtime');
	for (const folder of [dataHome, runtimeDir]) mkdirSync(folder, { recursive: true, mode: 0o700 });
	const requestCountFile = path.join(scratch, 'requests');
	const isolated = {
		...process.env,
		HOME: home,
		XDG_DATA_HOME: dataHome,
		XDG_CONFIG_HOME: path.join(home, '.config'),
		XDG_CACHE_HOME: path.join(home, '.cache'),
		XDG_STATE_HOME: path.join(home, '.local/state'),
		XDG_RUNTIME_DIR: runtimeDir
	};
	const started = [];
	const stopAll = () => {
		for (const child of started.reverse()) if (child.exitCode === null) child.kill('SIGTERM');
	};
	process.once('SIGINT', () => {
		stopAll();
		rmSync(scratch, { recursive: true, force: true });
		process.exit(130);
	});

	const controlPages = chosen.control ? await serveControlPages() : undefined;
	try {
		const admitted = controlPages ? ['--allow-origin', controlPages.origin] : [];
		const engine = spawn(
			process.execPath,
			['--import', path.join(repo, 'bench/soak/count-requests.mjs'), path.join(repo, 'tools/engine-standin/index.js'), ...admitted],
			{ env: { ...isolated, VANTREL_SOAK_REQUEST_COUNT: requestCountFile }, stdio: ['ignore', 'ignore', 'inherit'] }
		);
		started.push(engine);
		const discovery = await waitFor(() => readOr(path.join(dataHome, 'Vantrel/engine.json'), ''), 'the engine stand-in');

		const { display, process: xvfb } = await startDisplay();
		started.unshift(xvfb);
		const { address, token } = JSON.parse(discovery);
		const [command, args] = controlPages
			? ['/usr/bin/python3', [path.join(repo, 'bench/soak/bare_webview.py'), `${controlPages.origin}/${chosen.control}#${encodeURIComponent(address)}|${encodeURIComponent(token)}`]]
			: [chosen.app, []];
		const app = spawn(command, args, { env: { ...isolated, DISPLAY: display }, stdio: ['ignore', 'ignore', 'pipe'] });
		started.push(app);
		let appErrors = '';
		app.stderr.on('data', (chunk) => (appErrors += chunk));
		const web = await waitFor(() => childrenOf(app.pid).find(({ exe }) => exe === 'WebKitWebProcess'), 'the web process');
		const network = await waitFor(() => childrenOf(app.pid).find(({ exe }) => exe === 'WebKitNetworkProcess'), 'the network process');
		const processes = { host: app.pid, web: web.pid, network: network.pid, engine: engine.pid };

		const subject = controlPages ? `bare WebKitGTK window on the "${chosen.control}" control page` : `app ${chosen.app}`;
		console.log(`soak: ${chosen.minutes} min after ${chosen.warmup} s warm-up, a sample every ${chosen.interval} s; ${subject}`);
		await sleep(chosen.warmup * 1000);
		const samples = [];
		const firstRequests = Number(readOr(requestCountFile, '0'));
		const begin = Date.now();
		const end = begin + chosen.minutes * 60_000;
		let nextReport = begin;
		while (Date.now() <= end) {
			const t = (Date.now() - begin) / 1000;
			const row = { t };
			for (const [name, pid] of Object.entries(processes)) row[name] = sample(pid);
			if (!row.host || !row.web) throw new Error(`the application ended early:\n${appErrors}`);
			samples.push(row);
			if (Date.now() >= nextReport) {
				console.log(
					`${(t / 60).toFixed(1).padStart(5)} min  ${['host', 'web']
						.map((name) => `${name} ${measures.map((measure) => mb(row[name][measure])).join('/')} MB`)
						.join('  ')}  (RSS/PSS/private dirty)`
				);
				nextReport += 5 * 60_000;
			}
			await sleep(chosen.interval * 1000);
		}
		const requests = Number(readOr(requestCountFile, '0')) - firstRequests;

		if (chosen.csv) {
			const names = Object.keys(processes);
			const header = ['seconds', ...names.flatMap((name) => [...measures.map((measure) => `${name}_${measure}_kb`), `${name}_cpu_s`])];
			const lines = samples.map((row) =>
				[row.t.toFixed(1), ...names.flatMap((name) => [...measures.map((measure) => row[name]?.[measure]), row[name]?.cpu])].join(',')
			);
			writeFileSync(chosen.csv, [header.join(','), ...lines].join('\n') + '\n');
		}

		const span = samples.at(-1).t - samples[0].t;
		console.log(`\n${samples.length} samples over ${(span / 60).toFixed(1)} min; the engine served ${requests} requests (${(requests / (span / 60)).toFixed(1)} a minute, pre-flights included)`);
		console.log(`process ${measures.map((measure) => `${measure.toUpperCase()} first→last MB`.padStart(26) + `${measure.toUpperCase()} MB/h`.padStart(14)).join('')}   CPU %`);
		for (const name of Object.keys(processes)) {
			const rows = samples.filter((row) => row[name]);
			if (rows.length < 2) continue;
			const [first, last] = [rows[0][name], rows.at(-1)[name]];
			const cpuPercent = ((last.cpu - first.cpu) / (rows.at(-1).t - rows[0].t)) * 100;
			console.log(
				[
					name.padEnd(7),
					...measures.flatMap((measure) => [
						`${mb(first[measure])} → ${mb(last[measure])}`.padStart(25),
						(slopePerHour(rows.map((row) => [row.t, row[name][measure]])) / 1024).toFixed(2).padStart(13)
					]),
					cpuPercent.toFixed(2).padStart(7)
				].join(' ')
			);
		}
		// Growth that levels off (caches and heaps filling up) shows as a smaller slope here.
		console.log('\ngrowth per hour over the last half only (MB/h):');
		const lastHalf = samples.filter((row) => row.t >= span / 2);
		for (const name of Object.keys(processes)) {
			const rows = lastHalf.filter((row) => row[name]);
			if (rows.length < 2) continue;
			const slopes = measures.map((measure) => `${measure} ${(slopePerHour(rows.map((row) => [row.t, row[name][measure]])) / 1024).toFixed(2)}`);
			console.log(`${name.padEnd(7)} ${slopes.join('  ')}`);
		}
	} finally {
		stopAll();
		await controlPages?.close();
		await sleep(500);
		rmSync(scratch, { recursive: true, force: true });
	}
}

const mb = (kb) => (kb / 1024).toFixed(1);

main().catch((error) => {
	console.error(error.message);
	process.exitCode = 1;
});
