import { describe, expect, it } from 'vitest';
import { catalogues } from '../src/generated/catalogue';
import { fillPlaceholders, levelBadgeText, levelStyle, screenLayout, statusBadge } from '../src/state/model';

describe('catalogue copy', () => {
  it('has the same keys in both languages, the texts the screen needs among them', () => {
    expect(Object.keys(catalogues.en)).toEqual(Object.keys(catalogues.ru));
    for (const key of ['windowTitle', 'installButton', 'journal.copied', 'logLevels.info', 'dialog.continue', 'language.english']) {
      expect(catalogues.ru[key], key).toBeTruthy();
    }
  });
});

describe('placeholders', () => {
  it.each([
    ['{name} Quenlor', { name: 'X' }, 'X Quenlor'],
    ['{name} and {name}', { name: 'A' }, 'A and A'],
    ['{other} {name}', { name: 'A' }, '{other} A'],
    ['{na-me} {}', { name: 'A' }, '{na-me} {}'],
    ['{name}', { name: '$& {name}' }, '$& {name}'],
  ])('%s', (text, values, expected) => {
    expect(fillPlaceholders(text, values)).toBe(expected);
  });
});

describe('level and badge tables', () => {
  it.each([
    ['section', 'secondary', 'Stage'],
    ['phase', 'secondary', 'Stage'],
    ['step', 'primary', 'Step'],
    ['success', 'secondary', 'OK'],
    ['warning', 'destructive', 'Error'],
    ['remote', 'outline', 'Remote'],
    ['info', 'outline', 'Info'],
    ['constructor', 'outline', 'Info'],
    ['', 'outline', 'Info'],
  ])('level %j', (level, badge, text) => {
    expect(levelStyle(level).badge).toBe(badge);
    expect(levelBadgeText(catalogues.en, level)).toBe(text);
  });

  it('colours section lines light blue', () => {
    expect(levelStyle('section').color).toBe('#93C5FD');
  });

  it.each([
    ['working', 'status.badgeWorking', 'primary'],
    ['success', 'status.badgeSuccess', 'secondary'],
    ['warning', 'status.badgeWarning', 'outline'],
    ['error', 'status.badgeError', 'destructive'],
    ['info', 'status.badgeInfo', 'outline'],
    ['', 'status.badgeInfo', 'outline'],
  ])('status %j', (state, key, style) => {
    expect(statusBadge(state)).toEqual({ key, style });
  });
});

describe('visibility', () => {
  const profile = { name: 'P', connections: [] };
  const status = { title: '', text: '', state: 'working', isBusy: true };
  it.each([
    ['not loaded', { profile: null, loadError: null, isRunning: false, status: null }, 'empty', false],
    ['load error', { profile: null, loadError: 'bad', isRunning: false, status: null }, 'error', false],
    ['idle, no connections', { profile, loadError: null, isRunning: false, status: null }, 'cards', true],
    ['running with status', { profile, loadError: null, isRunning: true, status }, 'status', false],
    ['finished with status', { profile, loadError: null, isRunning: false, status }, 'status', false],
    ['started, no status yet', { profile, loadError: null, isRunning: true, status: null }, 'empty', false],
    ['lost at idle', { profile, loadError: null, isRunning: false, status: null, lost: 'closed' as const }, 'lost', true],
    ['taken over mid-run', { profile, loadError: null, isRunning: true, status, lost: 'superseded' as const }, 'lost', true],
    ['lost over a load error', { profile: null, loadError: 'bad', isRunning: false, status: null, lost: 'closed' as const }, 'lost', true],
  ])('%s', (_, s, box, install) => {
    expect(screenLayout(s)).toEqual({ box, install });
  });
});
