import { describe, expect, test } from 'vitest';
import { MissingSettingError, desktopSettings, resolveSettings, settingLabel } from './development-settings';

describe('settingLabel', () => {
	test.each([
		['env', 'Env'],
		['isLocalhost', 'Is Localhost'],
		['agentApiURL', 'Agent Api URL'],
		['WEBSITE_URL', 'WEBSITE_URL'],
		['ACCOUNT_API_URL', 'ACCOUNT_API_URL'],
		['', '']
	])('%s gives "%s"', (key, label) => {
		expect(settingLabel(key)).toBe(label);
	});
});

describe('resolveSettings', () => {
	const table = {
		B_URL: { production: 'https://b.example', qa: 'https://qa.b.example', preview: 'p', localhost: 'l' },
		A_KEY: { production: 'a', qa: 'qa-a', preview: 'p', localhost: 'l' }
	};

	test('fields follow the table order, then env and the predicates; the record is frozen', () => {
		const settings = resolveSettings(table, 'qa');
		expect(Object.keys(settings)).toEqual([
			'B_URL',
			'A_KEY',
			'env',
			'isLocalhost',
			'isPreview',
			'isQa',
			'isProduction'
		]);
		expect(settings.B_URL).toBe('https://qa.b.example');
		expect(settings.env).toBe('qa');
		expect([settings.isLocalhost(), settings.isPreview(), settings.isQa(), settings.isProduction()]).toEqual([
			false,
			false,
			true,
			false
		]);
		expect(Object.isFrozen(settings)).toBe(true);
	});

	test.each([
		['a value missing for the environment', { ACCOUNT_API_URL: { production: 'x' } }],
		['a key without a row', { ACCOUNT_API_URL: undefined }]
	])('%s fails naming key and environment', (_case, broken) => {
		const attempt = () => resolveSettings(broken, 'preview');
		expect(attempt).toThrow(MissingSettingError);
		expect(attempt).toThrow('Missing setting: ACCOUNT_API_URL for environment preview');
		try {
			attempt();
		} catch (error) {
			expect((error as Error).name).toBe('MissingSettingError');
		}
	});
});

describe('desktopSettings', () => {
	test.each(['production', 'qa', 'preview'] as const)('%s uses the account service over HTTPS', (environment) => {
		expect(desktopSettings(environment).ACCOUNT_API_URL).toMatch(/^https:\/\/[^/]+\/api\/account$/);
	});

	test('localhost uses the local account service', () => {
		expect(desktopSettings('localhost').ACCOUNT_API_URL).toBe('http://127.0.0.1:3000/api/account');
	});
});
