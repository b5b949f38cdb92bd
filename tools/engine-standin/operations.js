// The operations the stand-in offers, their manifest, and the state they act on.
import { randomBytes, randomUUID } from 'node:crypto';

export const ENVIRONMENTS = ['production', 'qa', 'preview', 'localhost'];

// Plausible service settings for each environment. The release keys are
// public verification keys in form only; nothing checks against them.
const SHARED_SETTINGS = {
  production: {
    WEBSITE_URL: 'https://vantreltest.com',
    AGENT_API_URL: 'https://api.vantreltest.com',
    AGENT_RELEASE_URL: 'https://releases.vantreltest.com/agent',
    AGENT_RELEASE_PUBLIC_KEY: 'RWQm3xYk9fJ2nLq8sVb4tHc1dWz7pEr6uGa5oKi0yNj3hTf2Xe8Cl1B'
  },
  qa: {
    WEBSITE_URL: 'https://qa.vantreltest.com',
    AGENT_API_URL: 'https://api.qa.vantreltest.com',
    AGENT_RELEASE_URL: 'https://releases.qa.vantreltest.com/agent',
    AGENT_RELEASE_PUBLIC_KEY: 'RWTq7Lp2Vn9cXs4Bk1Hd8Mf3Za6Yg0Wr5Ej2Uo7Ti9Nb4Sc1Qx6Ah3D'
  },
  preview: {
    WEBSITE_URL: 'https://preview.vantreltest.com',
    AGENT_API_URL: 'https://api.preview.vantreltest.com',
    AGENT_RELEASE_URL: 'https://releases.preview.vantreltest.com/agent',
    AGENT_RELEASE_PUBLIC_KEY: 'RWSe4Gh8Jk2Lm6Nb0Vc3Xz7As1Df5Qw9Er2Ty6Ui0Op4Pl8Mk3Nj7B'
  },
  localhost: {
    WEBSITE_URL: 'http://localhost:3000',
    AGENT_API_URL: 'http://localhost:8787',
    AGENT_RELEASE_URL: 'http://localhost:8788/agent',
    AGENT_RELEASE_PUBLIC_KEY: 'RWRlocalDevelopmentKeyNotForReleases0000000000000000000'
  }
};

export const DEMO_ACCOUNT = Object.freeze({
  id: 'acct_3f9c2a7d41e8',
  name: 'Ada Lovelace',
  email: 'ada@example.com'
});

const SIGN_IN_LIFETIME_MS = 10 * 60 * 1000;

const EMPTY_INPUT = { type: 'object', properties: {}, additionalProperties: false };
const SETTINGS_CHANGE = {
  type: 'object',
  properties: { environment: { enum: ENVIRONMENTS } },
  required: ['environment'],
  additionalProperties: false
};
const SETUP_STATUS = { type: 'object', required: ['phase', 'account', 'pendingActions'] };
const ENGINE_SETTINGS = {
  type: 'object',
  required: ['buildType', 'environment', 'availableEnvironments', 'shared']
};

export const MANIFEST = Object.freeze({
  protocolVersion: 1,
  operations: [
    {
      name: 'auth.start',
      title: 'Start sign-in',
      description: 'Starts a browser sign-in and reports it as a pending action.',
      inputSchema: EMPTY_INPUT,
      outputSchema: SETUP_STATUS,
      effects: ['local-write', 'network'],
      requiresApproval: false,
      destructive: false,
      idempotent: false
    },
    {
      name: 'setup.status',
      title: 'Setup status',
      description: 'Reports where sign-in stands and which actions wait for the user.',
      inputSchema: EMPTY_INPUT,
      outputSchema: SETUP_STATUS,
      effects: ['local-read'],
      requiresApproval: false,
      destructive: false,
      idempotent: true
    },
    {
      name: 'settings.read',
      title: 'Read settings',
      description: 'Reads the service environment in force and its shared settings.',
      inputSchema: EMPTY_INPUT,
      outputSchema: ENGINE_SETTINGS,
      effects: ['local-read'],
      requiresApproval: false,
      destructive: false,
      idempotent: true
    },
    {
      name: 'settings.preview',
      title: 'Preview settings',
      description: 'Shows the shared settings that an environment would bring, changing nothing.',
      inputSchema: SETTINGS_CHANGE,
      outputSchema: ENGINE_SETTINGS,
      effects: ['local-read'],
      requiresApproval: false,
      destructive: false,
      idempotent: true
    },
    {
      name: 'settings.apply',
      title: 'Apply settings',
      description: 'Switches the service environment; the engine restarts to put it into effect.',
      inputSchema: SETTINGS_CHANGE,
      outputSchema: {
        type: 'object',
        required: ['settings', 'restartRequired'],
        properties: { settings: ENGINE_SETTINGS, restartRequired: { const: true } }
      },
      effects: ['local-write', 'process'],
      requiresApproval: true,
      destructive: false,
      idempotent: true
    }
  ]
});

