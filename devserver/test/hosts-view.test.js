// The hosts page's words and decisions that need no page.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { capabilitiesLabel, isScanningHost, osLabel, passwordProblem, scanStateLabel, seenLabel, setupCommand } from '../public/hosts-view.js';

test('scan states are German; an unknown one is shown as it came', () => {
  const cases = [['running', 'läuft'], ['done', 'abgeschlossen'], ['failed', 'fehlgeschlagen'], ['paused', 'paused'], [undefined, '']];
  for (const [state, want] of cases) assert.equal(scanStateLabel(state), want, String(state));
});

test('a host is online, or offline with when it was last seen', () => {
  const now = new Date('2027-01-04T10:00:00');
  const cases = [
    [{ online: true, last_seen: '2027-01-04T09:59:00' }, 'online'],
    [{ online: false, last_seen: new Date('2027-01-04T08:05:00').toISOString() }, 'offline, zuletzt gesehen heute 08:05'],
    [{ online: false, last_seen: new Date('2027-01-02T17:30:00').toISOString() }, 'offline, zuletzt gesehen 2.1.2027 17:30'],
    [{ online: false, last_seen: 'bald' }, 'offline'],
  ];
  for (const [host, want] of cases) assert.equal(seenLabel(host, now), want, JSON.stringify(host));
});

test('the set-up line names this server, and the key where the server names it', () => {
  const cases = [
    ['dev-key', 'echo dev-key | quillowmar-agent install -key-file - -server http://127.0.0.1:8080'],
    [null, "echo '<Registrierungsschlüssel>' | quillowmar-agent install -key-file - -server http://127.0.0.1:8080"],
    ['a b; rm -rf ~', "echo '<Registrierungsschlüssel>' | quillowmar-agent install -key-file - -server http://127.0.0.1:8080"],
  ];
  for (const [key, want] of cases) assert.equal(setupCommand('http://127.0.0.1:8080', key), want, String(key));
});

test('the scanning host is found among the results by its own addresses, adapters, connection or name', () => {
  const host = {
    hostname: 'Buero-PC', address: '203.0.113.9',
    inventory: { ips: ['10.77.0.2', 'fe80::2'], macs: ['AA:BB:CC:00:11:22'] },
  };
  const cases = [
    [{ ip: '10.77.0.2' }, true], // an address of its own
    [{ ip: '10.77.0.3', mac: 'aa:bb:cc:00:11:22' }, true], // its adapter under another address
    [{ ip: '203.0.113.9' }, true], // where its connection comes from
    [{ ip: '10.77.0.1', hostname: 'buero-pc.fritz.box' }, true],
    [{ ip: '10.77.0.1', hostname: 'drucker', mac: 'AA:BB:CC:00:11:23' }, false], [{ ip: '10.77.0.1' }, false],
  ];
  for (const [target, want] of cases) assert.equal(isScanningHost(host, target), want, JSON.stringify(target));
  assert.equal(isScanningHost({ hostname: '', address: '', inventory: null }, { ip: '1.2.3.4', hostname: '' }), false);
  assert.equal(isScanningHost({ hostname: 'a', inventory: { ips: 'no list', macs: 7 } }, { ip: 'no list', mac: '7' }), false);
});

test('the operating system is the inventory\'s, not the hello\'s fixed word', () => {
  assert.equal(osLabel({ os: 'windows', inventory: { os: 'Debian GNU/Linux 12 (bookworm)' } }), 'Debian GNU/Linux 12 (bookworm)');
  assert.equal(osLabel({ os: 'windows', inventory: null }), '–');
  assert.equal(osLabel({ os: 'windows', inventory: { os: '' } }), '–');
});

test('a new host password needs its repeat', () => {
  assert.equal(passwordProblem('', ''), 'Bitte ein neues Host-Kennwort eingeben.');
  assert.equal(passwordProblem('geheim', 'geheim!'), 'Die beiden Kennwörter stimmen nicht überein.');
  assert.equal(passwordProblem('geheim', 'geheim'), '');
});

test('what a host offers is listed in German', () => {
  assert.equal(capabilitiesLabel(['inventory', 'log', 'netscan', 'restart', 'set_password', 'update', 'winupdate']),
    'Inventar, Protokoll, Netzwerk-Scan, Neustart, Host-Kennwort, Update, System-Updates');
  assert.equal(capabilitiesLabel(['teleport']), 'teleport');
  assert.equal(capabilitiesLabel([]), '–');
  assert.equal(capabilitiesLabel(undefined), '–');
});
