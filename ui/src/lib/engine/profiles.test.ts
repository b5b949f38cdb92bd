import { describe, expect, it } from 'vitest';
import {
	buildProfile,
	buildProfiles,
	environmentLabel,
	environments,
	interfaceBuildType,
	interfaceProfile,
	loginCommand
} from './profiles';

describe('build profiles', () => {
	it('hold the identity strings of each build type', () => {
		expect(buildProfile('production')).toMatchObject({
			buildType: 'production',
			productName: 'Vantrel Test',
			bundleIdentifier: 'com.vantreltest.desktop',
			cliName: 'vantrel',
			dataDirectoryName: 'Vantrel',
			credentialService: 'Vantrel Test',
			deepLinkScheme: 'vantrel'
		});
		expect(buildProfile('development')).toMatchObject({
			buildType: 'development',
			productName: 'Vantrel Test Dev',
			bundleIdentifier: 'com.vantreltest.desktop.dev',
			cliName: 'vantrel-dev',
			dataDirectoryName: 'Vantrel Dev',
			credentialService: 'Vantrel Test Dev',
			deepLinkScheme: 'vantrel-dev'
		});
	});

	it('point both update manifests at one HTTPS server', () => {
		const production = new URL(buildProfiles.production.updaterUrl);
		const development = new URL(buildProfiles.development.updaterUrl);
		expect([production.protocol, production.pathname]).toEqual(['https:', '/desktop/latest.json']);
		expect([development.protocol, development.pathname]).toEqual(['https:', '/desktop-dev/latest.json']);
		expect(development.host).toBe(production.host);
		expect(production.host).not.toBe('');
	});

	it.each(['', 'Production', 'staging', 'constructor', 'toString', '__proto__'])(
		'has no profile for %j',
		(buildType) => {
			expect(buildProfile(buildType)).toBeUndefined();
		}
	);

	it('are read-only', () => {
		expect(Object.isFrozen(buildProfiles)).toBe(true);
		expect(Object.isFrozen(buildProfiles.production)).toBe(true);
	});

	it('give the interface its own profile and the login command', () => {
		expect(interfaceProfile).toBe(buildProfile(interfaceBuildType));
		// Tests run against the default build, which is production.
		expect(interfaceBuildType).toBe('production');
		expect(loginCommand).toBe('vantrel login --output json');
	});
});

describe('environments', () => {
	it('are the four, in order', () => {
		expect(environments).toEqual(['production', 'qa', 'preview', 'localhost']);
	});

	it.each([
		['qa', 'QA'],
		['production', 'Production'],
		['preview', 'Preview'],
		['localhost', 'Localhost'],
		['QA', 'QA'],
		['', ''],
		['staging', 'Staging'],
		['qa ', 'Qa '],
		['x', 'X']
	])('%j is labelled %j', (environment, label) => {
		expect(environmentLabel(environment)).toBe(label);
	});
});
