// One browser page with the desktop host emulated: `window.__vantrelHost`
// answers `engine_connect` through the test's `connect` and records every
// `plugin:opener|open_url` call, as the shell's bridge would.
import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const axeSource = readFile(require.resolve('axe-core/axe.min.js'), 'utf8');

/** Thrown by a test's host handler: the bridge rejects with this plain text, as the shell does. */
export class HostText {
	constructor(text) {
		this.text = text;
	}
}
/** Thrown by a test's host handler: the bridge rejects with an Error of this message. */
export class HostError {
	constructor(message) {
		this.message = message;
	}
}

/** The shell's answer to `engine_connect` while the engine has not come up. */
export const engineNotStarted = () => new HostText('Vantrel Engine did not start within 5 seconds.');

/** An `engine_connect` handler for a shell that never has an engine. */
export const noEngine = async () => {
	throw engineNotStarted();
};

function installHost() {
	// Per command, how many invocations have settled; the page's own reactions
	// to an answer have run by the time a later task reads the count.
	const settled = (window.__vantrelSettledInvocations = {});
	window.__vantrelHost = Object.freeze({
		invoke(command, args) {
			const answer = window.__vantrelTestHost(command, args ?? {}, location.pathname).then((answer) => {
				if (answer.ok) return answer.value;
				throw answer.kind === 'error' ? new Error(answer.message) : answer.message;
			});
			const count = () => (settled[command] = (settled[command] ?? 0) + 1);
			answer.then(count, count);
			return answer;
		}
	});
}

// The rules of WCAG 2.1 levels A and AA.
const wcagTags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

/**
 * Where the interface's specified look fails a rule, each listed once: the
 * rule, the elements it is left open for, and why. Every other element is
 * checked by every rule.
 */
export const openRules = [
	{
		rule: 'color-contrast',
		elements: '[data-slot=button].bg-primary:hover',
		reason:
			"the kit's look fixes the default button's hover background at the primary colour mixed to 80%, " +
			'under which its text has 4.21:1 (#eff6ff on #436ceb) where 4.5:1 is asked (a test leaves the pointer on the button it clicked)'
	},
	{
		rule: 'color-contrast',
		elements: '[data-slot=alert].text-destructive > [data-slot=alert-description]',
		reason:
			"the kit's look fixes the destructive alert's description at the destructive colour mixed to 90% " +
			'over the card background: 4.49:1 in the light theme (#ea1a23 on white) where 4.5:1 is asked; its title, at the full ' +
			'destructive colour, passes'
	}
];

/**
 * Runs in the page before its own scripts: gives it `__vantrelFocusedName()`,
 * the accessible name of the focused element as a screen reader gets it for
 * the page's controls (label, labelling elements, else the text), or null
 * when no element but the document has focus.
 */
function installFocusedName() {
	window.__vantrelFocusedName = () => {
		const element = document.activeElement;
		if (!element || element === document.body || element === document.documentElement) return null;
		const text = (node) => (node.textContent ?? '').replace(/\s+/g, ' ').trim();
		const labelledBy = element.getAttribute('aria-labelledby');
		if (element.getAttribute('aria-label')) return element.getAttribute('aria-label');
		if (labelledBy)
			return labelledBy
				.split(/\s+/)
				.map((id) => text(document.getElementById(id) ?? {}))
				.join(' ');
		return text(element);
	};
}

/**
 * Runs in the page before its own scripts: records each text that a polite
 * live region comes to hold after it was in the document. A region inserted
 * together with its text is not reliably read out, so that text is not
 * counted; an emptied region says nothing.
 */
function recordAnnouncements() {
	const heard = (window.__vantrelAnnouncements = []);
	const known = new Map();
	const textOf = (region) => region.textContent.replace(/\s+/g, ' ').trim();
	const look = () => {
		const regions = document.querySelectorAll('[aria-live=polite], [role=status]:not([aria-live])');
		for (const region of regions) {
			const now = textOf(region);
			if (known.has(region) && known.get(region) !== now && now !== '') heard.push(now);
			known.set(region, now);
		}
	};
	new MutationObserver(look).observe(document, { childList: true, characterData: true, subtree: true });
}

