import adapter from '@sveltejs/adapter-static';

// The output folder may be redirected so that a second build (for instance the
// development build type used by the browser tests) does not overwrite the shipped one.
const outDir = process.env.VANTREL_UI_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	kit: {
		// The start page doubles as the fallback page: the shell answers every unknown path
		// with it, so it refers to the application's files by absolute paths.
		adapter: adapter({ pages: outDir, assets: outDir, fallback: 'index.html', strict: true }),
		// Both pages refer to the application's files from the origin's root, so that a
		// full load of "/settings/development/" (trailing slash) finds them too.
		paths: { relative: false },
		// A fixed stamp keeps _app/version.json, and so the embedded asset table, reproducible.
		version: { name: '1' }
	}
};

export default config;
