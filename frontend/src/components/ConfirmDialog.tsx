import { useEffect, useRef } from 'react';
import { usePresence, useScreen, useStore } from '../hooks';
import type { Confirmation } from '../state/model';
import { tr } from '../state/model';

// Closing transition length: the layer is removed once it has faded out.
const DIALOG_REMOVE_MS = 180;

export function ConfirmDialog() {
  const store = useStore();
  const { payload, t } = useScreen();
  const { mounted, visible } = usePresence(payload !== null, DIALOG_REMOVE_MS);
  // The last confirmation stays on the card while it fades out.
  const shown = useRef<Confirmation | null>(null);
  if (payload) shown.current = payload;
  const continueButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!visible) return;
    const frame = requestAnimationFrame(() => continueButton.current?.focus());
    const onKey = (e: KeyboardEvent) => {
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
    <div data-part="dialog-layer" data-visible={visible} className="fixed inset-0 z-50 flex items-center justify-center" role="dialog" aria-modal="true" aria-label={title}>
      <div className="absolute inset-0 bg-black/60" style={{ ...fade, opacity: visible ? 1 : 0 }} />
      <div
        data-part="dialog-card"
        className="relative w-[360px] rounded-[18px] border border-[var(--border)] bg-[var(--card)] px-[22px] pt-5 pb-[18px] shadow-[0_24px_64px_rgba(0,0,0,0.55)]"
        style={{ ...fade, opacity: visible ? 1 : 0, transform: visible ? 'none' : 'translateY(6px) scale(0.97)' }}
      >
        <div className="mb-2.5 text-[16px] font-semibold text-[var(--foreground)]">{title}</div>
        <div className="mb-[18px] text-[13px] break-words whitespace-pre-line text-[var(--muted-foreground)]">{message}</div>
        <div className="flex justify-end gap-2">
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
