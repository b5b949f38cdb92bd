import { describe, expect, it } from 'vitest';
import {
	EngineConnection,
	EngineDiscovery,
	EngineErrorBody,
	EngineSettings,
	OperationDescriptor,
	OperationManifest,
	OperationResponse,
	PendingAction,
	RecordValidationError,
	SettingsApplyResult,
	SetupStatus,
	type EngineRecord
} from './records';
import { connectionTo, emptyManifest, productionSettings, signedOutStatus, validToken } from './test-support';

type Path = (string | number)[];
/** "pass", or the [code, path] of every expected issue in order. */
type Outcome = 'pass' | [string, Path][];

function outcomeOf(record: EngineRecord<unknown>, value: unknown): Outcome {
	const result = record.safeParse(value);
	if (result.success) return 'pass';
	return result.error.issues.map((issue) => [issue.code, issue.path as Path]);
}

function withField(base: object, key: string, value: unknown): Record<string, unknown> {
	return { ...base, [key]: value };
}

function without(base: object, key: string): Record<string, unknown> {
	const copy: Record<string, unknown> = { ...base };
	delete copy[key];
	return copy;
}

const connection = connectionTo('http://127.0.0.1:4100');
const discovery = {
	address: 'http://127.0.0.1:4100',
	buildType: 'production',
	processId: 4242,
	protocolVersion: 1,
	releaseVersion: '0.1.0-build.7',
	token: validToken
};
const action = {
	id: '3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e',
	type: 'authentication',
	status: 'pending',
	explanation: 'Finish signing in to Vantrel in your browser.',
	url: 'https://vantreltest.com/sign-in?request=1',
	expiresAt: '2026-12-16T15:00:00Z'
};
const account = { id: 'acct_1', name: 'Ada Lovelace', email: 'ada@example.com' };
const descriptor = {
	name: 'setup.status',
	title: 'Setup status',
	description: 'Reports where sign-in stands.',
	inputSchema: { type: 'object' },
	outputSchema: { type: 'object', properties: { phase: { type: 'string' } } },
	effects: ['local-read', 'network'],
	requiresApproval: false,
	destructive: false,
	idempotent: true
};

describe('connection and discovery records', () => {
	const tooBig = 2 ** 53;
	it.each<[string, EngineRecord<unknown>, unknown, Outcome]>([
		['a valid connection', EngineConnection, connection, 'pass'],
		[
			'token of 31 characters',
			EngineConnection,
			withField(connection, 'token', 't'.repeat(31)),
			[['too_small', ['token']]]
		],
		['token of 32 characters', EngineConnection, withField(connection, 'token', 't'.repeat(32)), 'pass'],
		[
			'relative address',
			EngineConnection,
			withField(connection, 'address', '/v1/operations'),
			[['invalid_format', ['address']]]
		],
		['blank address', EngineConnection, withField(connection, 'address', '   '), [['invalid_format', ['address']]]],
		['file URL address', EngineConnection, withField(connection, 'address', 'file:///tmp/engine'), 'pass'],
		[
			'build type of another case',
			EngineConnection,
			withField(connection, 'buildType', 'Production'),
			[['invalid_value', ['buildType']]]
		],
		['development build type', EngineConnection, withField(connection, 'buildType', 'development'), 'pass'],
		['extra process identifier', EngineConnection, withField(connection, 'processId', 7), [['unrecognized_keys', []]]],
		['missing token', EngineConnection, without(connection, 'token'), [['invalid_type', ['token']]]],
		['null', EngineConnection, null, [['invalid_type', []]]],
		['an array', EngineConnection, [connection], [['invalid_type', []]]],
		['a valid discovery', EngineDiscovery, discovery, 'pass'],
		['processId 1', EngineDiscovery, withField(discovery, 'processId', 1), 'pass'],
		['processId 2^53 - 1', EngineDiscovery, withField(discovery, 'processId', tooBig - 1), 'pass'],
		['processId 0', EngineDiscovery, withField(discovery, 'processId', 0), [['too_small', ['processId']]]],
		['processId -1', EngineDiscovery, withField(discovery, 'processId', -1), [['too_small', ['processId']]]],
		['processId 1.5', EngineDiscovery, withField(discovery, 'processId', 1.5), [['invalid_type', ['processId']]]],
		['processId 2^53', EngineDiscovery, withField(discovery, 'processId', tooBig), [['too_big', ['processId']]]],
		[
			'processId as text',
			EngineDiscovery,
			withField(discovery, 'processId', '4242'),
			[['invalid_type', ['processId']]]
		],
		[
			'protocolVersion 2',
			EngineDiscovery,
			withField(discovery, 'protocolVersion', 2),
			[['invalid_value', ['protocolVersion']]]
		],
		[
			'protocolVersion as text',
			EngineDiscovery,
			withField(discovery, 'protocolVersion', '1'),
			[['invalid_type', ['protocolVersion']]]
		],
		['build type missing', EngineDiscovery, without(discovery, 'buildType'), [['invalid_type', ['buildType']]]],
		[
			'empty releaseVersion',
			EngineDiscovery,
			withField(discovery, 'releaseVersion', ''),
			[['too_small', ['releaseVersion']]]
		]
	])('%s', (_name, record, value, expected) => {
		expect(outcomeOf(record, value)).toEqual(expected);
	});

	it('keeps the trimmed address and only the defined fields', () => {
		const raw = { ...connection, address: ' \thttp://127.0.0.1:4100/base?q=1 \n' };
		const validated = EngineConnection.parse(raw);
		expect(validated).toEqual({ ...connection, address: 'http://127.0.0.1:4100/base?q=1' });
		expect(validated).not.toBe(raw);
		expect(raw.address).toBe(' \thttp://127.0.0.1:4100/base?q=1 \n');
	});
});

