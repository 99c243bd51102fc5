import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { catalogues } from '../src/generated/catalogue';
import { BridgeLostError, LOST_EVENT } from '../src/bridge';
import { lostStatus, screenLayout } from '../src/state/model';
import { createScreenStore } from '../src/state/store';
import { fakePlatform, microtasks } from './fakes';

const PROFILE = {
  name: 'Keenetic Giga',
  profileId: 'keenetic-giga',
  connections: [
    { id: 'stock', displayName: 'Stock', host: '192.168.1.1', port: 22, username: 'root', password: 'keenetic', transportLabel: 'SSH', transferLabel: '' },
    { id: 'openwrt', displayName: 'Openwrt', host: '192.168.1.1', port: 23, username: 'admin', password: '', transportLabel: 'Telnet', transferLabel: '' },
  ],
  phases: null,
};

function started(opts: Parameters<typeof fakePlatform>[0] = { saved: 'ru' }) {
  const env = fakePlatform(opts);
  const store = createScreenStore(env.platform);
  store.start();
  return { ...env, store };
}

async function loaded(opts?: Parameters<typeof fakePlatform>[0]) {
  const env = started(opts);
  env.bridge.pending('SetLocale').resolve(null);
  await microtasks();
  env.bridge.pending('LoadProfile').resolve(PROFILE);
  await microtasks();
  return env;
}

const status = (state: string, title = 't') => ({ title, text: 'x', state, isBusy: true });

describe('start-up', () => {
  it('sets the language, calls and subscribes in one turn, LoadProfile only after SetLocale settles', async () => {
    const { bridge, docLang } = started({ saved: 'en' });
    expect(docLang).toEqual(['en']);
    expect(bridge.trace).toEqual([
      'call SetLocale',
      'on log',
      'on logs:replace',
      'on status',
      'on workflow:done',
      'on workflow:running',
      'call CommitHash',
      'on confirm:show',
      'on bridge:lost',
    ]);
    expect(bridge.calls[0].args).toEqual(['en']);
    await microtasks();
    expect(bridge.methods()).not.toContain('LoadProfile');
    bridge.pending('SetLocale').resolve(null);
    await microtasks();
    expect(bridge.methods()).toContain('LoadProfile');
  });

  it('still loads the profile when SetLocale fails', async () => {
    const { bridge } = started();
    bridge.pending('SetLocale').reject(new Error('nope'));
    await microtasks();
    expect(bridge.methods()).toContain('LoadProfile');
  });

  it('keeps the profile, the passwords and sets the window title', async () => {
    const { store, bridge } = await loaded({ saved: 'ru' });
    const s = store.getState();
    expect(s.profile?.name).toBe('Keenetic Giga');
    expect(s.passwords).toEqual({ stock: 'keenetic', openwrt: '' });
    expect(s.loadError).toBeNull();
    const title = catalogues.ru.windowTitle.replace('{name}', 'Keenetic Giga');
    expect(bridge.ops).toEqual([{ name: 'WindowSetTitle', args: [title] }]);
  });

  it.each([
    ['an error object', new Error('profile text is empty'), 'profile text is empty'],
    ['a plain value', 'broken', 'broken'],
    ['a result that is no profile view', undefined, 'profile view is not an object'],
  ])('shows the load failure text for %s', async (_, outcome, text) => {
    const { store, bridge } = started();
    bridge.pending('SetLocale').resolve(null);
    await microtasks();
    const call = bridge.pending('LoadProfile');
    if (outcome === undefined) call.resolve(null);
    else call.reject(outcome);
    await microtasks();
    expect(store.getState().loadError).toBe(text);
    expect(store.getState().profile).toBeNull();
  });

  it('accepts a profile whose connections are null', async () => {
    const { store, bridge } = started();
    bridge.pending('SetLocale').resolve(null);
    await microtasks();
    bridge.pending('LoadProfile').resolve({ ...PROFILE, connections: null });
    await microtasks();
    expect(store.getState().profile?.connections).toEqual([]);
  });

  it('keeps the build id, and an empty one on failure', async () => {
    const ok = started();
    ok.bridge.pending('CommitHash').resolve('ec1f6bb');
    await microtasks();
    expect(ok.store.getState().buildId).toBe('ec1f6bb');
    const bad = started();
    bad.bridge.pending('CommitHash').reject(new Error('x'));
    await microtasks();
    expect(bad.store.getState().buildId).toBe('');
  });
});

