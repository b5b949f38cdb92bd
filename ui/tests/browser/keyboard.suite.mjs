// Keyboard use of both pages, as a table per journey: in each state the
// page's focus stops in Tab order by accessible name, and after each action
// the control that has focus. Focus never falls back to the document when the
// control that had it changes, becomes unavailable or gives way to another.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { engineSettings, failure, pendingAction, result, startScriptedEngine } from './support/engines.mjs';
import { caseOptions, fixture, pageOrigins } from './support/fixture.mjs';
import { HostText, withSession } from './support/session.mjs';

const signedOut = { phase: 'signed-out', account: null, pendingActions: [] };
const signedIn = {
	phase: 'signed-in',
	account: { id: 'acct_1', name: 'Ada Lovelace', email: 'ada@example.com' },
	pendingActions: []
};
const awaitingBrowser = {
	phase: 'awaiting-browser',
	account: null,
	pendingActions: [pendingAction('https://a.test/')]
};

function gate() {
	let open;
	const opened = new Promise((resolve) => (open = resolve));
	return { opened, open };
}

/** Presses Tab from the top of the page until the control named `name` has focus. */
async function tabTo(session, name) {
	await session.focusFromTop();
	for (let step = 0; step < 40; step++) {
		await session.page.keyboard.press('Tab');
		const focused = await session.focusedName();
		if (focused === name) return;
		assert.notEqual(focused, null, `${name} is not a focus stop`);
	}
	assert.fail(`${name} is not a focus stop`);
}

// Each journey: the page, the engine's answers, and its steps. A step either
// names the focus stops of the state the page is in (`stops`), or acts and
// names the control that has focus afterwards (`act`, `focus`).
// From the page's start: the select opened, the next environment chosen, and
// the confirmation dialog opened. Each key waits for the focus its last one
// moved: the dialog takes focus as it opens.
const pickAnotherEnvironmentAndOpenTheDialog = [
	{ act: (session) => tabTo(session, 'Vantrel environment') },
	{ act: ({ page }) => page.keyboard.press('Enter').then(() => page.getByRole('listbox').waitFor()) },
	{
		act: async ({ page }) => {
			await page.keyboard.press('ArrowDown');
			await page.keyboard.press('Enter');
			await page.getByRole('listbox').waitFor({ state: 'detached' });
		},
		focus: 'Vantrel environment'
	},
	{ act: ({ page }) => page.keyboard.press('Tab'), focus: 'Apply and restart Engine' },
	{ act: ({ page }) => page.keyboard.press('Enter'), focus: 'Cancel' }
];

