import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The interface's build type is fixed when it is built: "production" unless
// VANTREL_BUILD_TYPE=development is set for the build.
function buildTypeOfThisBuild(): 'production' | 'development' {
	const requested = process.env.VANTREL_BUILD_TYPE ?? 'production';
	if (requested !== 'production' && requested !== 'development') {
		throw new Error(`VANTREL_BUILD_TYPE must be "production" or "development", not "${requested}"`);
	}
	return requested;
}

// Host of the update download server, deployment configuration like the shell's own.
const updateHost = process.env.VANTREL_UPDATE_HOST || 'downloads.vantreltest.com';

// Hosts of the account service of the deployed environments, deployment configuration too.
const accountHosts = {
	production: process.env.VANTREL_ACCOUNT_HOST_PRODUCTION || 'accounts.vantreltest.com',
	qa: process.env.VANTREL_ACCOUNT_HOST_QA || 'accounts.qa.vantreltest.com',
	preview: process.env.VANTREL_ACCOUNT_HOST_PREVIEW || 'accounts.preview.vantreltest.com'
};

// Vite wraps every dynamic import in a helper that also preloads the imported
// chunk's own imports. The library's dynamic imports (the engine client's
// operations) load chunks whose imports the page has loaded already, so they
// get a plain import instead. Shared with the application entry, the helper
// would become a chunk of its own that the start documents would have to preload.
const libraryFolder = fileURLToPath(new URL('./src/lib/', import.meta.url));
const preloadHelperId = '\0vite/preload-helper.js';
const plainImportId = '\0vantrel/plain-dynamic-import.js';
const plainDynamicImports: Plugin = {
	name: 'vantrel:plain-dynamic-imports',
	resolveId(id, importer) {
		return id === preloadHelperId && importer?.startsWith(libraryFolder) ? plainImportId : null;
	},
	load(id) {
		return id === plainImportId ? 'export const __vitePreload = (load) => load();' : null;
	}
};

export default defineConfig({
	plugins: [tailwindcss(), sveltekit(), plainDynamicImports],
	define: {
		__VANTREL_BUILD_TYPE__: JSON.stringify(buildTypeOfThisBuild()),
		__VANTREL_UPDATE_HOST__: JSON.stringify(updateHost),
		__VANTREL_ACCOUNT_HOSTS__: JSON.stringify(accountHosts)
	},
	test: {
		include: ['src/**/*.test.ts'],
		environment: 'node'
	}
});
