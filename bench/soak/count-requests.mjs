// Loaded into the engine stand-in with `node --import`: counts the HTTP
// requests it serves (pre-flights included) and writes the count to the file
// named by VANTREL_SOAK_REQUEST_COUNT, so the soak can tell that the page polls.
import { subscribe } from 'node:diagnostics_channel';
import { writeFileSync } from 'node:fs';

const countFile = process.env.VANTREL_SOAK_REQUEST_COUNT;
let served = 0;
subscribe('http.server.request.start', () => {
	served += 1;
});
if (countFile) {
	setInterval(() => writeFileSync(countFile, String(served)), 1000).unref();
}
