import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import { LOST_EVENT } from '../src/bridge';
import { catalogues } from '../src/generated/catalogue';
import { StoreContext } from '../src/hooks';
import { createScreenStore } from '../src/state/store';
import { fakePlatform, microtasks } from './fakes';

afterEach(cleanup);

const frame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));
// One act per frame, so the updates of each frame render before the next.
const frames = async () => {
  for (let i = 0; i < 4; i++) await act(frame);
};

async function mount(locale: 'ru' | 'en' = 'en', connections = [{ id: 'stock', username: 'root', password: 'pw' }]) {
  const env = fakePlatform({ saved: locale });
  const store = createScreenStore(env.platform);
  const view = render(
    <StoreContext.Provider value={store}>
      <App />
    </StoreContext.Provider>,
  );
  await act(async () => {
    env.bridge.pending('SetLocale').resolve(null);
    await microtasks();
    env.bridge.pending('LoadProfile').resolve({ name: 'Giga', connections });
    await microtasks();
  });
  return { ...env, store, view };
}

const part = (name: string) => document.querySelector(`[data-part="${name}"]`);

describe('screen', () => {
  it('shows one card per connection with Install, and the reveal button is out of the tab order', async () => {
    await mount('en');
    expect(document.querySelectorAll('[data-part="connection-card"]')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Install' }).className).toContain('rq-button-primary');
    const reveal = part('reveal') as HTMLButtonElement;
    expect(reveal.tabIndex).toBe(-1);
    const field = screen.getByPlaceholderText('Enter password') as HTMLInputElement;
    expect(field.type).toBe('password');
    fireEvent.click(reveal);
    expect(field.type).toBe('text');
    expect(reveal.getAttribute('aria-label')).toBe('Hide password');
  });

  it('keeps each connection\'s shown state while a failed run\'s card hides the cards', async () => {
    const { bridge } = await mount('en', [
      { id: 'stock', username: 'root', password: 'a' },
      { id: 'openwrt', username: 'admin', password: 'b' },
    ]);
    const fields = () => [...document.querySelectorAll<HTMLInputElement>('[data-part="connection-card"] input:not([disabled])')].map((f) => f.type);
    fireEvent.click(document.querySelectorAll('[data-part="reveal"]')[1]);
    expect(fields()).toEqual(['password', 'text']);
    act(() => bridge.emit('status', { title: 'T', text: 'x', state: 'working', isBusy: true }));
    expect(fields()).toEqual([]);
    vi.useFakeTimers();
    try {
      act(() => bridge.emit('workflow:done'));
      act(() => bridge.emit('status', { title: 'T', text: 'x', state: 'error', isBusy: false }));
      act(() => vi.advanceTimersByTime(2800));
    } finally {
      vi.useRealTimers();
    }
    expect(fields()).toEqual(['password', 'text']);
  });

  it('an empty profile still offers Install', async () => {
    await mount('en', []);
    expect(document.querySelectorAll('[data-part="connection-card"]')).toHaveLength(0);
    expect(screen.getByRole('button', { name: 'Install' })).toBeTruthy();
  });

  it('the language switch shows the other language', async () => {
    const { store } = await mount('ru');
    const sw = part('language') as HTMLButtonElement;
    expect(sw.title).toBe(catalogues.ru['language.english']);
    expect(sw.querySelector('img')!.getAttribute('src')).toBe('flags/en.png');
    act(() => store.switchLocale('en'));
    expect(sw.title).toBe(catalogues.en['language.russian']);
    expect(sw.querySelector('img')!.getAttribute('src')).toBe('flags/ru.png');
  });

  it('a busy error status shows no progress bar, a busy working one does', async () => {
    const { bridge } = await mount();
    act(() => bridge.emit('status', { title: 'T', text: 'x', state: 'working', isBusy: true }));
    expect(part('progress')).not.toBeNull();
    act(() => bridge.emit('status', { title: 'T', text: 'x', state: 'error', isBusy: true }));
    expect(part('progress')).toBeNull();
    expect(part('status-card')!.textContent).toContain('Error');
  });

  it('an unknown level shows the info badge in the journal', async () => {
    const { bridge } = await mount('en');
    act(() => bridge.emit('log', { level: 'mystery', timestamp: '10:00:00', message: 'odd' }));
    fireEvent.click(part('journal-tab')!);
    await frames();
    const row = part('log-row')!;
    expect(row.querySelector('[data-badge]')!.getAttribute('data-badge')).toBe('outline');
    expect(row.textContent).toBe('10:00:00Infoodd');
  });

  it('the dialog focuses Continue, Escape cancels, Enter continues, and keys do nothing without it', async () => {
    const { bridge } = await mount('en');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(bridge.methods()).not.toContain('ConfirmResponse');

    act(() => bridge.emit('confirm:show', { title: 'Flash?', message: 'sure' }));
    await frames();
    expect(part('dialog-layer')!.getAttribute('data-visible')).toBe('true');
    expect(document.activeElement?.textContent).toBe('Continue');
    const esc = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true, bubbles: true });
    act(() => {
      window.dispatchEvent(esc);
    });
    expect(esc.defaultPrevented).toBe(true);
    expect(bridge.pending('ConfirmResponse').args).toEqual([false]);

    act(() => bridge.emit('confirm:show', { title: 'Again?', message: 'sure' }));
    await frames();
    act(() => {
      fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    });
    expect(bridge.pending('ConfirmResponse').args).toEqual([true]);
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(bridge.methods()).not.toContain('ConfirmResponse');
  });

  it('a lost bridge closes the dialog and shows its card over a disabled Install', async () => {
    const { bridge } = await mount('en');
    act(() => bridge.emit('status', { title: 'Writing firmware', text: 'x', state: 'working', isBusy: true }));
    act(() => bridge.emit('confirm:show', { title: 'Flash?', message: 'sure' }));
    await frames();
    act(() => bridge.emit(LOST_EVENT, 'closed'));
    await act(() => new Promise((r) => setTimeout(r, 200)));
    expect(part('dialog-layer')).toBeNull();
    expect(part('progress')).toBeNull();
    const card = part('status-card')!;
    expect(card.getAttribute('data-state')).toBe('error');
    expect(card.textContent).toContain(catalogues.en['bridge.lostTitle']);
    expect(card.textContent).toContain(catalogues.en['bridge.lostText']);
    const install = screen.getByRole('button', { name: 'Install' }) as HTMLButtonElement;
    expect(install.disabled).toBe(true);
    fireEvent.click(install);
    expect(bridge.methods()).not.toContain('Start');
  });

  it('Enter answers no while the Cancel button holds the focus', async () => {
    const { bridge } = await mount('en');
    act(() => bridge.emit('confirm:show', { title: 'Flash?', message: 'sure' }));
    await frames();
    const cancel = part('cancel') as HTMLButtonElement;
    act(() => cancel.focus());
    act(() => {
      fireEvent.keyDown(cancel, { key: 'Enter' });
    });
    expect(bridge.pending('ConfirmResponse').args).toEqual([false]);
  });

  it.each([
    ['an empty build id shows no label', '', null],
    ['a build id shows behind the prefix', 'ec1f6bb', 'ec1f6bb'],
  ])('%s', async (_, id, shown) => {
    const { bridge } = await mount();
    await act(async () => {
      bridge.pending('CommitHash').resolve(id);
      await microtasks();
    });
    const label = part('build');
    if (shown === null) {
      expect(label).toBeNull();
    } else {
      expect(label!.textContent!.endsWith(shown)).toBe(true);
      expect(label!.getAttribute('aria-hidden')).toBe('true');
    }
  });

  it('the title bar starts a drag from its empty area only', async () => {
    const { bridge } = await mount();
    bridge.ops = [];
    fireEvent.mouseDown(part('titlebar')!, { button: 0 });
    fireEvent.mouseDown(part('titlebar')!, { button: 2 });
    fireEvent.mouseDown(screen.getByRole('button', { name: 'Close' }), { button: 0 });
    expect(bridge.ops.map((o) => o.name)).toEqual(['WindowStartDrag']);
  });
});
