// A stand-in back end for the browser tests: serves the built page under
// /TOKEN/ and speaks the bridge protocol over a WebSocket at /TOKEN/bridge,
// with the same refusals and the same takeover by a newer page as the real
// browser mode. Tests script it.
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';
import { WebSocketServer } from 'ws';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.ico': 'image/x-icon',
};

export const SAMPLE_PROFILE = {
  name: 'Keenetic Giga',
  profileId: 'keenetic-giga',
  connections: [
    { id: 'stock', displayName: 'Stock', host: '192.168.1.1', port: 22, username: 'root', password: 'keenetic', transportLabel: 'SSH', transferLabel: '' },
    { id: 'openwrt', displayName: 'Openwrt', host: '192.168.1.1', port: 23, username: 'admin', password: '', transportLabel: 'Telnet', transferLabel: 'netcat' },
  ],
  phases: null,
};

// The real browser mode's limit on one page message: a longer one makes it
// drop the page's socket without a close frame.
export const MESSAGE_LIMIT = 4 * 1024 * 1024;

const bothLanguages = (text) => (typeof text === 'string' ? { ru: text, en: text } : text);

/**
 * Journal lines and the status card are kept in both languages, as the real
 * back end keeps keys, so SetLocale can send them again translated.
 */
export async function startMockBackend({ distDir, profile = SAMPLE_PROFILE } = {}) {
  const token = randomBytes(16).toString('hex');
  const prefix = `/${token}/`;
  const state = {
    locale: 'ru',
    logs: [], // {level, timestamp, text: {ru, en}}
    status: null, // {state, isBusy, title: {ru,en}, text: {ru,en}}
    running: false,
    confirmWaiters: [],
    shown: [], // the payloads of confirmWaiters, for a page that comes later
  };
  const received = [];
  const waiters = [];
  let socket = null;
  let ready = false;
  let outbox = [];

  const send = (msg) => {
    const text = JSON.stringify(msg);
    if (socket && ready) socket.send(text);
    else outbox.push(text);
  };
  const logView = (l) => ({ level: l.level, timestamp: l.timestamp, message: l.text[state.locale] ?? l.text.en });
  const statusView = (s) => ({ title: s.title[state.locale], text: s.text[state.locale], state: s.state, isBusy: s.isBusy });

  const api = {
    url: '',
    token,
    state,
    received,
    profileResult: () => profile,
    methods: {
      CommitHash: () => 'ec1f6bb',
      SetLocale: ([code]) => {
        state.locale = code === 'en' ? 'en' : 'ru';
        send({ event: 'logs:replace', data: state.logs.length ? state.logs.map(logView) : null });
        if (state.status) send({ event: 'status', data: statusView(state.status) });
        return null;
      },
      LoadProfile: () => api.profileResult(),
      UpdatePassword: () => null,
      IsRunning: () => state.running,
      Start: () => {
        if (state.running) throw new Error('app not ready to start');
        state.running = true;
        state.logs = [];
        api.onStart?.();
        return null;
      },
      ConfirmResponse: ([yes]) => {
        const w = state.confirmWaiters.shift();
        state.shown.shift();
        w?.(yes === true);
        return null;
      },
    },
    onStart: null,
    log(level, timestamp, text) {
      const entry = { level, timestamp, text: bothLanguages(text) };
      state.logs.push(entry);
      send({ event: 'log', data: logView(entry) });
    },
    replaceLogs(lines) {
      state.logs = lines.map((l) => ({ ...l, text: bothLanguages(l.text) }));
      send({ event: 'logs:replace', data: state.logs.map(logView) });
    },
    setStatus(s) {
      state.status = { ...s, title: bothLanguages(s.title), text: bothLanguages(s.text) };
      send({ event: 'status', data: statusView(state.status) });
    },
    confirm(title, message) {
      send({ event: 'confirm:show', data: { title, message } });
      state.shown.push({ title, message });
      return new Promise((resolve) => state.confirmWaiters.push(resolve));
    },
    done() {
      state.running = false;
      send({ event: 'workflow:done', data: null });
    },
    send,
    /** Ends the page's socket with a close frame, as the program's takeover by a newer page does (4000). */
    endPage(code = 4000, reason = 'taken over by a newer page') {
      socket?.close(code, reason);
    },
    /** Drops the page's socket without a close frame, as a crash of the program does. */
    dropPage() {
      socket?.terminate();
    },
    /** Ends as the program does: every socket at once (no close frames), then nothing listens. */
    async stop() {
      for (const c of wss.clients) c.terminate();
      server.closeAllConnections();
      await api.close();
    },
    /** Resolves with the first received message (past or future) matching `pred`. */
    waitFor(pred, timeoutMs = 5000) {
      const hit = received.find(pred);
      if (hit) return Promise.resolve(hit);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('mock back end: awaited message never came')), timeoutMs);
        waiters.push({ pred, resolve: (m) => (clearTimeout(timer), resolve(m)) });
      });
    },
    async close() {
      for (const c of wss.clients) c.terminate();
      await new Promise((r) => wss.close(r));
      await new Promise((r) => server.close(r));
    },
  };

  const onMessage = async (ws, text) => {
    if (ws !== socket) return; // a page that was taken over
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    received.push(msg);
    for (const w of [...waiters]) if (w.pred(msg)) waiters.splice(waiters.indexOf(w), 1) && w.resolve(msg);
    if (msg.op === 'Ready') {
      ready = true;
      const queued = outbox;
      outbox = [];
      for (const t of queued) socket.send(t);
      // What the real back end sends a page that arrives.
      send({ event: 'logs:replace', data: state.logs.map(logView) });
      if (state.status) send({ event: 'status', data: statusView(state.status) });
      if (state.running) send({ event: 'workflow:running', data: true });
      if (state.shown.length) send({ event: 'confirm:show', data: state.shown[0] });
      return;
    }
    if (typeof msg.id !== 'number') return;
    const method = api.methods[msg.method];
    try {
      if (!method) throw new Error(`unknown method ${msg.method}`);
      const result = await method(msg.args ?? []);
      send({ id: msg.id, result: result ?? null });
    } catch (err) {
      send({ id: msg.id, error: err instanceof Error ? err.message : String(err) });
    }
  };

  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (!path.startsWith(prefix)) return res.writeHead(404).end();
    const rel = path.slice(prefix.length) || 'index.html';
    const file = normalize(join(distDir, rel));
    if (!file.startsWith(normalize(distDir) + sep)) return res.writeHead(404).end();
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, sock, head) => {
    const port = server.address().port;
    const okOrigin = [`http://127.0.0.1:${port}`, `http://localhost:${port}`].includes(req.headers.origin);
    const refuse = (code, why) => {
      sock.end(`HTTP/1.1 ${code} ${why}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    };
    if (new URL(req.url, 'http://x').pathname !== `${prefix}bridge`) return refuse(404, 'Not Found');
    if (!okOrigin) return refuse(403, 'Forbidden');
    wss.handleUpgrade(req, sock, head, (ws) => {
      // The newest page takes over, as in the real browser mode.
      socket?.close(4000, 'taken over by a newer page');
      socket = ws;
      ready = false;
      ws.on('message', (data) => (data.length > MESSAGE_LIMIT ? ws.terminate() : onMessage(ws, String(data))));
      ws.on('close', () => {
        if (socket === ws) socket = null;
      });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  api.url = `http://127.0.0.1:${server.address().port}${prefix}`;
  return api;
}
