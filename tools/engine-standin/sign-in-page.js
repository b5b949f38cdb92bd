// The small browser page on which the demo sign-in is approved.
import { DEMO_ACCOUNT } from './operations.js';

const STYLE = `
  body { font: 16px/1.5 system-ui, sans-serif; margin: 0; min-height: 100vh; display: grid;
         place-items: center; background: #f4f4f5; color: #18181b; }
  main { background: #fff; border: 1px solid #e4e4e7; border-radius: 12px; padding: 32px;
         max-width: 420px; box-shadow: 0 1px 3px rgb(0 0 0 / 0.08); }
  h1 { font-size: 20px; margin: 0 0 8px; }
  p { margin: 0 0 20px; color: #52525b; }
  form { display: flex; gap: 12px; }
  button { font: inherit; padding: 8px 16px; border-radius: 8px; border: 1px solid #d4d4d8;
           background: #fff; cursor: pointer; }
  button[value="approve"] { background: #18181b; color: #fff; border-color: #18181b; }
`;

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(title, body) {
  return `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)}</title><style>${STYLE}</style></head>
<body><main>${body}</main></body>
</html>
`;
}

export function approvalPage() {
  return page(
    'Sign in to Vantrel Test',
    `<h1>Sign in to Vantrel Test</h1>
<p>Vantrel Test Desktop asks to sign in on this machine as
<strong>${escapeHtml(DEMO_ACCOUNT.name)}</strong> (${escapeHtml(DEMO_ACCOUNT.email)}).
This is the demo account of the engine stand-in.</p>
<form method="post">
<button type="submit" name="decision" value="approve">Approve</button>
<button type="submit" name="decision" value="deny">Deny</button>
</form>`
  );
}

export function resultPage(approved) {
  return approved
    ? page('Signed in', '<h1>You are signed in</h1><p>Return to Vantrel Test; it shows your account in a moment. You can close this tab.</p>')
    : page('Sign-in cancelled', '<h1>Sign-in cancelled</h1><p>Nobody was signed in. You can close this tab.</p>');
}

export function expiredPage() {
  return page('Link no longer valid', '<h1>This sign-in link is no longer valid</h1><p>Start the sign-in again from Vantrel Test.</p>');
}
