export { default as SettingsPage } from './settings-page.svelte';
export { default as SettingsSection } from './settings-section.svelte';
export { default as SettingsRow } from './settings-row.svelte';
