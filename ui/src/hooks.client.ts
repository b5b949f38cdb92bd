import { base } from '$app/paths';
import { askSetupStatusEarly } from '$lib/engine/first-status';

// The window opens on the start page. Its code (and the chunks it shares with
// the other page) is asked for here, while the application entry evaluates,
// rather than after the router has started and matched the path: the router's
// own request for the page then finds it loaded or on the way. A failure is left
// for the router to meet and report when it loads the page itself. The page's
// first question to the engine is taken here too, for the same reason (in the
// desktop window the host's script has usually sent it already).
if (location.pathname === `${base}/`) {
	askSetupStatusEarly();
	import('./routes/+page.svelte').catch(() => {});
}