describe('pending action fields', () => {
	const expiresAt = (text: string) => outcomeOf(PendingAction, withField(action, 'expiresAt', text));
	const id = (text: string) => outcomeOf(PendingAction, withField(action, 'id', text));

	it.each<[string, boolean]>([
		['2026-12-16T15:00Z', true],
		['2026-12-16T15:00:59Z', true],
		['2026-12-16T15:00:59.5Z', true],
		['2026-12-16T15:00:59.123456789Z', true],
		['2000-02-29T00:00Z', true],
		['2024-02-29T23:59:59Z', true],
		['2023-02-29T00:00Z', false],
		['1900-02-29T00:00Z', false],
		['2026-04-31T00:00Z', false],
		['2026-00-10T00:00Z', false],
		['2026-13-10T00:00Z', false],
		['2026-12-00T00:00Z', false],
		['2026-12-16T24:00Z', false],
		['2026-12-16T15:60Z', false],
		['2026-12-16T15:00:60Z', false],
		['2026-12-16T15:00:00.Z', false],
		['2026-12-16T15Z', false],
		['2026-12-16T15:00:00+01:00', false],
		['2026-12-16T15:00:00z', false],
		['2026-12-16 15:00:00Z', false],
		['2026-12-16t15:00:00Z', false],
		['2026-12-16T15:00:00', false],
		['26-12-16T15:00:00Z', false]
	])('expiresAt %s passes: %s', (text, passes) => {
		expect(expiresAt(text)).toEqual(passes ? 'pass' : [['invalid_format', ['expiresAt']]]);
	});

	it.each<[string, boolean]>([
		['3f2b8c1e-4d5a-1b6c-8d7e-9f0a1b2c3d4e', true],
		['3f2b8c1e-4d5a-8b6c-9d7e-9f0a1b2c3d4e', true],
		['3f2b8c1e-4d5a-4b6c-ad7e-9f0a1b2c3d4e', true],
		['3F2B8C1E-4D5A-4B6C-BD7E-9F0A1B2C3D4E', true],
		['00000000-0000-0000-0000-000000000000', true],
		['ffffffff-ffff-ffff-ffff-ffffffffffff', true],
		['FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF', false],
		['3f2b8c1e-4d5a-0b6c-8d7e-9f0a1b2c3d4e', false],
		['3f2b8c1e-4d5a-9b6c-8d7e-9f0a1b2c3d4e', false],
		['3f2b8c1e-4d5a-4b6c-cd7e-9f0a1b2c3d4e', false],
		['3f2b8c1e4d5a-4b6c-8d7e-9f0a1b2c3d4e0', false],
		['{3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e}', false],
		['3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4g', false],
		// A valid UUID with more text after it, or before it.
		['3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e-extra', false],
		['3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e0', false],
		['3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e\n', false],
		['3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e ', false],
		['x3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e', false],
		['00000000-0000-0000-0000-000000000000 ', false],
		['ffffffff-ffff-ffff-ffff-ffffffffffff0', false]
	])('id %j passes: %s', (text, passes) => {
		expect(id(text)).toEqual(passes ? 'pass' : [['invalid_format', ['id']]]);
	});

	it.each<[string, unknown, Outcome]>([
		['type of another kind', withField(action, 'type', 'approval'), [['invalid_value', ['type']]]],
		['type missing', without(action, 'type'), [['invalid_type', ['type']]]],
		['status other than pending', withField(action, 'status', 'done'), [['invalid_value', ['status']]]],
		['empty explanation', withField(action, 'explanation', ''), [['too_small', ['explanation']]]],
		['relative url', withField(action, 'url', 'sign-in'), [['invalid_format', ['url']]]]
	])('%s', (_name, value, expected) => {
		expect(outcomeOf(PendingAction, value)).toEqual(expected);
	});
});

