import { useEffect, useRef, useState } from 'react';
import { usePresence, useScreen, useStore } from '../hooks';
import { tr } from '../state/model';
import { Icon } from './Icon';
import { JournalList } from './JournalList';

// Closing transition length: the layer is removed once it has faded out.
const PANEL_REMOVE_MS = 260;
// Copy feedback: the pill shows this long, then fades for the second span before removal.
const COPIED_SHOW_MS = 1200;
const COPIED_FADE_MS = 160;

function useCopyFeedback() {
  const [pill, setPill] = useState({ mounted: false, visible: false });
  const timers = useRef<{ frames: number[]; timeouts: ReturnType<typeof setTimeout>[] }>({ frames: [], timeouts: [] });
  const cancel = () => {
    timers.current.frames.forEach(cancelAnimationFrame);
    timers.current.timeouts.forEach(clearTimeout);
    timers.current = { frames: [], timeouts: [] };
  };
  useEffect(() => cancel, []);
  const trigger = () => {
    cancel();
    setPill({ mounted: true, visible: false });
    const tm = timers.current;
    tm.frames.push(requestAnimationFrame(() => tm.frames.push(requestAnimationFrame(() => setPill({ mounted: true, visible: true })))));
    tm.timeouts.push(
      setTimeout(() => {
        setPill({ mounted: true, visible: false });
        tm.timeouts.push(setTimeout(() => setPill({ mounted: false, visible: false }), COPIED_FADE_MS));
      }, COPIED_SHOW_MS),
    );
  };
  return { pill, trigger };
}

export function JournalPanel({ open, onClose }: { open: boolean; onClose: () => void }) {
  const store = useStore();
  const { logs, t } = useScreen();
  const { mounted, visible } = usePresence(open, PANEL_REMOVE_MS);
  const { pill, trigger } = useCopyFeedback();

  if (!mounted) return null;
  const motion = visible ? 'flyout-enter' : 'flyout-exit';
  const copy = () => {
    if (store.copyJournal()) trigger();
  };
  return (
    <div data-part="journal-layer" data-visible={visible} className="fixed inset-0 z-40" onClick={onClose}>
      <div
        className={`pointer-events-none absolute inset-0 bg-black/55 ${visible ? 'overlay-enter' : 'overlay-exit'}`}
        style={{ opacity: visible ? 1 : 0 }}
      />
      <div className="absolute inset-x-0 bottom-0 flex justify-center">
        <div
          className={`flex flex-col items-center ${motion}`}
          style={{ opacity: visible ? 1 : 0, transform: visible ? 'none' : 'translateY(32px)' }}
          onClick={(e) => e.stopPropagation()}
        >
          <button
            type="button"
            data-part="journal-close-tab"
            className="relative z-10 -mb-px h-10 w-[140px] cursor-pointer rounded-t-2xl border border-b-0 border-[var(--border)] bg-[var(--card)] text-[16px] font-semibold"
            onClick={onClose}
          >
            {tr(t, 'journal.title')}
          </button>
          <div data-part="journal-panel" className="mb-3 w-[466px] rounded-[24px] border border-[var(--border)] bg-[var(--card)] p-4">
            <div className="mb-3 flex h-[30px] items-center justify-between">
              <h2 className="text-[17px] font-semibold">{tr(t, 'journal.title')}</h2>
              <div className="flex items-center">
                {pill.mounted && (
                  <span
                    data-part="copied"
                    className="copy-feedback mr-2 rounded-full border border-[var(--border)] bg-[var(--card)] px-2.5 py-0.5 text-[12px]"
                    style={{ opacity: pill.visible ? 1 : 0 }}
                  >
                    {tr(t, 'journal.copied')}
                  </span>
                )}
                <button
                  type="button"
                  data-part="copy"
                  aria-label={tr(t, 'journal.copy')}
                  title={tr(t, 'journal.copy')}
                  className="flex h-[30px] w-[30px] cursor-pointer items-center justify-center rounded-[12px] border-0 bg-transparent text-[var(--muted-foreground)] transition-colors hover:text-[var(--foreground)]"
                  onClick={copy}
                >
                  <Icon name="copy" size={14} />
                </button>
              </div>
            </div>
            <JournalList logs={logs} t={t} visible={visible} />
          </div>
        </div>
      </div>
    </div>
  );
}
