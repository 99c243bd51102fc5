import type { CSSProperties, MouseEvent } from 'react';
import { useScreen, useStore } from '../hooks';
import { tr } from '../state/model';

// The kit's drag areas, kept as documentation: our kit starts drags from WindowStartDrag.
const DRAG = { '--wails-draggable': 'drag' } as CSSProperties;
const NO_DRAG = { '--wails-draggable': 'no-drag' } as CSSProperties;

const BUTTON =
  'flex h-8 w-11 items-center justify-center text-[oklch(70.5%_.015_286.067)] transition-colors duration-150 hover:text-white';

export function TitleBar() {
  const store = useStore();
  const { t } = useScreen();
  const onMouseDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    if ((e.target as HTMLElement).closest('[data-no-drag]')) return;
    store.startDrag();
  };
  return (
    <div data-part="titlebar" className="flex h-8 shrink-0 items-stretch justify-end border-b border-white/5" style={DRAG} onMouseDown={onMouseDown}>
      <div data-no-drag="" className="flex" style={NO_DRAG}>
        <button
          type="button"
          className={`${BUTTON} hover:bg-white/10`}
          aria-label={tr(t, 'titlebar.minimise')}
          title={tr(t, 'titlebar.minimise')}
          onClick={() => store.minimise()}
        >
          <span className="block h-px w-[10px] bg-current" />
        </button>
        <button
          type="button"
          className={`${BUTTON} hover:bg-[oklch(63.7%_.237_25.331)]`}
          aria-label={tr(t, 'titlebar.close')}
          title={tr(t, 'titlebar.close')}
          onClick={() => store.close()}
        >
          <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
            <path d="M1 1 9 9M9 1 1 9" stroke="currentColor" strokeWidth="1.2" strokeLinecap="round" />
          </svg>
        </button>
      </div>
    </div>
  );
}
