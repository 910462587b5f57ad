// Shared pieces of the real-client tests: a throwaway certificate, the built binary on a free
// loopback port, a loopback origin, a trap port that must never be contacted, and children
// that never outlive the test process.

import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { after, before } from 'node:test';

// Every child still running is killed when the test process ends, however it ends; a test
// that fails half-way leaves no proxy or browser behind.
const children = new Set();
const dirs = new Set();
function cleanUp() {
  for (const c of children) {
    if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  }
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
}
process.on('exit', cleanUp);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => process.exit(128 + os.constants.signals[sig]));
}

// Ends the whole test process after limitMs: no wait of any test may hang it, and the exit
// handler above still runs, unlike under the test driver's own time limit.
export function limitRun(limitMs) {
  setTimeout(() => {
    console.error(`test process gave up after ${limitMs} ms`);
    process.exit(1);
  }, limitMs).unref();
}

// Starts a child that is killed at the end of the test process at the latest.
export function spawnChild(file, args, options) {
  const c = spawn(file, args, options);
  children.add(c);
  c.on('exit', () => children.delete(c));
  return c;
}

// Resolves with p's value, or rejects after ms naming what was awaited.
export function within(ms, what, p) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([p, timeout]).finally(() => clearTimeout(timer));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A fresh directory, removed when the test process ends.
export function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'kelp-clients-'));
  dirs.add(d);
  return d;
}

// A self-signed EC P-256 certificate for 127.0.0.1 and its key in dir, and the base64 SHA-256
// of its public key, the pin a browser can be told to accept.
export function makeCert(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost',
    '-keyout', key, '-out', cert], { stdio: ['ignore', 'ignore', 'pipe'] });
  const pem = fs.readFileSync(cert, 'utf8');
  const spki = new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  return { cert, key, pem, spkiSHA256: crypto.createHash('sha256').update(spki).digest('base64') };
}

// Listens on 127.0.0.1 port 0.
function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject).listen(0, '127.0.0.1', resolve);
  });
}

// A TCP port on 127.0.0.1 that was free at the time of the call.
export async function freePort() {
  const s = net.createServer();
  await listen(s);
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

export const USER = 'op';
export const PASS = 'clients-secret';

// Text of the answers the proxy writes itself.
export const FORBIDDEN_BODY = 'destination not allowed\n';
export const CHALLENGE_BODY = 'proxy authentication required\n';

// The built binary (KELP_PROXY_BIN) on 127.0.0.1 with a fresh certificate, permitting
// 127.0.0.0/8 on upstreamPort. The password goes by the environment, as operators pass it;
// env adds variables, and wrap (e.g. ['taskset', '-c', '0']) runs it under a command.
export async function startProxy({ upstreamPort, env = {}, wrap = [] }) {
  const bin = process.env.KELP_PROXY_BIN;
  if (!bin) throw new Error('KELP_PROXY_BIN is not set');
  const dir = tempDir();
  const cert = makeCert(dir);
  const port = await freePort();
  const args = ['-listen', `127.0.0.1:${port}`, '-cert', cert.cert,
    '-key', cert.key, '-user', USER, '-allow-cidr', '127.0.0.0/8',
    '-upstream-port', String(upstreamPort)];
  const child = spawnChild(wrap.length ? wrap[0] : bin,
    wrap.length ? [...wrap.slice(1), bin, ...args] : args, {
    env: { ...process.env, ...env, KELP_PROXY_PASS: PASS },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, sig) => resolve(code ?? 128 + os.constants.signals[sig]));
  });

  // Up once a TLS handshake succeeds; an ASan build takes a moment to start.
  let up = false;
  for (let i = 0; i < 100 && !up && child.exitCode === null; i++) {
    up = await new Promise((resolve) => {
      const s = tls.connect({ host: '127.0.0.1', port, ca: cert.pem, ALPNProtocols: ['http/1.1'] });
      s.once('secureConnect', () => { s.end(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (!up) await sleep(50);
  }
  if (!up) throw new Error(`proxy did not come up on port ${port}:\n${stderr}`);

  return {
    port,
    pid: child.pid,
    cert,
    url: `https://127.0.0.1:${port}`,
    stderr: () => stderr,
    // The log's messages, without their date and time.
    log: () => stderr.split('\n').filter((l) => l !== '')
      .map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, '')),
    startLine: `kelp-proxy: listening on 127.0.0.1:${port}, allow=127.0.0.0/8`,
    // SIGTERM, then at most 10 s for the exit status (128 + n after signal n).
    async stop() {
      child.kill('SIGTERM');
      return within(10000, 'proxy exit after SIGTERM', exited);
    },
  };
}

export const PAGE_TEXT = 'switch management page, fetched through kelp-proxy';

// A plain-HTTP origin on 127.0.0.1 port 0 that records every request and answers /page with
// a small HTML page, /n/<i> with a text naming i, /echo with the request body, and anything
// else with 404.
export async function startOrigin() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.url === '/page') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'X-Origin': 'loopback' });
        res.end(`<!doctype html><title>switch</title><p id="t">${PAGE_TEXT}</p>\n`);
      } else if (req.url.startsWith('/n/')) {
        res.writeHead(200, { 'Content-Type': 'text/plain', 'X-Origin': 'loopback' });
        res.end(`answer ${req.url.slice(3)}\n`);
      } else if (req.url === '/echo') {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'X-Origin': 'loopback' });
        res.end(body);
      } else {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('no such page\n');
      }
    });
  });
  await listen(server);
  const { port } = server.address();
  return {
    port,
    authority: `127.0.0.1:${port}`,
    requests,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

// A listener on a loopback port the proxy does not permit; it counts every connection, which
// a refusal must never make.
export async function startTrap() {
  let connections = 0;
  const server = net.createServer((s) => { connections++; s.destroy(); });
  await listen(server);
  return {
    port: server.address().port,
    connections: () => connections,
    close: () => new Promise((r) => server.close(r)),
  };
}

// For a test file: starts the loopback origin, the trap port and the proxy before its tests,
// and closes the origin and the trap after them (each file stops the proxy in its last test).
// The returned object's origin, trap and proxy are set once the `before` hook has run, so
// read them inside tests, not at the top of the file.
export function useServers() {
  const servers = {};
  before(async () => {
    servers.origin = await startOrigin();
    servers.trap = await startTrap();
    servers.proxy = await startProxy({ upstreamPort: servers.origin.port });
  });
  after(async () => {
    await servers.origin?.close();
    await servers.trap?.close();
  });
  return servers;
}
