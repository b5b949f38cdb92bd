import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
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

export default defineConfig({
	plugins: [tailwindcss(), sveltekit()],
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
