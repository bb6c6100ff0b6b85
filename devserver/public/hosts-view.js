// Pieces of the hosts page that need no page: the German words for scan
// states and for when a host was seen, the set-up command, and which found
// device is the scanning host itself. Loaded by hosts.js and by the tests.

const SCAN_STATES = { running: 'läuft', done: 'abgeschlossen', failed: 'fehlgeschlagen' };
const CAPABILITIES = {
  inventory: 'Inventar', log: 'Protokoll', netscan: 'Netzwerk-Scan', restart: 'Neustart',
  set_password: 'Host-Kennwort', update: 'Update', winupdate: 'System-Updates',
};

// What a host offers, in German; a word this page does not know as it came.
export function capabilitiesLabel(capabilities) {
  const words = (Array.isArray(capabilities) ? capabilities : []).map((c) => (Object.hasOwn(CAPABILITIES, c) ? CAPABILITIES[c] : String(c)));
  return words.join(', ') || '–';
}

export function scanStateLabel(state) {
  return Object.hasOwn(SCAN_STATES, state) ? SCAN_STATES[state] : String(state ?? '');
}

// "online", or when the host was last seen (the date only when not today).
export function seenLabel(host, now = new Date()) {
  if (host.online) return 'online';
  const at = new Date(host.last_seen);
  if (Number.isNaN(at.getTime())) return 'offline';
  const time = at.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' });
  const sameDay = at.toDateString() === now.toDateString();
  return `offline, zuletzt gesehen ${sameDay ? 'heute' : at.toLocaleDateString('de-DE')} ${time}`;
}

// The one line that sets up a host for this server: with the registration
// key where the server names it, else with a place for it.
export function setupCommand(origin, key = null) {
  const shown = typeof key === 'string' && /^[A-Za-z0-9._-]+$/.test(key) ? key : "'<Registrierungsschlüssel>'";
  return `echo ${shown} | quillowmar-agent install -key-file - -server ${origin}`;
}

// Whether a found device is the scanning host: one of the addresses or
// adapters its inventory reported, the address its connection comes from,
// or its name (up to the first dot, letter case aside).
export function isScanningHost(host, target) {
  if (!host || !target) return false;
  const own = host.inventory ?? {};
  if (Array.isArray(own.ips) && own.ips.includes(target.ip)) return true;
  if (Array.isArray(own.macs) && target.mac && own.macs.includes(String(target.mac).toUpperCase())) return true;
  if (host.address && target.ip === host.address) return true;
  const short = (name) => String(name ?? '').split('.')[0].toLowerCase();
  return short(target.hostname) !== '' && short(target.hostname) === short(host.hostname);
}

// The operating system as the host's inventory reported it; the hello's
// label is the same fixed word on every platform and says nothing.
export function osLabel(host) {
  return host.inventory?.os || '–';
}

// Two password fields: the error text, or '' when they agree and are set.
export function passwordProblem(password, repeat) {
  if (password === '') return 'Bitte ein neues Host-Kennwort eingeben.';
  if (password !== repeat) return 'Die beiden Kennwörter stimmen nicht überein.';
  return '';
}
