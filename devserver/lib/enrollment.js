// The agent's HTTP API around its registration: registration with a key,
// enrollment confirmed in the browser, links to further tenants, host access
// (tenants and direct access) and unregistration. Devices live in memory.
//
// A confirmation page (/host-enrollment#enroll=<challenge>) shows a pending
// enrollment or link and confirms it; tests "click" by POSTing to
// /api/enrollment/confirm with the challenge (and a tenant for links).
// Device tokens and enrollment secrets are never logged or shown.

import { randomBytes, timingSafeEqual } from 'node:crypto';

const PENDING_LIFETIME_MS = 10 * 60_000;
export const DEFAULT_TENANT = 'Entwicklung';

function secret32() {
  return randomBytes(32).toString('base64url');
}

function str(v) {
  return typeof v === 'string' ? v : '';
}

function sameText(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// The key this server accepts unless started with others: a development
// key everybody knows, which the hosts page may show.
export const DEFAULT_REGISTRATION_KEY = 'dev-key';

export class EnrollmentDesk {
  constructor({
    log = console.log, now = Date.now, registrationKeys = [DEFAULT_REGISTRATION_KEY], pendingLifetimeMs = PENDING_LIFETIME_MS,
  } = {}) {
    this.log = log;
    this.now = now;
    this.registrationKeys = registrationKeys;
    this.pendingLifetimeMs = pendingLifetimeMs;
    this.devices = new Map(); // device_id -> {hostname, token, tenants, direct}
    this.pending = new Map(); // challenge -> {kind, secret, hostname, deviceId, expires, confirmed, tenant}
    this.nextDevice = 1;
  }

  // The registered devices without their tokens.
  list() {
    return [...this.devices.entries()].map(([id, d]) => ({
      device_id: id, hostname: d.hostname, tenants: [...d.tenants], direct: d.direct,
    }));
  }

  newDevice(hostname, tenant) {
    const id = `dev-${this.nextDevice++}`;
    const token = secret32();
    this.devices.set(id, { hostname, token, tenants: [tenant], direct: false });
    this.log(`device ${id} (${hostname}) registered for ${tenant}`);
    return { device_id: id, token };
  }

  register(body) {
    const key = str(body.key);
    if (!this.registrationKeys.some((k) => sameText(k, key))) {
      throw new ApiError(403, 'Unbekannter Registrierungsschlüssel.');
    }
    return this.newDevice(str(body.hostname), DEFAULT_TENANT);
  }

  // The device named by the bearer token, which must match deviceId.
  authorize(authorization, deviceId) {
    const m = /^Bearer (.+)$/.exec(str(authorization));
    const device = this.devices.get(str(deviceId));
    if (!m || !device || !sameText(device.token, m[1])) throw new ApiError(401, 'Gerät nicht angemeldet.');
    return device;
  }

  start(kind, fields) {
    this.expire();
    const challenge = secret32();
    const secret = secret32();
    this.pending.set(challenge, {
      kind, secret, expires: this.now() + this.pendingLifetimeMs, confirmed: false, tenant: '', ...fields,
    });
    return { secret, challenge };
  }

  startEnrollment(body) {
    return this.start('enroll', { hostname: str(body.hostname) });
  }

  startLink(authorization, body) {
    const device = this.authorize(authorization, body.device_id);
    return this.start('link', { hostname: device.hostname, deviceId: str(body.device_id) });
  }

  // The pending request of a secret; expired ones answer 410.
  bySecret(kind, secret) {
    for (const [challenge, p] of this.pending) {
      if (p.kind === kind && sameText(p.secret, str(secret))) {
        if (p.expires <= this.now()) {
          this.pending.delete(challenge);
          throw new ApiError(410, 'Anfrage abgelaufen.');
        }
        return [challenge, p];
      }
    }
    throw new ApiError(404, 'Unbekannte Anfrage.');
  }

  // Finish: null while pending (202), else the answer.
  finishEnrollment(body) {
    const [challenge, p] = this.bySecret('enroll', body.secret);
    if (!p.confirmed) return null;
    this.pending.delete(challenge);
    return this.newDevice(p.hostname, p.tenant || DEFAULT_TENANT);
  }

  finishLink(authorization, body) {
    const device = this.authorize(authorization, body.device_id);
    const [challenge, p] = this.bySecret('link', body.secret);
    if (p.deviceId !== str(body.device_id)) throw new ApiError(404, 'Unbekannte Anfrage.');
    if (!p.confirmed) return null;
    this.pending.delete(challenge);
    if (!device.tenants.includes(p.tenant)) device.tenants.push(p.tenant);
    this.log(`device ${p.deviceId} shared with ${p.tenant}`);
    return { tenant: p.tenant };
  }

  // What the confirmation page shows about a challenge.
  describe(challenge) {
    this.expire();
    const p = this.pending.get(str(challenge));
    if (!p) throw new ApiError(404, 'Unbekannte oder abgelaufene Anfrage.');
    return { kind: p.kind, hostname: p.hostname, confirmed: p.confirmed };
  }

  confirm(body) {
    this.expire();
    const p = this.pending.get(str(body.challenge));
    if (!p) throw new ApiError(404, 'Unbekannte oder abgelaufene Anfrage.');
    const tenant = str(body.tenant).trim() || (p.kind === 'link' ? 'Weiterer Mandant' : DEFAULT_TENANT);
    p.confirmed = true;
    p.tenant = tenant.slice(0, 100);
    this.log(`${p.kind === 'link' ? 'link' : 'enrollment'} of ${p.hostname} confirmed for ${p.tenant}`);
    return { confirmed: true };
  }

  access(authorization, deviceId) {
    const device = this.authorize(authorization, deviceId);
    return { tenants: [...device.tenants], direct: device.direct };
  }

  changeAccess(authorization, deviceId, body) {
    const device = this.authorize(authorization, deviceId);
    if (body.direct !== undefined) {
      if (typeof body.direct !== 'boolean') throw new ApiError(400, 'Ungültige Anfrage.');
      device.direct = body.direct;
    }
    const remove = str(body.remove_tenant);
    if (remove) device.tenants = device.tenants.filter((t) => t !== remove);
  }

  unregister(authorization, body) {
    this.authorize(authorization, body.device_id);
    this.devices.delete(str(body.device_id));
    this.log(`device ${body.device_id} unregistered`);
  }

  expire() {
    const now = this.now();
    for (const [challenge, p] of this.pending) {
      if (p.expires <= now) this.pending.delete(challenge);
    }
  }
}
