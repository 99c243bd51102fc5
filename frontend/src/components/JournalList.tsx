import { memo, useLayoutEffect, useReducer, useRef, useState } from 'react';
import { type Catalogue, type LogView, levelBadgeText, levelStyle } from '../state/model';
import { Badge } from './Badge';

// Space between entries, the box's inner top padding, the first guess of a
// one-line entry's height, and how far beyond the visible part entries are kept.
const GAP_PX = 10;
const PAD_TOP_PX = 12;
const GUESS_PX = 18;
const OVERSCAN_PX = 240;
const BOX_HEIGHT_PX = 176;

const Row = memo(function Row({ entry, badge, index, last }: { entry: LogView; badge: string; index: number; last: boolean }) {
  const style = levelStyle(entry.level);
  return (
    <div data-part="log-row" data-index={index} className="flex items-start gap-2" style={{ marginBottom: last ? 0 : GAP_PX }}>
      <span className="shrink-0 text-[12px] text-[var(--muted-foreground)] tabular-nums">{entry.timestamp}</span>
      <Badge variant={style.badge} className="shrink-0 px-1.5 py-[3px] text-[11px] leading-none font-semibold">
        {badge}
      </Badge>
      <span className="min-w-0 text-[13px] leading-[1.35] [overflow-wrap:anywhere]" style={{ color: style.color }}>
        {entry.message}
      </span>
    </div>
  );
});

/**
 * The journal box. Only the entries in and near the visible part are in the
 * document, so a journal of thousands of lines renders and grows in constant
 * time; heights of entries that were shown are remembered, others guessed.
 * Kept by hand: @tanstack/react-virtual 3.15 took three to six times as long
 * to the next frame after a 5,000-line replace, needed its own end-following,
 * and added 46 KB to the bundle (`npm run perf` gives the figures).
 */
export function JournalList({ logs, t, visible }: { logs: readonly LogView[]; t: Catalogue; visible: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef<number[]>([]);
  const seen = useRef<{ logs: readonly LogView[]; visible: boolean }>({ logs: [], visible: false });
  const followEnd = useRef(true);
  const [scrollTop, setScrollTop] = useState(0);
  const [, remeasured] = useReducer((n: number) => n + 1, 0);

  const prev = seen.current;
  if (prev.logs !== logs || prev.visible !== visible) {
    // An append keeps every earlier entry; anything else is a new journal.
    const appended = logs.length >= prev.logs.length && (prev.logs.length === 0 || logs[prev.logs.length - 1] === prev.logs[prev.logs.length - 1]);
    if (!appended) heights.current = [];
    followEnd.current = true;
    seen.current = { logs, visible };
  }

  const n = logs.length;
  const viewport = box.current?.clientHeight || BOX_HEIGHT_PX;
  const from = scrollTop - PAD_TOP_PX - OVERSCAN_PX;
  const to = scrollTop - PAD_TOP_PX + viewport + OVERSCAN_PX;
  let first = -1;
  let last = -1;
  let before = 0;
  let offset = 0;
  let afterLast = 0;
  for (let i = 0; i < n; i++) {
    const slot = (heights.current[i] ?? GUESS_PX) + (i < n - 1 ? GAP_PX : 0);
    if (first < 0 && offset + slot > from) {
      first = i;
      before = offset;
    }
    if (offset < to) {
      last = i;
      afterLast = offset + slot;
    }
    offset += slot;
  }
  const total = offset;

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    let changed = false;
    for (const row of el.querySelectorAll<HTMLElement>('[data-index]')) {
      const i = Number(row.dataset.index);
      const h = row.offsetHeight;
      if (heights.current[i] !== h) {
        heights.current[i] = h;
        changed = true;
      }
    }
    if (visible && followEnd.current) {
      const end = el.scrollHeight - el.clientHeight;
      if (Math.abs(el.scrollTop - end) >= 1) el.scrollTop = end;
    }
    if (el.scrollTop !== scrollTop) setScrollTop(el.scrollTop);
    else if (changed) remeasured();
  });

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    followEnd.current = el.scrollTop >= el.scrollHeight - el.clientHeight - 2;
    setScrollTop(el.scrollTop);
  };

  const rows = [];
  for (let i = first; i >= 0 && i <= last; i++) {
    rows.push(<Row key={i} index={i} entry={logs[i]} badge={levelBadgeText(t, logs[i].level)} last={i === n - 1} />);
  }
  return (
    <div
      ref={box}
      data-part="journal-box"
      data-count={n}
      onScroll={onScroll}
      className="log-scroll h-[176px] rounded-[18px] border border-[var(--border)] bg-[#121214] py-3 pr-1 pl-3"
    >
      <div style={{ height: before }} />
      {rows}
      <div style={{ height: Math.max(0, total - afterLast) }} />
    </div>
  );
}
