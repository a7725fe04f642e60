// Local OpenID Connect provider for the QvSSO tests, on 127.0.0.1 only.
//   node provider.js --port 0 [--no-rotation] [--no-revocation] [--access-token-ttl S]
//                    [--device-poll-interval S] [--id-token-alg RS256|ES256]
// Prints exactly one line "issuer=http://127.0.0.1:<port>" on stdout once it accepts requests;
// everything else goes to stderr. Signing keys and cookie keys are made at start and live only
// in this process. Test controls under /_test/ (POST) rotate keys, inject failures or delays and
// revoke every grant; see README.md.

import * as crypto from 'node:crypto';
import * as http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';

import Provider, { errors } from 'oidc-provider';

import * as pages from './pages.js';
import { MemoryStore, revokeAllGrants } from './store.js';

const kDeviceGrant = 'urn:ietf:params:oauth:grant-type:device_code';
const kScopes = 'openid profile email offline_access';
const kMaxBodyBytes = 64 * 1024;
const kMaxDelayMs = 120000;

// Test data, not credentials: the accounts the tests sign in with.
const kAccounts = new Map([
  ['alice', {
    sub: '5f0c6a2e-alice-0001', password: 'alice-password',
    givenName: 'Alice', familyName: 'Example', email: 'alice@example.test',
  }],
  ['bob', {
    sub: '9d41b7c3-bob-0002', password: 'bob-password',
    givenName: 'Bob', familyName: 'Example', email: 'bob@example.test',
  }],
]);
const kAccountsBySub = new Map([...kAccounts].map(([login, account]) => [account.sub, { login, ...account }]));

// Endpoint names of the test controls, and the paths they stand for.
const kEndpoints = {
  discovery: '/.well-known/openid-configuration',
  authorization: '/auth',
  token: '/token',
  userinfo: '/me',
  jwks: '/jwks',
  device: '/device/auth',
  revocation: '/token/revocation',
  end_session: '/session/end',
};

// stdout carries the issuer line alone: the package's notices (console.info) go to stderr too.
console.info = console.error;
console.log = console.error;

function log(text) {
  process.stderr.write(`provider: ${text}\n`);
}

function parseArguments(argv) {
  const options = {
    port: 0, rotation: true, revocation: true, accessTokenTtl: 3600, devicePollInterval: 1, idTokenAlg: 'RS256',
  };
  const number = (name, value, min) => {
    const parsed = Number(value);
    if (!Number.isInteger(parsed) || parsed < min) {
      throw new Error(`${name} needs a whole number of at least ${min}, not "${value ?? ''}"`);
    }
    return parsed;
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    switch (arg) {
      case '--port': options.port = number(arg, argv[++i], 0); break;
      case '--no-rotation': options.rotation = false; break;
      case '--no-revocation': options.revocation = false; break;
      case '--access-token-ttl': options.accessTokenTtl = number(arg, argv[++i], 1); break;
      case '--device-poll-interval': options.devicePollInterval = number(arg, argv[++i], 1); break;
      case '--id-token-alg':
        options.idTokenAlg = argv[++i];
        if (!['RS256', 'ES256'].includes(options.idTokenAlg)) throw new Error('--id-token-alg is RS256 or ES256');
        break;
      default: throw new Error(`unknown option "${arg}"`);
    }
  }
  if (options.port > 65535) throw new Error('--port is at most 65535');
  return options;
}

// One RSA and one P-256 signing key with fresh key ids.
function makeSigningKeys() {
  const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
  const ec = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey.export({ format: 'jwk' });
  const kid = () => crypto.randomBytes(8).toString('hex');
  return {
    keys: [
      { ...rsa, kid: `rsa-${kid()}`, alg: 'RS256', use: 'sig' },
      { ...ec, kid: `ec-${kid()}`, alg: 'ES256', use: 'sig' },
    ],
  };
}

// Renewals whose ID token names another account (set by the foreign-subject control): a
// provider that answers for someone else.
let foreignRenewals = 0;

function findAccount(ctx, sub) {
  const account = kAccountsBySub.get(sub);
  if (!account) return undefined;
  // The ID token's sub is the account's id: a foreign renewal names the other account.
  let accountId = sub;
  if (foreignRenewals > 0 && ctx?.oidc?.params?.grant_type === 'refresh_token') {
    foreignRenewals -= 1;
    accountId = [...kAccountsBySub.keys()].find((other) => other !== sub);
  }
  return {
    accountId,
    async claims() {
      return {
        sub: accountId,
        preferred_username: account.login,
        name: `${account.givenName} ${account.familyName}`,
        given_name: account.givenName,
        family_name: account.familyName,
        email: account.email,
        email_verified: true,
      };
    },
  };
}

