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

export default defineConfig({
	plugins: [tailwindcss(), sveltekit()],
	define: {
		__VANTREL_BUILD_TYPE__: JSON.stringify(buildTypeOfThisBuild())
	},
	test: {
		include: ['src/**/*.test.ts'],
		environment: 'node'
	}
});
