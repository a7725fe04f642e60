// A stand-in for a person in a browser, for the test provider's pages: plain HTTP with a
// cookie jar, no real browser.
//   node browser.js [--user U] [--password P] [--deny] [--print-redirect] [--timeout S] URL
//   node browser.js --device --user-code CODE [--user U] [--password P] [--deny] VERIFICATION_URI
// The user and password default to $QVSSO_TEST_USER and $QVSSO_TEST_PASSWORD, so that the
// command can be a browser command to which the URL is appended. It opens URL, signs in,
// consents (or denies with --deny) and follows the redirect to the application's loopback
// callback; with --print-redirect it prints that redirect URL on stdout instead of calling it.
// Exit 0 when the flow got to its end (the callback answered, the redirect was printed, the
// device was connected, or with --deny the denial was delivered), 1 otherwise with a reason on
// stderr. Codes and tokens in URLs are never written to stderr.

const kRequestTimeoutMs = 15000;
const kMaxSteps = 40;
const kMaxPageBytes = 1024 * 1024;
const kLoopbackHosts = new Set(['127.0.0.1', 'localhost', '[::1]', '::1']);

class Failure extends Error {}

function parseArguments(argv) {
  const options = {
    user: process.env.QVSSO_TEST_USER ?? '',
    password: process.env.QVSSO_TEST_PASSWORD ?? '',
    deny: false,
    printRedirect: false,
    device: false,
    userCode: '',
    timeoutSeconds: 60,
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
      case '--deny': options.deny = true; break;
      case '--print-redirect': options.printRedirect = true; break;
      case '--device': options.device = true; break;
      case '--user-code': options.userCode = value(); break;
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
  if (!options.url) throw new Failure('no URL given');
  try {
    new URL(options.url);
  } catch {
    throw new Failure('the URL does not parse');
  }
  return options;
}

// Where a URL points, without its query (which may carry codes).
function where(url) {
  return `${url.origin}${url.pathname}`;
}

function isLoopback(url) {
  return kLoopbackHosts.has(url.hostname);
}

// --- Cookies, scoped by host and path as a browser does ---

class CookieJar {
  constructor() {
    this.cookies = new Map(); // "host path name" -> { name, value, host, path }
  }

  store(url, headers) {
    for (const line of headers.getSetCookie()) {
      const [pair, ...attributes] = line.split(';');
      const eq = pair.indexOf('=');
      if (eq <= 0) continue;
      const cookie = { name: pair.slice(0, eq).trim(), value: pair.slice(eq + 1).trim(), host: url.hostname };
      let path = url.pathname.slice(0, url.pathname.lastIndexOf('/')) || '/';
      let expired = false;
      for (const attribute of attributes) {
        const [rawName, ...rest] = attribute.split('=');
        const name = rawName.trim().toLowerCase();
        const attributeValue = rest.join('=').trim();
        if (name === 'path' && attributeValue.startsWith('/')) path = attributeValue;
        if (name === 'max-age' && Number(attributeValue) <= 0) expired = true;
        if (name === 'expires' && Date.parse(attributeValue) <= Date.now()) expired = true;
      }
      cookie.path = path;
      const key = `${cookie.host} ${cookie.path} ${cookie.name}`;
      if (expired) this.cookies.delete(key);
      else this.cookies.set(key, cookie);
    }
  }

  header(url) {
    const matches = (cookiePath) => url.pathname === cookiePath
      || url.pathname.startsWith(cookiePath.endsWith('/') ? cookiePath : `${cookiePath}/`);
    return [...this.cookies.values()]
      .filter((cookie) => cookie.host === url.hostname && matches(cookie.path))
      .map((cookie) => `${cookie.name}=${cookie.value}`)
      .join('; ');
  }
}

// --- Pages ---

function decodeEntities(text) {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|amp|lt|gt|quot|apos|#39);/gi, (whole, entity) => {
    const lower = entity.toLowerCase();
    if (lower.startsWith('#x')) return String.fromCodePoint(parseInt(lower.slice(2), 16));
    if (lower.startsWith('#')) return String.fromCodePoint(parseInt(lower.slice(1), 10));
    return { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }[lower] ?? whole;
  });
}

