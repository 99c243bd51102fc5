import type { Bridge, EventHandler, WindowOp } from '../src/bridge';
import type { Platform } from '../src/state/store';

interface CallRecord {
  method: string;
  args: unknown[];
  resolve(value: unknown): void;
  reject(err: unknown): void;
}

/** A bridge whose calls stay pending until the test settles them. */
export class FakeBridge implements Bridge {
  calls: CallRecord[] = [];
  ops: Array<{ name: WindowOp; args: unknown[] }> = [];
  /** Calls, subscriptions and ops in the order they were made. */
  trace: string[] = [];
  handlers = new Map<string, Set<EventHandler>>();

  call<T>(method: string, ...args: unknown[]): Promise<T> {
    this.trace.push(`call ${method}`);
    return new Promise<T>((resolve, reject) => {
      this.calls.push({ method, args, resolve: resolve as (v: unknown) => void, reject });
    });
  }
  on(event: string, handler: EventHandler): () => void {
    this.trace.push(`on ${event}`);
    const set = this.handlers.get(event) ?? new Set();
    this.handlers.set(event, set);
    set.add(handler);
    return () => set.delete(handler);
  }
  op(name: WindowOp, ...args: unknown[]): void {
    this.trace.push(`op ${name}`);
    this.ops.push({ name, args });
  }
  emit(event: string, data: unknown = null): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(data);
  }
  subscriberCount(): number {
    return [...this.handlers.values()].reduce((n, s) => n + s.size, 0);
  }
  pending(method: string): CallRecord {
    const c = this.calls.find((x) => x.method === method);
    if (!c) throw new Error(`no call of ${method}; calls: ${this.calls.map((x) => x.method).join(', ')}`);
    this.calls.splice(this.calls.indexOf(c), 1);
    return c;
  }
  methods(): string[] {
    return this.calls.map((c) => c.method);
  }
}

export function fakePlatform(opts: { saved?: string | null; browser?: string; storageThrows?: boolean } = {}) {
  const bridge = new FakeBridge();
  const stored = new Map<string, string>();
  if (opts.saved != null) stored.set('rq.locale', opts.saved);
  const clipboard: string[] = [];
  const docLang: string[] = [];
  const platform: Platform = {
    bridge,
    storage: {
      get: (k) => {
        if (opts.storageThrows) throw new Error('denied');
        return stored.get(k) ?? null;
      },
      set: (k, v) => {
        if (opts.storageThrows) throw new Error('denied');
        stored.set(k, v);
      },
    },
    browserLanguage: () => opts.browser,
    setDocumentLanguage: (c) => docLang.push(c),
    writeClipboard: async (text) => {
      clipboard.push(text);
    },
    siteUrl: 'https://site.test/',
    channelUrl: 'https://channel.test/',
  };
  return { platform, bridge, stored, clipboard, docLang };
}

export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
export const microtasks = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};