describe('setup status and account', () => {
	const signedIn = { phase: 'signed-in', account, pendingActions: [action, action] };
	const email = (text: string) =>
		outcomeOf(SetupStatus, withField(signedIn, 'account', withField(account, 'email', text)));

	it.each<[string, unknown, Outcome]>([
		['signed in with an account and actions', signedIn, 'pass'],
		['account null', signedOutStatus, 'pass'],
		['account missing', without(signedOutStatus, 'account'), [['invalid_type', ['account']]]],
		['extra key holding null', withField(signedOutStatus, 'extra', null), [['unrecognized_keys', []]]],
		['unknown phase', withField(signedOutStatus, 'phase', 'signed_in'), [['invalid_value', ['phase']]]],
		['phase as a number', withField(signedOutStatus, 'phase', 1), [['invalid_type', ['phase']]]],
		[
			'account with an extra key',
			withField(signedIn, 'account', { ...account, role: 'admin' }),
			[['unrecognized_keys', ['account']]]
		],
		[
			'account with empty name',
			withField(signedIn, 'account', { ...account, name: '' }),
			[['too_small', ['account', 'name']]]
		],
		[
			'pending actions null',
			withField(signedOutStatus, 'pendingActions', null),
			[['invalid_type', ['pendingActions']]]
		],
		[
			'second pending action broken',
			withField(signedIn, 'pendingActions', [action, without(action, 'url')]),
			[['invalid_type', ['pendingActions', 1, 'url']]]
		]
	])('%s', (_name, value, expected) => {
		expect(outcomeOf(SetupStatus, value)).toEqual(expected);
	});

	it('names the extra key in the unrecognized_keys issue', () => {
		const result = SetupStatus.safeParse({ ...signedOutStatus, extra: null });
		expect(result.success).toBe(false);
		if (!result.success) expect(result.error.issues[0]).toMatchObject({ keys: ['extra'] });
	});

	it.each<[string, boolean]>([
		['ada@example.com', true],
		["o'brien+tag@mail.example.co", true],
		['a_b-c.d@x-y.example.org', true],
		['a@b.cd', true],
		['ada@example', false],
		['ada@example.c', false],
		['ada@example.c0m', false],
		['ada@example.co1', false],
		['ada..x@example.com', false],
		['ada@example..com', false],
		['.ada@example.com', false],
		['ada.@example.com', false],
		["ada'@example.com", false],
		['ada@-example.com', false],
		['ada@example.com ', false],
		['ädä@example.com', false],
		['ada.example.com', false]
	])('email %s passes: %s', (text, passes) => {
		expect(email(text)).toEqual(passes ? 'pass' : [['invalid_format', ['account', 'email']]]);
	});
});

