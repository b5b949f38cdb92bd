import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
	engineSettings,
	failure,
	pendingAction,
	redirect,
	result,
	startScriptedEngine,
	startStandIn,
	text
} from './support/engines.mjs';
import { caseOptions, fixture, pageOrigins } from './support/fixture.mjs';
import { HostError, HostText, engineNotStarted, noEngine, withSession } from './support/session.mjs';

const loginCommand = 'vantrel login --output json';
const signedOut = { phase: 'signed-out', account: null, pendingActions: [] };
const signedIn = {
	phase: 'signed-in',
	account: { id: 'acct_1', name: 'Ada Lovelace', email: 'ada@example.com' },
	pendingActions: []
};
const awaitingBrowser = (url) => ({ phase: 'awaiting-browser', account: null, pendingActions: [pendingAction(url)] });

async function until(condition) {
	while (!condition()) await new Promise((resolve) => setTimeout(resolve, 20));
}

function deferred() {
	let resolve;
	const promise = new Promise((done) => (resolve = done));
	return { promise, resolve };
}

/** A scripted engine that reports `status` and production settings unless told otherwise. */
function scripted(answers = {}) {
	return startScriptedEngine({
		origins: pageOrigins(),
		answers: {
			'setup.status': () => result(signedOut),
			'settings.read': () => result(engineSettings('production')),
			...answers
		}
	});
}

async function withScripted(answers, options, body) {
	const engine = await scripted(answers);
	try {
		await withSession(
			fixture.browser,
			{ origin: fixture.production, connect: engine.connection, ...options },
			(session) => body(session, engine)
		);
	} finally {
		await engine.stop();
	}
}

const signInButton = (page) => page.getByRole('button', { name: 'Sign in', exact: true });

/** Loads "/" and resolves once the first poll has finished. */
const openAfterFirstPoll = (session) =>
	Promise.all([
		session.page.waitForResponse((response) => response.url().endsWith('/settings.read')),
		session.goto('/')
	]);

/** Stops the page's poll timer (the page's clock must be installed): no poll lands while a test looks. */
async function pausePolling(page) {
	await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
}

/** Resolves once a polite live region has announced a text that holds `text`. */
const announced = (page, text) =>
	page.waitForFunction((text) => window.__vantrelAnnouncements.some((heard) => heard.includes(text)), text);

/** How many announcements so far held `text`. */
const timesAnnounced = async (session, text) =>
	(await session.announcements()).filter((heard) => heard.includes(text)).length;

