// Headless Chromium as the browser command of the OpenID Connect tests: a person who opens the
// sign-in link in a real browser.
//   node chromium-login.js [--user U] [--password P] [--expect-error] [--timeout S] URL
//   node chromium-login.js --check
// The user and password default to $QVSSO_TEST_USER and $QVSSO_TEST_PASSWORD, so that the
// command can be a browser command to which the URL is appended. It opens URL in Chromium with a
// fresh profile, signs in on the test provider's page, consents, and waits until the
// application's loopback callback page has shown its text. Exit 0 then, 1 otherwise with the
// reason on stderr (a wrong password: "sign-in refused: <the provider's message>").
// With --expect-error the sign-in is meant to be refused: the run succeeds (exit 0) when the
// provider refuses it, after pressing Cancel on the sign-in page so that the application hears
// access_denied at once; it fails when the application gets a code.
// --timeout (default 30 s) bounds the whole run, every wait included; closing the browser has a
// further 10 s. The profile, with the HOME and temporary folders Chromium gets, lives in one
// temporary folder that is removed on every way out. Chromium is $QVSSO_CHROMIUM, else
// /usr/bin/chromium, else `chromium` on PATH; --check prints the one found (exit 0) or says that
// there is none (exit 1). Nothing is read from stdin; codes and tokens in URLs never reach stderr.

import * as fs from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';

const kCloseTimeoutMs = 10000;
const kMaxSteps = 12;
const kLoopbackHosts = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);
// Playwright adds --headless (for `headless: true`) and --no-sandbox itself.
const kChromiumFlags = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // No name but localhost resolves: whatever Chromium would fetch by itself stays on this machine.
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1 , EXCLUDE [::1]',
];

class Failure extends Error {}

function say(text) {
  process.stderr.write(`chromium-login: ${text}\n`);
}

function parseArguments(argv) {
  const options = {
    user: process.env.QVSSO_TEST_USER ?? '',
    password: process.env.QVSSO_TEST_PASSWORD ?? '',
    expectError: false,
    check: false,
    timeoutSeconds: 30,
    url: '',
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Failure(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--user': options.user = value(); break;
      case '--password': options.password = value(); break;
      case '--expect-error': options.expectError = true; break;
      case '--check': options.check = true; break;
      case '--timeout': {
        options.timeoutSeconds = Number(value());
        if (!(options.timeoutSeconds > 0)) throw new Failure('--timeout needs a positive number of seconds');
        break;
      }
      default:
        if (arg.startsWith('--')) throw new Failure(`unknown option "${arg}"`);
        if (options.url) throw new Failure('only one URL');
        options.url = arg;
    }
  }
  if (options.check) return options;
  if (!options.url) throw new Failure('no URL given');
  let url;
  try {
    url = new URL(options.url);
  } catch {
    throw new Failure('the URL does not parse');
  }
  if (!['http:', 'https:'].includes(url.protocol)) throw new Failure('the URL is not http or https');
  if (!isLoopback(url)) throw new Failure(`refusing ${url.origin}: the tests stay on the loopback interface`);
  return options;
}

