import { describe, expect, test } from 'vitest';
import { cn } from './cn';

describe('cn', () => {
	test.each([
		['joins strings, lists and condition maps', ['a', ['b', 'c'], { d: true, e: false }, undefined], 'a b c d'],
		[
			'a caller colour replaces the default',
			['bg-card text-card-foreground', 'bg-warning-soft text-warning-foreground'],
			'bg-warning-soft text-warning-foreground'
		],
		['a custom font size replaces another size', ['text-xs/relaxed', 'text-tiny'], 'text-tiny'],
		['a font size and a text colour both stay', ['text-tiny', 'text-primary'], 'text-tiny text-primary'],
		['a text colour and a custom size both stay', ['text-destructive', 'text-tiny'], 'text-destructive text-tiny'],
		[
			'only the same variant conflicts',
			['hover:bg-primary/80 bg-primary', 'bg-secondary'],
			'hover:bg-primary/80 bg-secondary'
		],
		['a later padding replaces the axis padding', ['px-2 py-1', 'p-0'], 'p-0'],
		['a later height replaces the default height', ['h-7', 'h-10'], 'h-10']
	])('%s', (_name, inputs, expected) => {
		expect(cn(...inputs)).toBe(expected);
	});
});