describe('settings records', () => {
	const shared = productionSettings.shared;
	const withShared = (value: unknown) => withField(productionSettings, 'shared', value);

	it.each<[string, EngineRecord<unknown>, unknown, Outcome]>([
		['settings in force', EngineSettings, productionSettings, 'pass'],
		['no available environments', EngineSettings, withField(productionSettings, 'availableEnvironments', []), 'pass'],
		[
			'repeated environments',
			EngineSettings,
			withField(productionSettings, 'availableEnvironments', ['qa', 'qa']),
			'pass'
		],
		[
			'an unknown available environment',
			EngineSettings,
			withField(productionSettings, 'availableEnvironments', ['qa', 'staging']),
			[['invalid_value', ['availableEnvironments', 1]]]
		],
		[
			'environment in capitals',
			EngineSettings,
			withField(productionSettings, 'environment', 'QA'),
			[['invalid_value', ['environment']]]
		],
		[
			'a fifth shared key',
			EngineSettings,
			withShared({ ...shared, ACCOUNT_API_URL: 'https://x.example' }),
			[['unrecognized_keys', ['shared']]]
		],
		[
			'empty public key',
			EngineSettings,
			withShared({ ...shared, AGENT_RELEASE_PUBLIC_KEY: '' }),
			[['too_small', ['shared', 'AGENT_RELEASE_PUBLIC_KEY']]]
		],
		[
			'relative shared URL',
			EngineSettings,
			withShared({ ...shared, AGENT_API_URL: 'api' }),
			[['invalid_format', ['shared', 'AGENT_API_URL']]]
		],
		['apply result', SettingsApplyResult, { settings: productionSettings, restartRequired: true }, 'pass'],
		[
			'restartRequired false',
			SettingsApplyResult,
			{ settings: productionSettings, restartRequired: false },
			[['invalid_value', ['restartRequired']]]
		],
		[
			'restartRequired missing',
			SettingsApplyResult,
			{ settings: productionSettings },
			[['invalid_type', ['restartRequired']]]
		]
	])('%s', (_name, record, value, expected) => {
		expect(outcomeOf(record, value)).toEqual(expected);
	});

	it('trims the shared URLs', () => {
		const settings = EngineSettings.parse(withShared({ ...shared, WEBSITE_URL: `  ${shared.WEBSITE_URL}\n` }));
		expect(settings.shared.WEBSITE_URL).toBe(shared.WEBSITE_URL);
	});
});

describe('operation records', () => {
	const manifest = { protocolVersion: 1, operations: [descriptor] };

	it.each<[string, EngineRecord<unknown>, unknown, Outcome]>([
		['a response', OperationResponse, { operation: 'auth.start', result: signedOutStatus }, 'pass'],
		['a null result', OperationResponse, { operation: 'auth.start', result: null }, 'pass'],
		['no result', OperationResponse, { operation: 'auth.start' }, [['invalid_type', ['result']]]],
		['a three-segment name with digits', OperationResponse, { operation: 'engine2.settings.read', result: 1 }, 'pass'],
		['a single-word name', OperationResponse, { operation: 'status', result: 1 }, [['invalid_format', ['operation']]]],
		[
			'a capitalised name',
			OperationResponse,
			{ operation: 'Auth.start', result: 1 },
			[['invalid_format', ['operation']]]
		],
		[
			'two dots in a row',
			OperationResponse,
			{ operation: 'auth..start', result: 1 },
			[['invalid_format', ['operation']]]
		],
		['a trailing dot', OperationResponse, { operation: 'auth.start.', result: 1 }, [['invalid_format', ['operation']]]],
		[
			'a segment starting with a digit',
			OperationResponse,
			{ operation: 'auth.2fa', result: 1 },
			[['invalid_format', ['operation']]]
		],
		[
			'an error body',
			OperationResponse,
			{ error: 'Engine is busy.' },
			[
				['invalid_type', ['operation']],
				['invalid_type', ['result']],
				['unrecognized_keys', []]
			]
		],
		['a manifest', OperationManifest, manifest, 'pass'],
		['no operations', OperationManifest, emptyManifest, 'pass'],
		[
			'protocolVersion 2',
			OperationManifest,
			{ ...manifest, protocolVersion: 2 },
			[['invalid_value', ['protocolVersion']]]
		],
		['no effects', OperationDescriptor, { ...descriptor, effects: [] }, 'pass'],
		[
			'an unknown effect',
			OperationDescriptor,
			{ ...descriptor, effects: ['process', 'disk'] },
			[['invalid_value', ['effects', 1]]]
		],
		['empty input schema', OperationDescriptor, { ...descriptor, inputSchema: {} }, 'pass'],
		[
			'array input schema',
			OperationDescriptor,
			{ ...descriptor, inputSchema: [] },
			[['invalid_type', ['inputSchema']]]
		],
		[
			'null output schema',
			OperationDescriptor,
			{ ...descriptor, outputSchema: null },
			[['invalid_type', ['outputSchema']]]
		],
		['flag as text', OperationDescriptor, { ...descriptor, destructive: 'false' }, [['invalid_type', ['destructive']]]],
		['empty title', OperationDescriptor, { ...descriptor, title: '' }, [['too_small', ['title']]]],
		['error body', EngineErrorBody, { error: 'Engine is busy.' }, 'pass'],
		['empty error', EngineErrorBody, { error: '' }, [['too_small', ['error']]]],
		['error beside another key', EngineErrorBody, { error: 'x', code: 500 }, [['unrecognized_keys', []]]]
	])('%s', (_name, record, value, expected) => {
		expect(outcomeOf(record, value)).toEqual(expected);
	});

	it('keeps free-form schemas and results whole', () => {
		const result = { anything: [1, { nested: true }] };
		expect(OperationManifest.parse(manifest).operations[0].outputSchema).toEqual(descriptor.outputSchema);
		expect(OperationResponse.parse({ operation: 'a.b', result }).result).toEqual(result);
	});
});

