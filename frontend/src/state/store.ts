// The screen state and every operation on it, free of React so it can be tested alone.
import { type Bridge, type BridgeLoss, BridgeLostError, LOST_EVENT } from '../bridge';
import {
  type Catalogue,
  type Confirmation,
  type Locale,
  type LogView,
  type ProfileView,
  type StatusView,
  LOCALE_KEY,
  catalogueFor,
  fillPlaceholders,
  initialLocale,
  journalText,
  toConfirmation,
  toLogView,
  toProfileView,
  toStatusView,
  tr,
} from './model';

// How long a failed run's card stays before the idle screen returns.
export const ERROR_STATUS_MS = 2800;

export interface ScreenState {
  locale: Locale;
  t: Catalogue;
  profile: ProfileView | null;
  passwords: Readonly<Record<string, string>>;
  loadError: string | null;
  logs: readonly LogView[];
  status: StatusView | null;
  isRunning: boolean;
  payload: Confirmation | null;
  buildId: string;
  /** Set once the bridge has gone (browser mode only); the page then only shows why. */
  lost: BridgeLoss | null;
}

export interface Platform {
  bridge: Bridge;
  storage: { get(key: string): string | null; set(key: string, value: string): void } | null;
  browserLanguage(): string | null | undefined;
  setDocumentLanguage(code: Locale): void;
  writeClipboard(text: string): Promise<void>;
  siteUrl: string;
  channelUrl: string;
}

export interface ScreenStore {
  getState(): ScreenState;
  subscribe(listener: () => void): () => void;
  start(): void;
  teardown(): void;
  switchLocale(code: Locale): void;
  editPassword(id: string, text: string): void;
  install(): void;
  answer(yes: boolean): void;
  /** Returns whether there was anything to copy. */
  copyJournal(): boolean;
  minimise(): void;
  close(): void;
  openSite(): void;
  openChannel(): void;
  startDrag(): void;
}

function failureText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function createScreenStore(p: Platform): ScreenStore {
  const locale = initialLocale(() => p.storage?.get(LOCALE_KEY), p.browserLanguage());
  let state: ScreenState = {
    locale,
    t: catalogueFor(locale),
    profile: null,
    passwords: {},
    loadError: null,
    logs: [],
    status: null,
    isRunning: false,
    payload: null,
    buildId: '',
    lost: null,
  };
  const listeners = new Set<() => void>();
  let errorTimer: ReturnType<typeof setTimeout> | null = null;
  let unsubscribers: Array<() => void> = [];
  let live = false;

  const set = (patch: Partial<ScreenState>) => {
    state = { ...state, ...patch };
    for (const l of [...listeners]) l();
  };

  const cancelErrorTimer = () => {
    if (errorTimer !== null) clearTimeout(errorTimer);
    errorTimer = null;
  };

  const updateTitle = () => {
    if (!state.profile) return;
    p.bridge.op('WindowSetTitle', fillPlaceholders(tr(state.t, 'windowTitle'), { name: state.profile.name }));
  };

  const onStatus = (data: unknown) => {
    const status = toStatusView(data);
    if (!status) return;
    set({ status });
    if (status.state === 'error') {
      cancelErrorTimer();
      errorTimer = setTimeout(() => {
        errorTimer = null;
        set({ status: null });
      }, ERROR_STATUS_MS);
    }
  };

  // Nothing can answer any more: no dialog stays open, no timer brings the idle screen back.
  const markLost = (loss: BridgeLoss) => {
    if (!live || state.lost !== null) return;
    cancelErrorTimer();
    set({ lost: loss, payload: null });
  };

  /** A call's failure: a lost bridge is shown; any other failure is left to `otherwise`. */
  const failed =
    (otherwise: (err: unknown) => void = () => {}) =>
    (err: unknown) => {
      if (err instanceof BridgeLostError) markLost(err.loss);
      else otherwise(err);
    };

  const loadProfile = () => {
    p.bridge.call('LoadProfile').then(
      (result) => {
        if (!live) return;
        let profile: ProfileView;
        try {
          profile = toProfileView(result);
        } catch (err) {
          set({ loadError: failureText(err) });
          return;
        }
        const passwords: Record<string, string> = {};
        for (const c of profile.connections) passwords[c.id] = c.password;
        set({ profile, passwords, loadError: null });
        updateTitle();
      },
      failed((err) => {
        if (live) set({ loadError: failureText(err) });
      }),
    );
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    // Everything here runs in one turn, so every subscription exists before any answer arrives.
    start() {
      if (live) return;
      live = true;
      const b = p.bridge;
      p.setDocumentLanguage(state.locale);
      b.call('SetLocale', state.locale).then(loadProfile, loadProfile);
      unsubscribers.push(
        b.on('log', (data) => {
          const entry = toLogView(data);
          if (entry) set({ logs: [...state.logs, entry] });
        }),
        b.on('logs:replace', (data) => {
          const list = Array.isArray(data) ? data : [];
          set({ logs: list.map(toLogView).filter((e): e is LogView => e !== null) });
        }),
        b.on('status', onStatus),
        b.on('workflow:done', () => set({ isRunning: false })),
        // A page that comes during a run (a reload, another tab) keeps Install closed.
        b.on('workflow:running', (data) => {
          if (data === true) set({ isRunning: true });
        }),
      );
      b.call('CommitHash').then((id) => {
        if (live && typeof id === 'string') set({ buildId: id });
      }, failed());
      unsubscribers.push(
        b.on('confirm:show', (data) => {
          const payload = toConfirmation(data);
          if (payload) set({ payload });
        }),
        b.on(LOST_EVENT, (data) => markLost(data === 'superseded' ? 'superseded' : 'closed')),
      );
    },

    teardown() {
      live = false;
      for (const u of unsubscribers) u();
      unsubscribers = [];
      cancelErrorTimer();
    },

    switchLocale(code) {
      if (code !== 'ru' && code !== 'en') return;
      set({ locale: code, t: catalogueFor(code) });
      try {
        p.storage?.set(LOCALE_KEY, code);
      } catch {
        // Not remembered; the switch itself still holds.
      }
      p.setDocumentLanguage(code);
      p.bridge.call('SetLocale', code).catch(failed());
      updateTitle();
    },

    editPassword(id, text) {
      set({ passwords: { ...state.passwords, [id]: text } });
      p.bridge.call('UpdatePassword', id, text).catch(failed());
    },

    install() {
      if (state.isRunning || state.lost !== null) return;
      cancelErrorTimer();
      set({ logs: [], status: null, isRunning: true });
      p.bridge.call('Start').catch((err) => {
        set({ isRunning: false });
        failed()(err);
      });
    },

    answer(yes) {
      set({ payload: null });
      p.bridge.call('ConfirmResponse', yes).catch(failed());
    },

    copyJournal() {
      if (state.logs.length === 0) return false;
      try {
        p.writeClipboard(journalText(state.logs, state.t)).catch(() => {});
      } catch {
        // No clipboard at all: the feedback still runs, as for a refusal.
      }
      return true;
    },

    minimise: () => p.bridge.op('WindowMinimise'),
    close: () => p.bridge.op('Quit'),
    openSite: () => p.bridge.op('BrowserOpenURL', p.siteUrl),
    openChannel: () => p.bridge.op('BrowserOpenURL', p.channelUrl),
    startDrag: () => p.bridge.op('WindowStartDrag'),
  };
}
