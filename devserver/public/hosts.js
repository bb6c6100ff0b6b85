// Host page: lists the registered hosts, opens unattended sessions in the
// viewer, sends the maintenance requests and starts network scans, whose
// progress and results it shows as a table. Passwords typed here go to the
// server in a request body only and are cleared from the page afterwards.

import { capabilitiesLabel, isScanningHost, osLabel, passwordProblem, scanStateLabel, seenLabel, setupCommand } from './hosts-view.js';

const $ = (id) => document.getElementById(id);
$('setup-command').textContent = setupCommand(location.origin);
fetch('/api/hosts/setup').then((r) => r.json())
  .then(({ key }) => { $('setup-command').textContent = setupCommand(location.origin, key); })
  .catch(() => {}); // the line keeps its place for the key

const ACTION_LABELS = {
  log: 'Protokoll holen', update: 'Update prüfen', restart: 'Neu starten', password: 'Kennwort setzen',
  inventory: 'Inventar abrufen',
};

// inventoryText is the inventory column: system, disks, adapters, packages.
function inventoryText(inv) {
  if (!inv) return '–';
  const gib = (inv.disk_bytes / 2 ** 30).toFixed(0);
  return `${inv.os || '?'} · ${inv.disks} Datenträger (${gib} GiB) · ` +
    `Adapter: ${inv.adapters.join(', ') || '–'} · ${inv.software} Pakete · ${inv.pending_updates} Updates`;
}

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
  tr.classList.toggle('offline', !host.online);
  const actions = [];
  if (host.online) {
    const open = document.createElement('a');
    // By its device, so that the link still works after the host reconnected;
    // the technician's name as it stands when the link is followed.
    const target = () => `/viewer?host=${encodeURIComponent(host.device_id || host.id)}&name=${encodeURIComponent($('technician').value)}`;
    open.href = target();
    open.addEventListener('click', () => { open.href = target(); });
    open.textContent = 'Sitzung öffnen';
    actions.push(open, button(ACTION_LABELS.log, () => send(host, 'log')));
    // Restart and update checks only where the host offers them, and only
    // once confirmed.
    for (const [action, question] of [['update', 'nach Updates suchen lassen'], ['restart', 'neu starten']]) {
      if (!host.capabilities.includes(action)) continue;
      actions.push(button(ACTION_LABELS[action], () => {
        if (window.confirm(`${host.hostname} wirklich ${question}?`)) send(host, action);
      }));
    }
    if (host.capabilities.includes('inventory')) {
      actions.push(button(ACTION_LABELS.inventory, () => send(host, 'inventory')));
    }
    const newPassword = document.createElement('input');
    newPassword.type = 'password';
    newPassword.placeholder = 'neues Host-Kennwort';
    newPassword.autocomplete = 'new-password';
    const repeat = document.createElement('input');
    repeat.type = 'password';
    repeat.placeholder = 'wiederholen';
    repeat.autocomplete = 'new-password';
    actions.push(newPassword, repeat, button(ACTION_LABELS.password, async () => {
      const password = newPassword.value;
      const problem = passwordProblem(password, repeat.value);
      newPassword.value = '';
      repeat.value = '';
      if (problem) {
        $('status').textContent = `${host.hostname}: ${problem}`;
        return;
      }
      await send(host, 'password', password);
    }));
    if (host.capabilities.includes('netscan')) {
      const cidr = document.createElement('input');
      cidr.placeholder = '192.168.1.0/24';
      cidr.className = 'scan-cidr';
      actions.push(cidr, button('Netzwerk scannen', () => startScan(host, cidr.value)));
    }
  }
  const inventory = cell(inventoryText(host.inventory));
  inventory.className = 'inventory';
  tr.append(cell(host.hostname), cell(seenLabel(host)), cell(osLabel(host)), cell(host.device_id || '–'),
    cell(host.user || '–'), cell(host.version), cell(capabilitiesLabel(host.capabilities)),
    inventory, cell(...actions));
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

let scanHost = null;

async function startScan(host, cidr) {
  scanHost = null; // the previous run is not shown for the new request
  $('scan-status').textContent = `${host.hostname}: Scan von ${cidr} wird angefordert …`;
  let res;
  let answer = {};
  try {
    res = await fetch('/api/hosts/scan', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ host: host.id, cidr, technician: $('technician').value }),
    });
    answer = await res.json().catch(() => ({}));
  } catch {
    $('scan-status').textContent = 'Der Server ist nicht erreichbar.';
    return;
  }
  if (!res.ok || !answer.accept) {
    $('scan-status').textContent = `${host.hostname}: Scan abgelehnt – ${answer.error || answer.message || `HTTP ${res.status}`}`;
    return;
  }
  scanHost = host;
  await showScan();
}

async function showScan() {
  if (!scanHost) return;
  let run = null;
  try {
    run = await (await fetch(`/api/hosts/scan?host=${encodeURIComponent(scanHost.id)}`)).json();
  } catch {
    return;
  }
  if (!run) return;
  const found = Array.isArray(run.found) ? run.found : [];
  $('scan-status').textContent = `${scanHost.hostname}: ${run.cidr} – ${scanStateLabel(run.state)}${run.message ? `: ${run.message}` : ''} ` +
    `(${run.scanned} von ${run.total} Adressen, ${found.length} gefunden)`;
  $('scan-progress').hidden = false;
  $('scan-progress').max = Math.max(run.total, 1);
  $('scan-progress').value = run.scanned;
  $('scan-found').hidden = found.length === 0;
  $('scan-found').querySelector('tbody').replaceChildren(...found.map((t) => {
    const tr = document.createElement('tr');
    tr.dataset.ip = t.ip;
    const self = isScanningHost(scanHost, t);
    tr.classList.toggle('self', self);
    for (const text of [self ? `${t.ip} (scannender Host)` : t.ip, t.hostname || '–', t.mac || '–', (t.ports || []).join(', ') || '–',
      t.windows ? 'ja' : 'nein', t.vendor || '–', t.info || '–']) {
      const td = document.createElement('td');
      td.textContent = text; // device texts are shown as text, never as markup
      tr.append(td);
    }
    return tr;
  }));
  if (run.state !== 'running') scanHost = null;
}

refresh();
setInterval(refresh, 5000);
setInterval(showScan, 1000);