function isExecutableFile(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function findChromium() {
  const configured = process.env.QVSSO_CHROMIUM;
  if (configured) {
    if (!isExecutableFile(configured)) throw new Failure(`QVSSO_CHROMIUM=${configured} is not an executable file`);
    return configured;
  }
  const onPath = (process.env.PATH ?? '').split(path.delimiter).filter(Boolean).map((dir) => path.join(dir, 'chromium'));
  const found = ['/usr/bin/chromium', ...onPath].find(isExecutableFile);
  if (!found) {
    throw new Failure('no Chromium found (not /usr/bin/chromium, none on PATH, QVSSO_CHROMIUM unset): install the Debian package chromium');
  }
  return found;
}

// Where a URL points, without its query (which may carry codes).
function where(url) {
  const parsed = typeof url === 'string' ? new URL(url) : url;
  return parsed.protocol.startsWith('http') ? `${parsed.origin}${parsed.pathname}` : parsed.protocol;
}

function isLoopback(url) {
  return kLoopbackHosts.has(url.hostname);
}

// One temporary folder holds the profile and everything else this run writes: Chromium gets its
// HOME, XDG and temporary folders inside it, so none of it lands in the caller's home.
// Chromium makes its singleton socket at TMPDIR/org.chromium.Chromium.XXXXXX/SingletonSocket and
// stops at start when that path is longer than a Unix socket path may be (107 bytes): below a long
// temporary folder the scratch folder goes to /tmp.
class Scratch {
  constructor() {
    const longest = Buffer.byteLength(os.tmpdir()) + '/qvsso-chromium-XXXXXX/tmp/org.chromium.Chromium.XXXXXX/SingletonSocket'.length;
    const base = longest <= 107 ? os.tmpdir() : '/tmp';
    this.root = fs.mkdtempSync(path.join(base, 'qvsso-chromium-'));
    this.profile = path.join(this.root, 'profile');
    this.home = path.join(this.root, 'home');
    this.tmp = path.join(this.root, 'tmp');
    this.artifacts = path.join(this.root, 'artifacts');
    for (const dir of [this.profile, this.home, this.tmp, this.artifacts]) fs.mkdirSync(dir, { mode: 0o700 });
  }

  browserEnvironment() {
    return {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
      TMPDIR: this.tmp,
    };
  }

  remove() {
    try {
      fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 5 });
    } catch (err) {
      say(`could not remove ${this.root}: ${err.message}`);
    }
  }
}

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Failure(`${what} took longer than ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// --- The walk through the pages ---

class Walk {
  constructor(page, options, deadline) {
    this.page = page;
    this.options = options;
    this.deadline = deadline;
    this.providerOrigin = new URL(options.url).origin;
    this.signInSent = false;
    this.refusal = undefined;
    this.lastFailure = undefined;
    this.doing = 'starting';
    page.on('requestfailed', (request) => {
      if (request.frame() === page.mainFrame() && request.isNavigationRequest()) {
        this.lastFailure = `${request.failure()?.errorText ?? 'failed'} at ${where(request.url())}`;
      }
    });
  }

  left() {
    const ms = this.deadline - Date.now();
    if (ms <= 0) throw new Failure(`no end within ${this.options.timeoutSeconds} s while ${this.doing}`);
    return ms;
  }

  // Presses `button` on the current page and waits until the next page has loaded.
  async press(button) {
    const { page } = this;
    this.doing = `waiting for the page after "${button}" on ${where(page.url())}`;
    const committed = page.waitForEvent('framenavigated', { predicate: (frame) => frame === page.mainFrame(), timeout: this.left() });
    await Promise.all([committed, page.click(button, { timeout: this.left() })]);
    await page.waitForLoadState('load', { timeout: this.left() });
  }

  async run() {
    try {
      return await this.walk();
    } catch (err) {
      if (err instanceof Failure) throw err;
      const why = err?.name === 'TimeoutError' ? `no end within ${this.options.timeoutSeconds} s` : firstLine(err);
      throw new Failure(`${why} while ${this.doing}`);
    }
  }

  async walk() {
    const { page, options } = this;
    this.doing = `opening ${where(options.url)}`;
    try {
      await page.goto(options.url, { waitUntil: 'load', timeout: this.left() });
    } catch (err) {
      if (!this.lastFailure) throw err;
      throw new Failure(`cannot open the URL: ${this.lastFailure}`);
    }
    for (let step = 0; step < kMaxSteps; step += 1) {
      const url = new URL(page.url());
      if (url.origin !== this.providerOrigin) return this.arrive(url);
      const next = await this.act(url);
      if (next.done) return next.done;
      await this.press(next.press);
    }
    throw new Failure(`no end after ${kMaxSteps} pages`);
  }

  // What a person does on this provider page: { press } a button, or { done }.
  async act(url) {
    const { page, options } = this;
    this.doing = `reading ${where(url)}`;
    const seen = await page.evaluate(() => {
      const text = (id) => {
        const element = document.getElementById(id);
        return element ? element.textContent.replace(/\s+/g, ' ').trim() : null;
      };
      return {
        loginError: text('login-error'),
        loginForm: !!document.getElementById('login-form'),
        consentForm: !!document.getElementById('consent-form'),
        error: text('error'),
        errorDescription: text('error-description'),
        title: document.title,
      };
    });

    if (seen.loginError !== null && this.signInSent) {
      if (!options.expectError) throw new Failure(`sign-in refused: ${seen.loginError}`);
      if (this.refusal === undefined) {
        // Give up as a person would, so that the application learns of the end now.
        this.refusal = seen.loginError;
        return { press: '#cancel' };
      }
    }
    if (seen.loginForm && this.refusal === undefined) {
      if (this.signInSent) throw new Failure('the provider asks for the sign-in again');
      if (!options.user) throw new Failure('the provider asks for a sign-in but no user was given (--user or QVSSO_TEST_USER)');
      this.doing = `filling in the sign-in form on ${where(url)}`;
      await page.fill('#login', options.user, { timeout: this.left() });
      await page.fill('#password', options.password, { timeout: this.left() });
      this.signInSent = true;
      return { press: '#sign-in' };
    }
    if (seen.consentForm) return { press: '#allow' };
    if (seen.error !== null) {
      const answer = `the provider answered ${seen.error}${seen.errorDescription ? ` (${seen.errorDescription})` : ''}`;
      if (options.expectError) return { done: { code: 0, note: `refused as expected: ${answer}` } };
      throw new Failure(answer);
    }
    throw new Failure(`unexpected page at ${where(url)}: "${seen.title}"`);
  }

  // The provider sent the browser on to the application: wait for the callback's page.
  async arrive(url) {
    const { page, options } = this;
    if (!url.protocol.startsWith('http')) {
      throw new Failure(`the application's page did not load: ${this.lastFailure ?? where(url)}`);
    }
    this.doing = `waiting for the text of ${where(url)}`;
    await page.waitForFunction(() => (document.body?.innerText ?? '').trim().length > 0, null,
      { timeout: this.left(), polling: 100 });
    const text = (await page.innerText('body')).replace(/\s+/g, ' ').trim().slice(0, 200);
    const answered = `${where(url)} answered "${text}"`;
    const error = url.searchParams.get('error');
    if (error) {
      const description = url.searchParams.get('error_description');
      const answer = `the provider answered ${error}${description ? ` (${description})` : ''}`;
      if (!options.expectError) throw new Failure(`${answer}; ${answered}`);
      const why = this.refusal !== undefined ? `sign-in refused: ${this.refusal}; cancelled, ` : '';
      return { code: 0, note: `refused as expected: ${why}${answer}; ${answered}` };
    }
    if (options.expectError) throw new Failure(`signed in although an error was expected; ${answered}`);
    return { code: 0, note: `signed in as ${options.user}; ${answered}` };
  }
}

