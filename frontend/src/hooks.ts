import { createContext, useContext, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { ScreenState, ScreenStore } from './state/store';

export const StoreContext = createContext<ScreenStore | null>(null);

export function useStore(): ScreenStore {
  const store = useContext(StoreContext);
  if (!store) throw new Error('no screen store');
  return store;
}

export function useScreen(): ScreenState {
  const store = useStore();
  return useSyncExternalStore(store.subscribe, store.getState);
}

/**
 * Presence of a layer that animates in and out: inserted at once and made
 * visible two animation frames later (so its entering transition runs);
 * made invisible at once on closing and removed `removeMs` later.
 */
export function usePresence(open: boolean, removeMs: number): { mounted: boolean; visible: boolean } {
  const [visible, setVisible] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const wasOpen = useRef(false);
  useEffect(() => {
    if (open) {
      wasOpen.current = true;
      setLeaving(false);
      let inner = 0;
      const outer = requestAnimationFrame(() => {
        inner = requestAnimationFrame(() => setVisible(true));
      });
      return () => {
        cancelAnimationFrame(outer);
        cancelAnimationFrame(inner);
      };
    }
    setVisible(false);
    if (!wasOpen.current) return;
    wasOpen.current = false;
    setLeaving(true);
    const timer = setTimeout(() => setLeaving(false), removeMs);
    return () => clearTimeout(timer);
  }, [open, removeMs]);
  return { mounted: open || leaving, visible: open && visible };
}