describe('validation errors', () => {
	it('report every issue in walk order: fields in order, depth first, extra keys last', () => {
		const value = {
			surplus: 1,
			phase: 'unknown',
			account: { email: 'nope', name: '', id: 'x', role: 'admin' },
			pendingActions: [action, { ...action, id: 'bad', expiresAt: 'later' }, null],
			another: 2
		};
		const result = SetupStatus.safeParse(value);
		expect(result.success).toBe(false);
		if (result.success) return;
		expect(result.error.issues.map((issue) => [issue.code, issue.path])).toEqual([
			['invalid_value', ['phase']],
			['too_small', ['account', 'name']],
			['invalid_format', ['account', 'email']],
			['unrecognized_keys', ['account']],
			['invalid_format', ['pendingActions', 1, 'id']],
			['invalid_format', ['pendingActions', 1, 'expiresAt']],
			['invalid_type', ['pendingActions', 2]],
			['unrecognized_keys', []]
		]);
		expect(result.error.issues.at(-1)).toMatchObject({ keys: ['surplus', 'another'] });
		expect(result.error.issues.every((issue) => issue.message === 'Invalid input')).toBe(true);
	});

	it('carry the issues as JSON indented by two spaces', () => {
		let thrown: unknown;
		try {
			EngineErrorBody.parse({ error: '', code: 500 });
		} catch (error) {
			thrown = error;
		}
		expect(thrown).toBeInstanceOf(RecordValidationError);
		expect(thrown).toBeInstanceOf(Error);
		expect((thrown as Error).message).toBe(
			[
				'[',
				'  {',
				'    "origin": "string",',
				'    "code": "too_small",',
				'    "minimum": 1,',
				'    "inclusive": true,',
				'    "path": [',
				'      "error"',
				'    ],',
				'    "message": "Invalid input"',
				'  },',
				'  {',
				'    "code": "unrecognized_keys",',
				'    "keys": [',
				'      "code"',
				'    ],',
				'    "path": [],',
				'    "message": "Invalid input"',
				'  }',
				']'
			].join('\n')
		);
	});

	it('never repeat the refused values, so a token stays off the screen', () => {
		const secret = 'S3cr3t-t0ken-that-is-31-chars!!';
		const report = EngineConnection.safeParse({
			address: secret,
			buildType: secret,
			token: secret.slice(1),
			extra: secret
		});
		expect(report.success).toBe(false);
		if (!report.success) {
			expect(report.error.issues).toHaveLength(4);
			expect(report.error.message).not.toContain(secret.slice(1));
		}
	});

	it('are returned as a value by safeParse and thrown by parse', () => {
		const report = EngineConnection.safeParse('not a record');
		expect(report.success).toBe(false);
		if (!report.success) {
			expect(() => EngineConnection.parse('not a record')).toThrow(report.error.message);
		}
	});
});
