// HTTP side of the development server: status page and JSON API.

const TITLE = 'Quillowmar Entwicklungsserver';

// Returns the request handler. `routes` maps "METHOD path" to a handler
// (req, res); later features add their pages and endpoints there.
export function createHttpHandler(registry) {
  const routes = new Map([
    ['GET /', (req, res) => sendHtml(res, 200, statusPage(registry.list()))],
    ['GET /api/agents', (req, res) => sendJson(res, 200, registry.list())],
  ]);
  const handler = (req, res) => {
    const { pathname } = new URL(req.url, 'http://localhost');
    const route = routes.get(`${req.method} ${pathname}`) ??
      (req.method === 'HEAD' ? routes.get(`GET ${pathname}`) : undefined);
    if (!route) {
      sendJson(res, 404, { error: 'not found' });
      return;
    }
    route(req, res);
  };
  handler.routes = routes;
  return handler;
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
<h2>Verbundene Agenten (${agents.length})</h2>
${table}
</body>
</html>
`;
}

function formatTime(ms) {
  return new Date(ms).toLocaleString('de-DE');
}
