import { clsx, type ClassValue } from 'clsx';
import { extendTailwindMerge } from 'tailwind-merge';

// The theme adds the font size "tiny"; the merger has to know it, or it would
// take text-tiny for a colour and let a text colour drop it (and the reverse).
const mergeClasses = extendTailwindMerge({
	extend: { theme: { text: ['tiny'] } }
});

/** Joins class values (strings, lists, condition maps); a later utility replaces an earlier one of the same property. */
export function cn(...inputs: ClassValue[]): string {
	return mergeClasses(clsx(inputs));
}
