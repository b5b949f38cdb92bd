import { expect, it } from 'vitest';
import { connectionTo, emptyManifest, signedOutStatus } from './test-support';

// The page's content-security policy forbids `new Function`. Nothing in this
// file imports zod before the test does, so the test sees zod load fresh.
it('keeps zod from compiling parsers, for the records and for zod code loaded after them', async () => {
	const realFunction = globalThis.Function;
	const compiled: unknown[][] = [];
	globalThis.Function = new Proxy(realFunction, {
		construct(target, args) {
			compiled.push(args);
			return Reflect.construct(target, args);
		},
		apply(target, self, args) {
			compiled.push(args);
			return Reflect.apply(target, self, args);
		}
	});
	try {
		const records = await import('./records');
		for (let round = 0; round < 3; round += 1) {
			records.EngineConnection.parse(connectionTo('http://127.0.0.1:1'));
			records.SetupStatus.parse(signedOutStatus);
			records.OperationManifest.safeParse(emptyManifest);
		}

		const full = await import('zod');
		const other = full.z.object({ name: full.z.string() });
		for (let round = 0; round < 3; round += 1) other.parse({ name: 'x' });
	} finally {
		globalThis.Function = realFunction;
	}
	expect(compiled).toEqual([]);
});

it('says "Invalid input" even after other code installs zod\'s English messages', async () => {
	const full = await import('zod');
	const records = await import('./records');
	const other = full.z.string().safeParse(1);
	expect(other.error?.issues[0].message).not.toBe('Invalid input');

	const result = records.EngineErrorBody.safeParse({ error: 1, extra: true });
	expect(result.success).toBe(false);
	if (!result.success) {
		expect(result.error.issues.map((issue) => issue.message)).toEqual(['Invalid input', 'Invalid input']);
	}
});
