// Node's own http2 client talks to the built binary over TLS with ALPN h2 and opens many
// streams at once on one session, each naming its destination by an absolute :path.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http2 from 'node:http2';
import { test } from 'node:test';

import {
  CHALLENGE_BODY, FORBIDDEN_BODY, PASS, USER, limitRun, useServers, within,
} from './harness.mjs';

limitRun(60000);

const servers = useServers();

const basic = (user, pass) => 'Basic ' + Buffer.from(`${user}:${pass}`).toString('base64');

// Sends one request on session and resolves with its status, fields and body.
function exchange(session, headers, body) {
  const what = `${headers[':method'] ?? 'GET'} ${headers[':path']}`;
  return within(15000, what, new Promise((resolve, reject) => {
    const stream = session.request(headers, { endStream: body === undefined });
    let fields;
    const chunks = [];
    stream.on('response', (h) => { fields = h; });
    stream.on('data', (d) => chunks.push(d));
    stream.on('end', () => {
      resolve({ status: fields[':status'], fields, body: Buffer.concat(chunks) });
    });
    stream.on('error', reject);
    if (body !== undefined) stream.end(body);
  }));
}

test('many streams at once on one session, each answered by its own rule', async () => {
  const session = http2.connect(servers.proxy.url, { ca: servers.proxy.cert.pem });
  try {
    await within(10000, 'HTTP/2 session', new Promise((resolve, reject) => {
      session.once('connect', resolve);
      session.once('error', reject);
    }));
    assert.equal(session.alpnProtocol, 'h2');

    const dest = `http://${servers.origin.authority}`;
    const auth = basic(USER, PASS);
    // Larger than the stream windows on either side, so the body crosses flow control.
    const upload = crypto.randomBytes(300 * 1024);
    const relayed = Array.from({ length: 12 }, (_, i) => ({
      what: `relayed page ${i}`,
      headers: { ':path': `${dest}/n/${i}`, 'proxy-authorization': auth },
      status: 200,
      body: `answer ${i}\n`,
      originGets: `GET /n/${i}`,
    }));
    const cases = [
      ...relayed,
      {
        what: 'a body both ways',
        headers: { ':method': 'POST', ':path': `${dest}/echo`, 'proxy-authorization': auth,
          'content-type': 'application/octet-stream' },
        send: upload,
        status: 200,
        body: upload,
        originGets: 'POST /echo',
      },
      {
        what: 'no credentials',
        headers: { ':path': `${dest}/n/x` },
        status: 407,
        body: CHALLENGE_BODY,
        challenge: true,
      },
      {
        what: 'a wrong password',
        headers: { ':path': `${dest}/n/x`, 'proxy-authorization': basic(USER, 'wrong') },
        status: 407,
        body: CHALLENGE_BODY,
        challenge: true,
      },
      {
        what: 'a port that is not permitted',
        headers: {
          ':path': `http://127.0.0.1:${servers.trap.port}/n/x`, 'proxy-authorization': auth,
        },
        status: 403,
        body: FORBIDDEN_BODY,
      },
      {
        what: 'an origin-form :path',
        headers: { ':path': '/n/x', 'proxy-authorization': auth },
        status: 400,
        body: 'absolute http:// URL required\n',
      },
    ];

    // Every stream is open before any answer is awaited.
    const answers = await Promise.all(cases.map((c) => exchange(session, c.headers, c.send)));
    cases.forEach((c, i) => {
      const a = answers[i];
      assert.equal(a.status, c.status, c.what);
      assert.deepEqual(a.body, Buffer.from(c.body), c.what);
      if (c.status === 200) {
        assert.equal(a.fields['x-origin'], 'loopback', c.what);
      } else {
        assert.equal(a.fields['content-type'], 'text/plain; charset=utf-8', c.what);
        assert.equal(a.fields['x-content-type-options'], 'nosniff', c.what);
      }
      const challenge = c.challenge ? 'Basic realm="kelp-proxy"' : undefined;
      assert.equal(a.fields['proxy-authenticate'], challenge, c.what);
    });

    // Exactly the permitted requests arrived, each once, without the credentials.
    const want = cases.filter((c) => c.originGets).map((c) => c.originGets).sort();
    assert.deepEqual(servers.origin.requests.map((r) => `${r.method} ${r.url}`).sort(), want);
    for (const r of servers.origin.requests) {
      assert.equal(r.headers.host, servers.origin.authority);
      assert.equal(r.headers['proxy-authorization'], undefined);
    }
    assert.deepEqual(servers.origin.requests.find((r) => r.url === '/echo').body, upload);
    assert.equal(servers.trap.connections(), 0);
  } finally {
    session.destroy();
  }
});

// A real client that broke the protocol, or a fault in the proxy, would have left a line.
test('the proxy logged only its start and stops with status 0 on SIGTERM', async () => {
  assert.equal(await servers.proxy.stop(), 0, servers.proxy.stderr());
  assert.deepEqual(servers.proxy.log(), [servers.proxy.startLine]);
});