const realTimerNames = ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame'];

/** Runs in the page before its own scripts and before a test's clock replaces them: keeps the real timers. */
function keepRealTimers(names) {
	window.__vantrelRealTimers = Object.fromEntries(names.map((name) => [name, window[name].bind(window)]));
}

export class Session {
	static async open(
		browser,
		{
			origin,
			connect,
			openUrl = async () => null,
			clipboard = false,
			clock = false,
			errorTitle = 'Could not connect to Vantrel'
		}
	) {
		const context = await browser.newContext({ viewport: { width: 960, height: 800 } });
		if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
		const session = new Session(context, origin, { connect, openUrl });
		session.errorTitle = errorTitle;
		await context.exposeFunction('__vantrelTestHost', (command, args, pathname) =>
			session.#answer(command, args, pathname)
		);
		await context.addInitScript(installHost);
		await context.addInitScript(keepRealTimers, realTimerNames);
		await context.addInitScript(recordAnnouncements);
		await context.addInitScript(installFocusedName);
		session.page = await context.newPage();
		if (clock) await session.page.clock.install();
		session.page.on('pageerror', (error) => session.problems.push(`page error: ${error.message}`));
		session.page.on('console', (message) => {
			if (/Content.Security.Policy/i.test(message.text())) session.problems.push(message.text());
		});
		return session;
	}

	invocations = [];
	problems = [];
	#waiters = [];

	constructor(context, origin, handlers) {
		this.context = context;
		this.origin = origin;
		this.handlers = handlers;
	}

	async #answer(command, args, pathname) {
		this.invocations.push({ command, args, pathname });
		for (const waiter of this.#waiters) waiter();
		try {
			if (command === 'engine_connect') return { ok: true, value: await this.handlers.connect() };
			if (command === 'plugin:opener|open_url') return { ok: true, value: await this.handlers.openUrl(args) };
			return { ok: false, kind: 'text', message: `Command ${command} not allowed.` };
		} catch (failure) {
			if (failure instanceof HostError) return { ok: false, kind: 'error', message: failure.message };
			if (failure instanceof HostText) return { ok: false, kind: 'text', message: failure.text };
			throw failure;
		}
	}

	calls(command) {
		return this.invocations.filter((invocation) => invocation.command === command);
	}

	/** Resolves once `command` has been invoked `count` times in all. */
	waitForCalls(command, count) {
		return new Promise((resolve) => {
			const check = () => {
				if (this.calls(command).length < count) return;
				this.#waiters = this.#waiters.filter((waiter) => waiter !== check);
				resolve(this.calls(command));
			};
			this.#waiters.push(check);
			check();
		});
	}

	goto(pathname) {
		return this.page.goto(this.origin + pathname);
	}

	/** Resolves once `count` invocations of `command` have settled in the page and the page has reacted to them. */
	waitForSettledCalls(command, count) {
		return this.page.waitForFunction(
			([command, count]) => (window.__vantrelSettledInvocations[command] ?? 0) >= count,
			[command, count]
		);
	}

	/** The page's error alert, known by its title. */
	alert() {
		return this.page.locator('[role=alert][data-slot=alert]', {
			has: this.page.locator('[data-slot=alert-title]', { hasText: this.errorTitle })
		});
	}

	async alertDescription() {
		const description = this.alert().locator('[data-slot=alert-description]');
		await description.waitFor();
		return description.textContent();
	}

