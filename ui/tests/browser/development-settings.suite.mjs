import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
	engineSettings,
	failure,
	result,
	sharedSettingsOf,
	startScriptedEngine,
	startStandIn
} from './support/engines.mjs';
import { caseOptions, fixture, longCaseOptions, pageOrigins } from './support/fixture.mjs';
import { engineNotStarted, noEngine, withSession } from './support/session.mjs';

const applyButton = (page) => page.getByRole('button', { name: 'Apply and restart Engine' });
const environmentTrigger = (page) => page.getByRole('combobox', { name: 'Vantrel environment' });
const rowDescription = (page, label) =>
	page
		.locator('[data-slot=settings-row]', { has: page.locator('strong', { hasText: new RegExp(`^${label}$`) }) })
		.locator('span');

async function choose(page, label) {
	await environmentTrigger(page).click();
	await page.getByRole('option', { name: label, exact: true }).click();
	await page.getByRole('listbox').waitFor({ state: 'detached' });
}

/** Engine requests the page sends, by operation name. */
function recordOperations(page) {
	const operations = [];
	page.on('request', (request) => {
		const match = /\/v1\/operations\/(.+)$/.exec(request.url());
		if (match && request.method() === 'POST') operations.push(match[1]);
	});
	return operations;
}

/** A scripted engine that keeps an environment the way the engine does: read, preview and apply. */
async function scriptedSettingsEngine(answers = {}) {
	let environment = 'production';
	return startScriptedEngine({
		origins: pageOrigins(),
		answers: {
			'settings.read': () => result(engineSettings(environment)),
			'settings.preview': (input) => result(engineSettings(input.environment)),
			'settings.apply': (input) => {
				environment = input.environment;
				return result({ settings: engineSettings(environment), restartRequired: true });
			},
			...answers
		}
	});
}

/** Opens the page at `path` of the development build against `engine`, and stops the engine afterwards. */
async function withDevelopmentPage(engine, { path = '/settings/development', ...options }, body) {
	try {
		await withSession(
			fixture.browser,
			{
				origin: fixture.development,
				connect: engine.connection,
				errorTitle: 'Could not load development settings',
				...options
			},
			async (session) => {
				const operations = recordOperations(session.page);
				await session.goto(path);
				await body(session, operations);
			}
		);
	} finally {
		await engine.stop();
	}
}

