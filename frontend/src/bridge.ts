// The page's side of the desktop kit's bridge. One message format, two doors:
// the desktop web view's script message handler, or the browser mode's
// WebSocket. Either way: promise-style calls, event subscriptions, window ops.

export type EventHandler = (data: unknown) => void;

/** The close code of a browser-mode page that a newer page (a reload, another tab) took over. */
export const TAKEN_OVER_CODE = 4000;
/**
 * How a browser-mode page lost its bridge: a newer page took it over, or the
 * socket ended otherwise (the program ended or crashed, or cut the socket).
 */
export type BridgeLoss = 'superseded' | 'closed';
/** A page-local event, sent once when the bridge has gone; its data is the BridgeLoss. */
export const LOST_EVENT = 'bridge:lost';

/** The failure of every call that was pending when the bridge went, or was made after. */
export class BridgeLostError extends Error {
  constructor(readonly loss: BridgeLoss) {
    super(loss === 'superseded' ? 'bridge taken over by a newer page' : 'bridge closed');
  }
}
export type WindowOp = 'WindowSetTitle' | 'WindowMinimise' | 'Quit' | 'BrowserOpenURL' | 'WindowStartDrag';

export interface Bridge {
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  /** Subscribes with no limit on deliveries; returns the unsubscribe operation. */
  on(event: string, handler: EventHandler): () => void;
  op(name: WindowOp, ...args: unknown[]): void;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (err: Error) => void;
}

/** Local effects of window ops that the browser mode's kit cannot perform. */
export interface PageEffects {
  setTitle(title: string): void;
  openUrl(url: string): void;
}

/** Message handling shared by both doors; `send` only ever sees whole JSON texts. */
export class BridgeCore implements Bridge {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private outbox: string[] | null = [];
  private lost: BridgeLoss | null = null;

  constructor(
    private readonly send: (text: string) => void,
    private readonly effects: PageEffects,
    private readonly browserMode: boolean,
  ) {}

  /** The receiver is installed: announce it, then flush what was queued meanwhile. */
  open(): void {
    if (this.outbox === null) return;
    const queued = this.outbox;
    this.outbox = null;
    this.send(JSON.stringify({ op: 'Ready' }));
    for (const text of queued) this.send(text);
  }

  /** Ends the bridge for good; the first loss is the one the page is told. */
  close(loss: BridgeLoss): void {
    if (this.lost !== null) return;
    this.lost = loss;
    this.outbox = null;
    // Before the rejections, so that the page knows why its calls fail.
    this.dispatch(LOST_EVENT, loss);
    for (const p of this.pending.values()) p.reject(new BridgeLostError(loss));
    this.pending.clear();
  }

  private dispatch(event: string, data: unknown): void {
    const set = this.handlers.get(event);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(data);
      } catch (err) {
        console.error(`bridge: handler of ${event} failed`, err);
      }
    }
  }

  private post(message: object): void {
    if (this.lost !== null) return;
    const text = JSON.stringify(message);
    if (this.outbox) this.outbox.push(text);
    else this.send(text);
  }

  call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
    if (this.lost !== null) return Promise.reject(new BridgeLostError(this.lost));
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.post({ id, method, args });
    });
  }

  on(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    // A wrapper per subscription, so the same function subscribed twice is two subscriptions.
    const entry: EventHandler = (data) => handler(data);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  op(name: WindowOp, ...args: unknown[]): void {
    if (this.browserMode) {
      if (name === 'WindowSetTitle') this.effects.setTitle(String(args[0] ?? ''));
      if (name === 'BrowserOpenURL') this.effects.openUrl(String(args[0] ?? ''));
    }
    this.post({ op: name, args });
  }

  /** Takes one message from the back end, as an object or as JSON text. */
  receive(raw: unknown): void {
    if (this.lost !== null) return;
    let msg: unknown = raw;
    if (typeof raw === 'string') {
      try {
        msg = JSON.parse(raw);
      } catch {
        console.warn('bridge: message is not JSON');
        return;
      }
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) {
      console.warn('bridge: message is not an object');
      return;
    }
    const m = msg as Record<string, unknown>;
    if (typeof m.id === 'number') {
      const p = this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      if ('error' in m) p.reject(new Error(typeof m.error === 'string' ? m.error : JSON.stringify(m.error)));
      else p.resolve(m.result ?? null);
    } else if (typeof m.event === 'string') {
      this.dispatch(m.event, m.data ?? null);
    } else if (m.op === 'WindowSetTitle' && Array.isArray(m.args)) {
      this.effects.setTitle(String(m.args[0] ?? ''));
    }
  }
}

interface WebkitHost {
  webkit?: { messageHandlers?: { bridge?: { postMessage(text: string): void } } };
  __rqReceive?: (msg: unknown) => void;
  WebSocket?: typeof WebSocket;
}

function pageEffects(): PageEffects {
  return {
    setTitle: (title) => {
      document.title = title;
    },
    openUrl: (url) => {
      window.open(url, '_blank', 'noopener');
    },
  };
}

export function connectBridge(win: Window & WebkitHost = window as Window & WebkitHost): Bridge {
  const handler = win.webkit?.messageHandlers?.bridge;
  if (handler) {
    const core = new BridgeCore((text) => handler.postMessage(text), pageEffects(), false);
    win.__rqReceive = (msg) => core.receive(msg);
    core.open();
    return core;
  }
  const url = new URL('bridge', win.location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new (win.WebSocket ?? WebSocket)(url);
  const core = new BridgeCore((text) => socket.send(text), pageEffects(), true);
  socket.addEventListener('open', () => core.open());
  socket.addEventListener('message', (e) => core.receive(typeof e.data === 'string' ? e.data : ''));
  // Every other end is a loss of the program: its exit or crash, or a socket it
  // cut (1006 without a close frame). An error event is always followed by a
  // close, whose code alone tells a takeover from a loss.
  socket.addEventListener('close', (e) => core.close(e.code === TAKEN_OVER_CODE ? 'superseded' : 'closed'));
  return core;
}

/** Connects on first use, so the receiver exists only once the page subscribes. */
export function lazyBridge(connect: () => Bridge = connectBridge): Bridge {
  let bridge: Bridge | null = null;
  const get = () => (bridge ??= connect());
  return {
    call: (method, ...args) => get().call(method, ...args),
    on: (event, handler) => get().on(event, handler),
    op: (name, ...args) => get().op(name, ...args),
  };
}
