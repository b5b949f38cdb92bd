// Strict records for everything the interface receives from the shell and the
// engine. Each record offers `parse` (validate or fail with a
// RecordValidationError) and `safeParse` (the validated value or the error, as
// a value). Validated values are fresh objects holding the defined fields only.
import { z } from './zod';
import { buildTypes, environments } from './profiles';

/** One failed rule: its `code`, the `path` to the value, the rule's details and a `message`. */
export type ValidationIssue = z.core.$ZodIssue;

/** A value refused by a record; the message lists every issue as indented JSON. */
export class RecordValidationError extends Error {
	readonly issues: readonly ValidationIssue[];

	constructor(issues: readonly ValidationIssue[]) {
		super(JSON.stringify(issues, null, 2));
		this.name = 'RecordValidationError';
		this.issues = issues;
	}
}

export type ValidationResult<T> =
	{ readonly success: true; readonly data: T } | { readonly success: false; readonly error: RecordValidationError };

export interface EngineRecord<T> {
	parse(value: unknown): T;
	safeParse(value: unknown): ValidationResult<T>;
}

// Every issue says "Invalid input", whatever error map other code installs in zod.
const parseOptions = { error: () => 'Invalid input' };

function record<T>(schema: z.ZodMiniType<T, unknown>): EngineRecord<T> {
	const safeParse = (value: unknown): ValidationResult<T> => {
		const outcome = z.safeParse(schema, value, parseOptions);
		return outcome.success
			? { success: true, data: outcome.data }
			: { success: false, error: new RecordValidationError(outcome.error.issues) };
	};
	return {
		safeParse,
		parse(value) {
			const outcome = safeParse(value);
			if (!outcome.success) throw outcome.error;
			return outcome.data;
		}
	};
}

// ---- Field rules ----

const nonEmpty = z.string().check(z.minLength(1));
const token = z.string().check(z.minLength(32));
const positiveInteger = z.int().check(z.positive());
const freeObject = z.looseObject({});

// Trimmed, then accepted when the WHATWG parser takes it as an absolute URL
// (no base given, so a relative reference fails); the trimmed text is the value.
const url = z.string().check(
	z.trim(),
	z.check<string>((payload) => {
		if (!isAbsoluteUrl(payload.value)) {
			payload.issues.push({ code: 'invalid_format', format: 'url', input: payload.value });
		}
	})
);

function isAbsoluteUrl(text: string): boolean {
	try {
		new URL(text);
		return true;
	} catch {
		return false;
	}
}

// Version digit 1 to 8, variant digit 8, 9, a or b; plus the nil and (lower-case) max UUIDs.
const uuidPattern =
	/^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$/;
const uuid = z.stringFormat('uuid', (text) => uuidPattern.test(text));

