// Host page: lists the registered hosts, opens unattended sessions in the
// viewer and sends the maintenance requests. Passwords typed here go to the
// server in a request body only and are cleared from the page afterwards.

const $ = (id) => document.getElementById(id);

const ACTION_LABELS = {
  log: 'Protokoll holen', update: 'Update prüfen', restart: 'Neu starten', password: 'Kennwort setzen',
};

let shown = '';

async function refresh() {
  let hosts = [];
  try {
    hosts = await (await fetch('/api/hosts')).json();
  } catch {
    $('status').textContent = 'Der Server ist nicht erreichbar.';
    return;
  }
  const seen = JSON.stringify(hosts);
  if (seen === shown) return; // keep what is being typed
  shown = seen;
  $('empty').hidden = hosts.length > 0;
  $('hosts').hidden = hosts.length === 0;
  const body = $('hosts').querySelector('tbody');
  body.replaceChildren(...hosts.map(row));
}

function cell(...children) {
  const td = document.createElement('td');
  td.append(...children);
  return td;
}

function button(label, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

function row(host) {
  const tr = document.createElement('tr');
  tr.dataset.host = String(host.id);
  const open = document.createElement('a');
  open.href = `/viewer?host=${encodeURIComponent(host.id)}&name=${encodeURIComponent($('technician').value)}`;
  open.textContent = 'Sitzung öffnen';
  const newPassword = document.createElement('input');
  newPassword.type = 'password';
  newPassword.placeholder = 'neues Host-Kennwort';
  newPassword.autocomplete = 'new-password';
  const actions = [open];
  for (const action of ['log', 'update', 'restart']) {
    actions.push(button(ACTION_LABELS[action], () => send(host, action)));
  }
  actions.push(newPassword, button(ACTION_LABELS.password, async () => {
    const password = newPassword.value;
    newPassword.value = '';
    await send(host, 'password', password);
  }));
  tr.append(cell(host.hostname), cell(host.device_id || '–'), cell(host.user || '–'), cell(host.version),
    cell(host.capabilities.join(', ') || '–'), cell(...actions));
  return tr;
}

async function send(host, action, password) {
  $('status').textContent = `${host.hostname}: ${ACTION_LABELS[action]} …`;
  const body = { host: host.id, action, technician: $('technician').value };
  if (action === 'password') body.password = password;
  let res;
  let answer = {};
  try {
    res = await fetch('/api/hosts/request', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    answer = await res.json().catch(() => ({}));
  } catch {
    $('status').textContent = 'Der Server ist nicht erreichbar.';
    return;
  }
  if (!res.ok) {
    $('status').textContent = `${host.hostname}: ${answer.error || `HTTP ${res.status}`}`;
    return;
  }
  $('status').textContent = `${host.hostname}: ${ACTION_LABELS[action]}: ` +
    (answer.accept ? 'angenommen' : `abgelehnt${answer.message ? ` – ${answer.message}` : ''}`);
  $('output').textContent = action === 'log' && answer.accept ? answer.log : '';
}

refresh();
setInterval(refresh, 5000);
