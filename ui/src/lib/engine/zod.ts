// The one place the engine client takes zod from. Importing it first
// guarantees that zod is jitless before any schema is built: the page's
// content-security policy forbids the `new Function` that zod's compiled
// parsers use, and zod decides whether to compile when a schema is created.
import * as z from 'zod/mini';

z.config({ jitless: true });

export { z };
