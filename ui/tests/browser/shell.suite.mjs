import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { noEngine, withSession } from './support/session.mjs';
import { caseOptions, fixture } from './support/fixture.mjs';

export function shellSuite() {
	describe('page shell', { concurrency: true }, () => {
		for (const build of ['production', 'development'])
			for (const path of ['/no-such-page', '/settings/none', '/a/b/c/']) {
				test(`${path} shows the not-found error page (${build} build)`, caseOptions, () =>
					withSession(fixture.browser, { origin: fixture[build], connect: noEngine }, async (session) => {
						await session.goto(path);
						await session.page.getByRole('heading', { level: 1, name: '404' }).waitFor();
						assert.equal(await session.page.locator('main p').textContent(), 'Not Found');
						assert.equal(session.calls('engine_connect').length, 0);
						await session.expectAccessible();
						if (path === '/no-such-page' && build === 'production') await session.snapshot('not-found');
					})
				);
			}

		test('both start documents set language, title and description', caseOptions, () =>
			withSession(fixture.browser, { origin: fixture.development, connect: noEngine }, async (session) => {
				for (const [path, title] of [
					['/', 'Vantrel Test'],
					['/settings/development', 'Development settings']
				]) {
					await session.goto(path);
					await session.page.getByRole('heading', { level: 1 }).first().waitFor();
					assert.equal(await session.page.title(), title);
					assert.equal(await session.page.locator('html').getAttribute('lang'), 'en');
					assert.equal(
						await session.page.locator('meta[name=description]').getAttribute('content'),
						'Build and run robust tests against the code on your developer machine.'
					);
				}
			})
		);

		test('a page whose code cannot be loaded shows the internal-error page', caseOptions, () =>
			withSession(fixture.browser, { origin: fixture.development, connect: noEngine }, async (session) => {
				await session.page.route('**/_app/immutable/nodes/3.*', (route) => route.abort());
				await session.goto('/');
				await session.page.getByRole('link', { name: 'Development settings' }).click();
				await session.page.getByRole('heading', { level: 1, name: '500' }).waitFor();
				assert.equal(await session.page.locator('main p').textContent(), 'Internal Error');
				await session.expectAccessible();
				// The router's own code preload on hover fails the same way, unhandled.
				session.problems = session.problems.filter((problem) => !problem.includes('dynamically imported module'));
			})
		);
	});
}
