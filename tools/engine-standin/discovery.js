// Where the engine announces itself, and how the announcement is written.
import { mkdir, rename, rm, writeFile, readFile } from 'node:fs/promises';
import { homedir } from 'node:os';
import path from 'node:path';

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share, else the
// current folder; the desktop shell looks in the same place.
export function discoveryFilePath(env = process.env) {
  const xdg = env.XDG_DATA_HOME;
  let base;
  if (xdg && path.isAbsolute(xdg)) base = xdg;
  else {
    let home = env.HOME;
    if (!home) {
      try { home = homedir(); } catch { home = ''; }
    }
    base = home ? path.join(home, '.local', 'share') : '.';
  }
  return path.join(base, 'Vantrel', 'engine.json');
}

// Readers must never see a half-written file, so the record goes to a
// temporary file in the same folder and is renamed over the old one.
export async function writeDiscoveryFile(file, record) {
  await mkdir(path.dirname(file), { recursive: true, mode: 0o700 });
  const temporary = `${file}.${process.pid}.${Date.now()}.tmp`;
  await writeFile(temporary, JSON.stringify(record, null, 2) + '\n', { mode: 0o600 });
  try {
    await rename(temporary, file);
  } catch (error) {
    await rm(temporary, { force: true });
    throw error;
  }
}

// Removes the file only while it still announces this engine (same token), so
// a newer engine's file is left alone.
export async function removeDiscoveryFileOf(file, token) {
  try {
    const current = JSON.parse(await readFile(file, 'utf8'));
    if (current.token === token) await rm(file, { force: true });
  } catch {
    // Nothing to remove.
  }
}