export class OperationError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Sign-in and environment state of one engine process; it survives restarts.
export class EngineState {
  constructor({ buildType, signedIn = false, now = () => Date.now() }) {
    this.buildType = buildType;
    this.environment = 'production';
    this.account = signedIn ? DEMO_ACCOUNT : null;
    this.attempt = null;
    this.now = now;
  }

  settingsFor(environment) {
    return {
      buildType: this.buildType,
      environment,
      availableEnvironments: [...ENVIRONMENTS],
      shared: { ...SHARED_SETTINGS[environment] }
    };
  }

  currentAttempt() {
    if (this.attempt && this.now() >= this.attempt.expiresAt) this.attempt = null;
    return this.attempt;
  }

  setupStatus() {
    if (this.account) return { phase: 'signed-in', account: { ...this.account }, pendingActions: [] };
    const attempt = this.currentAttempt();
    if (!attempt) return { phase: 'signed-out', account: null, pendingActions: [] };
    return {
      phase: 'awaiting-browser',
      account: null,
      pendingActions: [
        {
          id: attempt.actionId,
          type: 'authentication',
          status: 'pending',
          explanation: 'Sign in to Vantrel Test in your browser to connect this machine.',
          url: attempt.url,
          expiresAt: new Date(attempt.expiresAt).toISOString()
        }
      ]
    };
  }

  // A new attempt replaces any earlier one; its secret id is the only way in
  // to the sign-in page.
  startSignIn(baseUrl) {
    if (this.account) return this.setupStatus();
    const secret = randomBytes(24).toString('base64url');
    this.attempt = {
      secret,
      actionId: randomUUID(),
      url: `${baseUrl}/sign-in/${secret}`,
      expiresAt: this.now() + SIGN_IN_LIFETIME_MS
    };
    return this.setupStatus();
  }

  findAttempt(secret) {
    const attempt = this.currentAttempt();
    return attempt && attempt.secret === secret ? attempt : null;
  }

  finishSignIn(secret, approved) {
    if (!this.findAttempt(secret)) return false;
    this.attempt = null;
    if (approved) this.account = DEMO_ACCOUNT;
    return true;
  }
}

function environmentOf(input) {
  const environment = input && typeof input === 'object' && !Array.isArray(input) ? input.environment : undefined;
  if (!ENVIRONMENTS.includes(environment)) {
    throw new OperationError(400, `Unknown environment: ${JSON.stringify(environment ?? null)}.`);
  }
  return environment;
}

// Runs one operation; `restart: true` asks the caller to restart the engine
// once the answer has been sent.
export function runOperation(state, name, input, { baseUrl }) {
  switch (name) {
    case 'auth.start':
      return { result: state.startSignIn(baseUrl) };
    case 'setup.status':
      return { result: state.setupStatus() };
    case 'settings.read':
      return { result: state.settingsFor(state.environment) };
    case 'settings.preview':
      return { result: state.settingsFor(environmentOf(input)) };
    case 'settings.apply': {
      state.environment = environmentOf(input);
      return { result: { settings: state.settingsFor(state.environment), restartRequired: true }, restart: true };
    }
    default:
      throw new OperationError(404, `Unknown operation: ${name}.`);
  }
}
