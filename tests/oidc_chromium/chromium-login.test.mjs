// The headless Chromium driver (tests/oidc/chromium/chromium-login.js) against the local test
// provider: an authorization request of the public native client with PKCE and a loopback
// redirect to a listener of this test, as the backend makes it. Each run must end on its own,
// leave no Chromium process and no profile behind, and tell the right outcome by its exit status
// and stderr. Exits 77 (a skip for CTest) when no Chromium is installed.

import * as childProcess from 'node:child_process';
import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import * as http from 'node:http';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const kRepo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const kDriver = path.join(kRepo, 'tests/oidc/chromium/chromium-login.js');
const kProvider = path.join(kRepo, 'tests/oidc/provider/provider.js');
// This test's own bound on a child; the driver stops itself after 30 s.
const kChildLimitMs = 60000;

// Everything the children write goes to folders of this test.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qvsso-cl-'));
const home = path.join(scratch, 'home');
fs.mkdirSync(home);

function environment(tmp, extra = {}) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    TMPDIR: tmp,
    ...extra,
  };
  for (const name of ['QVSSO_TEST_USER', 'QVSSO_TEST_PASSWORD']) if (!(name in extra)) delete env[name];
  return env;
}

const check = childProcess.spawnSync(process.execPath, [kDriver, '--check'],
  { env: environment(scratch), stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8', timeout: kChildLimitMs });
if (check.status !== 0 && /no Chromium found/.test(check.stderr)) {
  process.stdout.write(`SKIPPED: ${check.stderr.trim()}\n`);
  fs.rmSync(scratch, { recursive: true, force: true });
  process.exit(77);
}
assert.equal(check.status, 0, `chromium-login.js --check failed: ${check.stderr}`);

// A child with its output collected, killed should it outlive kChildLimitMs.
function run(args, env) {
  return new Promise((resolve, reject) => {
    const child = childProcess.spawn(process.execPath, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (data) => { stdout += data; });
    child.stderr.on('data', (data) => { stderr += data; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(args[0])} did not end within ${kChildLimitMs} ms; stderr: ${stderr}`));
    }, kChildLimitMs);
    child.on('error', reject);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout, stderr });
    });
  });
}

// Processes whose command line names `folder` (a zombie has none).
function processesUsing(folder) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(folder)) found.push(pid);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

let provider;
let providerLog = '';
let issuer;
let authorizationEndpoint;
let listener;
// What reached the callback, by state.
const callbacks = new Map();

before(async () => {
  provider = childProcess.spawn(process.execPath, [kProvider, '--port', '0'],
    { env: environment(scratch), stdio: ['ignore', 'pipe', 'pipe'] });
  provider.stderr.on('data', (data) => { providerLog += data; });
  issuer = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the provider did not start: ${providerLog}`)), kChildLimitMs);
    provider.stdout.on('data', (data) => {
      out += data;
      const line = out.match(/^issuer=(\S+)\n/);
      if (line) {
        clearTimeout(timer);
        resolve(line[1]);
      }
    });
    provider.on('exit', (status) => reject(new Error(`the provider ended (${status}): ${providerLog}`)));
  });
  const discovery = await fetch(`${issuer}/.well-known/openid-configuration`, { signal: AbortSignal.timeout(10000) });
  authorizationEndpoint = (await discovery.json()).authorization_endpoint;

  // The application's callback: notes what arrived and answers with a page of text.
  listener = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/callback') {
      const state = url.searchParams.get('state') ?? '';
      callbacks.set(state, [...(callbacks.get(state) ?? []), url.searchParams]);
    }
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end('<!DOCTYPE html><title>Signed in</title><p>You may return to the application.</p>\n');
  });
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
});

after(() => {
  listener?.close();
  provider?.kill('SIGTERM');
  fs.rmSync(scratch, { recursive: true, force: true });
});

