import { getContext, setContext } from 'svelte';

// The open list carries its trigger's label: the trigger records what names
// it (its aria-label, else what labels it, else itself) and the list reads it.
// A list labelled by the trigger element alone would be named by the chosen
// value, since a combobox referenced by another element names it by its value.
export type TriggerLabel = { text?: string; labelledBy?: string };

const key = Symbol('select-trigger-label');

export function createTriggerLabel(): TriggerLabel {
	const label: TriggerLabel = $state({});
	return setContext(key, label);
}

export const triggerLabel = () => getContext<TriggerLabel | undefined>(key);
