// Browser tests of the interface: builds it in both build types, serves each
// build like the desktop shell's asset origin, and drives Debian's Chromium
// through every suite with one browser. Prints one line per case; exits
// non-zero when any case fails.
//
// VANTREL_UI_BUILDS=<folder> reuses the builds in <folder>/production and
// <folder>/development instead of building (both must exist).
// VANTREL_UI_SHOTS=<folder> saves a screenshot of each state there.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serveInterface } from './support/asset-server.mjs';
import { fixture } from './support/fixture.mjs';
import { developmentSettingsSuite } from './development-settings.suite.mjs';
import { keyboardSuite } from './keyboard.suite.mjs';
import { shellSuite } from './shell.suite.mjs';
import { signInSuite } from './sign-in.suite.mjs';

const uiFolder = fileURLToPath(new URL('../..', import.meta.url));
const buildTypes = ['production', 'development'];

function build(buildType, outDir) {
	return new Promise((resolve, reject) => {
		const child = spawn(
			process.execPath,
			[path.join(uiFolder, 'node_modules/vite/bin/vite.js'), 'build', '--logLevel', 'warn'],
			{
				cwd: uiFolder,
				env: { ...process.env, VANTREL_BUILD_TYPE: buildType, VANTREL_UI_OUT: outDir },
				stdio: ['ignore', 'ignore', 'pipe']
			}
		);
		// The bundler reports its plugin timings on the error stream: shown only when the build fails.
		let report = '';
		child.stderr.on('data', (chunk) => (report += chunk));
		child.once('error', reject);
		child.once('exit', (code) =>
			code === 0 ? resolve() : reject(new Error(`${buildType} build failed (${code}):\n${report}`))
		);
	});
}

async function builds() {
	const reused = process.env.VANTREL_UI_BUILDS;
	if (reused && buildTypes.every((type) => existsSync(path.join(reused, type, 'index.html')))) {
		return { folder: path.resolve(reused), temporary: false };
	}
	const folder = await mkdtemp(path.join(tmpdir(), 'vantrel-ui-builds-'));
	// One after the other: both builds share the framework's generated folder.
	for (const type of buildTypes) await build(type, path.join(folder, type));
	return { folder, temporary: true };
}

describe('interface', () => {
	let builtFolder;
	let servers = [];

	before(async () => {
		builtFolder = await builds();
		servers = await Promise.all(buildTypes.map((type) => serveInterface(path.join(builtFolder.folder, type))));
		[fixture.production, fixture.development] = servers.map((server) => server.origin);
		fixture.browser = await chromium.launch({
			executablePath: '/usr/bin/chromium',
			headless: true,
			args: [
				'--no-sandbox',
				'--disable-gpu',
				'--disable-quic',
				'--no-first-run',
				'--disable-background-networking',
				'--disable-component-update',
				'--disable-sync'
			]
		});
	});

	after(async () => {
		await fixture.browser?.close();
		await Promise.all(servers.map((server) => server.close()));
		if (builtFolder?.temporary) await rm(builtFolder.folder, { recursive: true, force: true });
	});

	shellSuite();
	signInSuite();
	developmentSettingsSuite();
	keyboardSuite();
});