function authorizationUrl(state, redirectPort) {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const url = new URL(authorizationEndpoint);
  for (const [name, value] of Object.entries({
    client_id: 'qvsso-native',
    response_type: 'code',
    scope: 'openid profile email',
    redirect_uri: `http://127.0.0.1:${redirectPort}/callback`,
    state,
    nonce: crypto.randomBytes(16).toString('base64url'),
    code_challenge: crypto.createHash('sha256').update(verifier).digest('base64url'),
    code_challenge_method: 'S256',
  })) url.searchParams.set(name, value);
  return url.href;
}

// A port nobody listens on.
async function closedPort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const kAlice = ['--user', 'alice', '--password', 'alice-password'];
const kWrongPassword = ['--user', 'alice', '--password', 'wrong-password'];

// callback: what the listener must have got: 'code', 'access_denied', or nothing.
const kCases = [
  {
    name: 'signs in with the user and password from the environment: the callback gets a code and its state',
    env: { QVSSO_TEST_USER: 'bob', QVSSO_TEST_PASSWORD: 'bob-password' },
    args: [], status: 0, callback: 'code', stderr: /signed in as bob; .*answered "You may return to the application\."/,
  },
  {
    name: 'a wrong password: exit 1 with the provider\'s message, nothing reaches the callback',
    args: kWrongPassword, status: 1, callback: undefined, stderr: /sign-in refused: Wrong user name or password\./,
  },
  {
    name: '--expect-error with a wrong password: exit 0 after cancelling, the callback gets access_denied',
    args: [...kWrongPassword, '--expect-error'], status: 0, callback: 'access_denied',
    stderr: /refused as expected: sign-in refused: Wrong user name or password\./,
  },
  {
    name: '--expect-error when the sign-in goes through: exit 1',
    args: [...kAlice, '--expect-error'], status: 1, callback: 'code', stderr: /signed in although an error was expected/,
  },
  {
    // Chromium cannot start with its socket below a long TMPDIR: the driver goes to /tmp then.
    name: 'signs in below a long temporary folder',
    args: kAlice, longTmp: true, status: 0, callback: 'code', stderr: /signed in as alice/,
  },
  {
    name: 'a callback nobody listens on: exit 1 with the browser\'s reason',
    args: kAlice, closedCallback: true, status: 1, callback: undefined, stderr: /did not load: net::ERR_CONNECTION_REFUSED/,
  },
];

// A few at a time: each is one Chromium.
describe('chromium-login.js', { concurrency: 3 }, () => {
  for (const [index, c] of kCases.entries()) {
    test(c.name, async () => {
      const state = crypto.randomBytes(16).toString('base64url');
      const port = c.closedCallback ? await closedPort() : listener.address().port;
      const tmp = path.join(scratch, c.longTmp ? `${'a-long-folder-name'.repeat(5)}-${index}` : `r${index}`);
      fs.mkdirSync(tmp);

      const result = await run([kDriver, ...c.args, authorizationUrl(state, port)], environment(tmp, c.env));

      const context = `stderr: ${result.stderr}\nprovider log: ${providerLog.split('\n').slice(-15).join('\n')}`;
      assert.equal(result.status, c.status, context);
      assert.match(result.stderr, c.stderr, context);
      assert.doesNotMatch(result.stderr, /code=/, 'a code reached stderr');
      const arrived = callbacks.get(state) ?? [];
      if (c.callback === undefined) {
        assert.equal(arrived.length, 0, context);
      } else {
        assert.equal(arrived.length, 1, context);
        const [params] = arrived;
        if (c.callback === 'code') {
          assert.ok(params.get('code'), context);
          assert.equal(params.get('error'), null);
        } else {
          assert.equal(params.get('error'), c.callback);
          assert.equal(params.get('code'), null);
        }
      }
      // Closed and cleaned up: no Chromium left, the profile folder gone.
      assert.deepEqual(processesUsing(tmp), []);
      assert.deepEqual(fs.readdirSync(tmp), []);
    });
  }
});
