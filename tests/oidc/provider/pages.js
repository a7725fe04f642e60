// The test provider's pages: plain server-rendered HTML forms without scripts, so that the HTTP
// browser driver and a real browser fill them the same way. Every form, input and button has a
// stable id (and name), and every outcome page a marker id the drivers look for.

export function escapeHtml(value) {
  return String(value ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function page(title, body) {
  return `<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>${escapeHtml(title)}</title></head>
<body>
<h1>${escapeHtml(title)}</h1>
${body}
</body>
</html>
`;
}

export function loginPage({ uid, clientName, login = '', error = '' }) {
  const errorLine = error ? `<p id="login-error" role="alert">${escapeHtml(error)}</p>\n` : '';
  return page('Sign in', `<p>to continue to <span id="client-name">${escapeHtml(clientName)}</span></p>
${errorLine}<form id="login-form" method="post" action="/interaction/${escapeHtml(uid)}/login">
<label for="login">User name</label>
<input id="login" name="login" type="text" autocomplete="username" value="${escapeHtml(login)}">
<label for="password">Password</label>
<input id="password" name="password" type="password" autocomplete="current-password">
<button id="sign-in" type="submit">Sign in</button>
</form>
<form id="cancel-form" method="post" action="/interaction/${escapeHtml(uid)}/abort">
<button id="cancel" type="submit">Cancel</button>
</form>`);
}

export function consentPage({ uid, clientName, userName, scopes }) {
  const items = scopes.map((scope) => `<li>${escapeHtml(scope)}</li>`).join('\n');
  return page('Allow access', `<p><span id="client-name">${escapeHtml(clientName)}</span> asks
<span id="user-name">${escapeHtml(userName)}</span> for:</p>
<ul id="scopes">
${items}
</ul>
<form id="consent-form" method="post" action="/interaction/${escapeHtml(uid)}/consent">
<button id="allow" type="submit" name="decision" value="allow">Allow</button>
<button id="deny" type="submit" name="decision" value="deny">Deny</button>
</form>`);
}

// `outcome` is undefined (asking for a code), 'failed' or 'aborted'.
export function deviceCodePage({ action, xsrf, message, outcome }) {
  const line = outcome
    ? `<p id="device-${outcome === 'aborted' ? 'aborted' : 'error'}" role="alert">${escapeHtml(message)}</p>`
    : `<p>${escapeHtml(message)}</p>`;
  return page('Connect a device', `${line}
<form id="device-form" method="post" action="${escapeHtml(action)}">
<input type="hidden" name="xsrf" value="${escapeHtml(xsrf)}">
<label for="user_code">Code</label>
<input id="user_code" name="user_code" type="text" autocomplete="off">
<button id="continue" type="submit">Continue</button>
</form>`);
}

export function deviceConfirmPage({ action, xsrf, userCode, clientName }) {
  return page('Confirm the device', `<p><span id="client-name">${escapeHtml(clientName)}</span> shows the code
<code id="user-code">${escapeHtml(userCode)}</code>.</p>
<form id="device-confirm-form" method="post" action="${escapeHtml(action)}">
<input type="hidden" name="xsrf" value="${escapeHtml(xsrf)}">
<input type="hidden" name="user_code" value="${escapeHtml(userCode)}">
<button id="confirm" type="submit" name="confirm" value="yes">Continue</button>
<button id="abort" type="submit" name="abort" value="yes">Abort</button>
</form>`);
}

export function deviceSuccessPage({ clientName }) {
  return page('Device connected', `<p id="device-success">You are signed in on
<span id="client-name">${escapeHtml(clientName)}</span>. You may close this page.</p>`);
}

// `form` is the provider's sign-out form with its anti-forgery field; the buttons go inside it.
export function logoutPage({ form, host }) {
  const buttons = `<button id="logout" type="submit" name="logout" value="yes">Sign out</button>
<button id="stay" type="submit">Stay signed in</button>
</form>`;
  const withButtons = form.replace(/id="op\.logoutForm"/, 'id="logout-form"').replace('</form>', buttons);
  return page('Sign out', `<p>Sign out of <span id="host">${escapeHtml(host)}</span>?</p>
${withButtons}`);
}

export function signedOutPage() {
  return page('Signed out', '<p id="signed-out">You are signed out.</p>');
}

export function errorPage(fields) {
  const lines = Object.entries(fields)
    .map(([name, value]) => `<p id="${escapeHtml(name.replace(/_/g, '-'))}">${escapeHtml(value)}</p>`)
    .join('\n');
  return page('Sign-in failed', lines);
}
