export { default as Tabs } from './tabs.svelte';
export { default as TabsList, type TabsListVariant } from './tabs-list.svelte';
export { default as TabsTrigger } from './tabs-trigger.svelte';
export { default as TabsContent } from './tabs-content.svelte';
