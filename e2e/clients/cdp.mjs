// A small DevTools protocol client for a headless Chromium started with --remote-debugging-pipe:
// the browser reads NUL-terminated JSON commands from its descriptor 3 and writes replies and
// events to its descriptor 4, so no WebSocket and no library is needed.

import { spawnChild, tempDir, within } from './harness.mjs';

const kWait = 15000;

export class Browser {
  // Starts the browser with its own empty profile; extraArgs add to the fixed flags.
  static launch(binary, extraArgs) {
    const args = [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      // No traffic of its own: only the pages a test opens go out.
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-default-apps', '--disable-extensions', '--no-default-browser-check',
      '--disable-breakpad', '--disable-features=MediaRouter,OptimizationHints,Translate',
      `--user-data-dir=${tempDir()}`, '--remote-debugging-pipe',
      ...extraArgs, 'about:blank',
    ];
    const child = spawnChild(binary, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    return new Browser(child);
  }

  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();  // command id -> {resolve, reject, method}
    this.listeners = new Set();
    this.stderr = '';
    this.exited = new Promise((resolve) => child.on('exit', resolve));
    child.stderr.setEncoding('utf8').on('data', (d) => { this.stderr += d; });
    let buf = '';
    child.stdio[4].setEncoding('utf8').on('data', (d) => {
      buf += d;
      let end;
      while ((end = buf.indexOf('\0')) >= 0) {
        const msg = JSON.parse(buf.slice(0, end));
        buf = buf.slice(end + 1);
        this.dispatch(msg);
      }
    });
    child.on('exit', () => {
      for (const p of this.pending.values()) {
        p.reject(new Error(`browser exited during ${p.method}`));
      }
      this.pending.clear();
    });
    // The browser may go away while a command is written; the pending command reports that.
    child.stdio[3].on('error', () => {});
  }

  dispatch(msg) {
    if (msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}`));
      else p.resolve(msg.result);
      return;
    }
    for (const l of [...this.listeners]) l(msg);
  }

  // Sends one command (to a page when sessionId is given) and resolves with its result.
  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return within(kWait, method, new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(JSON.stringify(msg) + '\0');
    }));
  }

  // Calls fn with every event ({method, params, sessionId}) until the returned function is called.
  onEvent(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Opens a new page and attaches to it; the page's commands go through the returned Page.
  async newPage() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    return new Page(this, sessionId);
  }

  // Asks the browser to quit, and kills it when it has not within 5 s.
  async close() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.send('Browser.close').catch(() => {});
    try {
      await within(5000, 'browser exit', this.exited);
    } catch {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}

export class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  // Calls fn with each event of this page.
  onEvent(fn) {
    return this.browser.onEvent((msg) => {
      if (msg.sessionId === this.sessionId) fn(msg.method, msg.params);
    });
  }

  // Resolves with the first event of this page named method for which pred holds.
  waitFor(method, pred = () => true, ms = kWait) {
    let off;
    return within(ms, `event ${method}`, new Promise((resolve) => {
      off = this.onEvent((m, params) => {
        if (m === method && pred(params)) resolve(params);
      });
    })).finally(() => off());
  }
}
