export { default as Select } from './select.svelte';
export { default as SelectTrigger } from './select-trigger.svelte';
export { default as SelectContent } from './select-content.svelte';
export { default as SelectItem } from './select-item.svelte';
export { default as SelectScrollUpButton } from './select-scroll-up-button.svelte';
export { default as SelectScrollDownButton } from './select-scroll-down-button.svelte';
