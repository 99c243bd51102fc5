import { describe, expect, it, vi } from 'vitest';
import { BridgeCore, BridgeLostError, LOST_EVENT, TAKEN_OVER_CODE, connectBridge } from '../src/bridge';

function core(browserMode = false) {
  const sent: unknown[] = [];
  const effects = { setTitle: vi.fn(), openUrl: vi.fn() };
  const bridge = new BridgeCore((text) => sent.push(JSON.parse(text)), effects, browserMode);
  return { bridge, sent, effects };
}

describe('bridge', () => {
  it('queues calls until open, then sends Ready first and the calls in order', () => {
    const { bridge, sent } = core();
    void bridge.call('SetLocale', 'ru');
    void bridge.call('CommitHash');
    expect(sent).toEqual([]);
    bridge.open();
    expect(sent).toEqual([
      { op: 'Ready' },
      { id: 1, method: 'SetLocale', args: ['ru'] },
      { id: 2, method: 'CommitHash', args: [] },
    ]);
  });

  it('resolves results, rejects with the error text, and ignores unknown ids', async () => {
    const { bridge } = core();
    bridge.open();
    const ok = bridge.call('CommitHash');
    const bad = bridge.call('Start');
    bridge.receive({ id: 99, result: 'stray' });
    bridge.receive({ id: 2, error: 'app not ready to start' });
    bridge.receive('{"id":1,"result":"ec1f6bb"}');
    await expect(ok).resolves.toBe('ec1f6bb');
    await expect(bad).rejects.toThrow('app not ready to start');
  });

  it('delivers events to every subscription until it is removed; a failing handler does not stop the rest', () => {
    const { bridge } = core();
    const seen: unknown[] = [];
    const off = bridge.on('log', (d) => seen.push(['a', d]));
    bridge.on('log', () => {
      throw new Error('boom');
    });
    bridge.on('log', (d) => seen.push(['b', d]));
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.receive({ event: 'log', data: { m: 1 } });
    off();
    bridge.receive({ event: 'log', data: null });
    bridge.receive({ event: 'workflow:done' });
    err.mockRestore();
    expect(seen).toEqual([
      ['a', { m: 1 }],
      ['b', { m: 1 }],
      ['b', null],
    ]);
  });

  it.each(['not json', '[1,2]', 'null', '42'])('ignores the malformed message %j', (text) => {
    const { bridge } = core();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(() => bridge.receive(text)).not.toThrow();
    warn.mockRestore();
  });

  it('browser mode sets the title and opens links in the page, and still tells the kit', () => {
    const { bridge, sent, effects } = core(true);
    bridge.open();
    bridge.op('WindowSetTitle', 'T');
    bridge.op('BrowserOpenURL', 'https://x.test/');
    bridge.receive({ op: 'WindowSetTitle', args: ['From back end'] });
    expect(effects.setTitle.mock.calls).toEqual([['T'], ['From back end']]);
    expect(effects.openUrl.mock.calls).toEqual([['https://x.test/']]);
    expect(sent.slice(1)).toEqual([
      { op: 'WindowSetTitle', args: ['T'] },
      { op: 'BrowserOpenURL', args: ['https://x.test/'] },
    ]);
  });

  it('desktop mode leaves window ops to the kit', () => {
    const { bridge, effects } = core(false);
    bridge.op('BrowserOpenURL', 'https://x.test/');
    expect(effects.openUrl).not.toHaveBeenCalled();
  });

  it('once closed, rejects pending and later calls as lost, sends nothing and takes nothing in', async () => {
    const { bridge, sent } = core();
    bridge.open();
    const pending = bridge.call('LoadProfile');
    const seen: unknown[] = [];
    bridge.on('status', (d) => seen.push(d));
    bridge.close('closed');
    await expect(pending).rejects.toThrow(new BridgeLostError('closed'));
    const later = bridge.call('Start');
    await expect(later).rejects.toBeInstanceOf(BridgeLostError);
    await expect(later).rejects.toMatchObject({ loss: 'closed', message: 'bridge closed' });
    bridge.op('Quit');
    bridge.receive({ event: 'status', data: { state: 'working' } });
    expect(sent).toEqual([{ op: 'Ready' }, { id: 1, method: 'LoadProfile', args: [] }]);
    expect(seen).toEqual([]);
  });

  it('tells the page of the first loss only, before it rejects the calls', async () => {
    const { bridge } = core(true);
    bridge.open();
    const order: string[] = [];
    bridge.on(LOST_EVENT, (loss) => order.push(`lost ${String(loss)}`));
    const pending = bridge.call('LoadProfile').catch((e: Error) => order.push(e.message));
    bridge.close('superseded');
    bridge.close('closed');
    await pending;
    expect(order).toEqual(['lost superseded', 'bridge taken over by a newer page']);
  });

  it.each([
    [TAKEN_OVER_CODE, 'superseded', 'bridge taken over by a newer page'],
    [1006, 'closed', 'bridge closed'],
    [1000, 'closed', 'bridge closed'],
    [1001, 'closed', 'bridge closed'],
  ])('browser door: a close with code %d is the loss %j, rejecting with %j', async (code, loss, text) => {
    const sockets: FakeSocket[] = [];
    class FakeSocket extends EventTarget {
      sent: string[] = [];
      constructor(readonly url: URL) {
        super();
        sockets.push(this);
      }
      send(text: string) {
        this.sent.push(text);
      }
    }
    const win = { location: { href: 'http://127.0.0.1:9/tok/' }, WebSocket: FakeSocket } as unknown as Window;
    const bridge = connectBridge(win as never);
    const told: unknown[] = [];
    bridge.on(LOST_EVENT, (d) => told.push(d));
    const call = bridge.call('LoadProfile');
    expect(sockets[0].url.href).toBe('ws://127.0.0.1:9/tok/bridge');
    sockets[0].dispatchEvent(new Event('open'));
    expect(sockets[0].sent).toEqual(['{"op":"Ready"}', '{"id":1,"method":"LoadProfile","args":[]}']);
    sockets[0].dispatchEvent(Object.assign(new Event('close'), { code }));
    await expect(call).rejects.toThrow(text);
    expect(told).toEqual([loss]);
  });

  it('desktop door: installs the receiver, then posts Ready through the message handler', async () => {
    const posted: string[] = [];
    const win = { webkit: { messageHandlers: { bridge: { postMessage: (t: string) => posted.push(t) } } } } as unknown as Window;
    const bridge = connectBridge(win as never);
    const receive = (win as unknown as { __rqReceive: (m: unknown) => void }).__rqReceive;
    expect(typeof receive).toBe('function');
    expect(posted).toEqual(['{"op":"Ready"}']);
    const answer = bridge.call('IsRunning');
    receive({ id: 1, result: false });
    await expect(answer).resolves.toBe(false);
  });
});