function attributesOf(tag) {
  const attributes = {};
  for (const match of tag.matchAll(/([a-zA-Z_:][-a-zA-Z0-9_:.]*)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))?/g)) {
    attributes[match[1].toLowerCase()] = decodeEntities(match[2] ?? match[3] ?? match[4] ?? '');
  }
  return attributes;
}

function formsOf(html) {
  const forms = [];
  for (const match of html.matchAll(/<form\b([^>]*)>([\s\S]*?)<\/form>/gi)) {
    const attributes = attributesOf(match[1]);
    const fields = [];
    for (const input of match[2].matchAll(/<input\b([^>]*)>/gi)) {
      const a = attributesOf(input[1]);
      if (a.name) fields.push({ name: a.name, value: a.value ?? '', type: (a.type ?? 'text').toLowerCase() });
    }
    const buttons = [...match[2].matchAll(/<button\b([^>]*)>/gi)].map((button) => attributesOf(button[1]));
    forms.push({
      id: attributes.id ?? '', action: attributes.action ?? '', method: (attributes.method ?? 'get').toLowerCase(),
      fields, buttons,
    });
  }
  return forms;
}

// Text of the element with this id, or undefined when the page has none.
function elementText(html, id) {
  const match = html.match(new RegExp(`<([a-z0-9]+)\\b[^>]*\\bid="${id}"[^>]*>([\\s\\S]*?)</\\1>`, 'i'));
  return match ? decodeEntities(match[2].replace(/<[^>]*>/g, '')).replace(/\s+/g, ' ').trim() : undefined;
}

function title(html) {
  const match = html.match(/<title>([\s\S]*?)<\/title>/i);
  return match ? decodeEntities(match[1]).trim() : '(no title)';
}

// The request a person makes by pressing `buttonId` (or the form's first button) after filling
// `values` in.
function submission(form, pageUrl, values = {}, buttonId = undefined) {
  const body = new URLSearchParams();
  for (const field of form.fields) {
    if (!(field.name in values)) body.append(field.name, field.value);
  }
  for (const [name, value] of Object.entries(values)) body.append(name, value);
  const button = buttonId ? form.buttons.find((b) => b.id === buttonId) : form.buttons[0];
  if (buttonId && !button) throw new Failure(`the page has no "${buttonId}" button`);
  if (button?.name) body.append(button.name, button.value ?? '');
  const target = new URL(form.action || pageUrl.href, pageUrl);
  if (form.method === 'post') return { method: 'POST', url: target, body };
  target.search = body.toString();
  return { method: 'GET', url: target };
}

// --- The walk through the pages ---

class Browser {
  constructor(options) {
    this.options = options;
    this.jar = new CookieJar();
    this.providerOrigin = new URL(options.url).origin;
    this.signInSent = false;
    this.codeSent = false;
  }

  async fetch(request) {
    const headers = { 'User-Agent': 'qvsso-test-browser', Accept: 'text/html,application/json' };
    const cookie = this.jar.header(request.url);
    if (cookie) headers.Cookie = cookie;
    if (request.body) headers['Content-Type'] = 'application/x-www-form-urlencoded';
    let response;
    try {
      response = await fetch(request.url, {
        method: request.method,
        headers,
        body: request.body ? request.body.toString() : undefined,
        redirect: 'manual',
        signal: AbortSignal.timeout(kRequestTimeoutMs),
      });
    } catch (err) {
      const reason = err.cause?.code || err.name || err.message;
      throw new Failure(`${request.method} ${where(request.url)} failed: ${reason}`);
    }
    this.jar.store(request.url, response.headers);
    return response;
  }

  async run() {
    let request = { method: 'GET', url: new URL(this.options.url) };
    for (let step = 0; step < kMaxSteps; step += 1) {
      if (request.url.origin !== this.providerOrigin) return this.arrive(request);
      const response = await this.fetch(request);
      if (response.status >= 300 && response.status < 400) {
        const location = response.headers.get('location');
        if (!location) throw new Failure(`HTTP ${response.status} from ${where(request.url)} without a Location`);
        request = { method: 'GET', url: new URL(location, request.url) };
        continue;
      }
      const text = await response.text();
      if (text.length > kMaxPageBytes) throw new Failure(`the page at ${where(request.url)} is too large`);
      const next = this.act(request.url, response.status, text);
      if (next.done) return next.done;
      request = next.request;
    }
    throw new Failure(`no end after ${kMaxSteps} pages`);
  }

