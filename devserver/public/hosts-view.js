// Pieces of the hosts page that need no page: the German words for scan
// states and for when a host was seen, the set-up command, and which found
// device is the scanning host itself. Loaded by hosts.js and by the tests.

const SCAN_STATES = { running: 'läuft', done: 'abgeschlossen', failed: 'fehlgeschlagen' };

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

// The one line that sets up a host for this server (the registration key
// as the server was started with; "dev-key" unless told otherwise).
export function setupCommand(origin, key = 'dev-key') {
  return `echo ${key} | quillowmar-agent install -key-file - -server ${origin}`;
}

// Whether a found device is the scanning host: its address is the one the
// host's connection comes from, or its name is the host's (up to the first
// dot, letter case aside).
export function isScanningHost(host, target) {
  if (!host || !target) return false;
  if (host.address && target.ip === host.address) return true;
  const short = (name) => String(name ?? '').split('.')[0].toLowerCase();
  return short(target.hostname) !== '' && short(target.hostname) === short(host.hostname);
}

// Two password fields: the error text, or '' when they agree and are set.
export function passwordProblem(password, repeat) {
  if (password === '') return 'Bitte ein neues Host-Kennwort eingeben.';
  if (password !== repeat) return 'Die beiden Kennwörter stimmen nicht überein.';
  return '';
}