describe('initial language', () => {
  it.each([
    ['saved "de" is ignored, browser en-US', { saved: 'de', browser: 'en-US' }, 'en'],
    ['saved "en" wins over a Russian browser', { saved: 'en', browser: 'ru-RU' }, 'en'],
    ['browser "RU-ru"', { browser: 'RU-ru' }, 'ru'],
    ['browser "uk"', { browser: 'uk' }, 'en'],
    ['no browser language', {}, 'en'],
    ['storage that throws falls back to the browser', { saved: 'en', browser: 'ru', storageThrows: true }, 'ru'],
  ])('%s', (_, opts, expected) => {
    const { store } = started(opts);
    expect(store.getState().locale).toBe(expected);
    expect(store.getState().t).toBe(catalogues[expected as 'ru' | 'en']);
  });
});

describe('events', () => {
  it('appends logs, replaces them, and null empties them', async () => {
    const { store, bridge } = await loaded();
    const line = (m: string) => ({ level: 'info', timestamp: '10:00:00', message: m });
    bridge.emit('log', line('a'));
    bridge.emit('log', line('b'));
    expect(store.getState().logs.map((l) => l.message)).toEqual(['a', 'b']);
    bridge.emit('logs:replace', [line('x')]);
    expect(store.getState().logs.map((l) => l.message)).toEqual(['x']);
    bridge.emit('logs:replace', null);
    expect(store.getState().logs).toEqual([]);
  });

  it('ignores malformed payloads', async () => {
    const { store, bridge } = await loaded();
    bridge.emit('log', 'text');
    bridge.emit('status', null);
    bridge.emit('confirm:show', 7);
    const s = store.getState();
    expect([s.logs.length, s.status, s.payload]).toEqual([0, null, null]);
  });

  it('takes a status, ends the run on workflow:done, and shows confirmations, newest winning', async () => {
    const { store, bridge } = await loaded();
    store.install();
    bridge.emit('status', status('working'));
    expect(store.getState().status?.state).toBe('working');
    bridge.emit('confirm:show', { title: 'A', message: 'a' });
    bridge.emit('confirm:show', { title: 'B', message: 'b' });
    expect(store.getState().payload).toEqual({ title: 'B', message: 'b' });
    store.answer(true);
    expect(store.getState().payload).toBeNull();
    expect(bridge.pending('ConfirmResponse').args).toEqual([true]);
    bridge.emit('workflow:done', null);
    expect(store.getState().isRunning).toBe(false);
  });
});

describe('a page that comes during a run', () => {
  it('keeps Install closed on workflow:running until workflow:done, and answers the re-sent confirmation once', async () => {
    const { store, bridge } = await loaded();
    bridge.emit('workflow:running', false);
    expect(store.getState().isRunning).toBe(false);
    bridge.emit('logs:replace', [{ level: 'section', timestamp: '10:00:00', message: 'Start' }]);
    bridge.emit('status', status('working'));
    bridge.emit('workflow:running', true);
    bridge.emit('confirm:show', { title: 'Flash', message: 'Go?' });
    const s = store.getState();
    expect([s.isRunning, s.logs.length, s.status?.state, s.payload?.title]).toEqual([true, 1, 'working', 'Flash']);
    store.install();
    expect(bridge.methods()).not.toContain('Start');
    store.answer(false);
    expect(bridge.calls.filter((c) => c.method === 'ConfirmResponse').map((c) => c.args)).toEqual([[false]]);
    bridge.emit('workflow:done', null);
    expect(store.getState().isRunning).toBe(false);
  });
});

