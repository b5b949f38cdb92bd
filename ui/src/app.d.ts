declare global {
	/** The build type this interface was built for; see vite.config.ts. */
	const __VANTREL_BUILD_TYPE__: 'production' | 'development';
	/** Host of the update download server; see vite.config.ts. */
	const __VANTREL_UPDATE_HOST__: string;
	/** Hosts of the account service per deployed environment; see vite.config.ts. */
	const __VANTREL_ACCOUNT_HOSTS__: { production: string; qa: string; preview: string };
}

export {};