function clients(idTokenAlg) {
  const common = {
    application_type: 'native',
    redirect_uris: ['http://127.0.0.1/callback'],
    post_logout_redirect_uris: ['http://127.0.0.1/callback', 'http://127.0.0.1/logout'],
    grant_types: ['authorization_code', 'refresh_token', kDeviceGrant],
    response_types: ['code'],
    scope: kScopes,
    id_token_signed_response_alg: idTokenAlg,
  };
  return [
    { ...common, client_id: 'qvsso-native', client_name: 'QvSSO native', token_endpoint_auth_method: 'none' },
    {
      ...common,
      client_id: 'qvsso-confidential',
      client_name: 'QvSSO confidential',
      client_secret: 'qvsso-confidential-secret',
      token_endpoint_auth_method: 'client_secret_basic',
    },
  ];
}

function configuration(options, jwks, cookieKeys) {
  const ttl = (seconds) => () => seconds;
  return {
    adapter: MemoryStore,
    clients: clients(options.idTokenAlg),
    jwks,
    cookies: { keys: cookieKeys },
    findAccount,
    claims: {
      openid: ['sub'],
      profile: ['name', 'given_name', 'family_name', 'preferred_username'],
      email: ['email', 'email_verified'],
    },
    scopes: kScopes.split(' '),
    pkce: { required: () => true },
    rotateRefreshToken: options.rotation,
    ttl: {
      AccessToken: ttl(options.accessTokenTtl),
      AuthorizationCode: ttl(60),
      ClientCredentials: ttl(600),
      DeviceCode: ttl(600),
      Grant: ttl(24 * 3600),
      IdToken: ttl(3600),
      Interaction: ttl(600),
      RefreshToken: ttl(24 * 3600),
      Session: ttl(24 * 3600),
    },
    features: {
      devInteractions: { enabled: false },
      deviceFlow: {
        enabled: true,
        userCodeInputSource: renderDeviceCode,
        userCodeConfirmSource: renderDeviceConfirm,
        successSource: renderDeviceSuccess,
      },
      revocation: { enabled: options.revocation, allowedPolicy: async (ctx, client, token) => token.clientId === client.clientId },
      rpInitiatedLogout: {
        enabled: true,
        logoutSource: renderLogout,
        postLogoutSuccessSource: renderSignedOut,
      },
      userinfo: { enabled: true },
    },
    renderError,
  };
}

function clientName(ctx) {
  return ctx.oidc.client?.clientName || ctx.oidc.client?.clientId || '';
}

async function renderDeviceCode(ctx, form, out, err) {
  let message = 'Enter the code your device shows.';
  let outcome;
  if (err?.name === 'AbortedError') {
    message = 'The sign-in was aborted.';
    outcome = 'aborted';
  } else if (err) {
    message = err.userCode || err.name === 'NoCodeError'
      ? 'That code is not valid. Try again.'
      : `The sign-in failed: ${out?.error_description || out?.error || 'error'}.`;
    outcome = 'failed';
  }
  ctx.type = 'html';
  ctx.body = pages.deviceCodePage({
    action: ctx.oidc.urlFor('code_verification'), xsrf: ctx.oidc.session.state.secret, message, outcome,
  });
}

async function renderDeviceConfirm(ctx, form, client, deviceInfo, userCode) {
  ctx.type = 'html';
  ctx.body = pages.deviceConfirmPage({
    action: ctx.oidc.urlFor('code_verification'),
    xsrf: ctx.oidc.session.state.secret,
    userCode,
    clientName: client.clientName || client.clientId,
  });
}

async function renderDeviceSuccess(ctx) {
  ctx.type = 'html';
  ctx.body = pages.deviceSuccessPage({ clientName: clientName(ctx) });
}

async function renderLogout(ctx, form) {
  ctx.type = 'html';
  ctx.body = pages.logoutPage({ form, host: ctx.host });
}

async function renderSignedOut(ctx) {
  ctx.type = 'html';
  ctx.body = pages.signedOutPage();
}

async function renderError(ctx, out) {
  ctx.type = 'html';
  ctx.body = pages.errorPage(out);
}

