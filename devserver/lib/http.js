// HTTP side of the development server: status page, viewer files and JSON API.

import { readdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { SessionError } from './sessions.js';
import { ApiError, DEFAULT_REGISTRATION_KEY } from './enrollment.js';

const TITLE = 'Quillowmar Entwicklungsserver';
const PUBLIC_DIR = new URL('../public/', import.meta.url);
const MAX_BODY = 64 * 1024;
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Returns the request handler. `routes` maps "METHOD path" to a handler
// (req, res); later features add their pages and endpoints there.
export function createHttpHandler(registry, sessions, hosts, enrollment) {
  const routes = new Map([
    ['GET /', (req, res) => sendHtml(res, 200, statusPage(registry.list()))],
    ['GET /api/agents', (req, res) => sendJson(res, 200, registry.list())],
    ['GET /viewer', (req, res) => sendFile(res, 'viewer.html')],
    ['POST /api/sessions', (req, res) => requestSession(sessions, req, res)],
    // Browsers ask for it with every page: no icon, and no 404 either.
    ['GET /favicon.ico', (req, res) => res.writeHead(204).end()],
  ]);
  if (hosts) {
    routes.set('GET /hosts', (req, res) => sendFile(res, 'hosts.html'));
    routes.set('GET /api/hosts', (req, res) => sendJson(res, 200, hosts.list()));
    routes.set('POST /api/hosts/session', (req, res) => answerWith(req, res, 201, (body) => hosts.session(body)));
    routes.set('POST /api/hosts/request', (req, res) => answerWith(req, res, 200, (body) => hosts.request(body)));
    routes.set('POST /api/hosts/scan', (req, res) => answerWith(req, res, 200, (body) => hosts.scan(body)));
    routes.set('GET /api/hosts/scan', (req, res) => {
      try {
        sendJson(res, 200, hosts.scanRun(requestUrl(req).searchParams.get('host')));
      } catch (err) {
        if (!(err instanceof SessionError)) throw err;
        sendJson(res, err.status, { error: err.message });
      }
    });
  }
  if (enrollment) addEnrollmentRoutes(routes, enrollment);
  if (hosts && enrollment) {
    // What the hosts page's set-up line needs: the registration key only
    // while it is the well-known development key; a key of the operator's
    // own is never handed out here.
    routes.set('GET /api/hosts/setup', (req, res) => sendJson(res, 200, {
      key: enrollment.registrationKeys.includes(DEFAULT_REGISTRATION_KEY) ? DEFAULT_REGISTRATION_KEY : null,
    }));
  }
  // The viewer's scripts and styles, /viewer/<name>.
  for (const name of readdirSync(PUBLIC_DIR)) {
    if (Object.hasOwn(CONTENT_TYPES, extension(name))) {
      routes.set(`GET /viewer/${name}`, (req, res) => sendFile(res, name));
    }
  }
  const handler = (req, res) => {
    const url = requestUrl(req);
    if (!url) {
      sendJson(res, 400, { error: 'bad request target' });
      return;
    }
    const { pathname } = url;
    const route = routes.get(`${req.method} ${pathname}`) ??
      (req.method === 'HEAD' ? routes.get(`GET ${pathname}`) : undefined) ??
      prefixRoute(routes, req.method, pathname);
    if (!route) {
      sendJson(res, 404, { error: 'not found' });
      return;
    }
    Promise.resolve()
      .then(() => route(req, res))
      .catch((err) => {
        console.error(`${req.method} ${pathname} failed: ${err.stack ?? err}`);
        if (!res.headersSent) sendJson(res, 500, { error: 'internal error' });
        else res.destroy();
      });
  };
  handler.routes = routes;
  return handler;
}

// Routes whose key ends in "/*" take every path below them.
function prefixRoute(routes, method, pathname) {
  for (const [key, route] of routes) {
    if (!key.endsWith('/*')) continue;
    const prefix = key.slice(0, -1);
    if (key.startsWith(`${method} `) && pathname.startsWith(prefix.slice(method.length + 1)) &&
        pathname.length > prefix.length - method.length - 1) {
      return route;
    }
  }
  return undefined;
}

// The agent's registration API and the confirmation page.
function addEnrollmentRoutes(routes, desk) {
  const auth = (req) => req.headers.authorization;
  routes.set('POST /api/agent/register', (req, res) => apiCall(req, res, (b) => [200, desk.register(b)]));
  routes.set('POST /api/agent/enrollment/start', (req, res) => apiCall(req, res, (b) => [200, desk.startEnrollment(b)]));
  routes.set('POST /api/agent/enrollment/finish', (req, res) => apiCall(req, res, (b) => {
    const done = desk.finishEnrollment(b);
    return done ? [200, done] : [202];
  }));
  routes.set('POST /api/agent/link/start', (req, res) => apiCall(req, res, (b) => [200, desk.startLink(auth(req), b)]));
  routes.set('POST /api/agent/link/finish', (req, res) => apiCall(req, res, (b) => {
    const done = desk.finishLink(auth(req), b);
    return done ? [200, done] : [202];
  }));
  routes.set('POST /api/agent/unregister', (req, res) => apiCall(req, res, (b) => {
    desk.unregister(auth(req), b);
    return [204];
  }));
  const deviceOf = (req) => {
    try {
      return decodeURIComponent(requestUrl(req).pathname.slice('/api/agent/access/'.length));
    } catch {
      return '';
    }
  };
  routes.set('GET /api/agent/access/*', (req, res) => apiCall(req, res, () => [200, desk.access(auth(req), deviceOf(req))], false));
  routes.set('PATCH /api/agent/access/*', (req, res) => apiCall(req, res, (b) => {
    desk.changeAccess(auth(req), deviceOf(req), b);
    return [204];
  }));
  routes.set('GET /api/devices', (req, res) => sendJson(res, 200, desk.list()));
  routes.set('GET /host-enrollment', (req, res) => sendHtml(res, 200, confirmationPage()));
  routes.set('GET /api/enrollment/pending', (req, res) => apiCall(req, res,
    () => [200, desk.describe(requestUrl(req).searchParams.get('challenge'))], false));
  routes.set('POST /api/enrollment/confirm', (req, res) => apiCall(req, res, (b) => [200, desk.confirm(b)]));
}

// apiCall reads the JSON object body (when withBody), runs fn and answers
// with its [status, body]; an ApiError answers {"error"} with its status.
async function apiCall(req, res, fn, withBody = true) {
  let body = {};
  if (withBody) {
    try {
      body = JSON.parse(await readBody(req));
      if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new Error('not an object');
    } catch {
      sendJson(res, 400, { error: 'Ungültige Anfrage.' });
      return;
    }
  }
  let status;
  let answer;
  try {
    [status, answer] = fn(body);
  } catch (err) {
    if (!(err instanceof ApiError)) throw err;
    sendJson(res, err.status, { error: err.message });
    return;
  }
  if (answer === undefined) {
    res.writeHead(status, { 'content-length': 0, 'cache-control': 'no-store' }).end();
    return;
  }
  sendJson(res, status, answer);
}

function confirmationPage() {
  return `<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<title>${TITLE} – Host bestätigen</title>
<style>body { font-family: sans-serif; margin: 2em; }</style>
</head>
<body>
<h1>Host bestätigen</h1>
<p id="what">Anfrage wird geladen …</p>
<p><label>Mandant <input id="tenant" value=""></label></p>
<p><button id="confirm" disabled>Bestätigen</button></p>
<script type="module">
const challenge = new URLSearchParams(location.hash.slice(1)).get('enroll') ?? '';
const what = document.getElementById('what');
const button = document.getElementById('confirm');
const res = await fetch('/api/enrollment/pending?challenge=' + encodeURIComponent(challenge));
const info = await res.json();
if (!res.ok) {
  what.textContent = info.error;
} else {
  what.textContent = (info.kind === 'link' ? 'Freigabe für einen weiteren Mandanten: ' : 'Neuer Host: ') + info.hostname;
  button.disabled = info.confirmed;
  button.onclick = async () => {
    const r = await fetch('/api/enrollment/confirm', {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ challenge, tenant: document.getElementById('tenant').value }),
    });
    what.textContent = r.ok ? 'Bestätigt. Sie können dieses Fenster schließen.' : (await r.json()).error;
    button.disabled = r.ok;
  };
}
</script>
</body>
</html>
`;
}

// The request's target as a URL, or null when it cannot be read as one.
export function requestUrl(req) {
  try {
    return new URL(req.url, 'http://localhost');
  } catch {
    return null;
  }
}

export function sendJson(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': Buffer.byteLength(text),
    'cache-control': 'no-store',
  });
  res.end(text);
}

