import { getContext, setContext } from 'svelte';

// The open list is labelled by its trigger: the root names a default id for
// the trigger, the trigger records the id it really has, and the list reads it.
type TriggerLabel = { id: string };

const key = Symbol('select-trigger-label');

export function createTriggerLabel(defaultId: string): TriggerLabel {
	const label = $state({ id: defaultId });
	return setContext(key, label);
}

export const triggerLabel = () => getContext<TriggerLabel | undefined>(key);
