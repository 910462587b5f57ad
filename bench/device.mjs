// What an operator feels through kelp-proxy when the destination is a switch's small web server
// (the device model of e2e/device.h: one thread, listen queue 4, 20 ms per answer,
// "Connection: close" after every answer). On loopback only; every load is bounded.
//
//   node bench/device.mjs --proxy BIN --device BIN [--loads N] [--rtt-ms MS] [--only ROWS]
//                         [--proxy-wrap "taskset -c 0"] [--limit N] [--answer-ms MS]
//
// Rows (--only takes a comma list of their names):
//   burst    400 requests for 5 KB assets: straight, HTTP/1.1 with 6 connections as a browser
//            opens them; through kelp with the limit, one HTTP/2 connection, 40 streams in
//            flight; the same through kelp without the limit (what the limit repairs)
//   page     headless Chromium loads a page of 1 document and 40 scripts (5-50 KB), from
//            navigation to the load event, median of N loads: straight and through kelp (HTTP/2)
//   kelp400  only the 400 requests through kelp with the limit (to compare two builds)
//   far      the same page with MS/2 each way between the browser and what it talks to (a
//            relay on loopback that also holds a new connection's first bytes one round trip)
// Prints a markdown table and one "RESULT row=... key=value" line per row.

import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import readline from 'node:readline';

import { Browser } from '../e2e/clients/cdp.mjs';
import { PASS, USER, limitRun, spawnChild, startProxy, within } from '../e2e/clients/harness.mjs';

const CHROMIUM = process.env.KELP_CHROMIUM || '/usr/lib/chromium/chromium-headless-shell';

const opt = { loads: 5, rttMs: 100, only: 'burst,page,far', wrap: '', limit: 6, answerMs: 20 };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const v = process.argv[i + 1];
  if (a === '--proxy') opt.proxy = v;
  else if (a === '--device') opt.device = v;
  else if (a === '--loads') opt.loads = Number(v);
  else if (a === '--rtt-ms') opt.rttMs = Number(v);
  else if (a === '--only') opt.only = v;
  else if (a === '--proxy-wrap') opt.wrap = v;
  else if (a === '--limit') opt.limit = Number(v);
  else if (a === '--answer-ms') opt.answerMs = Number(v);
  else { console.error(`device.mjs: unknown argument ${a}`); process.exit(2); }
  i++;
}
if (!opt.proxy || !opt.device) {
  console.error('device.mjs: --proxy BIN and --device BIN are required');
  process.exit(2);
}
process.env.KELP_PROXY_BIN = opt.proxy;
const rows = new Set(opt.only.split(','));
// Whatever happens, the run ends: the burst rows take about 10 s each, a page load 1-3 s.
limitRun(300000);

const log = (m) => console.error(`${new Date().toISOString().slice(11, 19)} device: ${m}`);
const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const ms = (v) => `${Math.round(v)} ms`;
const secs = (v) => `${(v / 1000).toFixed(2)} s`;

// The device as a process of its own (bench/device_main.cc).
async function startDevice(args = []) {
  const child = spawnChild(opt.device, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const got = [];
  let wake;
  lines.on('line', (l) => { got.push(l); if (wake) wake(); });
  const next = async (prefix) => {
    for (;;) {
      const l = got.find((x) => x.startsWith(prefix));
      if (l) return l;
      await within(10000, `device ${prefix}`, new Promise((r) => { wake = r; }));
    }
  };
  const port = Number((await next('PORT ')).split(' ')[1]);
  return {
    port,
    authority: `127.0.0.1:${port}`,
    // Stops it; its counts: answered, accepted, peak_conns.
    async stop() {
      child.kill('SIGTERM');
      const r = await next('RESULT ');
      return Object.fromEntries(r.split(' ').slice(1).map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
    },
  };
}

// A TCP relay on loopback in front of targetPort that delays each direction by oneWay ms and
// delivers a new connection's first bytes one round trip later still, as the TCP handshake of
// a distant client would cost. Order is kept per direction.
function startRelay(targetPort, oneWay) {
  const pipe = (from, to, notBefore) => {
    const queue = [];
    let timer = null;
    const drain = () => {
      timer = null;
      const now = Date.now();
      while (queue.length && queue[0].at <= now) {
        const { data } = queue.shift();
        if (data === null) to.end(); else to.write(data);
      }
      if (queue.length) timer = setTimeout(drain, queue[0].at - now);
    };
    const push = (data) => {
      queue.push({ at: Math.max(Date.now(), notBefore) + oneWay, data });
      if (!timer) timer = setTimeout(drain, Math.max(0, queue[0].at - Date.now()));
    };
    from.on('data', push);
    from.on('end', () => push(null));
  };
  // Half-open sockets: an end travels with the same delay as the bytes before it, and each
  // socket closes once both of its directions have ended.
  const server = net.createServer({ allowHalfOpen: true }, (client) => {
    const born = Date.now();
    const up = net.connect({ port: targetPort, host: '127.0.0.1', allowHalfOpen: true });
    client.setNoDelay(true);
    up.setNoDelay(true);
    const destroy = () => { client.destroy(); up.destroy(); };
    client.on('error', destroy);
    up.on('error', destroy);
    pipe(client, up, born + 2 * oneWay);
    pipe(up, client, 0);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      close: () => new Promise((r) => { server.close(r); }),
    }));
  });
}