const journeys = [
	{
		name: 'sign in with the keyboard, then copy the login command',
		build: 'production',
		path: '/',
		answers: (held) => ({
			'setup.status': () => result(signedOut),
			'settings.read': () => result(engineSettings('production')),
			'auth.start': async () => {
				await held.opened;
				return result(awaitingBrowser);
			}
		}),
		steps: (held) => [
			{ stops: ['In the app', 'Sign in'] },
			{ act: (session) => tabTo(session, 'Sign in') },
			{ act: ({ page }) => page.keyboard.press('Enter'), focus: 'Opening browser…' },
			{ stops: ['In the app', 'Opening browser…'] },
			{ act: (session) => tabTo(session, 'Opening browser…') },
			{ act: async () => held.open(), focus: 'Return to sign in' },
			{ stops: ['In the app', 'Return to sign in'] },
			{ act: (session) => tabTo(session, 'In the app') },
			{ act: ({ page }) => page.keyboard.press('ArrowRight'), focus: 'With the CLI or an agent' },
			{ stops: ['With the CLI or an agent', 'Copy'] },
			{ act: (session) => tabTo(session, 'Copy') },
			{ act: ({ page }) => page.keyboard.press('Enter'), focus: 'Copied' }
		]
	},
	{
		name: 'a sign-in that cannot open the browser leaves focus on Sign in',
		build: 'development',
		path: '/',
		openUrl: async () => {
			throw new HostText('Not allowed to open this address.');
		},
		answers: () => ({
			'setup.status': () => result(signedOut),
			'settings.read': () => result(engineSettings('production')),
			'auth.start': () => result(awaitingBrowser)
		}),
		steps: () => [
			{ stops: ['Development settings', 'In the app', 'Sign in'] },
			{ act: (session) => tabTo(session, 'Sign in') },
			{ act: ({ page }) => page.keyboard.press('Enter'), focus: 'Return to sign in' },
			{ act: (session) => session.alert().waitFor(), focus: 'Return to sign in' }
		]
	},
	{
		name: 'signed in: the header link is the only stop of a development build, none in production',
		build: 'development',
		path: '/',
		answers: () => ({
			'setup.status': () => result(signedIn),
			'settings.read': () => result(engineSettings('production'))
		}),
		steps: () => [{ stops: ['Development settings'] }]
	},
	{
		name: 'signed in, production build',
		build: 'production',
		path: '/',
		answers: () => ({
			'setup.status': () => result(signedIn),
			'settings.read': () => result(engineSettings('production'))
		}),
		steps: () => [{ stops: [] }]
	},
	{
		name: 'choose an environment, cancel with Escape, then apply and restart',
		build: 'development',
		path: '/settings/development',
		answers: (held) => {
			let environment = 'production';
			return {
				'settings.read': () => result(engineSettings(environment)),
				'settings.preview': (input) => result(engineSettings(input.environment)),
				'settings.apply': async (input) => {
					await held.opened;
					environment = input.environment;
					return result({ settings: engineSettings(environment), restartRequired: true });
				}
			};
		},
		steps: (held) => [
			{ stops: ['Back to Vantrel', 'Vantrel environment', 'Apply and restart Engine'] },
			...pickAnotherEnvironmentAndOpenTheDialog,
			{ stops: ['Cancel', 'Apply and restart'] },
			{ act: ({ page }) => page.keyboard.press('Escape'), focus: 'Apply and restart Engine' },
			{ act: ({ page }) => page.keyboard.press('Enter'), focus: 'Cancel' },
			{ act: ({ page }) => page.keyboard.press('Tab'), focus: 'Apply and restart' },
			{
				act: async ({ page }) => {
					await page.keyboard.press('Enter');
					await page.getByRole('dialog').waitFor({ state: 'detached' });
				},
				focus: 'Restarting Engine…'
			},
			{ stops: ['Back to Vantrel', 'Vantrel environment', 'Restarting Engine…'] },
			{ act: (session) => tabTo(session, 'Restarting Engine…') },
			{ act: async () => held.open(), focus: 'Apply and restart Engine' },
			{ stops: ['Back to Vantrel', 'Vantrel environment', 'Apply and restart Engine'] }
		]
	},
	{
		name: 'a failed apply leaves focus on its button',
		build: 'development',
		path: '/settings/development',
		answers: () => ({
			'settings.read': () => result(engineSettings('production')),
			'settings.preview': (input) => result(engineSettings(input.environment)),
			'settings.apply': () => failure(500, { error: 'The environment could not be switched.' })
		}),
		steps: () => [
			...pickAnotherEnvironmentAndOpenTheDialog,
			{ act: ({ page }) => page.keyboard.press('Tab'), focus: 'Apply and restart' },
			{
				act: async ({ page }) => {
					await page.keyboard.press('Enter');
					await page.getByRole('alert').filter({ hasText: 'could not be switched' }).waitFor();
				},
				focus: 'Apply and restart Engine'
			}
		]
	}
];

export function keyboardSuite() {
	describe('keyboard', { concurrency: 3 }, () => {
		for (const journey of journeys) {
			test(journey.name, caseOptions, async () => {
				const held = gate();
				const engine = await startScriptedEngine({ origins: pageOrigins(), answers: journey.answers(held) });
				try {
					await withSession(
						fixture.browser,
						{
							origin: fixture[journey.build],
							connect: engine.connection,
							openUrl: journey.openUrl,
							clipboard: true,
							clock: true
						},
						async (session) => {
							const { page } = session;
							await Promise.all([
								page.waitForResponse((response) => /\/settings\.(read)$/.test(response.url())),
								session.goto(journey.path)
							]);
							await page.getByRole('heading', { level: 1 }).waitFor();
							if (journey.path === '/settings/development') {
								await page.getByRole('combobox', { name: 'Vantrel environment' }).waitFor();
							} else {
								// A poll's status would replace the one that auth.start brings.
								await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
							}
							for (const [index, step] of journey.steps(held).entries()) {
								if (step.stops) {
									assert.deepEqual(await session.focusStops(), step.stops, `focus stops at step ${index}`);
									continue;
								}
								await step.act(session);
								if (step.focus) await session.expectFocusOn(step.focus);
							}
						}
					);
				} finally {
					await engine.stop();
				}
			});
		}
	});
}