function firstLine(err) {
  return String(err?.message ?? err).split('\n')[0];
}

async function signIn(options) {
  const executablePath = findChromium();
  const { chromium } = await import('playwright-core');
  const deadline = Date.now() + options.timeoutSeconds * 1000;
  const scratch = new Scratch();
  let launching;
  let closing;
  // Closes the browser (bounded) and removes the scratch folder; the same promise for every caller.
  const close = () => {
    closing ??= (async () => {
      const context = await launching?.catch(() => undefined);
      try {
        if (context) await withTimeout(context.close(), kCloseTimeoutMs, 'closing Chromium');
      } catch (err) {
        say(firstLine(err));
      }
      scratch.remove();
    })();
    return closing;
  };
  // Stopped from outside: close and leave.
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(signal, () => {
      say(`stopped by ${signal}`);
      close().finally(() => process.exit(1));
    });
  }
  // Last resort should closing hang: leaving kills Chromium's process group (Playwright does that
  // on exit), then the folder goes.
  const watchdog = setTimeout(() => {
    say(`no end within ${options.timeoutSeconds} s, and closing Chromium did not finish`);
    process.exit(1);
  }, options.timeoutSeconds * 1000 + kCloseTimeoutMs + 5000);
  watchdog.unref();

  try {
    launching = chromium.launchPersistentContext(scratch.profile, {
      executablePath,
      headless: true,
      args: kChromiumFlags,
      env: scratch.browserEnvironment(),
      artifactsDir: scratch.artifacts,
      timeout: Math.max(1, deadline - Date.now()),
      handleSIGINT: false,
      handleSIGTERM: false,
      handleSIGHUP: false,
    });
    let context;
    try {
      context = await launching;
    } catch (err) {
      throw new Failure(`cannot start ${executablePath}: ${firstLine(err)}`);
    }
    // Registered after the launch, so that it runs after Playwright's own exit handler has
    // killed Chromium.
    process.once('exit', () => scratch.remove());
    // Anything but loopback is refused, as a person on this test machine could reach nothing else.
    await context.route((url) => url.protocol.startsWith('http') && !isLoopback(url),
      (route) => route.abort('blockedbyclient'));
    const page = context.pages()[0] ?? await context.newPage();
    return await new Walk(page, options, deadline).run();
  } finally {
    await close();
  }
}

async function main() {
  // The caller may have closed our output already: losing a message must not end the run early.
  process.stdout.on('error', () => {});
  process.stderr.on('error', () => {});
  try {
    const options = parseArguments(process.argv.slice(2));
    if (options.check) {
      process.stdout.write(`${findChromium()}\n`);
      return 0;
    }
    const result = await signIn(options);
    say(result.note);
    return result.code;
  } catch (err) {
    say(err instanceof Failure ? err.message : (err?.stack ?? String(err)));
    return 1;
  }
}

process.exit(await main());