// CPU time of process pid so far, all its threads, in microseconds.
function cpuUs(pid) {
  let ns = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    ns += Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
  }
  return ns / 1000;
}

const basic = 'Basic ' + Buffer.from(`${USER}:${PASS}`).toString('base64');

// 400 requests straight to the device over HTTP/1.1, 6 connections at a time.
async function burstStraight(dev, total) {
  const agent = new http.Agent({ keepAlive: false, maxSockets: 6 });
  const t0 = performance.now();
  let failed = 0;
  let slowest = 0;
  await Promise.all(Array.from({ length: total }, (_, i) => new Promise((resolve) => {
    let start;
    const req = http.get({ host: '127.0.0.1', port: dev.port, path: `/s/5120?n=${i}`, agent, timeout: 30000 }, (res) => {
      let n = 0;
      res.on('data', (d) => { n += d.length; });
      res.on('end', () => {
        if (res.statusCode !== 200 || n !== 5120) failed++;
        slowest = Math.max(slowest, performance.now() - start);
        resolve();
      });
    });
    req.on('socket', () => { start = performance.now(); });
    req.on('error', () => { failed++; resolve(); });
  })));
  agent.destroy();
  return { failed, total: performance.now() - t0, slowest };
}

// The same through kelp: one HTTP/2 connection keeping `inFlight` streams open.
async function burstProxied(proxy, dev, total, inFlight) {
  const cpu0 = cpuUs(proxy.pid);
  const session = http2.connect(proxy.url, { ca: proxy.cert.pem });
  await within(10000, 'HTTP/2 session', new Promise((resolve, reject) => {
    session.once('connect', resolve);
    session.once('error', reject);
  }));
  const t0 = performance.now();
  let failed = 0;
  let slowest = 0;
  let sent = 0;
  const statuses = {};
  const times = [];
  const one = () => new Promise((resolve) => {
    const i = sent++;
    const start = performance.now();
    const s = session.request({ ':scheme': 'http', ':authority': dev.authority,
      ':path': `/s/5120?n=${i}`, 'proxy-authorization': basic });
    let status = 0;
    let n = 0;
    s.on('response', (h) => { status = h[':status']; });
    s.on('data', (d) => { n += d.length; });
    const done = () => {
      statuses[status] = (statuses[status] || 0) + 1;
      if (status !== 200 || n !== 5120) failed++;
      times.push(performance.now() - start);
      slowest = Math.max(slowest, performance.now() - start);
      resolve();
    };
    s.on('end', done);
    s.on('error', done);
  });
  const worker = async () => { while (sent < total) await one(); };
  await Promise.all(Array.from({ length: inFlight }, worker));
  session.close();
  const cpu = (cpuUs(proxy.pid) - cpu0) / total;
  return { failed, total: performance.now() - t0, slowest, statuses, cpu, median: median(times) };
}

