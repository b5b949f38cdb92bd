// What the runner prepares once for every suite: the browser and the two
// served builds. Filled in by run.mjs before the suites are loaded.
export const fixture = {
	/** @type {import('playwright-core').Browser} */
	browser: undefined,
	/** Origin of the production build. */
	production: '',
	/** Origin of the development build. */
	development: ''
};

/** Every origin that the engines must admit. */
export const pageOrigins = () => [fixture.production, fixture.development];

/** Options of every browser test case: a case that hangs fails instead. */
export const caseOptions = { timeout: 60_000 };

/** Options of a case that walks through many states, each checked by axe-core. */
export const longCaseOptions = { timeout: 180_000 };