describe('a page that has lost its bridge', () => {
  const CARDS = {
    superseded: (code: 'ru' | 'en') => ({ title: catalogues[code]['status.attention'], text: catalogues[code]['bridge.supersededText'], state: 'warning', isBusy: false }),
    closed: (code: 'ru' | 'en') => ({ title: catalogues[code]['bridge.lostTitle'], text: catalogues[code]['bridge.lostText'], state: 'error', isBusy: false }),
  };

  it.each(['superseded', 'closed'] as const)('%s mid-run: closes the dialog, shows why in either language, refuses Install', async (loss) => {
    const { store, bridge } = await loaded({ saved: 'ru' });
    store.install();
    bridge.pending('Start').resolve(null);
    bridge.emit('status', status('working'));
    bridge.emit('confirm:show', { title: 'Flash', message: 'Go?' });
    bridge.emit(LOST_EVENT, loss);
    let s = store.getState();
    expect([s.lost, s.payload]).toEqual([loss, null]);
    expect(screenLayout(s)).toEqual({ box: 'lost', install: true });
    expect(lostStatus(s.t, loss)).toEqual(CARDS[loss]('ru'));
    for (const t of ['ru', 'en'] as const) expect(CARDS[loss](t).text, t).toBeTruthy();

    bridge.emit('workflow:done', null);
    store.install();
    expect(bridge.methods()).not.toContain('Start');
    store.switchLocale('en');
    s = store.getState();
    expect(lostStatus(s.t, s.lost!)).toEqual(CARDS[loss]('en'));
    // Calls after the loss fail as lost and change nothing; a second loss is not the page's story.
    bridge.pending('SetLocale').reject(new BridgeLostError(loss === 'closed' ? 'superseded' : 'closed'));
    store.editPassword('stock', 'x');
    bridge.pending('UpdatePassword').reject(new BridgeLostError(loss));
    await microtasks();
    expect(store.getState().lost).toBe(loss);
    expect(store.getState().loadError).toBeNull();
  });

  it('a call failing as lost shows the loss even when no event told the page, and never as a profile error', async () => {
    const { store, bridge } = started();
    bridge.pending('SetLocale').reject(new BridgeLostError('closed'));
    await microtasks();
    bridge.pending('LoadProfile').reject(new BridgeLostError('closed'));
    await microtasks();
    const s = store.getState();
    expect([s.lost, s.loadError]).toEqual(['closed', null]);
    expect(screenLayout(s)).toEqual({ box: 'lost', install: true });
  });

  it('a Start refused because the bridge went ends the run and shows the loss', async () => {
    const { store, bridge } = await loaded();
    store.install();
    bridge.pending('Start').reject(new BridgeLostError('closed'));
    await microtasks();
    const s = store.getState();
    expect([s.isRunning, s.lost]).toEqual([false, 'closed']);
  });

  it('over a load error, the loss is what the page shows', async () => {
    const { store, bridge } = started();
    bridge.pending('SetLocale').resolve(null);
    await microtasks();
    bridge.pending('LoadProfile').reject(new Error('failed to parse phases: bad'));
    await microtasks();
    bridge.emit(LOST_EVENT, 'closed');
    expect(screenLayout(store.getState())).toEqual({ box: 'lost', install: true });
  });

  it('after teardown a loss changes nothing', () => {
    const { store, bridge } = started();
    const handlers = [...(bridge.handlers.get(LOST_EVENT) ?? [])];
    store.teardown();
    for (const h of handlers) h('closed');
    expect(store.getState().lost).toBeNull();
  });
});

describe('error timer', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('removes an error status 2800 ms after the latest of two', async () => {
    const { store, bridge } = started();
    bridge.emit('status', status('error', 'first'));
    vi.advanceTimersByTime(1000);
    bridge.emit('status', status('error', 'second'));
    vi.advanceTimersByTime(2799);
    expect(store.getState().status?.title).toBe('second');
    vi.advanceTimersByTime(1);
    expect(store.getState().status).toBeNull();
  });

  it('leaves other states alone, and Install and teardown cancel the timer', async () => {
    const { store, bridge } = started();
    bridge.emit('status', status('success'));
    vi.advanceTimersByTime(10_000);
    expect(store.getState().status?.state).toBe('success');

    bridge.emit('status', status('error'));
    store.install();
    bridge.emit('status', status('working'));
    vi.advanceTimersByTime(5000);
    expect(store.getState().status?.state).toBe('working');

    bridge.emit('status', status('error'));
    store.teardown();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a lost bridge cancels the timer: the loss stays on screen', async () => {
    const { store, bridge } = started();
    bridge.emit('status', status('error'));
    bridge.emit(LOST_EVENT, 'closed');
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(10_000);
    expect(screenLayout(store.getState()).box).toBe('lost');
  });
});

