// Screen records, catalogue access and the pure rules of what the screen shows.
import type { BridgeLoss } from '../bridge';
import { catalogues } from '../generated/catalogue';

export type Locale = 'ru' | 'en';
export type Catalogue = Readonly<Record<string, string>>;

export interface ConnectionView {
  id: string;
  username: string;
  password: string;
}
export interface ProfileView {
  name: string;
  connections: ConnectionView[];
}
export interface LogView {
  level: string;
  timestamp: string;
  message: string;
}
export interface StatusView {
  title: string;
  text: string;
  state: string;
  isBusy: boolean;
}
export interface Confirmation {
  title: string;
  message: string;
}

export const LOCALE_KEY = 'rq.locale';

export function catalogueFor(locale: Locale): Catalogue {
  return catalogues[locale];
}

/** A key's text; a key missing from the catalogue shows as itself rather than as nothing. */
export function tr(t: Catalogue, key: string): string {
  return t[key] ?? key;
}

/** Replaces every "{word}" that has a value; others stay as written. */
export function fillPlaceholders(text: string, values: Readonly<Record<string, string>>): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? values[name] : whole,
  );
}

export function initialLocale(readSaved: () => string | null | undefined, browserTag: string | null | undefined): Locale {
  let saved: string | null | undefined = null;
  try {
    saved = readSaved();
  } catch {
    saved = null;
  }
  if (saved === 'ru' || saved === 'en') return saved;
  return (browserTag ?? '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
}

export type BadgeStyle = 'primary' | 'secondary' | 'destructive' | 'outline';

const LEVELS: Record<string, { badge: BadgeStyle; color: string }> = {
  section: { badge: 'secondary', color: '#93C5FD' },
  phase: { badge: 'secondary', color: '#C4B5FD' },
  step: { badge: 'primary', color: 'var(--foreground)' },
  success: { badge: 'secondary', color: '#86EFAC' },
  warning: { badge: 'destructive', color: '#FCA5A5' },
  remote: { badge: 'outline', color: 'var(--muted-foreground)' },
  info: { badge: 'outline', color: '#d4d4d8' },
};

function knownLevel(level: string): string {
  return Object.prototype.hasOwnProperty.call(LEVELS, level) ? level : 'info';
}

export function levelStyle(level: string): { badge: BadgeStyle; color: string } {
  return LEVELS[knownLevel(level)];
}

export function levelBadgeText(t: Catalogue, level: string): string {
  return tr(t, `logLevels.${knownLevel(level)}`);
}

export function statusBadge(state: string): { key: string; style: BadgeStyle } {
  switch (state) {
    case 'working':
      return { key: 'status.badgeWorking', style: 'primary' };
    case 'success':
      return { key: 'status.badgeSuccess', style: 'secondary' };
    case 'warning':
      return { key: 'status.badgeWarning', style: 'outline' };
    case 'error':
      return { key: 'status.badgeError', style: 'destructive' };
    default:
      return { key: 'status.badgeInfo', style: 'outline' };
  }
}

/** The journal as copied: one line per entry, "time [badge] message", no final line feed. */
export function journalText(logs: readonly LogView[], t: Catalogue): string {
  return logs.map((e) => `${e.timestamp} [${levelBadgeText(t, e.level)}] ${e.message}`).join('\n');
}

export type BoxContent = 'empty' | 'error' | 'cards' | 'status' | 'lost';

/**
 * A page without its bridge shows why, over whatever it showed before, and
 * keeps Install in sight but refused (the button is disabled then).
 */
export function screenLayout(s: {
  profile: ProfileView | null;
  loadError: string | null;
  isRunning: boolean;
  status: StatusView | null;
  lost?: BridgeLoss | null;
}): { box: BoxContent; install: boolean } {
  if (s.lost) return { box: 'lost', install: true };
  if (s.loadError !== null) return { box: 'error', install: false };
  if (s.status !== null) return { box: 'status', install: false };
  if (s.profile === null || s.isRunning) return { box: 'empty', install: false };
  return { box: 'cards', install: true };
}

/** The status card of a page that has lost its bridge; a newer page is only a warning, since reloading takes it back. */
export function lostStatus(t: Catalogue, loss: BridgeLoss): StatusView {
  return loss === 'superseded'
    ? { title: tr(t, 'status.attention'), text: tr(t, 'bridge.supersededText'), state: 'warning', isBusy: false }
    : { title: tr(t, 'bridge.lostTitle'), text: tr(t, 'bridge.lostText'), state: 'error', isBusy: false };
}

// The back end's records cross a process boundary: take only well-formed ones.
function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}
const str = (v: unknown): string => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));

export function toLogView(v: unknown): LogView | null {
  if (!isRecord(v)) return null;
  return { level: str(v.level), timestamp: str(v.timestamp), message: str(v.message) };
}

export function toStatusView(v: unknown): StatusView | null {
  if (!isRecord(v)) return null;
  return { title: str(v.title), text: str(v.text), state: str(v.state), isBusy: v.isBusy === true };
}

export function toConfirmation(v: unknown): Confirmation | null {
  if (!isRecord(v)) return null;
  return { title: str(v.title), message: str(v.message) };
}

export function toProfileView(v: unknown): ProfileView {
  if (!isRecord(v)) throw new Error('profile view is not an object');
  const list = Array.isArray(v.connections) ? v.connections : [];
  const connections = list
    .filter(isRecord)
    .map((c) => ({ id: str(c.id), username: str(c.username), password: str(c.password) }));
  return { name: str(v.name), connections };
}
