import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connectAgent, postJson, quickSupportHello } from '../testing/fake-agent.js';
import { withServer } from '../testing/with-server.js';

// A request may skip the consent question only on a server started for
// tests with allowNoConsent (--allow-no-consent); everywhere else the agent's
// user is asked. A false "consent" is left out of the control message.
test('"consent": false is honoured only when the server allows it', { timeout: 10_000 }, async () => {
  const cases = [
    { allowNoConsent: false, consent: false, want: true },
    { allowNoConsent: false, consent: undefined, want: true },
    { allowNoConsent: true, consent: false, want: false },
    { allowNoConsent: true, consent: true, want: true },
    { allowNoConsent: true, consent: undefined, want: true },
    { allowNoConsent: true, consent: 'false', want: true },
    { allowNoConsent: true, consent: 0, want: true },
  ];
  for (const c of cases) {
    await withServer({ allowNoConsent: c.allowNoConsent }, async ({ port }) => {
      const agent = await connectAgent(port);
      agent.send(quickSupportHello('pc-consent'));
      const { code } = await agent.next();
      const res = await postJson(port, '/api/sessions', { code, technician: 'Tom', consent: c.consent });
      assert.equal(res.status, 201, JSON.stringify(res.body));
      const request = await agent.next();
      assert.equal(request.type, 'session');
      assert.equal(request.consent ?? false, c.want, JSON.stringify(c));
      assert.equal('consent' in request, c.want, JSON.stringify(c));
      await agent.close();
    });
  }
});
