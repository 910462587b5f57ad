// Headless Chromium uses the built binary as its HTTPS proxy, over HTTP/2 and over HTTP/1.1,
// answering the proxy's credential prompt through the DevTools protocol: the page of a loopback
// origin arrives, a wrong password is challenged again, and a port that is not permitted gets
// the proxy's 403 page without being contacted.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Browser } from './cdp.mjs';
import {
  FORBIDDEN_BODY, PAGE_TEXT, PASS, USER, limitRun, useServers,
} from './harness.mjs';

limitRun(150000);

const CHROMIUM = process.env.KELP_CHROMIUM || '/usr/lib/chromium/chromium-headless-shell';

const servers = useServers();

// Opens url in a fresh browser (no credentials remembered) whose proxy is the binary, answering
// the proxy's n-th challenge with passwords[n] (cancelling it when there is none). What the
// browser saw of the document: its challenges, the request fields it sent, its response, the
// body as received and the text shown.
async function load(url, { http2, passwords }) {
  const args = [
    `--proxy-server=${servers.proxy.url}`,
    // Loopback destinations go through the proxy too.
    '--proxy-bypass-list=<-loopback>',
    // Trusts the proxy's self-signed certificate by its key, and nothing else.
    `--ignore-certificate-errors-spki-list=${servers.proxy.cert.spkiSHA256}`,
  ];
  if (!http2) args.push('--disable-http2');
  const browser = Browser.launch(CHROMIUM, args);
  try {
    const page = await browser.newPage();
    const seen = { challenges: [], sent: [], response: null, requestId: null };
    const answer = (method, params) => page.send(method, params).catch(() => {});
    page.onEvent((method, p) => {
      switch (method) {
        case 'Fetch.requestPaused':
          answer('Fetch.continueRequest', { requestId: p.requestId });
          break;
        case 'Fetch.authRequired': {
          const pass = passwords[seen.challenges.length];
          seen.challenges.push(p.authChallenge);
          answer('Fetch.continueWithAuth', {
            requestId: p.requestId,
            authChallengeResponse: pass === undefined
              ? { response: 'CancelAuth' }
              : { response: 'ProvideCredentials', username: USER, password: pass },
          });
          break;
        }
        case 'Network.requestWillBeSent':
          if (p.request.url === url) seen.requestId = p.requestId;
          break;
        case 'Network.requestWillBeSentExtraInfo':
          if (p.requestId === seen.requestId) seen.sent.push(p.headers);
          break;
        case 'Network.responseReceived':
          if (p.response.url === url) {
            // Field names as sent: lower case over HTTP/2, as written over HTTP/1.1.
            const headers = Object.fromEntries(
              Object.entries(p.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
            seen.response = { ...p.response, headers };
          }
          break;
      }
    });
    await page.send('Network.enable');
    await page.send('Page.enable');
    await page.send('Fetch.enable', { handleAuthRequests: true, patterns: [{ urlPattern: '*' }] });
    const loaded = page.waitFor('Page.loadEventFired');
    const nav = await page.send('Page.navigate', { url });
    assert.equal(nav.errorText, undefined, `navigation failed: ${nav.errorText}`);
    await loaded;
    assert.ok(seen.response, 'no response for the document');
    const body = await page.send('Network.getResponseBody', { requestId: seen.requestId });
    seen.body = body.base64Encoded ? Buffer.from(body.body, 'base64').toString() : body.body;
    const shown = await page.send('Runtime.evaluate', {
      expression: 'document.body.innerText', returnByValue: true,
    });
    seen.text = shown.result.value;
    return seen;
  } catch (err) {
    err.message += `\nbrowser's standard error (end):\n${browser.stderr.slice(-3000)}`;
    throw err;
  } finally {
    await browser.close();
  }
}

const protocols = [
  { name: 'HTTP/2', http2: true, alpn: 'h2' },
  { name: 'HTTP/1.1 (--disable-http2)', http2: false, alpn: 'http/1.1' },
];

const cases = [
  {
    name: 'loads the page of a permitted destination',
    path: () => `http://${servers.origin.authority}/page`,
    passwords: [PASS],
    status: 200,
    body: (b) => assert.match(b, new RegExp(`<p id="t">${PAGE_TEXT}</p>`)),
    text: PAGE_TEXT,
    originGets: ['/page'],
  },
  {
    name: 'challenges a wrong password again, then takes the right one',
    path: () => `http://${servers.origin.authority}/page`,
    passwords: ['not-the-password', PASS],
    status: 200,
    body: (b) => assert.match(b, new RegExp(PAGE_TEXT)),
    text: PAGE_TEXT,
    originGets: ['/page'],  // the refused attempt never reaches it
  },
  {
    name: 'shows the 403 page for a port that is not permitted, without contacting it',
    path: () => `http://127.0.0.1:${servers.trap.port}/config`,
    passwords: [PASS],
    status: 403,
    body: (b) => assert.equal(b, FORBIDDEN_BODY),
    text: FORBIDDEN_BODY.trim(),
    originGets: [],
  },
];

for (const proto of protocols) {
  for (const c of cases) {
    test(`${proto.name}: ${c.name}`, async (t) => {
      const url = c.path();
      const earlier = servers.origin.requests.length;
      const seen = await load(url, { http2: proto.http2, passwords: c.passwords });

      // One challenge per password given, each the proxy's own.
      assert.equal(seen.challenges.length, c.passwords.length);
      for (const ch of seen.challenges) {
        assert.deepEqual(ch,
          { source: 'Proxy', origin: servers.proxy.url, scheme: 'basic', realm: 'kelp-proxy' });
      }

      t.diagnostic(`connection to the proxy: ${seen.response.protocol}`);
      assert.equal(seen.response.protocol, proto.alpn);
      assert.equal(seen.response.remotePort, servers.proxy.port);
      assert.equal(seen.response.status, c.status);
      c.body(seen.body);
      assert.equal(seen.text.trim(), c.text);
      if (c.status === 403) {
        assert.equal(seen.response.headers['content-type'], 'text/plain; charset=utf-8');
        assert.equal(seen.response.headers['x-content-type-options'], 'nosniff');
      } else {
        assert.equal(seen.response.headers['x-origin'], 'loopback');
      }

      if (proto.http2) {
        // The browser's own form of a proxied request: an origin-form :path with :scheme http
        // and the destination as :authority, which the proxy must relay.
        assert.ok(seen.sent.length > 0, 'no request fields reported');
        const dest = new URL(url);
        for (const h of seen.sent) {
          assert.equal(h[':scheme'], 'http');
          assert.equal(h[':authority'], dest.host);
          assert.equal(h[':path'], dest.pathname);
        }
      }

      const got = servers.origin.requests.slice(earlier);
      assert.deepEqual(got.map((r) => `${r.method} ${r.url}`), c.originGets.map((p) => `GET ${p}`));
      for (const r of got) {
        assert.equal(r.headers.host, servers.origin.authority);
        assert.equal(r.headers['proxy-authorization'], undefined);
      }
      assert.equal(servers.trap.connections(), 0);
    });
  }
}

// A real client that broke the protocol, or a fault in the proxy, would have left a line.
test('the proxy logged only its start and stops with status 0 on SIGTERM', async () => {
  assert.equal(await servers.proxy.stop(), 0, servers.proxy.stderr());
  assert.deepEqual(servers.proxy.log(), [servers.proxy.startLine]);
});