export function developmentSettingsSuite() {
	describe('development settings page', { concurrency: 3 }, () => {
		test(
			'the production build sends the page back to "/" in place of its history entry, with no engine request',
			caseOptions,
			() =>
				withSession(fixture.browser, { origin: fixture.production, connect: noEngine }, async (session) => {
					const { page } = session;
					const operations = recordOperations(page);
					await session.goto('/settings/development');
					await page.waitForURL(`${fixture.production}/`);
					await page.getByRole('heading', { level: 1, name: 'Connect Vantrel Test' }).waitFor();
					// The blank page the browser starts on, then "/" where the settings page was.
					assert.equal(await page.evaluate(() => history.length), 2);
					await session.waitForCalls('engine_connect', 1);
					assert.deepEqual(
						session.invocations.filter((invocation) => invocation.pathname !== '/'),
						[]
					);
					assert.deepEqual(operations, []);
					assert.equal(await page.getByRole('link', { name: 'Development settings' }).count(), 0);
					await session.expectAccessible();
				})
		);

		test(
			'preview every environment, confirm, cancel three ways, then apply and restart the engine',
			longCaseOptions,
			async () => {
				const engine = await startStandIn({ origins: pageOrigins() });
				const firstAddress = (await engine.connection()).address;
				await withDevelopmentPage(engine, {}, async (session, operations) => {
					const { page } = session;
					await page.getByRole('heading', { level: 1, name: 'Development settings' }).waitFor();
					assert.equal(await page.title(), 'Development settings');
					await environmentTrigger(page).waitFor();
					assert.equal((await environmentTrigger(page).textContent()).trim(), 'Production');
					assert.equal(
						await page
							.locator('[data-slot=badge]')
							.allTextContents()
							.then((texts) => texts.includes('Production')),
						true
					);
					assert.equal(await applyButton(page).isDisabled(), true);
					assert.deepEqual(await page.locator('[data-slot=settings-row] strong').allTextContents(), [
						'Environment',
						'Active environment',
						'WEBSITE_URL',
						'AGENT_API_URL',
						'AGENT_RELEASE_URL',
						'AGENT_RELEASE_PUBLIC_KEY',
						'ACCOUNT_API_URL',
						'Env'
					]);
					assert.equal(await rowDescription(page, 'WEBSITE_URL').textContent(), 'https://vantreltest.com');
					await session.snapshot('development-loaded');
					await session.expectAccessible();
					await environmentTrigger(page).click();
					// The open list is named by its trigger.
					await page.getByRole('listbox', { name: 'Vantrel environment', exact: true }).waitFor();
					await session.snapshot('development-select-open');
					await session.expectAccessible();
					await page.keyboard.press('Escape');
					await page.getByRole('listbox').waitFor({ state: 'detached' });

					for (const [label, environment, website] of [
						['Localhost', 'localhost', 'http://localhost:3000'],
						['Preview', 'preview', 'https://preview.vantreltest.com'],
						['QA', 'qa', 'https://qa.vantreltest.com']
					]) {
						await choose(page, label);
						assert.equal(await rowDescription(page, 'Env').textContent(), environment);
						await page.locator('[data-slot=settings-row] span', { hasText: website }).waitFor();
						assert.equal(await applyButton(page).isEnabled(), true);
					}
					assert.equal(
						await rowDescription(page, 'ACCOUNT_API_URL').textContent(),
						'https://accounts.qa.vantreltest.com/api/account'
					);
					await choose(page, 'Production');
					assert.equal(await applyButton(page).isDisabled(), true);
					await choose(page, 'QA');
					await session.snapshot('development-qa-previewed');
					await session.expectAccessible();

					const dialog = page.getByRole('dialog');
					const closings = [
						() => page.getByRole('button', { name: 'Cancel' }).click(),
						() => page.keyboard.press('Escape'),
						() => page.mouse.click(8, 400)
					];
					for (const close of closings) {
						await applyButton(page).click();
						await dialog.waitFor();
						assert.equal(await dialog.getByRole('heading', { name: 'Apply QA?' }).count(), 1);
						assert.equal(await dialog.locator('[data-slot=dialog-close]').count(), 0);
						await close();
						await dialog.waitFor({ state: 'detached' });
					}
					assert.equal(operations.includes('settings.apply'), false);

					await applyButton(page).click();
					await dialog.waitFor();
					await session.snapshot('development-confirm');
					await session.expectAccessible();
					await dialog.getByRole('button', { name: 'Apply and restart' }).click();
					const restarting = page.getByRole('button', { name: 'Restarting Engine…' });
					await restarting.waitFor();
					assert.equal(await restarting.isDisabled(), true);
					// The dialog fades out as the restart begins: the page is judged once it has gone.
					await dialog.waitFor({ state: 'detached' });
					await session.snapshot('development-restarting');
					await session.expectAccessible();

					await applyButton(page).waitFor();
					assert.equal(
						(
							await page
								.locator('[data-slot=settings-row]', { hasText: 'Active environment' })
								.locator('[data-slot=badge]')
								.textContent()
						).trim(),
						'QA'
					);
					assert.equal(await applyButton(page).isDisabled(), true);
					// The client was dropped: the page asked the shell again and reached the restarted engine.
					assert.equal(session.calls('engine_connect').length, 2);
					assert.notEqual((await engine.connection()).address, firstAddress);
					assert.equal(operations.filter((name) => name === 'settings.apply').length, 1);
					assert.equal(await session.alert().count(), 0);
					// Said once each: the restart, then the environment the engine uses now.
					const heard = await session.announcements();
					assert.deepEqual(
						heard.filter((text) => /Vantrel Engine/.test(text)),
						['Restarting Vantrel Engine…', 'Vantrel Engine now uses QA.']
					);
					await session.expectAccessible();
				});
			}
		);

		test('a full load with a trailing "/" starts the same page', caseOptions, async () => {
			const engine = await scriptedSettingsEngine();
			await withDevelopmentPage(engine, { path: '/settings/development/' }, async ({ page }) => {
				await page.getByRole('heading', { level: 1, name: 'Development settings' }).waitFor();
				await environmentTrigger(page).waitFor();
			});
		});

		test('a failed apply shows its message, closes the dialog and drops the engine client', caseOptions, async () => {
			const engine = await scriptedSettingsEngine({
				'settings.apply': () => failure(500, { error: 'The environment could not be switched.' })
			});
			await withDevelopmentPage(engine, {}, async (session) => {
				const { page } = session;
				await choose(page, 'Preview');
				await applyButton(page).click();
				await page.getByRole('dialog').getByRole('button', { name: 'Apply and restart' }).click();
				assert.equal(await session.alertDescription(), 'The environment could not be switched.');
				await page.getByRole('dialog').waitFor({ state: 'detached' });
				await applyButton(page).waitFor();
				assert.equal(await applyButton(page).isEnabled(), true);
				assert.equal(
					(
						await page
							.locator('[data-slot=settings-row]', { hasText: 'Active environment' })
							.locator('[data-slot=badge]')
							.textContent()
					).trim(),
					'Production'
				);
				await session.snapshot('development-apply-failed');
				await session.expectAccessible();
				// The next engine call connects afresh.
				await choose(page, 'QA');
				await session.waitForCalls('engine_connect', 2);
			});
		});

		test(
			'a failed preview keeps the earlier rows and the new choice until a later preview succeeds',
			caseOptions,
			async () => {
				const engine = await scriptedSettingsEngine({
					'settings.preview': (input) =>
						input.environment === 'preview'
							? failure(502, { error: 'Preview settings are unavailable.' })
							: result(engineSettings(input.environment))
				});
				await withDevelopmentPage(engine, {}, async (session) => {
					const { page } = session;
					await choose(page, 'Preview');
					assert.equal(await session.alertDescription(), 'Preview settings are unavailable.');
					assert.equal((await environmentTrigger(page).textContent()).trim(), 'Preview');
					assert.equal(
						await rowDescription(page, 'WEBSITE_URL').textContent(),
						sharedSettingsOf('production').WEBSITE_URL
					);
					assert.equal(await rowDescription(page, 'Env').textContent(), 'preview');
					await session.expectAccessible();
					await choose(page, 'QA');
					await session.alert().waitFor({ state: 'detached' });
					assert.equal(await rowDescription(page, 'WEBSITE_URL').textContent(), sharedSettingsOf('qa').WEBSITE_URL);
				});
			}
		);

		test(
			'an error stays through the restart and is cleared only once the settings are loaded again',
			caseOptions,
			async () => {
				const engine = await scriptedSettingsEngine({
					'settings.preview': (input) =>
						input.environment === 'qa'
							? failure(502, { error: 'QA preview is unavailable.' })
							: result(engineSettings(input.environment))
				});
				await withDevelopmentPage(engine, {}, async (session) => {
					const { page } = session;
					await choose(page, 'QA');
					await session.alertDescription();
					await applyButton(page).click();
					await page.getByRole('dialog').getByRole('button', { name: 'Apply and restart' }).click();
					await page.getByRole('button', { name: 'Restarting Engine…' }).waitFor();
					assert.equal(await session.alert().filter({ hasText: 'QA preview is unavailable.' }).count(), 1);
					await applyButton(page).waitFor();
					assert.equal(await session.alert().count(), 0);
					assert.equal(await rowDescription(page, 'WEBSITE_URL').textContent(), sharedSettingsOf('qa').WEBSITE_URL);
				});
			}
		);

		test('the load step waits for an engine that is still starting', caseOptions, async () => {
			const engine = await scriptedSettingsEngine();
			let attempts = 0;
			await withDevelopmentPage(
				engine,
				{
					connect: async () => {
						if (++attempts < 3) throw engineNotStarted();
						return engine.connection();
					}
				},
				async (session) => {
					const { page } = session;
					await page.getByRole('status', { name: 'Loading settings' }).waitFor();
					await session.snapshot('development-loading');
					await session.expectAccessible();
					await environmentTrigger(page).waitFor();
					assert.equal(session.calls('engine_connect').length, 3);
					assert.equal(await session.alert().count(), 0);
				}
			);
		});

		test('a load that the engine refuses shows the alert alone', caseOptions, async () => {
			const engine = await scriptedSettingsEngine({
				'settings.read': () => failure(500, { error: 'Settings are locked.' })
			});
			await withDevelopmentPage(engine, {}, async (session) => {
				const { page } = session;
				assert.equal(await session.alertDescription(), 'Settings are locked.');
				assert.equal(await page.getByRole('status', { name: 'Loading settings' }).count(), 0);
				assert.equal(await page.locator('[data-slot=settings-section]').count(), 0);
				await session.snapshot('development-load-failed');
				await session.expectAccessible();
			});
		});

		test('an empty list of environments gives an empty list; the trigger keeps its label', caseOptions, async () => {
			const engine = await scriptedSettingsEngine({ 'settings.read': () => result(engineSettings('preview', [])) });
			await withDevelopmentPage(engine, {}, async (session) => {
				const { page } = session;
				await environmentTrigger(page).click();
				await page.getByRole('listbox').waitFor();
				assert.equal(await page.getByRole('option').count(), 0);
				assert.equal((await environmentTrigger(page).textContent()).trim(), 'Preview');
				await session.expectAccessible();
			});
		});
	});
}