// --- HTTP plumbing ---

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > kMaxBodyBytes) {
        reject(new Error('request body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function send(res, status, type, body) {
  res.statusCode = status;
  res.setHeader('Content-Type', type);
  res.setHeader('Cache-Control', 'no-store');
  res.setHeader('Content-Length', Buffer.byteLength(body));
  res.end(body);
}

function sendJson(res, status, value) {
  send(res, status, 'application/json; charset=utf-8', JSON.stringify(value));
}

function sendHtml(res, status, html) {
  send(res, status, 'text/html; charset=utf-8', html);
}

// --- The server ---

class TestProvider {
  constructor(options) {
    this.options = options;
    this.cookieKeys = [crypto.randomBytes(32).toString('base64url')];
    this.failures = new Map(); // path -> { status, error, count }
    this.delays = new Map(); // path -> { ms, count }
    this.kills = new Map(); // path -> pid killed after the next 200 answer
    this.server = http.createServer((req, res) => {
      this.handle(req, res).catch((err) => {
        log(`${req.method} ${new URL(req.url, 'http://x').pathname} failed: ${err.message}`);
        if (!res.headersSent) sendJson(res, 500, { error: 'server_error', error_description: 'test provider failure' });
        else res.destroy();
      });
    });
  }

  async start() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.options.port, '127.0.0.1', resolve);
    });
    this.issuer = `http://127.0.0.1:${this.server.address().port}`;
    this.provider = this.build(makeSigningKeys());
  }

  // A provider instance with these signing keys. Grants, sessions and tokens live in the
  // process-wide store, so a rebuilt instance carries on where the previous one stopped.
  build(jwks) {
    this.jwks = jwks;
    const provider = new Provider(this.issuer, configuration(this.options, jwks, this.cookieKeys));
    const interval = this.options.devicePollInterval;
    provider.use(async (ctx, next) => {
      await next();
      if (ctx.oidc?.route === 'device_authorization' && ctx.status === 200 && ctx.body?.device_code) {
        ctx.body.interval = interval;
      }
    });
    provider.on('server_error', (ctx, err) => log(`server error on ${ctx.path}: ${err.message}`));
    provider.on('grant.error', (ctx, err) => log(`token request refused: ${err.message} ${err.error_description ?? ''}`));
    provider.on('grant.revoked', () => log('grant revoked'));
    this.callback = provider.callback();
    return provider;
  }

  async handle(req, res) {
    const url = new URL(req.url, this.issuer);
    const started = Date.now();
    res.on('finish', () => log(`${req.method} ${url.pathname} ${res.statusCode} ${Date.now() - started}ms`));

    if (url.pathname.startsWith('/_test/')) return this.control(req, res, url);

    const victim = this.kills.get(url.pathname);
    if (victim !== undefined) {
      this.kills.delete(url.pathname);
      res.on('finish', () => {
        if (res.statusCode !== 200) {
          if (!this.kills.has(url.pathname)) this.kills.set(url.pathname, victim);
          return;
        }
        try {
          process.kill(victim, 'SIGKILL');
          log(`killed process ${victim} after the answer of ${url.pathname}`);
        } catch (err) {
          log(`cannot kill process ${victim}: ${err.message}`);
        }
      });
    }

    const delay = this.take(this.delays, url.pathname);
    if (delay) await sleep(delay.ms);
    const failure = this.take(this.failures, url.pathname);
    if (failure) {
      return sendJson(res, failure.status, {
        error: failure.error, error_description: 'failure injected by the test provider',
      });
    }

    const interaction = url.pathname.match(/^\/interaction\/([^/]+)(?:\/(login|consent|abort))?$/);
    if (interaction) return this.interaction(req, res, interaction[2] ?? 'show');
    return this.callback(req, res);
  }

  take(rules, path) {
    const rule = rules.get(path);
    if (!rule) return undefined;
    rule.count -= 1;
    if (rule.count <= 0) rules.delete(path);
    return rule;
  }

  // --- Sign-in and consent pages ---

  async interaction(req, res, step) {
    const provider = this.provider;
    let details;
    try {
      details = await provider.interactionDetails(req, res);
    } catch (err) {
      return sendHtml(res, 400, pages.errorPage({
        error: 'invalid_request', error_description: `the sign-in is no longer valid (${err.message})`,
      }));
    }
    const { uid, prompt, params, session } = details;
    const client = await provider.Client.find(params.client_id);
    const name = client?.clientName || params.client_id;

    if (step === 'show' && req.method === 'GET') {
      if (prompt.name === 'login') return sendHtml(res, 200, pages.loginPage({ uid, clientName: name }));
      const account = kAccountsBySub.get(session?.accountId);
      return sendHtml(res, 200, pages.consentPage({
        uid,
        clientName: name,
        userName: account?.login ?? '',
        scopes: String(params.scope ?? '').split(' ').filter(Boolean),
      }));
    }
    if (req.method !== 'POST') return sendHtml(res, 405, pages.errorPage({ error: 'method not allowed' }));
    const form = new URLSearchParams(await readBody(req));

    if (step === 'abort') {
      return provider.interactionFinished(req, res, {
        error: 'access_denied', error_description: 'the user cancelled the sign-in',
      }, { mergeWithLastSubmission: false });
    }

    if (step === 'login') {
      if (prompt.name !== 'login') return sendHtml(res, 400, pages.errorPage({ error: 'not waiting for a sign-in' }));
      const login = form.get('login') ?? '';
      const account = kAccounts.get(login);
      if (!account || account.password !== (form.get('password') ?? '')) {
        log('sign-in refused: wrong user name or password');
        return sendHtml(res, 200, pages.loginPage({
          uid, clientName: name, login, error: 'Wrong user name or password.',
        }));
      }
      log(`signed in ${login}`);
      return provider.interactionFinished(req, res, { login: { accountId: account.sub } },
        { mergeWithLastSubmission: false });
    }

    // consent
    if (prompt.name !== 'consent') return sendHtml(res, 400, pages.errorPage({ error: 'not waiting for consent' }));
    if (form.get('decision') !== 'allow') {
      log('consent denied');
      return provider.interactionFinished(req, res, {
        error: 'access_denied', error_description: 'the user denied access',
      }, { mergeWithLastSubmission: false });
    }
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
    const missing = prompt.details;
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    const grantId = await grant.save();
    return provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  }

  // --- Test controls ---

  async control(req, res, url) {
    const address = req.socket.remoteAddress;
    if (!['127.0.0.1', '::1', '::ffff:127.0.0.1'].includes(address)) {
      return sendJson(res, 403, { error: 'test controls answer loopback callers only' });
    }
    if (req.method !== 'POST') return sendJson(res, 405, { error: 'test controls take POST' });
    await readBody(req);
    const q = url.searchParams;
    const endpointPath = () => {
      const path = kEndpoints[q.get('endpoint')];
      if (!path) throw new errors.InvalidRequest(`endpoint is one of ${Object.keys(kEndpoints).join(', ')}`);
      return path;
    };
    const whole = (name, fallback, min, max) => {
      const text = q.get(name);
      if (text === null) return fallback;
      const value = Number(text);
      if (!Number.isInteger(value) || value < min || value > max) {
        throw new errors.InvalidRequest(`${name} is a whole number from ${min} to ${max}`);
      }
      return value;
    };

    try {
      switch (url.pathname) {
        case '/_test/rotate-keys': {
          const previous = this.jwks.keys.map((key) => key.kid);
          this.provider = this.build(makeSigningKeys());
          const current = this.jwks.keys.map((key) => key.kid);
          log(`signing keys rotated to ${current.join(', ')}`);
          return sendJson(res, 200, { ok: true, kids: current, previousKids: previous });
        }
        case '/_test/fail': {
          const path = endpointPath();
          const count = whole('count', 1, 0, 1000000);
          const status = whole('status', 500, 400, 599);
          if (count === 0) this.failures.delete(path);
          else this.failures.set(path, { status, error: q.get('error') || 'server_error', count });
          return sendJson(res, 200, { ok: true, endpoint: q.get('endpoint'), status, count });
        }
        case '/_test/delay': {
          const path = endpointPath();
          const count = whole('count', 1, 0, 1000000);
          const ms = whole('ms', 1000, 0, kMaxDelayMs);
          if (count === 0) this.delays.delete(path);
          else this.delays.set(path, { ms, count });
          return sendJson(res, 200, { ok: true, endpoint: q.get('endpoint'), ms, count });
        }
        case '/_test/kill-after': {
          const path = endpointPath();
          const pid = whole('pid', 0, 2, 2 ** 31 - 1);
          if (pid === 0) throw new errors.InvalidRequest('pid is required');
          this.kills.set(path, pid);
          return sendJson(res, 200, { ok: true, endpoint: q.get('endpoint'), pid });
        }
        case '/_test/foreign-subject': {
          foreignRenewals = whole('count', 1, 0, 1000000);
          return sendJson(res, 200, { ok: true, count: foreignRenewals });
        }
        case '/_test/revoke-all': {
          const revoked = revokeAllGrants();
          log(`revoked every grant (${revoked})`);
          return sendJson(res, 200, { ok: true, revoked });
        }
        default:
          return sendJson(res, 404, { error: 'no such test control' });
      }
    } catch (err) {
      return sendJson(res, 400, { error: 'invalid_request', error_description: err.error_description || err.message });
    }
  }
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (err) {
    log(err.message);
    process.exit(2);
  }
  const testProvider = new TestProvider(options);
  await testProvider.start();

  // Leave with the process that started us, should it end without stopping us.
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) {
      log('parent process gone; stopping');
      process.exit(0);
    }
  }, 1000).unref();
  for (const signal of ['SIGTERM', 'SIGINT']) {
    process.on(signal, () => {
      testProvider.server.close();
      process.exit(0);
    });
  }
  log(`ready (refresh token rotation ${options.rotation ? 'on' : 'off'}, access tokens ${options.accessTokenTtl} s)`);
  process.stdout.write(`issuer=${testProvider.issuer}\n`);
}

main().catch((err) => {
  log(`cannot start: ${err.stack || err.message}`);
  process.exit(1);
});
