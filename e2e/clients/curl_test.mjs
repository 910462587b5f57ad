// curl uses the built binary as its HTTPS proxy; curl speaks HTTP/1.1 to such a proxy,
// sending absolute-form request targets.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { before, test } from 'node:test';

import {
  CHALLENGE_BODY, FORBIDDEN_BODY, PAGE_TEXT, PASS, USER, limitRun, tempDir, useServers,
} from './harness.mjs';

limitRun(60000);

const servers = useServers();
let dir;

before(() => {
  dir = tempDir();
});

// Runs curl through the proxy with the credentials user:pass (none when user is null) and the
// further arguments; resolves with its exit status, standard output and standard error. The
// credentials go in a config file on standard input, not on the command line.
function curl(user, pass, args) {
  const config = user === null ? '' : `proxy-user = "${user}:${pass}"\n`;
  return new Promise((resolve) => {
    const child = execFile('curl', [
      '--silent', '--show-error', '--config', '-',
      '--proxy', servers.proxy.url, '--proxy-cacert', servers.proxy.cert.cert,
      '--max-time', '15', ...args,
    ], { encoding: 'buffer', timeout: 20000, killSignal: 'SIGKILL' }, (err, stdout, stderr) => {
      resolve({ code: err ? err.code : 0, stdout, stderr: stderr.toString() });
    });
    child.stdin.end(config);
  });
}

// What -w writes after each transfer: status, the version of the answer, and how many new
// connections the transfer opened.
const kWrite = '\n%{http_code} HTTP/%{http_version} connects=%{num_connects}\n';

test('requests and their answers', async (t) => {
  const dest = `http://${servers.origin.authority}`;
  const upload = crypto.randomBytes(200 * 1024);
  const uploadFile = path.join(dir, 'upload.bin');
  fs.writeFileSync(uploadFile, upload);
  const cases = [
    {
      what: 'a page of a permitted destination',
      user: USER, pass: PASS, args: [`${dest}/page`],
      status: 200, body: (b) => assert.match(b.toString(), new RegExp(PAGE_TEXT)),
      originGets: ['GET /page'],
    },
    {
      what: 'a body both ways',
      user: USER, pass: PASS, args: ['--data-binary', `@${uploadFile}`, `${dest}/echo`],
      status: 200, body: (b) => assert.deepEqual(b, upload),
      originGets: ['POST /echo'],
    },
    {
      what: 'no credentials',
      user: null, args: [`${dest}/page`],
      status: 407, body: (b) => assert.equal(b.toString(), CHALLENGE_BODY),
      challenge: true, originGets: [],
    },
    {
      what: 'a wrong password',
      user: USER, pass: 'wrong', args: [`${dest}/page`],
      status: 407, body: (b) => assert.equal(b.toString(), CHALLENGE_BODY),
      challenge: true, originGets: [],
    },
    {
      what: 'a port that is not permitted',
      user: USER, pass: PASS, args: [`http://127.0.0.1:${servers.trap.port}/page`],
      status: 403, body: (b) => assert.equal(b.toString(), FORBIDDEN_BODY),
      originGets: [],
    },
  ];
  for (const c of cases) {
    await t.test(c.what, async () => {
      const headers = path.join(dir, 'headers');
      const earlier = servers.origin.requests.length;
      const r = await curl(c.user, c.pass,
        ['--dump-header', headers, '--write-out', kWrite, ...c.args]);
      assert.equal(r.code, 0, r.stderr);
      const end = r.stdout.lastIndexOf('\n', r.stdout.length - 2);
      const [status, version] = r.stdout.subarray(end + 1).toString().trim().split(' ');
      assert.equal(status, String(c.status));
      assert.equal(version, 'HTTP/1.1');
      c.body(r.stdout.subarray(0, end));
      const head = fs.readFileSync(headers, 'utf8').toLowerCase();
      const challenge = 'proxy-authenticate: basic realm="kelp-proxy"\r\n';
      assert.equal(head.includes(challenge), !!c.challenge);
      if (c.status === 200) {
        assert.match(head, /\r\nx-origin: loopback\r\n/);
      } else {
        assert.match(head, /\r\ncontent-type: text\/plain; charset=utf-8\r\n/);
        assert.match(head, /\r\nx-content-type-options: nosniff\r\n/);
      }
      const got = servers.origin.requests.slice(earlier);
      assert.deepEqual(got.map((q) => `${q.method} ${q.url}`), c.originGets);
      for (const q of got) {
        assert.equal(q.headers.host, servers.origin.authority);
        assert.equal(q.headers['proxy-authorization'], undefined);
      }
      if (c.originGets[0] === 'POST /echo') assert.deepEqual(got[0].body, upload);
      assert.equal(servers.trap.connections(), 0);
    });
  }
});

test('one kept-alive proxy connection carries several requests', async () => {
  const earlier = servers.origin.requests.length;
  const urls = [1, 2, 3].map((i) => `http://${servers.origin.authority}/n/${i}`);
  const r = await curl(USER, PASS, ['--write-out', kWrite, ...urls]);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout.toString(),
    'answer 1\n\n200 HTTP/1.1 connects=1\n' +
    'answer 2\n\n200 HTTP/1.1 connects=0\n' +
    'answer 3\n\n200 HTTP/1.1 connects=0\n');
  assert.deepEqual(servers.origin.requests.slice(earlier).map((q) => q.url),
    ['/n/1', '/n/2', '/n/3']);
});

// A real client that broke the protocol, or a fault in the proxy, would have left a line.
test('the proxy logged only its start and stops with status 0 on SIGTERM', async () => {
  assert.equal(await servers.proxy.stop(), 0, servers.proxy.stderr());
  assert.deepEqual(servers.proxy.log(), [servers.proxy.startLine]);
});
