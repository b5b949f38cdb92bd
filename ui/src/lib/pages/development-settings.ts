// Settings the desktop application derives from the engine's environment, and
// the labels under which the development settings page shows settings.
import type { Environment } from '$lib/engine/profiles';

/** Values of one setting, per environment. */
export type SettingRow = Partial<Record<Environment, string>>;
/** Settings keyed first by setting key, then by environment. */
export type SettingsTable = Readonly<Record<string, SettingRow | undefined>>;

export type ResolvedSettings<K extends string> = Readonly<
	Record<K, string> & {
		env: Environment;
		isLocalhost(): boolean;
		isPreview(): boolean;
		isQa(): boolean;
		isProduction(): boolean;
	}
>;

export class MissingSettingError extends Error {
	constructor(key: string, environment: string) {
		super(`Missing setting: ${key} for environment ${environment}`);
		this.name = 'MissingSettingError';
	}
}

// The account service's hosts are deployment configuration (see vite.config.ts);
// the local one is a fixed development address.
const accountHosts = __VANTREL_ACCOUNT_HOSTS__;

export const desktopSettingsTable = {
	ACCOUNT_API_URL: {
		production: `https://${accountHosts.production}/api/account`,
		qa: `https://${accountHosts.qa}/api/account`,
		preview: `https://${accountHosts.preview}/api/account`,
		localhost: 'http://127.0.0.1:3000/api/account'
	}
} as const satisfies SettingsTable;

/** One field per table key with its value for the environment, then `env` and the four predicates; frozen. */
export function resolveSettings<K extends string>(
	table: Readonly<Record<K, SettingRow | undefined>>,
	environment: Environment
): ResolvedSettings<K> {
	const fields: Record<string, unknown> = {};
	for (const key of Object.keys(table) as K[]) {
		const row = table[key];
		if (!row) throw new MissingSettingError(key, environment);
		const value = row[environment];
		if (value === undefined) throw new MissingSettingError(key, environment);
		fields[key] = value;
	}
	return Object.freeze({
		...fields,
		env: environment,
		isLocalhost: () => environment === 'localhost',
		isPreview: () => environment === 'preview',
		isQa: () => environment === 'qa',
		isProduction: () => environment === 'production'
	}) as ResolvedSettings<K>;
}

export function desktopSettings(environment: Environment) {
	return resolveSettings(desktopSettingsTable, environment);
}

/** A setting key as a row label: camel case split into words, first letter upper case; CONSTANT_CASE unchanged. */
export function settingLabel(key: string): string {
	const spaced = key.replace(/([a-z])(?=[A-Z])/g, '$1 ');
	return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}