export function sendHtml(res, status, html) {
  res.writeHead(status, {
    'content-type': 'text/html; charset=utf-8',
    'content-length': Buffer.byteLength(html),
    'cache-control': 'no-store',
  });
  res.end(html);
}

// Files are read on each request, so that changes to the viewer show on reload.
async function sendFile(res, name) {
  let body;
  try {
    body = await readFile(new URL(name, PUBLIC_DIR));
  } catch {
    sendJson(res, 404, { error: 'not found' });
    return;
  }
  res.writeHead(200, {
    'content-type': CONTENT_TYPES[extension(name)],
    'content-length': body.length,
    'cache-control': 'no-store',
  });
  res.end(body);
}

function extension(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot);
}

// POST /api/sessions {"code", "technician"}: asks the agent holding the access
// number for a session; answers {"sid", "token", "ice"} or {"error"} in German.
async function requestSession(sessions, req, res) {
  let body;
  try {
    body = JSON.parse(await readBody(req));
    if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new Error('not an object');
  } catch {
    sendJson(res, 400, { error: 'Ungültige Anfrage.' });
    return;
  }
  try {
    sendJson(res, 201, sessions.request(body));
  } catch (err) {
    if (!(err instanceof SessionError)) throw err;
    sendJson(res, err.status, { error: err.message });
  }
}