export function signInSuite() {
	describe('sign-in and setup page', { concurrency: 4 }, () => {
		test('usual course: signed out, sign in, waiting for the browser, connected', caseOptions, async () => {
			const engine = await startStandIn({ origins: pageOrigins() });
			try {
				await withSession(
					fixture.browser,
					{ origin: fixture.production, connect: engine.connection },
					async (session) => {
						const { page } = session;
						const scripts = [];
						page.on(
							'request',
							(request) => request.resourceType() === 'script' && scripts.push(new URL(request.url()).pathname)
						);
						await Promise.all([
							page.waitForResponse((response) => response.url().endsWith('/v1/operations/settings.read')),
							session.goto('/')
						]);
						await page.getByRole('heading', { level: 1, name: 'Connect Vantrel Test' }).waitFor();
						await page.getByText('This takes less than a minute.').waitFor();
						assert.equal(await page.getByRole('tab', { name: 'In the app' }).getAttribute('aria-selected'), 'true');
						await session.snapshot('sign-in-signed-out');
						await session.expectAccessible();

						await signInButton(page).click();
						const [{ args }] = await session.waitForCalls('plugin:opener|open_url', 1);
						const { address } = await engine.connection();
						assert.deepEqual(Object.keys(args), ['url']);
						assert.ok(args.url.startsWith(`${address}/sign-in/`), args.url);
						await page.getByText('Waiting for browser sign-in', { exact: true }).waitFor();
						await page.getByRole('button', { name: 'Return to sign in' }).waitFor();
						await session.snapshot('sign-in-awaiting-browser');
						await session.expectAccessible();
						await page.getByRole('tab', { name: 'With the CLI or an agent' }).click();
						await page.getByText('Vantrel Engine is waiting for browser sign-in.').waitFor();
						await session.snapshot('sign-in-agent-awaiting-browser');
						await session.expectAccessible();

						// The user approves in the system browser.
						const approval = await fetch(args.url, {
							method: 'POST',
							headers: { 'content-type': 'application/x-www-form-urlencoded' },
							body: 'decision=approve'
						});
						assert.equal(approval.status, 200);
						await page.getByText('Connected', { exact: true }).waitFor();
						await page.getByText('Ada Lovelace').waitFor();
						await page.getByText('ada@example.com').waitFor();
						assert.equal(await page.title(), 'Vantrel Test');
						assert.equal(await page.getByRole('tab').count(), 0);
						await session.snapshot('sign-in-connected');
						await session.expectAccessible();
						// The start page never loads the development settings page's code (dialog, select).
						assert.ok(scripts.some((script) => script.includes('/nodes/2.')));
						assert.deepEqual(
							scripts.filter((script) => script.includes('/nodes/3.')),
							[]
						);
					}
				);
			} finally {
				await engine.stop();
			}
		});

		test('while sign-in starts, Sign in reads Opening browser… and cannot be pressed again', caseOptions, async () => {
			const answer = deferred();
			await withScripted({ 'auth.start': () => answer.promise }, { clock: true }, async (session, engine) => {
				const { page } = session;
				await openAfterFirstPoll(session);
				// A poll's signed-out status would replace the one auth.start brings.
				await pausePolling(page);
				await signInButton(page).click();
				const opening = page.getByRole('button', { name: 'Opening browser…' });
				await opening.waitFor();
				assert.equal(await opening.isDisabled(), true);
				await opening.click({ force: true });
				await session.snapshot('sign-in-opening-browser');
				await session.expectAccessible();
				answer.resolve(result(awaitingBrowser('https://sign-in.example.test/a')));
				await session.waitForCalls('plugin:opener|open_url', 1);
				await page.getByRole('button', { name: 'Return to sign in' }).waitFor();
				assert.equal(engine.calls.filter(({ name }) => name === 'auth.start').length, 1);
			});
		});

		test('connecting and each change of state are announced once, politely', caseOptions, async () => {
			let status = signedOut;
			const engine = await scripted({
				'setup.status': () => result(status),
				'auth.start': () => result((status = awaitingBrowser('https://sign-in.example.test/a')))
			});
			const shellAnswers = deferred();
			try {
				await withSession(
					fixture.browser,
					{
						origin: fixture.production,
						connect: async () => {
							await shellAnswers.promise;
							return engine.connection();
						},
						clipboard: true
					},
					async (session) => {
						const { page } = session;
						await session.goto('/');
						// While the shell finds the engine.
						await announced(page, 'Connecting to Vantrel Engine…');
						await session.expectAccessible();
						shellAnswers.resolve();
						await session.waitForSettledCalls('engine_connect', 1);

						await signInButton(page).click();
						await announced(page, 'Waiting for browser sign-in');
						await page.getByRole('tab', { name: 'With the CLI or an agent' }).click();
						await page.getByRole('button', { name: 'Copy', exact: true }).click();
						await announced(page, 'Copied');

						status = signedIn;
						await announced(page, 'Connected');
						await page.getByText('Vantrel is ready on this machine.').waitFor();
						// Later polls bring the same status: nothing more is said.
						const polls = engine.calls.filter(({ name }) => name === 'setup.status').length;
						await until(() => engine.calls.filter(({ name }) => name === 'setup.status').length >= polls + 2);
						await session.waitForSettledCalls('engine_connect', 1);
						assert.equal(await timesAnnounced(session, 'Connecting to Vantrel Engine…'), 1);
						assert.equal(await timesAnnounced(session, 'Connected'), 1);
						await session.expectAccessible();
					}
				);
			} finally {
				await engine.stop();
			}
		});

		test('after the engine restarts on a new port, the next poll connects afresh', caseOptions, async () => {
			const first = await scripted();
			const second = await scripted({ 'setup.status': () => result(signedIn) });
			let current = first;
			try {
				await withSession(
					fixture.browser,
					{ origin: fixture.production, connect: () => current.connection() },
					async (session) => {
						const { page } = session;
						await openAfterFirstPoll(session);
						await page.getByText('This takes less than a minute.').waitFor();

						// The engine goes away and comes back elsewhere, as after a restart.
						current = second;
						await first.stop();
						await page.getByText('Vantrel is ready on this machine.').waitFor();
						await session.alert().waitFor({ state: 'detached' });
						assert.equal(session.calls('engine_connect').length, 2);
					}
				);
			} finally {
				await Promise.all([first.stop(), second.stop()]);
			}
		});

		for (const status of [302, 307]) {
			test(`an engine answering ${status} fails the poll, and the redirect's target is never asked`, caseOptions, () =>
				withScripted(
					{
						'setup.status': () => redirect(status, '/v1/operations/setup.status.moved'),
						'setup.status.moved': () => ({ body: { operation: 'setup.status', result: signedIn } })
					},
					{},
					async (session, engine) => {
						await session.goto('/');
						assert.equal(await session.alertDescription(), 'Vantrel Engine request failed.');
						await session.expectAccessible();
						// An engine that answers, even with a redirect, keeps its connection for the next poll.
						await until(() => engine.calls.filter(({ name }) => name === 'setup.status').length >= 2);
						assert.equal(session.calls('engine_connect').length, 1);
						assert.deepEqual(
							engine.calls.filter(({ name }) => name === 'setup.status.moved'),
							[]
						);
					}
				)
			);
		}

		// Each failure of the page's table, with what the alert must say.
		const failures = [
			{
				name: 'the shell cannot provide the engine',
				connect: noEngine,
				message: 'Vantrel setup failed.'
			},
			{
				name: 'the engine is of the development build type',
				connect: async () => ({ address: 'http://127.0.0.1:9', buildType: 'development', token: 'd'.repeat(32) }),
				message: 'Desktop cannot connect to a development Engine.'
			},
			{
				name: 'the engine cannot be reached',
				connect: async () => ({ address: 'http://127.0.0.1:9', buildType: 'production', token: 'p'.repeat(32) }),
				message: 'Failed to fetch'
			},
			{
				name: 'the engine answers with something that is not JSON',
				answers: { 'setup.status': () => text(502, '<html>Bad gateway</html>') },
				message: (page) =>
					page.evaluate(() => new Response('<html>Bad gateway</html>').json().catch((error) => error.message))
			},
			{
				name: 'the engine reports a failure',
				answers: { 'setup.status': () => failure(503, { error: 'Vantrel Engine is updating.' }) },
				message: 'Vantrel Engine is updating.'
			},
			{
				name: 'the engine reports a failure without a message',
				answers: { 'setup.status': () => failure(500, { error: '' }) },
				message: 'Vantrel Engine request failed.'
			},
			{
				name: "the engine's answer fails its record",
				answers: { 'setup.status': () => result({ ...signedOut, extra: null }) },
				// The validation error's issues as indented JSON; only the documented fields are compared.
				message: JSON.stringify(
					[{ code: 'unrecognized_keys', keys: ['extra'], path: [], message: 'Invalid input' }],
					null,
					2
				),
				normalise: (shown) =>
					JSON.stringify(
						JSON.parse(shown).map(({ code, keys, path, message }) => ({ code, keys, path, message })),
						null,
						2
					)
			},
			{
				name: 'opening the browser from Sign in fails',
				openUrl: async () => {
					throw new HostText('Not allowed to open this address.');
				},
				answers: {
					'auth.start': () =>
						result({
							phase: 'awaiting-browser',
							account: null,
							pendingActions: [pendingAction('https://sign-in.example.test/x')]
						})
				},
				act: (page) => signInButton(page).click(),
				message: 'Vantrel setup failed.'
			}
		];

		for (const build of ['production', 'development'])
			for (const { name, connect, openUrl, answers = {}, act, message, normalise = (shown) => shown } of failures) {
				test(`failure (${build} build): ${name}`, caseOptions, () =>
					withScripted(
						answers,
						{ origin: fixture[build], ...(connect ? { connect } : {}), openUrl, clock: Boolean(act) },
						async (session) => {
							const { page } = session;
							await session.goto('/');
							if (act) {
								// The next successful poll would clear the message: no polls while it is read.
								await page.waitForResponse((response) => response.url().endsWith('/settings.read'));
								await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
								await act(page);
							}
							const expected = typeof message === 'function' ? await message(page) : message;
							const shown = await session.alertDescription();
							assert.equal(normalise(shown), expected);
							// As rendered: a message of several lines keeps its line breaks and indentation.
							assert.equal(await session.alert().locator('[data-slot=alert-description]').innerText(), shown);
							await session.expectAccessible();
							if (build === 'development') return;
							if (name === 'the shell cannot provide the engine') await session.snapshot('sign-in-failure');
							if (name === "the engine's answer fails its record") await session.snapshot('sign-in-failure-record');
						}
					)
				);
			}

		// The first poll fails with the shell's message; what the next poll meets must clear the alert.
		const recoveries = [
			{
				name: 'polling goes on after failures: the shell is asked again and a successful poll clears the alert',
				nextConnect: (engine) => engine.connection()
			},
			{
				// The next poll fails with an empty message, which replaces the shown one.
				name: 'an error with an empty message shows no alert',
				nextConnect: async () => {
					throw new HostError('');
				}
			}
		];
		for (const { name, nextConnect } of recoveries) {
			test(name, caseOptions, async () => {
				const engine = await scripted();
				let attempts = 0;
				await withSession(
					fixture.browser,
					{
						origin: fixture.production,
						connect: async () => {
							if (++attempts === 1) throw engineNotStarted();
							return nextConnect(engine);
						}
					},
					async (session) => {
						await session.goto('/');
						await session.alert().waitFor();
						await session.expectAccessible();
						await session.waitForCalls('engine_connect', 2);
						await session.alert().waitFor({ state: 'detached' });
						await session.expectAccessible();
					}
				).finally(() => engine.stop());
			});
		}

		test('a failure keeps the last status on screen', caseOptions, () =>
			withScripted(
				{
					'setup.status': () =>
						result({
							phase: 'awaiting-browser',
							account: null,
							pendingActions: [pendingAction('https://sign-in.example.test/a')]
						}),
					'settings.read': () => failure(500, { error: 'Settings are unavailable.' })
				},
				{},
				async (session) => {
					await session.goto('/');
					assert.equal(await session.alertDescription(), 'Settings are unavailable.');
					await session.page.getByText('Waiting for browser sign-in', { exact: true }).waitFor();
					await session.expectAccessible();
				}
			)
		);

		test('the first status is asked before the page has the code that draws it', caseOptions, () => {
			const asked = deferred();
			const status = () => {
				asked.resolve();
				return result(signedOut);
			};
			return withScripted({ 'setup.status': status }, {}, async (session) => {
				const { page } = session;
				// The sign-in page's code, known by its heading, is held back until the engine
				// has been asked for the status: a page that asked only once drawn would never ask.
				let heldBack = 0;
				await page.route('**/_app/immutable/**/*.js', async (route) => {
					const response = await route.fetch();
					const body = await response.text();
					if (body.includes('Connect Vantrel Test')) {
						heldBack += 1;
						await asked.promise;
					}
					await route.fulfill({ response, body });
				});
				await session.goto('/');
				await page.getByText('This takes less than a minute.').waitFor();
				assert.equal(heldBack, 1);
			});
		});
	});
}
