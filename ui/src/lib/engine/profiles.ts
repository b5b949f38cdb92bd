// Build profiles (the identity strings of each build type) and the engine's
// service environments. Everything here is compiled in.

export const buildTypes = ['development', 'production'] as const;
export type BuildType = (typeof buildTypes)[number];

export const environments = ['production', 'qa', 'preview', 'localhost'] as const;
export type Environment = (typeof environments)[number];

export interface BuildProfile {
	readonly buildType: BuildType;
	readonly productName: string;
	readonly bundleIdentifier: string;
	readonly cliName: string;
	readonly dataDirectoryName: string;
	readonly credentialService: string;
	readonly deepLinkScheme: string;
	readonly updaterUrl: string;
}

// The update server's host is deployment configuration, fixed at build time (see vite.config.ts).
const updateServer = `https://${__VANTREL_UPDATE_HOST__}`;

export const buildProfiles: Readonly<Record<BuildType, BuildProfile>> = Object.freeze({
	development: Object.freeze({
		buildType: 'development',
		productName: 'Vantrel Test Dev',
		bundleIdentifier: 'com.vantreltest.desktop.dev',
		cliName: 'vantrel-dev',
		dataDirectoryName: 'Vantrel Dev',
		credentialService: 'Vantrel Test Dev',
		deepLinkScheme: 'vantrel-dev',
		updaterUrl: `${updateServer}/desktop-dev/latest.json`
	}),
	production: Object.freeze({
		buildType: 'production',
		productName: 'Vantrel Test',
		bundleIdentifier: 'com.vantreltest.desktop',
		cliName: 'vantrel',
		dataDirectoryName: 'Vantrel',
		credentialService: 'Vantrel Test',
		deepLinkScheme: 'vantrel',
		updaterUrl: `${updateServer}/desktop/latest.json`
	})
});

/** The profile of a build type; undefined for anything that is not one of the two. */
export function buildProfile(buildType: BuildType): BuildProfile;
export function buildProfile(buildType: string): BuildProfile | undefined;
export function buildProfile(buildType: string): BuildProfile | undefined {
	// Own keys only, so that names such as "constructor" find nothing.
	return Object.hasOwn(buildProfiles, buildType) ? buildProfiles[buildType as BuildType] : undefined;
}

/** Display label of an environment; accepts any text, not only the four environments. */
export function environmentLabel(environment: string): string {
	if (environment === 'qa') return 'QA';
	return environment.charAt(0).toUpperCase() + environment.slice(1);
}

/** The build type this interface was built for. */
export const interfaceBuildType: BuildType = __VANTREL_BUILD_TYPE__;

/** The profile every page reads its product name and command-line name from. */
export const interfaceProfile: BuildProfile = buildProfile(interfaceBuildType);

/** The command-line sign-in that the sign-in page shows and copies. */
export const loginCommand = `${interfaceProfile.cliName} login --output json`;
