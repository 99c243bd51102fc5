import { useEffect, useRef } from 'react';
import { usePresence, useScreen, useStore } from '../hooks';
import type { Confirmation } from '../state/model';
import { tr } from '../state/model';

// Closing transition length: the layer is removed once it has faded out.
const DIALOG_REMOVE_MS = 180;
// One arrow key scrolls the message by about two lines, as the browser's own step.
const LINE_STEP_PX = 40;

/**
 * The message scrolls by the dialog's keys while the focus is on a button, so
 * a long text can be read without leaving Continue; null for other keys.
 */
function scrollFor(key: string, el: HTMLElement): number | null {
  const page = Math.max(LINE_STEP_PX, el.clientHeight - LINE_STEP_PX);
  switch (key) {
    case 'ArrowDown':
      return LINE_STEP_PX;
    case 'ArrowUp':
      return -LINE_STEP_PX;
    case 'PageDown':
      return page;
    case 'PageUp':
      return -page;
    case 'End':
      return el.scrollHeight;
    case 'Home':
      return -el.scrollHeight;
    default:
      return null;
  }
}

export function ConfirmDialog() {
  const store = useStore();
  const { payload, t } = useScreen();
  const { mounted, visible } = usePresence(payload !== null, DIALOG_REMOVE_MS);
  // The last confirmation stays on the card while it fades out.
  const shown = useRef<Confirmation | null>(null);
  if (payload) shown.current = payload;
  const continueButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const messageBox = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!visible) return;
    const frame = requestAnimationFrame(() => continueButton.current?.focus());
    const onKey = (e: KeyboardEvent) => {
      const message = messageBox.current;
      // The focused message scrolls by its own keys.
      if (message && e.target !== message && !e.altKey && !e.ctrlKey && !e.metaKey) {
        const delta = scrollFor(e.key, message);
        if (delta !== null) {
          e.preventDefault();
          message.scrollTop += delta;
          return;
        }
      }
      if (e.key !== 'Escape' && e.key !== 'Enter') return;
      e.preventDefault();
      e.stopPropagation();
      if (e.repeat) return;
      // Enter on a focused Cancel must not flash the router: it cancels.
      store.answer(e.key === 'Enter' && e.target !== cancelButton.current);
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [visible, store]);

  if (!mounted || !shown.current) return null;
  const { title, message } = shown.current;
  const fade = { transition: 'opacity 160ms ease, transform 160ms ease' };
  return (
    // The layer's padding keeps the card off the window's edges; a long message scrolls inside it.
    <div data-part="dialog-layer" data-visible={visible} className="fixed inset-0 z-50 flex items-center justify-center p-4" role="dialog" aria-modal="true" aria-label={title}>
      <div className="absolute inset-0 bg-black/60" style={{ ...fade, opacity: visible ? 1 : 0 }} />
      <div
        data-part="dialog-card"
        className="relative flex max-h-full w-[360px] flex-col rounded-[18px] border border-[var(--border)] bg-[var(--card)] px-[22px] pt-5 pb-[18px] shadow-[0_24px_64px_rgba(0,0,0,0.55)]"
        style={{ ...fade, opacity: visible ? 1 : 0, transform: visible ? 'none' : 'translateY(6px) scale(0.97)' }}
      >
        <div data-part="dialog-title" className="mb-2.5 shrink-0 text-[16px] font-semibold text-[var(--foreground)]">
          {title}
        </div>
        <div
          ref={messageBox}
          data-part="dialog-message"
          tabIndex={0}
          className="mb-[18px] min-h-0 overflow-y-auto rounded-md text-[13px] [overflow-wrap:anywhere] whitespace-pre-line text-[var(--muted-foreground)] outline-none [scrollbar-color:#ffffff24_transparent] [scrollbar-width:thin] focus-visible:ring-2 focus-visible:ring-white/40"
        >
          {message}
        </div>
        <div className="flex shrink-0 justify-end gap-2">
          <button
            ref={cancelButton}
            type="button"
            data-part="cancel"
            className="cursor-pointer rounded-full border border-[var(--border)] bg-transparent px-[18px] py-2 text-[13px] text-[var(--foreground)] transition-colors hover:bg-white/5"
            onClick={() => store.answer(false)}
          >
            {tr(t, 'dialog.cancel')}
          </button>
          <button
            ref={continueButton}
            type="button"
            data-part="continue"
            className="cursor-pointer rounded-full border-0 bg-[var(--primary)] px-[18px] py-2 text-[13px] text-[var(--primary-foreground)] transition-colors outline-none hover:bg-white focus-visible:ring-2 focus-visible:ring-white/40"
            onClick={() => store.answer(true)}
          >
            {tr(t, 'dialog.continue')}
          </button>
        </div>
      </div>
    </div>
  );
}