	/**
	 * Runs axe-core's WCAG 2.1 A and AA rules on the page as it is now; fails
	 * with each violation's rule, what it says and the elements, except where
	 * `openRules` leaves a rule open for an element.
	 */
	async expectAccessible() {
		// Judged once every animation that ends has ended: colours part-way through
		// a fade-in (an opening dialog) are not what the user reads. Spinners turn for ever.
		await this.page.evaluate(() =>
			Promise.all(
				document
					.getAnimations()
					.filter((animation) => animation.effect?.getComputedTiming().iterations !== Infinity)
					.map((animation) => animation.finished.catch(() => {}))
			)
		);
		if (!(await this.page.evaluate(() => 'axe' in window))) {
			// axe-core keeps to the page's real timers while a test holds the page's clock.
			const timers = realTimerNames.join(', ');
			await this.page.evaluate(
				`(function (${timers}) {\n${await axeSource}\n}).apply(window, ${JSON.stringify(realTimerNames)}.map((name) => window.__vantrelRealTimers[name]))`
			);
		}
		const violations = await this.page.evaluate(
			async ([tags, open]) => {
				// With each element itself: one that the page has removed meanwhile still tells what it was.
				const { violations } = await window.axe.run(document, {
					runOnly: { type: 'tag', values: tags },
					elementRef: true
				});
				const leftOpen = (id, element) => open.some(({ rule, elements }) => rule === id && element?.matches(elements));
				return violations
					.map(({ id, help, nodes }) => ({
						id,
						help,
						targets: nodes.filter((node) => !leftOpen(id, node.element)).map((node) => node.target)
					}))
					.filter(({ targets }) => targets.length > 0);
			},
			[wcagTags, openRules]
		);
		assert.deepEqual(
			violations.map(({ id, help, targets }) => `${id} (${help}): ${targets.join(' | ')}`),
			[],
			`accessibility violations on ${this.page.url()}`
		);
	}

	/** The accessible name of the focused element, or null while the document itself has focus. */
	focusedName() {
		return this.page.evaluate(() => window.__vantrelFocusedName());
	}

	/** Waits until the focused element has the accessible `name`; fails with what has focus instead. */
	async expectFocusOn(name) {
		try {
			await this.page.waitForFunction((name) => window.__vantrelFocusedName() === name, name, { timeout: 10_000 });
		} catch {
			assert.equal(await this.focusedName(), name, 'the focused control');
		}
	}

	/** Makes the next Tab go to the first focus stop of the page (of an open dialog). */
	focusFromTop() {
		// Tab goes on from where focus last was: start it at the top of the document.
		return this.page.evaluate(() => {
			// An open modal dialog keeps focus inside: its panel then.
			const dialog = document.querySelector('[role=dialog][data-state=open]');
			if (dialog) return dialog.focus();
			const start = document.createElement('span');
			start.tabIndex = -1;
			document.body.prepend(start);
			start.focus();
			start.remove();
		});
	}

	/**
	 * The page's focus stops in Tab order, by accessible name: from the start of
	 * the document (of an open dialog) until focus leaves the page or comes back to the first stop
	 * (a modal dialog keeps it inside).
	 */
	async focusStops() {
		await this.focusFromTop();
		const stops = [];
		for (let step = 0; step < 40; step++) {
			await this.page.keyboard.press('Tab');
			const name = await this.focusedName();
			if (name === null || (stops.length > 0 && name === stops[0])) break;
			stops.push(name);
		}
		return stops;
	}

	/** The texts the page's live regions have announced so far (see `recordAnnouncements`). */
	announcements() {
		return this.page.evaluate(() => window.__vantrelAnnouncements.slice());
	}

	/** Writes a screenshot when VANTREL_UI_SHOTS names a folder, for a person to look at. */
	async snapshot(name) {
		const folder = process.env.VANTREL_UI_SHOTS;
		if (!folder) return;
		await mkdir(folder, { recursive: true });
		await this.page.screenshot({ path: path.join(folder, `${name}.png`) });
	}

	async close() {
		await this.context.close();
		assert.deepEqual(this.problems, [], 'no page errors and no security-policy violations');
	}
}

/** Runs `body` with a fresh session and closes it whatever happens; the session's checks apply on success. */
export async function withSession(browser, options, body) {
	const session = await Session.open(browser, options);
	let passed = false;
	try {
		await body(session);
		passed = true;
	} finally {
		if (passed) await session.close();
		else await session.context.close();
	}
}