// Loads url `loads` times in one headless Chromium after a warm-up load (which answers the
// proxy's challenge), with the browser's cache off; each load from navigation to the load
// event, and the scripts that ran.
async function loadPage(url, browserArgs, loads) {
  const browser = Browser.launch(CHROMIUM, browserArgs);
  try {
    const page = await browser.newPage();
    const answer = (method, params) => page.send(method, params).catch(() => {});
    page.onEvent((method, p) => {
      if (method === 'Fetch.requestPaused') answer('Fetch.continueRequest', { requestId: p.requestId });
      if (method === 'Fetch.authRequired') {
        answer('Fetch.continueWithAuth', { requestId: p.requestId,
          authChallengeResponse: { response: 'ProvideCredentials', username: USER, password: PASS } });
      }
    });
    await page.send('Network.enable');
    await page.send('Page.enable');
    await page.send('Network.setCacheDisabled', { cacheDisabled: true });
    const navigate = async () => {
      const loaded = page.waitFor('Page.loadEventFired', () => true, 60000);
      const nav = await page.send('Page.navigate', { url });
      if (nav.errorText) throw new Error(`navigation failed: ${nav.errorText}`);
      await loaded;
      const r = await page.send('Runtime.evaluate', { returnByValue: true, expression:
        `({ load: performance.getEntriesByType('navigation')[0].loadEventStart,
            ran: window.assetsLoaded || 0 })` });
      return r.result.value;
    };
    await page.send('Fetch.enable', { handleAuthRequests: true, patterns: [{ urlPattern: '*' }] });
    await navigate();
    // Timed loads without interception: the browser sends the credentials it was given.
    await page.send('Fetch.disable');
    const got = [];
    for (let i = 0; i < loads; i++) got.push(await navigate());
    return got;
  } finally {
    await browser.close();
  }
}

const pageOf = (got) => ({
  median: median(got.map((g) => g.load)),
  min: Math.min(...got.map((g) => g.load)),
  max: Math.max(...got.map((g) => g.load)),
  failed: got.reduce((n, g) => n + (40 - g.ran), 0),
});

const table = [];
const result = (row, kv) => console.log(`RESULT row=${row} ${Object.entries(kv).map(([k, v]) => `${k}=${typeof v === 'number' ? Math.round(v) : v}`).join(' ')}`);
const wrap = opt.wrap ? opt.wrap.split(' ') : [];

// Each row gets a fresh device and a kelp with the limit in front of it: no row inherits
// another's queue. Returns what fn returned and the device's counts.
async function withDevice(fn) {
  const dev = await startDevice(['--answer-ms', String(opt.answerMs)]);
  const proxy = await startProxy({ upstreamPort: dev.port, wrap,
    env: { KELP_PROXY_DEST_CONNS: String(opt.limit) } });
  let got;
  try {
    got = await fn(dev, proxy);
  } finally {
    await proxy.stop();
  }
  const counts = await dev.stop();
  log(`device: ${counts.answered} answered, ${counts.accepted} connections, at most ${counts.peak_conns} at once`);
  return { got, counts };
}

if (rows.has('kelp400')) {
  const { got: k, counts } = await withDevice((dev, proxy) => burstProxied(proxy, dev, 400, 40));
  result('burst-kelp', { failed: k.failed, total_ms: k.total, slowest_ms: k.slowest, median_us: k.median * 1000, peak_conns: counts.peak_conns, cpu_us_per_req: k.cpu });
}
if (rows.has('burst')) {
  log('400 requests straight to the device, 6 connections');
  const { got: d, counts: dc } = await withDevice((dev) => burstStraight(dev, 400));
  log(`straight: ${d.failed} failed, ${secs(d.total)}, slowest ${ms(d.slowest)}`);
  log(`400 requests through kelp with the limit ${opt.limit}, HTTP/2, 40 streams`);
  const { got: k, counts: kc } = await withDevice((dev, proxy) => burstProxied(proxy, dev, 400, 40));
  log(`limited: ${k.failed} failed, ${secs(k.total)}, slowest ${ms(k.slowest)}`);
  log('400 requests through kelp without the limit');
  const { got: u, counts: uc } = await withDevice(async (dev) => {
    const unlimited = await startProxy({ upstreamPort: dev.port, wrap });
    try {
      return await burstProxied(unlimited, dev, 400, 40);
    } finally {
      await unlimited.stop();
    }
  });
  log(`unlimited: ${u.failed} failed, ${secs(u.total)}, slowest ${ms(u.slowest)}`);
  result('burst-direct', { failed: d.failed, total_ms: d.total, slowest_ms: d.slowest, peak_conns: dc.peak_conns });
  result('burst-kelp', { failed: k.failed, total_ms: k.total, slowest_ms: k.slowest, peak_conns: kc.peak_conns, cpu_us_per_req: k.cpu });
  result('burst-kelp-unlimited', { failed: u.failed, total_ms: u.total, slowest_ms: u.slowest, peak_conns: uc.peak_conns, cpu_us_per_req: u.cpu });
  table.push(`| 400 × 5 KB, straight, HTTP/1.1, 6 connections | ${d.failed} of 400 | ${secs(d.total)} | ${ms(d.slowest)} | device held ${dc.peak_conns} connections at most |`);
  table.push(`| same through kelp, limit ${opt.limit}, one HTTP/2 connection, 40 streams | ${k.failed} of 400 | ${secs(k.total)} | ${ms(k.slowest)} | total ${(k.total / d.total).toFixed(2)} × straight (goal ≤ 1.1, 0 failed); device held ${kc.peak_conns} at most; kelp CPU ${Math.round(k.cpu)} µs per request |`);
  table.push(`| same through kelp without the limit | ${u.failed} of 400 | ${secs(u.total)} | ${ms(u.slowest)} | reference; device held ${uc.peak_conns} at most |`);
}

