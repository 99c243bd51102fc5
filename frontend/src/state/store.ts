// The screen state and every operation on it, free of React so it can be tested alone.
import { type Bridge, SUPERSEDED_EVENT } from '../bridge';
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

const ignore = () => {};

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
  };
  const listeners = new Set<() => void>();
  let errorTimer: ReturnType<typeof setTimeout> | null = null;
  let unsubscribers: Array<() => void> = [];
  let live = false;
  // A newer page (a reload, another tab) has the back end now; this one only shows that.
  let superseded = false;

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

  // No catalogue text says "open in another tab": the attention card's title alone.
  const supersededStatus = (): StatusView => ({ title: tr(state.t, 'status.attention'), text: '', state: 'warning', isBusy: false });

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
      (err) => {
        if (live && !superseded) set({ loadError: failureText(err) });
      },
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
      }, ignore);
      unsubscribers.push(
        b.on('confirm:show', (data) => {
          const payload = toConfirmation(data);
          if (payload) set({ payload });
        }),
        b.on(SUPERSEDED_EVENT, () => {
          superseded = true;
          cancelErrorTimer();
          set({ status: supersededStatus(), payload: null, loadError: null });
        }),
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
      if (superseded) set({ status: supersededStatus() });
      p.bridge.call('SetLocale', code).catch(ignore);
      updateTitle();
    },

    editPassword(id, text) {
      set({ passwords: { ...state.passwords, [id]: text } });
      p.bridge.call('UpdatePassword', id, text).catch(ignore);
    },

    install() {
      if (state.isRunning) return;
      cancelErrorTimer();
      set({ logs: [], status: null, isRunning: true });
      p.bridge.call('Start').catch(() => set({ isRunning: false }));
    },

    answer(yes) {
      set({ payload: null });
      p.bridge.call('ConfirmResponse', yes).catch(ignore);
    },

    copyJournal() {
      if (state.logs.length === 0) return false;
      try {
        p.writeClipboard(journalText(state.logs, state.t)).catch(ignore);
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