// Local part: no leading dot, ends in a letter, digit, "_", "+" or "-"; domain:
// labels of letters, digits and hyphens, then a last label of two or more letters.
const emailPattern = /^(?!\.)(?!.*\.\.)[A-Za-z0-9_'+.-]*[A-Za-z0-9_+-]@(?:[A-Za-z0-9][A-Za-z0-9-]*\.)+[A-Za-z]{2,}$/;
const email = z.stringFormat('email', (text) => emailPattern.test(text));

// UTC only, upper-case T and Z; seconds and their fraction are optional.
const dateTimePattern = /^(\d{4})-(\d{2})-(\d{2})T(?:[01]\d|2[0-3]):[0-5]\d(?::[0-5]\d(?:\.\d+)?)?Z$/;
const dateTime = z.stringFormat('datetime', isDateTime);

function isDateTime(text: string): boolean {
	const parts = dateTimePattern.exec(text);
	if (!parts) return false;
	const [year, month, day] = parts.slice(1, 4).map(Number);
	return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

function daysInMonth(year: number, month: number): number {
	if (month === 2) {
		const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
		return leap ? 29 : 28;
	}
	return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

// Literals and lists check the JSON type first, so that a missing key or a
// value of the wrong type reports invalid_type and only a wrong value of the
// right type reports invalid_value.
function oneOf<const T extends readonly [string, ...string[]]>(values: T) {
	return z.pipe(z.string(), z.enum(values));
}

function exactly<const T extends string | number | boolean>(value: T) {
	const type = typeof value === 'string' ? z.string() : typeof value === 'number' ? z.number() : z.boolean();
	return z.pipe(type, z.literal(value));
}

const operationName = z.string().check(z.regex(/^[a-z][a-z0-9]*(?:\.[a-z][a-z0-9]*)+$/));
const operationEffects = ['local-read', 'local-write', 'process', 'network'] as const;
const operationEffect = oneOf(operationEffects);
const buildType = oneOf(buildTypes);
const environment = oneOf(environments);

// ---- Schemas (fields in walk order) ----

const engineConnection = z.strictObject({
	address: url,
	buildType,
	token
});

const engineDiscovery = z.strictObject({
	address: url,
	buildType,
	processId: positiveInteger,
	protocolVersion: exactly(1),
	releaseVersion: nonEmpty,
	token
});

const pendingAction = z.strictObject({
	id: uuid,
	type: exactly('authentication'),
	status: exactly('pending'),
	explanation: nonEmpty,
	url,
	expiresAt: dateTime
});

const account = z.strictObject({
	id: nonEmpty,
	name: nonEmpty,
	email
});

const setupStatus = z.strictObject({
	phase: oneOf(['signed-out', 'awaiting-browser', 'signed-in']),
	account: z.nullable(account),
	pendingActions: z.array(pendingAction)
});

const sharedSettings = z.strictObject({
	WEBSITE_URL: url,
	AGENT_API_URL: url,
	AGENT_RELEASE_URL: url,
	AGENT_RELEASE_PUBLIC_KEY: nonEmpty
});

const engineSettings = z.strictObject({
	buildType,
	environment,
	availableEnvironments: z.array(environment),
	shared: sharedSettings
});

const settingsChange = z.strictObject({ environment });

const settingsApplyResult = z.strictObject({
	settings: engineSettings,
	restartRequired: exactly(true)
});

const engineErrorBody = z.strictObject({ error: nonEmpty });

const operationRequest = z.strictObject({ input: z.unknown() });

const operationResponse = z.strictObject({
	operation: operationName,
	result: z.unknown()
});

const operationDescriptor = z.strictObject({
	name: operationName,
	title: nonEmpty,
	description: nonEmpty,
	inputSchema: freeObject,
	outputSchema: freeObject,
	effects: z.array(operationEffect),
	requiresApproval: z.boolean(),
	destructive: z.boolean(),
	idempotent: z.boolean()
});

const operationManifest = z.strictObject({
	protocolVersion: exactly(1),
	operations: z.array(operationDescriptor)
});

// ---- Records and their types ----

export type OperationName = z.infer<typeof operationName>;
export const OperationName = record(operationName);
export type OperationEffect = (typeof operationEffects)[number];
export const OperationEffect = record(operationEffect);

export type EngineConnection = z.infer<typeof engineConnection>;
export const EngineConnection = record(engineConnection);
export type EngineDiscovery = z.infer<typeof engineDiscovery>;
export const EngineDiscovery = record(engineDiscovery);
export type PendingAction = z.infer<typeof pendingAction>;
export const PendingAction = record(pendingAction);
export type Account = z.infer<typeof account>;
export const Account = record(account);
export type SetupStatus = z.infer<typeof setupStatus>;
export const SetupStatus = record(setupStatus);
export type SharedSettings = z.infer<typeof sharedSettings>;
export const SharedSettings = record(sharedSettings);
export type EngineSettings = z.infer<typeof engineSettings>;
export const EngineSettings = record(engineSettings);
export type SettingsChange = z.infer<typeof settingsChange>;
export const SettingsChange = record(settingsChange);
export type SettingsApplyResult = z.infer<typeof settingsApplyResult>;
export const SettingsApplyResult = record(settingsApplyResult);
export type EngineErrorBody = z.infer<typeof engineErrorBody>;
export const EngineErrorBody = record(engineErrorBody);
export type OperationRequest = z.infer<typeof operationRequest>;
export const OperationRequest = record(operationRequest);
export type OperationResponse = z.infer<typeof operationResponse>;
export const OperationResponse = record(operationResponse);
export type OperationDescriptor = z.infer<typeof operationDescriptor>;
export const OperationDescriptor = record(operationDescriptor);
export type OperationManifest = z.infer<typeof operationManifest>;
export const OperationManifest = record(operationManifest);
