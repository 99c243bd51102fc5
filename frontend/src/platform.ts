// The real browser facilities behind the store's Platform.
import { lazyBridge } from './bridge';
import { buildConfig } from './generated/catalogue';
import type { Platform } from './state/store';

function localStorageOrNull(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function browserPlatform(): Platform {
  const storage = localStorageOrNull();
  return {
    bridge: lazyBridge(),
    storage: storage && {
      get: (key) => storage.getItem(key),
      set: (key, value) => storage.setItem(key, value),
    },
    browserLanguage: () => navigator.language,
    setDocumentLanguage: (code) => {
      document.documentElement.lang = code;
    },
    writeClipboard: (text) => navigator.clipboard.writeText(text),
    siteUrl: buildConfig.siteUrl,
    channelUrl: buildConfig.channelUrl,
  };
}