const proxyArgs = (p) => [`--proxy-server=${p.url}`, '--proxy-bypass-list=<-loopback>',
  `--ignore-certificate-errors-spki-list=${p.cert.spkiSHA256}`];
// The page straight (through the relay when rtt is set) and through kelp (the relay in front of
// kelp, none between kelp and the device).
const pageRows = async (name, oneWay) => {
  log(`${name}: page straight, ${opt.loads} loads`);
  const { got: s } = await withDevice(async (dev) => {
    const relay = oneWay ? await startRelay(dev.port, oneWay) : null;
    try {
      return pageOf(await loadPage(`http://127.0.0.1:${relay ? relay.port : dev.port}/page`, [], opt.loads));
    } finally {
      await relay?.close();
    }
  });
  log(`${name}: page through kelp, ${opt.loads} loads`);
  const { got: k } = await withDevice(async (dev, proxy) => {
    const relay = oneWay ? await startRelay(proxy.port, oneWay) : null;
    const via = relay ? { ...proxy, url: `https://127.0.0.1:${relay.port}` } : proxy;
    try {
      return pageOf(await loadPage(`http://${dev.authority}/page`, proxyArgs(via), opt.loads));
    } finally {
      await relay?.close();
    }
  });
  result(`${name}-direct`, { median_ms: s.median, min_ms: s.min, max_ms: s.max, failed: s.failed });
  result(`${name}-kelp`, { median_ms: k.median, min_ms: k.min, max_ms: k.max, failed: k.failed });
  return { s, k };
};
if (rows.has('page')) {
  const { s, k } = await pageRows('page', 0);
  table.push(`| page of 40 assets, straight (Chromium, HTTP/1.1) | ${s.failed} of ${40 * opt.loads} | ${ms(s.median)} (${ms(s.min)}-${ms(s.max)}) | | |`);
  table.push(`| same through kelp, limit ${opt.limit}, HTTP/2 | ${k.failed} of ${40 * opt.loads} | ${ms(k.median)} (${ms(k.min)}-${ms(k.max)}) | | ${(k.median / s.median).toFixed(2)} × straight (goal ≤ 1.1, 0 failed) |`);
}
if (rows.has('far')) {
  const oneWay = opt.rttMs / 2;
  const { s, k } = await pageRows('far', oneWay);
  table.push(`| page, ${oneWay} ms each way, straight | ${s.failed} of ${40 * opt.loads} | ${ms(s.median)} (${ms(s.min)}-${ms(s.max)}) | | |`);
  table.push(`| same through kelp (${oneWay} ms each way to kelp, none beyond) | ${k.failed} of ${40 * opt.loads} | ${ms(k.median)} (${ms(k.min)}-${ms(k.max)}) | | ${(k.median / s.median).toFixed(2)} × straight (goal ≤ 0.8, 0 failed) |`);
}

console.log('');
console.log('| device rows | failed | total / load time (median, range) | slowest | figure |');
console.log('|---|---|---|---|---|');
for (const l of table) console.log(l);
process.exit(0);
