import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/App';
import { StoreContext } from '../src/hooks';
import { createScreenStore } from '../src/state/store';
import { fakePlatform } from './fakes';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const part = (name: string) => document.querySelector<HTMLElement>(`[data-part="${name}"]`);
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));
// Fake animation frames run on a 16 ms clock.
const FRAME = 16;

function mount() {
  const env = fakePlatform({ saved: 'en' });
  const store = createScreenStore(env.platform);
  render(
    <StoreContext.Provider value={store}>
      <App />
    </StoreContext.Provider>,
  );
  return { ...env, store };
}

describe('layer timing', () => {
  it('the journal panel shows two frames after opening and is removed 260 ms after closing', () => {
    mount();
    fireEvent.click(part('journal-tab')!);
    expect(part('journal-layer')!.dataset.visible).toBe('false');
    advance(FRAME);
    expect(part('journal-layer')!.dataset.visible).toBe('false');
    advance(FRAME);
    expect(part('journal-layer')!.dataset.visible).toBe('true');
    fireEvent.click(part('journal-close-tab')!);
    expect(part('journal-layer')!.dataset.visible).toBe('false');
    advance(259);
    expect(part('journal-layer')).not.toBeNull();
    advance(1);
    expect(part('journal-layer')).toBeNull();
  });

  it('the dialog is removed 180 ms after its answer', () => {
    const { bridge } = mount();
    act(() => bridge.emit('confirm:show', { title: 'T', message: 'M' }));
    advance(3 * FRAME);
    expect(part('dialog-layer')!.dataset.visible).toBe('true');
    fireEvent.click(part('cancel')!);
    expect(part('dialog-layer')!.dataset.visible).toBe('false');
    advance(179);
    expect(part('dialog-layer')).not.toBeNull();
    advance(1);
    expect(part('dialog-layer')).toBeNull();
  });

  it('the copied pill fades in, fades out after 1200 ms and leaves 160 ms later; a second copy restarts it', () => {
    const { bridge, clipboard } = mount();
    act(() => bridge.emit('log', { level: 'info', timestamp: '10:00:00', message: 'm' }));
    fireEvent.click(part('journal-tab')!);
    advance(2 * FRAME);
    fireEvent.click(part('copy')!);
    expect(clipboard).toEqual(['10:00:00 [Info] m']);
    expect(part('copied')!.style.opacity).toBe('0');
    advance(2 * FRAME);
    expect(part('copied')!.style.opacity).toBe('1');
    advance(1000);
    fireEvent.click(part('copy')!);
    advance(1199);
    expect(part('copied')!.style.opacity).toBe('1');
    advance(1);
    expect(part('copied')!.style.opacity).toBe('0');
    advance(159);
    expect(part('copied')).not.toBeNull();
    advance(1);
    expect(part('copied')).toBeNull();
  });

  it.each([
    ['an empty journal touches nothing and shows no pill', [], false],
    ['a refused clipboard still shows the pill', [{ level: 'info', timestamp: '1', message: 'm' }], true],
  ])('%s', (_, logs, pill) => {
    const env = fakePlatform({ saved: 'en' });
    const writes: string[] = [];
    env.platform.writeClipboard = (text) => {
      writes.push(text);
      return Promise.reject(new Error('denied'));
    };
    const store = createScreenStore(env.platform);
    render(
      <StoreContext.Provider value={store}>
        <App />
      </StoreContext.Provider>,
    );
    act(() => env.bridge.emit('logs:replace', logs));
    fireEvent.click(part('journal-tab')!);
    advance(2 * FRAME);
    fireEvent.click(part('copy')!);
    advance(2 * FRAME);
    expect(writes).toHaveLength(logs.length === 0 ? 0 : 1);
    expect(part('copied')?.style.opacity ?? null).toBe(pill ? '1' : null);
  });
});