// Reads a JSON object body and answers with what fn resolves to, or with the
// SessionError's status and German text.
async function answerWith(req, res, status, fn) {
  let body;
  try {
    body = JSON.parse(await readBody(req));
    if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new Error('not an object');
  } catch {
    sendJson(res, 400, { error: 'Ungültige Anfrage.' });
    return;
  }
  try {
    sendJson(res, status, await fn(body));
  } catch (err) {
    if (!(err instanceof SessionError)) throw err;
    sendJson(res, err.status, err.reason ? { error: err.message, reason: err.reason } : { error: err.message });
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString()));
    req.on('error', reject);
  });
}

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

const MODE_LABELS = { quicksupport: 'Schnellhilfe', host: 'Host' };

function statusPage(agents) {
  const rows = agents.map((a) => {
    const code = a.code
      ? `${escapeHtml(a.code)} <small>(gültig bis ${escapeHtml(formatTime(a.code_expires * 1000))})</small>`
      : '–';
    return `<tr><td>${escapeHtml(a.hostname)}</td>` +
      `<td>${escapeHtml(MODE_LABELS[a.mode] ?? a.mode)}</td>` +
      `<td>${escapeHtml(a.version)}</td>` +
      `<td>${escapeHtml(a.user || '–')}</td>` +
      `<td>${escapeHtml(formatTime(Date.parse(a.connected_since)))}</td>` +
      `<td>${code}</td></tr>`;
  }).join('\n');
  const table = agents.length === 0
    ? '<p>Keine Agenten verbunden.</p>'
    : `<table>
<thead><tr><th>Rechner</th><th>Modus</th><th>Version</th><th>Benutzer</th><th>Verbunden seit</th><th>Zugangsnummer</th></tr></thead>
<tbody>
${rows}
</tbody>
</table>`;
  return `<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="5">
<title>${TITLE}</title>
<style>
body { font-family: sans-serif; margin: 2em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 0.3em 0.8em; text-align: left; }
th { background: #f0f0f0; }
</style>
</head>
<body>
<h1>${TITLE}</h1>
<p><a href="/viewer">Techniker-Ansicht öffnen</a> · <a href="/hosts">Hosts (unbeaufsichtigter Zugriff)</a></p>
<h2>Verbundene Agenten (${agents.length})</h2>
${table}
</body>
</html>
`;
}

function formatTime(ms) {
  return new Date(ms).toLocaleString('de-DE');
}