  // What a person does on this page: the next request, or { done } with the outcome.
  act(url, status, html) {
    const { options } = this;
    const forms = new Map(formsOf(html).map((form) => [form.id, form]));

    const loginError = elementText(html, 'login-error');
    if (loginError !== undefined && this.signInSent) throw new Failure(`sign-in refused: ${loginError}`);
    if (forms.has('login-form')) {
      if (!options.user) throw new Failure('the provider asks for a sign-in but no user was given (--user or QVSSO_TEST_USER)');
      this.signInSent = true;
      return { request: submission(forms.get('login-form'), url, { login: options.user, password: options.password }, 'sign-in') };
    }
    if (forms.has('consent-form')) {
      return { request: submission(forms.get('consent-form'), url, {}, options.deny ? 'deny' : 'allow') };
    }
    if (elementText(html, 'device-aborted') !== undefined) {
      if (options.deny) return { done: { code: 0, note: 'the device sign-in was denied' } };
      throw new Failure('the device sign-in was aborted');
    }
    const deviceError = elementText(html, 'device-error');
    if (deviceError !== undefined) throw new Failure(`device sign-in refused: ${deviceError}`);
    if (forms.has('device-form')) {
      if (!options.userCode) throw new Failure('the provider asks for a device code but none was given (--user-code)');
      if (this.codeSent) throw new Failure('the provider asks for the device code again');
      this.codeSent = true;
      return { request: submission(forms.get('device-form'), url, { user_code: options.userCode }, 'continue') };
    }
    if (forms.has('device-confirm-form')) {
      return { request: submission(forms.get('device-confirm-form'), url, {}, 'confirm') };
    }
    if (elementText(html, 'device-success') !== undefined) {
      if (options.deny) throw new Failure('the device was connected although the sign-in was to be denied');
      return { done: { code: 0, note: 'the device is connected' } };
    }
    if (forms.has('logout-form')) return { request: submission(forms.get('logout-form'), url, {}, 'logout') };
    if (elementText(html, 'signed-out') !== undefined) return { done: { code: 0, note: 'signed out' } };

    const error = elementText(html, 'error');
    if (error !== undefined) {
      const description = elementText(html, 'error-description');
      throw new Failure(`the provider answered ${error}${description ? ` (${description})` : ''}`);
    }
    // A page that only posts its hidden fields on (what a script would submit at once).
    const [only] = forms.values();
    if (forms.size === 1 && only.fields.length && only.fields.every((field) => field.type === 'hidden')) {
      return { request: submission(only, url) };
    }
    throw new Failure(`unexpected page at ${where(url)}: HTTP ${status}, "${title(html)}"`);
  }

  // The provider sent the browser on to the application.
  async arrive(request) {
    const { url } = request;
    if (!isLoopback(url)) throw new Failure(`refusing to leave the loopback interface for ${url.origin}`);
    const params = request.method === 'POST' ? request.body : url.searchParams;
    const error = params.get('error');
    const denied = this.options.deny && error === 'access_denied';
    const outcome = () => {
      if (denied) return { code: 0, note: 'access denied as asked' };
      if (this.options.deny) {
        return { code: 1, note: error ? `the provider answered ${error}` : 'the provider granted access although --deny was given' };
      }
      if (error) {
        const description = params.get('error_description');
        return { code: 1, note: `the provider answered ${error}${description ? ` (${description})` : ''}` };
      }
      return { code: 0, note: 'back at the application' };
    };

    if (this.options.printRedirect) {
      process.stdout.write(`${url.href}\n`);
      return outcome();
    }
    const response = await this.fetch(request);
    await response.arrayBuffer();
    const result = outcome();
    result.note += `; ${where(url)} answered HTTP ${response.status}`;
    return result;
  }
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`browser: ${err.message}\n`);
    return 1;
  }
  const timer = setTimeout(() => {
    process.stderr.write(`browser: no end within ${options.timeoutSeconds} s\n`);
    process.exit(1);
  }, options.timeoutSeconds * 1000);
  try {
    const result = await new Browser(options).run();
    process.stderr.write(`browser: ${result.note}\n`);
    return result.code;
  } catch (err) {
    process.stderr.write(`browser: ${err instanceof Failure ? err.message : err.stack}\n`);
    return 1;
  } finally {
    clearTimeout(timer);
  }
}

process.exitCode = await main();