describe('install', () => {
  it('clears the journal and status, calls Start once for two quick presses', async () => {
    const { store, bridge } = await loaded();
    bridge.emit('log', { level: 'info', timestamp: '1', message: 'old' });
    bridge.emit('status', status('success'));
    store.install();
    store.install();
    const s = store.getState();
    expect([s.logs.length, s.status, s.isRunning]).toEqual([0, null, true]);
    expect(bridge.methods().filter((m) => m === 'Start')).toHaveLength(1);
  });

  it('returns to idle at once when Start is refused', async () => {
    const { store, bridge } = await loaded();
    store.install();
    bridge.pending('Start').reject(new Error('app not ready to start'));
    await microtasks();
    const s = store.getState();
    expect([s.isRunning, s.logs.length, s.status, s.loadError]).toEqual([false, 0, null, null]);
    store.install();
    expect(bridge.methods()).toContain('Start');
  });
});

describe('operations', () => {
  it('switching language saves it, tells the back end and retitles the window', async () => {
    const { store, bridge, stored, docLang } = await loaded({ saved: 'ru' });
    bridge.ops = [];
    store.switchLocale('en');
    expect(store.getState().locale).toBe('en');
    expect(stored.get('rq.locale')).toBe('en');
    expect(docLang.at(-1)).toBe('en');
    expect(bridge.pending('SetLocale').args).toEqual(['en']);
    expect(bridge.ops).toEqual([{ name: 'WindowSetTitle', args: [catalogues.en.windowTitle.replace('{name}', 'Keenetic Giga')] }]);
  });

  it('does not set a title before a profile is loaded', () => {
    const { store, bridge } = started();
    store.switchLocale('en');
    expect(bridge.ops).toEqual([]);
  });

  it('sends each password change at once, in order', async () => {
    const { store, bridge } = await loaded();
    store.editPassword('stock', 'a');
    store.editPassword('stock', 'ab');
    expect(store.getState().passwords.stock).toBe('ab');
    expect(bridge.calls.filter((c) => c.method === 'UpdatePassword').map((c) => c.args)).toEqual([
      ['stock', 'a'],
      ['stock', 'ab'],
    ]);
  });

  it('maps window buttons and links to kit operations', () => {
    const { store, bridge } = started();
    store.minimise();
    store.close();
    store.openSite();
    store.openChannel();
    store.startDrag();
    expect(bridge.ops.map((o) => [o.name, ...o.args])).toEqual([
      ['WindowMinimise'],
      ['Quit'],
      ['BrowserOpenURL', 'https://site.test/'],
      ['BrowserOpenURL', 'https://channel.test/'],
      ['WindowStartDrag'],
    ]);
  });

  it('teardown removes all seven subscriptions', () => {
    const { store, bridge } = started();
    expect(bridge.subscriberCount()).toBe(7);
    store.teardown();
    expect(bridge.subscriberCount()).toBe(0);
  });
});

describe('copy all', () => {
  it('copies nothing from an empty journal', async () => {
    const { store, clipboard } = await loaded();
    expect(store.copyJournal()).toBe(false);
    expect(clipboard).toEqual([]);
  });

  it('writes "time [badge] message" lines, an unknown level reading as info', async () => {
    const { store, bridge, clipboard } = await loaded({ saved: 'en' });
    bridge.emit('logs:replace', [
      { level: 'section', timestamp: '10:00:00', message: 'Backup' },
      { level: 'warning', timestamp: '10:00:01', message: 'failed' },
      { level: 'mystery', timestamp: '10:00:02', message: 'odd' },
    ]);
    expect(store.copyJournal()).toBe(true);
    expect(clipboard).toEqual(['10:00:00 [Stage] Backup\n10:00:01 [Error] failed\n10:00:02 [Info] odd']);
  });
});
